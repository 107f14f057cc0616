/*
 * Decides which finished backups of a level stay and deletes the others. SelectRetention orders
 * the matched names newest first and walks them once. Each age tier remembers the last period it
 * kept a backup from, so the first backup met in each period inside the tier's window is kept.
 * PlanPrune feeds it the real folders of the backups folder. ApplyPrune moves each backup the plan
 * does not keep to a staging name, removes it, and renews the check record if anything went.
 */
#include "world/retention.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "base/fs.h"
#include "base/output.h"
#include "base/text.h"
#include "workspace/panel_log.h"
#include "workspace/run_files.h"
#include "world/backup.h"
#include "world/check_record.h"
#include "world/copy.h"

namespace {

// Calendar fields read from a stamp; minutes and seconds are never read, so every tier works at
// hour granularity or coarser.
struct Civil {
  int64_t year = 0, month = 0, day = 0, hour = 0;
};

// Reads YYYYMMDD from offsets 0 to 7 and the hour from offsets 9 and 10, without checking the
// separator at 8: "20261217-200500" gives 2026, 12, 17, 20. A short string or any field ParseInt64
// rejects gives nullopt; ranges such as month 13 are not checked.
std::optional<Civil> parseStamp(const std::string& stamp) {
  if (stamp.size() < 11) return std::nullopt;
  auto num = [&](size_t at, size_t len) { return ParseInt64(std::string_view(stamp).substr(at, len)); };
  std::optional<int64_t> y = num(0, 4), m = num(4, 2), d = num(6, 2), h = num(9, 2);
  if (!y || !m || !d || !h) return std::nullopt;
  return Civil{*y, *m, *d, *h};
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March here, so January and February belong to the year before and the
  // leap day falls last in its year.
  y -= m <= 2;
  // Floor division into 400-year eras of 146097 days, which stays correct for negative years.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  // Day within the March-based year: (153 * month index + 2) / 5 is the number of days before that
  // month, with March as index 0.
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count from 0000-03-01 to 1970-01-01; for 1970-01-01 the code gets era 4 and
  // doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// Rounds toward negative infinity, unlike the / operator: floorDiv(-1, 7) is -1 where -1 / 7 is 0,
// so days before 1970 still land in the right week.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The periods a moment falls in, each as a number counting up.
struct Periods {
  int64_t hour, day, week, month;
};

// Example: day 0 (Thursday) gives week (0 + 3) / 7 = 0, and Monday 1970-01-05 gives week 1. Months
// count on across years: 2025-12 is 24311 and 2026-01 is 24312.
Periods periodsOf(const Civil& c) {
  int64_t day = daysFromCivil(c.year, c.month, c.day);
  // 1970-01-01 was a Thursday: weeks start on the Monday three days before.
  return {day * 24 + c.hour, day, floorDiv(day + 3, 7), c.year * 12 + c.month - 1};
}

// A name that SplitBackupName accepted for the level, with the stamp and number it read from that
// name.
struct Found {
  std::string name, stamp;
  int64_t number = 1;
};

}  // namespace

RetentionTiers TiersOf(const Config& config) {
  return {.last = config.BackupKeep,
          .hourly = config.BackupKeepHourly,
          .daily = config.BackupKeepDaily,
          .weekly = config.BackupKeepWeekly,
          .monthly = config.BackupKeepMonthly};
}

// Only the five option words are recognised; any other word returns nullopt and leaves k
// untouched.
std::optional<bool> TakeTierOption(const std::vector<std::string>& args, size_t& k, RetentionTiers& tiers) {
  const std::string& word = args[k];
  int64_t* field = word == "--keep"           ? &tiers.last
                   : word == "--keep-hourly"  ? &tiers.hourly
                   : word == "--keep-daily"   ? &tiers.daily
                   : word == "--keep-weekly"  ? &tiers.weekly
                   : word == "--keep-monthly" ? &tiers.monthly
                                              : nullptr;
  if (!field) return std::nullopt;
  std::optional<int64_t> n;
  // If the option is the last word, n stays empty and k stays on the option word. Otherwise k
  // moves onto the value, even when that value is then rejected.
  if (k + 1 < args.size()) n = ParseInt64(args[++k]);
  if (!n || *n < 0) return false;
  *field = *n;
  return true;
}

std::vector<RetentionChoice> SelectRetention(const std::vector<std::string>& names, const std::string& level,
                                             const RetentionTiers& tiers, const std::string& now) {
  // Names SplitBackupName rejects for this level get no choice at all, so they are neither kept
  // nor deleted.
  std::vector<Found> found;
  for (const std::string& name : names) {
    Found f{.name = name};
    if (SplitBackupName(level, name, &f.stamp, &f.number)) found.push_back(std::move(f));
  }
  // Stamps compare as strings. At an equal stamp the higher number sorts first, so "-195000-2"
  // comes before plain "-195000".
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.stamp != b.stamp ? a.stamp > b.stamp : a.number > b.number;
  });
  std::vector<RetentionChoice> out;
  // If now does not parse, no age tier is tried for any backup; only the newest and keep-last
  // reasons can apply.
  std::optional<Civil> nowCivil = parseStamp(now);
  Periods current = nowCivil ? periodsOf(*nowCivil) : Periods{};
  // The last period each tier has kept a backup of.
  std::optional<int64_t> lastHour, lastDay, lastWeek, lastMonth;
  for (size_t k = 0; k < found.size(); ++k) {
    RetentionChoice c{.name = found[k].name};
    // With no rule set, every backup is kept under one reason, the newest included.
    if (!tiers.any()) {
      c.keep = true;
      c.reasons.push_back("未设置保留规则");
      out.push_back(std::move(c));
      continue;
    }
    // Index 0 always gets a reason, so the newest backup is never pruned, whatever the tiers say.
    if (k == 0) c.reasons.push_back("最新的备份（下次备份以它为基础）");
    if (tiers.last > 0 && static_cast<int64_t>(k) < tiers.last)
      c.reasons.push_back(Sprintf("最新的 %lld 个之一", static_cast<long long>(tiers.last)));
    std::optional<Civil> made = parseStamp(found[k].stamp);
    if (made && nowCivil) {
      Periods p = periodsOf(*made);
      const std::string& s = found[k].stamp;
      std::string date = s.substr(0, 4) + "-" + s.substr(4, 2) + "-" + s.substr(6, 2);
      // Newest first: the first backup met in a period is that period's newest.
      auto tier = [&](int64_t count, int64_t period, int64_t now_period, std::optional<int64_t>* last,
                      const std::string& reason) {
        // Skips a disabled tier, a backup from a period after now, and one outside the window.
        // With count 2 at current hour N, only hours N and N-1 qualify.
        if (count <= 0 || period > now_period || now_period - period >= count) return;
        // Sorting makes backups of one period adjacent, so comparing with the last kept period is
        // enough to skip all but that period's newest.
        if (*last && **last == period) return;
        *last = period;
        c.reasons.push_back(reason);
      };
      tier(tiers.hourly, p.hour, current.hour, &lastHour, "每小时保留: " + date + " " + s.substr(9, 2) + " 时");
      tier(tiers.daily, p.day, current.day, &lastDay, "每天保留: " + date);
      tier(tiers.weekly, p.week, current.week, &lastWeek, "每周保留: " + date + " 所在的周");
      tier(tiers.monthly, p.month, current.month, &lastMonth, "每月保留: " + s.substr(0, 4) + "-" + s.substr(4, 2));
    }
    // keep comes only from reasons: a backup that no rule claimed is pruned.
    c.keep = !c.reasons.empty();
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<RetentionChoice>> PlanPrune(const Config& config, const RetentionTiers& tiers,
                                               const std::string& now) {
  Result<std::vector<DirEntry>> listing = listDir(config.BackupsDir());
  if (!listing.ok()) return listing.status();
  std::vector<std::string> names;
  // Only real folders: listDir types entries without following links.
  // Backups being made have hidden names and are never among them.
  for (const DirEntry& e : *listing)
    if (e.dir) names.push_back(e.name);
  return SelectRetention(names, config.LevelName, tiers, now);
}

Result<std::vector<std::string>> ApplyPrune(const Config& config, const std::vector<RetentionChoice>& plan) {
  std::string backups = config.BackupsDir();
  std::vector<std::string> deleted;
  Status failed;
  for (const RetentionChoice& c : plan) {
    // A plan entry with keep set is skipped.
    if (c.keep) continue;
    // Out of sight first, so that a deletion cut short never leaves half a
    // backup under a backup's name; the next backup clears what is left.
    std::string doomed = JoinPath(backups, kBackupStaging + std::string("old-") + c.name);
    // On a rename failure, only the first error is kept. The folder stays under its own name and
    // the loop goes on to the others.
    int err = RenameNoReplace(JoinPath(backups, c.name), doomed);
    if (err != 0) {
      if (failed.ok()) failed = Status::FromErrno("rename", JoinPath(backups, c.name), err);
      continue;
    }
    PanelLog(config, "PRUNE  %s", c.name.c_str());
    deleted.push_back(c.name);
    std::error_code ec;
    // Errors of remove_all are ignored. The folder already has its staging name and is already
    // counted as deleted.
    std::filesystem::remove_all(doomed, ec);
  }
  // Shared files of the newest backup lost a name, which moved their ctime.
  if (!deleted.empty()) RenewCheckRecord(RunFilesOf(RootDir()).dir, backups, config.LevelName);
  if (!failed.ok()) return failed;
  return deleted;
}
