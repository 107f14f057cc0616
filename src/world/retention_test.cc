/*
 * Checks SelectRetention against a table of cases. Each case gives tiers, a now stamp and names in
 * any order, and the kept names must come out newest first. Every case also checks that keep
 * matches having reasons. A second test checks the exact reasons given for each kept backup.
 */
#include "world/retention.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One scenario: its label, the tiers, the now stamp, the input names, and the expected kept names.
struct TierCase {
  const char* what;
  RetentionTiers tiers;
  const char* now;
  std::vector<std::string> names;  // any order
  std::vector<std::string> kept;   // newest first
};

// Keeps SelectRetention's order, so a comparison with kept also checks the newest-first order.
std::vector<std::string> keptOf(const std::vector<RetentionChoice>& choices) {
  std::vector<std::string> kept;
  for (const RetentionChoice& c : choices)
    if (c.keep) kept.push_back(c.name);
  return kept;
}

TEST(Retention, TiersKeepTheNewestOfEachPeriodWithinTheirWindow) {
  // Worked examples. For hourly 2 at 20:05, hours 20 and 19 qualify; 195000-2 sorts first, so it
  // is hour 19's newest and is also the newest overall. For weekly 2 on Thursday 2026-12-17, the
  // weeks of 14 December and 7 December count: the 16th is kept, and so is the 13th at 23:59:59,
  // while the 14th at 00:00 is not its week's newest. The backup dated after now is kept only as
  // the newest.
  const TierCase cases[] = {
      {"no rule keeps everything", {}, "20261217-2000", {"world-20260101-000000", "world-20261217-190000"},
       {"world-20261217-190000", "world-20260101-000000"}},
      {"keep-last alone",
       {.last = 2},
       "20261217-200000",
       {"world-20261217-100000", "world-20261217-110000", "world-20261217-120000"},
       {"world-20261217-120000", "world-20261217-110000"}},
      // Three an hour at 18:xx and 19:xx; hourly 2 keeps the newest of 20h (none), 19h.
      {"hourly counts the current hour",
       {.hourly = 2},
       "20261217-200500",
       {"world-20261217-181000", "world-20261217-185000", "world-20261217-191000", "world-20261217-195000",
        "world-20261217-195000-2"},
       {"world-20261217-195000-2"}},
      {"hourly within its window",
       {.hourly = 3},
       "20261217-200500",
       {"world-20261217-181000", "world-20261217-185000", "world-20261217-191000", "world-20261217-200100"},
       {"world-20261217-200100", "world-20261217-191000", "world-20261217-185000"}},
      {"daily across a month boundary",
       {.daily = 3},
       "20260302-080000",
       {"world-20260227-230000", "world-20260228-010000", "world-20260228-220000", "world-20260301-120000",
        "world-20260302-070000"},
       {"world-20260302-070000", "world-20260301-120000", "world-20260228-220000"}},
      // 2026-12-14 is a Monday: weeks run Monday to Sunday.
      {"weekly by Monday-to-Sunday weeks",
       {.weekly = 2},
       "20261217-120000",
       {"world-20261206-120000", "world-20261207-090000", "world-20261213-235959", "world-20261214-000000",
        "world-20261216-080000"},
       {"world-20261216-080000", "world-20261213-235959"}},
      {"monthly across a year boundary",
       {.monthly = 3},
       "20260115-000000",
       {"world-20251015-000000", "world-20251105-000000", "world-20251120-000000", "world-20251231-235959",
        "world-20260110-000000"},
       {"world-20260110-000000", "world-20251231-235959", "world-20251120-000000"}},
      {"tiers add up and the newest always stays",
       {.hourly = 1, .daily = 2, .monthly = 2},
       "20261217-200000",
       {"world-20261117-100000", "world-20261215-100000", "world-20261216-090000", "world-20261216-100000",
        "world-20261217-100000", "world-20261217-150000"},
       {"world-20261217-150000", "world-20261216-100000", "world-20261117-100000"}},
      {"a backup newer than the clock is kept as the newest only",
       {.daily = 1},
       "20261217-000000",
       {"world-20261218-000000", "world-20261217-120000", "world-20261216-120000"},
       {"world-20261218-000000", "world-20261217-120000"}},
      {"other worlds and stray names are not ours to decide",
       {.last = 1},
       "20261217-200000",
       {"other-20261217-100000", "world-notes", "world-20261217-100000", "world-20261216-100000"},
       {"world-20261217-100000"}},
  };
  // SCOPED_TRACE tags every failure below with the case's label.
  for (const TierCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<RetentionChoice> choices = SelectRetention(c.names, "world", c.tiers, c.now);
    EXPECT_EQ(keptOf(choices), c.kept);
    // Checks every choice, kept or not, so a pruned backup carrying a stray reason also fails.
    for (const RetentionChoice& choice : choices) EXPECT_EQ(choice.keep, !choice.reasons.empty()) << choice.name;
  }
}

// Reasons come in tier order, newest first. The third backup is kept only as November's newest,
// because December's monthly slot already went to the first.
TEST(Retention, EachKeptBackupSaysWhy) {
  std::vector<RetentionChoice> choices =
      SelectRetention({"world-20261217-150000", "world-20261216-100000", "world-20261101-100000"}, "world",
                      {.daily = 2, .monthly = 2}, "20261217-200000");
  // ASSERT stops the test before the indexing below if the count is wrong.
  ASSERT_EQ(choices.size(), 3u);
  EXPECT_EQ(choices[0].reasons, (std::vector<std::string>{"最新的备份（下次备份以它为基础）",
                                                          "每天保留: 2026-12-17", "每月保留: 2026-12"}));
  EXPECT_EQ(choices[1].reasons, (std::vector<std::string>{"每天保留: 2026-12-16"}));
  EXPECT_EQ(choices[2].reasons, (std::vector<std::string>{"每月保留: 2026-11"}));
}

}  // namespace
