/*
 * Tests the check record's text form and its file handling. They cover a round trip through
 * EncodeCheckRecord and DecodeCheckRecord against the exact expected text, and a table of
 * malformed inputs that the decoder must refuse. They also cover ReadCheckRecord giving the empty
 * record for another backup, another level, or a file cut before its end.
 */
#include "world/check_record.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "workspace.h"

namespace {

TEST(CheckRecord, EncodesAndDecodesBack) {
  // Nanoseconds 5 exercise the zero padding and 999999999 the largest value. Inode 900 after 12
  // follows the ascending order.
  CheckRecord record{"world-20250301-060509", {{12, {2, 1740809109, 5}}, {900, {1, 0, 999999999}}}};
  std::string text = EncodeCheckRecord(record);
  EXPECT_EQ(text,
            "hestrel-checked 1 world-20250301-060509\n"
            "12 2 1740809109.000000005\n"
            "900 1 0.999999999\n"
            "end 2\n");
  Result<CheckRecord> back = DecodeCheckRecord(text);
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(*back, record);
  // The smallest valid record is a backup name and "end 0" with no inodes.
  EXPECT_TRUE(DecodeCheckRecord("hestrel-checked 1 w\nend 0\n").ok());
}

TEST(CheckRecord, RefusesAnythingButACompleteRecord) {
  // Each text breaks one rule, named by its trailing comment.
  const char* bad[] = {
      "",
      "hestrel-checked 1 w\n12 2 1.000000005\n",                           // cut before its end
      "hestrel-checked 1 w\n12 2 1.000000005\nend 2\n",                    // count
      "hestrel-checked 1 w\n12 2 1.000000005\nend 1\nmore\n",              // after the end
      "hestrel-checked 2 w\nend 0\n",                                      // another version
      "hestrel-checked 1 \nend 0\n",                                       // no backup
      "hestrel-checked 1 a/b\nend 0\n",                                    // not a folder name
      "hestrel-checked 1 w\n12 2 1.5\nend 1\n",                            // nanoseconds
      "hestrel-checked 1 w\n12 2 1.000000005 x\nend 1\n",                  // extra field
      "hestrel-checked 1 w\n12 1 1.000000000\n12 1 1.000000000\nend 2\n",  // twice
      "hestrel-checked 1 w\n13 1 1.000000000\n12 1 1.000000000\nend 2\n",  // order
      "hestrel-checked 1 w\n012 1 1.000000000\nend 1\n",                   // one spelling
  };
  // Streaming the text names the case that was wrongly accepted.
  for (const char* text : bad) EXPECT_FALSE(DecodeCheckRecord(text).ok()) << text;
}

TEST(CheckRecord, ReadsOnlyTheRecordOfTheBackupAsked) {
  testing_support::TempWorkspace ws;
  std::string backups = ws / "backups";
  ASSERT_TRUE(MkdirAll(backups).ok());
  CheckRecord record{"world-1", {{7, {1, 2, 3}}}};
  // The file is created as checked-world inside the given folder.
  ASSERT_TRUE(WriteCheckRecord(backups, "world", record).ok());
  EXPECT_EQ(ReadCheckRecord(backups, "world", "world-1"), record);
  // A record stored for world-1 gives nothing for world-2, and level "other" names a file that
  // does not exist.
  EXPECT_EQ(ReadCheckRecord(backups, "world", "world-2"), CheckRecord{});
  EXPECT_EQ(ReadCheckRecord(backups, "other", "world-1"), CheckRecord{});
  // The end line and count are missing, so decoding fails and the read yields the empty record.
  testing_support::WriteText(CheckRecordPath(backups, "world"),
                             "hestrel-checked 1 world-1\n7 1 2.000000003\n");
  EXPECT_EQ(ReadCheckRecord(backups, "world", "world-1"), CheckRecord{});
}

}  // namespace
