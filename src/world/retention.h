// Tiered retention: which finished backups stay, by number and by age, and
// why each one that stays is kept.
//
// Ages are counted in calendar periods of local time, from the backups'
// names (their time stamps are local time): hourly H keeps the newest
// backup of each of the last H hours (the current hour counts as one), daily
// D the newest of each of the last D days, weekly W of the last W weeks
// (Monday to Sunday), monthly M of the last M calendar months. `last` keeps
// the newest N whatever their age. A backup kept by any rule stays.
//
// Backups share unchanged files through hard links, so none depends on an
// older one: deleting an old backup never takes a file from a newer one.
// The newest backup is always kept: the next backup links to its files and
// checks them against its manifest and the check record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "workspace/config.h"

struct RetentionTiers {
  int64_t last = 0;
  int64_t hourly = 0;
  int64_t daily = 0;
  int64_t weekly = 0;
  int64_t monthly = 0;
  /// True when any rule is set; without one nothing is pruned.
  bool any() const { return last > 0 || hourly > 0 || daily > 0 || weekly > 0 || monthly > 0; }
};

/// The tiers of the workspace's settings (backupKeep, backupKeepHourly, ...).
RetentionTiers TiersOf(const Config& config);

/// How a command-line word sets a tier: "--keep", "--keep-hourly", ...
/// nullopt when args[k] is no such option; otherwise it takes the number
/// after it (k moves past it) and says whether that was a count (>= 0).
std::optional<bool> TakeTierOption(const std::vector<std::string>& args, size_t& k, RetentionTiers& tiers);

/// One backup's fate.
struct RetentionChoice {
  std::string name;
  bool keep = false;
  std::vector<std::string> reasons;  ///< why it stays ("最新的备份", "每小时 2026-12-17 20 时", ...)
};

/// Decides for the finished backups of `level` among `names` (other names
/// are left out), newest first. `now` is "YYYYMMDD-HHMMSS" in local time
/// (the clock of the caller). Without any rule every backup is kept.
std::vector<RetentionChoice> SelectRetention(const std::vector<std::string>& names, const std::string& level,
                                             const RetentionTiers& tiers, const std::string& now);

/// The finished backups of LevelName in the backups folder as the prune
/// sees them (real folders only), with their fate at `now`.
Result<std::vector<RetentionChoice>> PlanPrune(const Config& config, const RetentionTiers& tiers,
                                               const std::string& now);

/// Deletes the backups the plan does not keep, each out of sight first and
/// then removed, with a panel log line "PRUNE  NAME"; returns the names
/// deleted. A failure to delete one is returned after the others were tried.
Result<std::vector<std::string>> ApplyPrune(const Config& config, const std::vector<RetentionChoice>& plan);
