// The update check: what is installed, and what newer the catalogs offer for it.
#pragma once

#include <string>
#include <vector>

#include "base/reporter.h"
#include "base/status.h"
#include "services/installed_core.h"
#include "workspace/config.h"

/// What a check found.
struct UpdateCheck {
  InstalledCore installed;
  /// Paper's build was not recorded but found by the jar's SHA-256 in the build list.
  bool buildFromChecksum = false;
  /// The newest stable build of the installed game version: Paper's build
  /// number, Fabric's loader (with its installer); empty for Vanilla or
  /// when the catalog has none.
  std::string newestBuild;
  std::string newestInstaller;
  /// The newest build is newer than the installed one (false when the
  /// installed build is unknown).
  bool newerBuild = false;
  /// Whether the catalog lists the installed game version at all; newer
  /// versions are known only when it does.
  bool versionListed = false;
  /// Newer game versions, newest first: releases (and Paper versions with a
  /// stable build), then snapshots, pre-releases and experimental versions.
  std::vector<std::string> newerVersions;
  std::vector<std::string> newerPreviews;

  /// A newer stable build or a newer release; previews do not count.
  bool updateAvailable() const { return newerBuild || !newerVersions.empty(); }
};

/// Asks the catalogs of the installed core (the Paper download API, Fabric's
/// loader list, the version manifest, through the mirror when set) what is
/// newer than the installed jar. Each request is a step on the reporter. Any
/// request that fails (including one interrupted by InterruptRequests) fails
/// the check.
Result<UpdateCheck> CheckForUpdates(const Config& config, Reporter& reporter);

/// The check's outcome as the operator reads it, one line each (no indent,
/// no line feed): what is installed, the newest build, newer versions, and
/// the verdict.
std::vector<std::string> UpdateCheckLines(const UpdateCheck& check);
