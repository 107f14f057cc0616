// Setup wizard: the five steps that install and configure the server.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/status.h"
#include "java/java_check.h"
#include "services/catalog.h"
#include "services/core_download.h"
#include "workspace/config.h"

/// The address of the full Minecraft EULA shown in the consent step.
inline constexpr char kEulaURL[] = "https://aka.ms/MinecraftEULA";

/// downloadCoreJar with its step and progress line on the terminal.
Result<CoreJar> downloadCoreShown(const Config& config, const std::string& core, const std::string& version);

/// The outside operations the wizard relies on: catalogs, the Java probe and
/// the jar download. The defaults are the real ones.
struct WizardOps {
  std::function<Result<std::vector<CoreVersion>>()> listPaperVersions = ::listPaperVersions;
  std::function<Result<std::vector<CoreVersion>>(const Config&)> listVanillaVersions = ::listVanillaVersions;
  std::function<bool(const std::string&)> paperHasStableBuild = ::paperHasStableBuild;
  std::function<int64_t(const Config*, const std::string&)> vanillaJavaMin = ::vanillaJavaMin;
  std::function<JavaCheck(const std::string&, int64_t)> checkJava = ::checkJava;
  std::function<PackageOffer(const std::string&)> aptPackageOffer = ::aptPackageOffer;
  /// The default shows the download's step and progress line on the terminal.
  std::function<Result<CoreJar>(const Config&, const std::string&, const std::string&)> downloadCore =
      downloadCoreShown;
};

/// Runs the setup on the run's Config; returns only after a complete, saved
/// setup, otherwise ends the program itself: status 0 when the EULA is
/// refused, 1 when the download or a save fails.
void RunWizard(Config& config);
/// The same with the given outside operations. With `localJar` (a path, as
/// `hestrel init --jar`), the jar the operator already has is installed
/// instead of choosing a core and version from the catalog and downloading.
void RunWizard(Config& config, const WizardOps& ops, const std::string& localJar = "");
