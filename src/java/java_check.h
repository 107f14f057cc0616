// Java check: the probe of the configured Java command and the version a game needs.
#pragma once

#include <cstdint>
#include <regex>
#include <string>
#include <string_view>

#include "base/status.h"

/// Finds the version text in `java -version` output; group 2 holds the
/// digits after the opening double quote. Compiled once at program start.
extern const std::regex javaVersionPattern;

/// The Java major version in `java -version` output: 17 for "17.0.10", 8 for
/// the legacy "1.8.0_381"; 0 when none is recognised.
int64_t parseJavaVersion(std::string_view output);

/// The outcome of the Java probe.
struct JavaCheck {
  std::string output;      // what `java -version` printed; empty on an error of the run
  bool newEnough = false;  // major version >= the needed one
  Status status;           // start failure, non-zero exit, or "无法识别 Java 版本"
};

/// Runs `<javaPath> -version` and compares its major version with the needed one.
JavaCheck checkJava(const std::string& javaPath, int64_t needed);

/// The Java major version (8, 16, 17 or 21) that a game version needs, from
/// the fixed table used when the catalogs do not say.
int64_t requiredJava(std::string_view version);

/// Whether the machine's package manager offers a package.
enum class PackageOffer {
  Offered,     // apt-cache names a candidate version
  NotOffered,  // apt-cache knows no candidate (no such package, or "(none)")
  Unknown,     // no apt-cache, or it failed
};

/// Asks `apt-cache policy <package>` (run as a program, nothing installed).
PackageOffer aptPackageOffer(const std::string& package);
