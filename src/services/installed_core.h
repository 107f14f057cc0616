// The installed server core: which core, game version and build the configured jar is.
#pragma once

#include <string>
#include <string_view>

#include "workspace/config.h"

/// What the configured jar is, as far as it is known.
struct InstalledCore {
  std::string core;       ///< "paper", "vanilla" or "fabric"; empty when unknown
  std::string version;    ///< the game version; empty when unknown
  std::string build;      ///< Paper's build number or Fabric's loader version; empty when unknown or Vanilla
  std::string installer;  ///< Fabric's installer version; empty otherwise or unknown
  bool operator==(const InstalledCore&) const = default;
};

/// What a jar's file name says: the names hestrel gives ("paper-1.21.4.jar"),
/// and the names the services give their downloads ("paper-1.21.4-231.jar",
/// "fabric-server-mc.1.21.4-loader.0.18.6-launcher.1.0.1.jar"). Unknown
/// parts stay empty.
InstalledCore ParseJarName(std::string_view file);

/// The installed core of a workspace: what was recorded at install
/// (core, mcVersion, coreBuild, coreInstaller), completed from the jar's
/// name where the record is silent and the name agrees with it.
InstalledCore InstalledCoreOf(const Config& config);

/// Compares two dotted versions ("0.18.6", "1.21.10") part by part, numbers
/// as numbers and anything else as text: negative, zero or positive.
int CompareDotted(std::string_view a, std::string_view b);
