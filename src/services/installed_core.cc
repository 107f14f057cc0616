/*
 * Works out which server core, game version and build a workspace's jar is, and orders dotted
 * version strings. ParseJarName reads only the file name. It first tries the long
 * "fabric-server-mc." form, then "<core>-<version>" for the three known cores, and splits a
 * trailing all-digit part off "paper" names as the build. InstalledCoreOf prefers the config's
 * record and takes build and installer from that parse only when the parsed core and version match
 * the record. CompareDotted stands apart and keeps no state.
 */
#include "services/installed_core.h"

#include <optional>

#include "base/text.h"

namespace {

bool allDigits(std::string_view s) {
  // An empty tail gives false, so "paper-1.21.4-.jar" keeps its trailing dash in the version.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "fabric-server-mc.<game>-loader.<loader>-launcher.<installer>.jar", as the
// Fabric service names its server jar.
std::optional<InstalledCore> fabricServiceName(std::string_view stem) {
  constexpr std::string_view kHead = "fabric-server-mc.";
  if (!stem.starts_with(kHead)) return std::nullopt;
  stem.remove_prefix(kHead.size());
  size_t loader = stem.find("-loader.");
  if (loader == std::string_view::npos) return std::nullopt;
  size_t launcher = stem.find("-launcher.", loader);
  InstalledCore out;
  out.core = "fabric";
  out.version = stem.substr(0, loader);
  // The 8 here and the 10 below are the lengths of "-loader." and "-launcher.". For
  // "1.21.4-loader.0.18.6-launcher.1.0.1" loader is 6, the build is [14,20) = "0.18.6" and the
  // installer starts at 30.
  size_t loaderStart = loader + 8;
  if (launcher == std::string_view::npos) {
    out.build = stem.substr(loaderStart);
  } else {
    out.build = stem.substr(loaderStart, launcher - loaderStart);
    out.installer = stem.substr(launcher + 10);
  }
  return out;
}

}  // namespace

InstalledCore ParseJarName(std::string_view file) {
  // At least one character must come before ".jar", and the suffix check is case-sensitive.
  if (file.size() <= 4 || !file.ends_with(".jar")) return {};
  std::string_view stem = file.substr(0, file.size() - 4);
  if (std::optional<InstalledCore> fabric = fabricServiceName(stem)) return *fabric;
  for (std::string_view core : {"paper", "vanilla", "fabric"}) {
    // A name must be the lowercase core, a dash and at least one more character, so "paper.jar"
    // and "paper-.jar" give an empty result.
    if (stem.size() <= core.size() + 1 || !stem.starts_with(core) || stem[core.size()] != '-') continue;
    InstalledCore out;
    out.core = core;
    out.version = stem.substr(core.size() + 1);
    // Paper names its downloads "paper-<version>-<build>.jar"; no game
    // version ends in "-<digits>".
    if (core == "paper") {
      size_t dash = out.version.rfind('-');
      // "1.21.4-231" splits into version "1.21.4" and build "231", while "1.21-rc1" stays whole
      // because "rc1" is not all digits.
      if (dash != std::string::npos && allDigits(std::string_view(out.version).substr(dash + 1))) {
        out.build = out.version.substr(dash + 1);
        out.version.resize(dash);
      }
    }
    return out;
  }
  return {};
}

InstalledCore InstalledCoreOf(const Config& config) {
  InstalledCore recorded{config.Core, config.MCVersion, config.CoreBuild, config.CoreInstaller};
  InstalledCore named = ParseJarName(config.ServerJar);
  // With nothing recorded, the name is all there is, its build and installer included.
  if (recorded.core.empty() && recorded.version.empty()) return named;
  // A name that says another core or version is no evidence about this jar's build.
  bool agrees = named.core == recorded.core && named.version == recorded.version;
  if (!agrees) return recorded;
  // A recorded value always wins over the name's.
  if (recorded.build.empty()) recorded.build = named.build;
  if (recorded.installer.empty()) recorded.installer = named.installer;
  return recorded;
}

int CompareDotted(std::string_view a, std::string_view b) {
  while (!a.empty() || !b.empty()) {
    size_t ea = a.find('.'), eb = b.find('.');
    std::string_view pa = a.substr(0, ea), pb = b.substr(0, eb);
    a = ea == std::string_view::npos ? std::string_view() : a.substr(ea + 1);
    b = eb == std::string_view::npos ? std::string_view() : b.substr(eb + 1);
    // Leading numbers decide first, so "10" beats "9"; only equal numbers fall back to text order.
    // A side that has run out yields empty parts, so "1.21" sorts before "1.21.1".
    int64_t na = LeadingDigits(pa), nb = LeadingDigits(pb);
    if (na != nb) return na < nb ? -1 : 1;
    if (int c = pa.compare(pb); c != 0) return c < 0 ? -1 : 1;
  }
  return 0;
}
