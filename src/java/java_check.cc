#include "java/java_check.h"

#include <vector>

#include "base/text.h"
#include "java/run_capture.h"

// std::regex's \d follows the classic locale here: ASCII 0-9 only.
// libstdc++ matches by default with one level of recursion per character of
// a repetition, so a long run of digits in the output would overflow the
// stack; its polynomial matcher keeps the depth bounded by the pattern.
const std::regex javaVersionPattern("(version|openjdk version) \"(\\d+)",
                                    std::regex::ECMAScript
#if defined(__GLIBCXX__)
                                        | std::regex_constants::__polynomial
#endif
);

int64_t parseJavaVersion(std::string_view output) {
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(output.begin(), output.end(), m, javaVersionPattern)) return 0;
  int64_t major = LeadingDigits(std::string_view(&*m[2].first, static_cast<size_t>(m[2].length())));
  if (major != 1) return major;
  // Java 8 and older number themselves 1.x: the major version follows "1.
  size_t at = output.find("\"1.");
  if (at == std::string_view::npos) return 1;
  return LeadingDigits(output.substr(at + 3));
}

JavaCheck checkJava(const std::string& javaPath, int64_t needed) {
  JavaCheck check;
  CaptureResult run = runCapture(javaPath, {"-version"});
  if (!run.status.ok()) {
    check.status = run.status;
    return check;
  }
  int64_t major = parseJavaVersion(run.output);
  check.output = std::move(run.output);
  if (major == 0) {
    check.status = Status::Error("无法识别 Java 版本");
    return check;
  }
  check.newEnough = major >= needed;
  return check;
}

int64_t requiredJava(std::string_view version) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t dot = version.find('.', start);
    parts.push_back(
        version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() < 2) return 21;
  int64_t minor = LeadingDigits(parts[1]);
  int64_t patch = parts.size() >= 3 ? LeadingDigits(parts[2]) : 0;
  if (minor < 17) return 8;
  if (minor == 17 && patch == 0) return 16;
  if (minor >= 17 && minor <= 19) return 17;
  if (minor == 20 && patch < 5) return 17;
  return 21;
}

PackageOffer aptPackageOffer(const std::string& package) {
  CaptureResult r = runCapture("apt-cache", {"policy", package});
  if (!r.status.ok()) return PackageOffer::Unknown;
  // "  Candidate: 17.0.14+7-1~deb12u1"; an unknown package prints nothing
  // (or "N: Unable to locate package"), a known one without a source
  // "Candidate: (none)".
  size_t at = r.output.find("Candidate:");
  if (at == std::string::npos) return PackageOffer::NotOffered;
  size_t end = r.output.find('\n', at);
  std::string_view candidate = TrimSpace(std::string_view(r.output).substr(at + 10, end == std::string::npos ? std::string::npos : end - at - 10));
  return candidate.empty() || candidate == "(none)" ? PackageOffer::NotOffered : PackageOffer::Offered;
}
