/*
 * Checks that each payload survives its encoder and decoder, and lists the inputs each decoder
 * refuses or reads as defaults.
 */
#include "server/messages.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Messages, StateBothEndsAndWhatIsRefused) {
  std::optional<StateMessage> s = DecodeState(EncodeState("123.456", 789));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->supervisor, "123.456");
  // pid 789 comes back unchanged.
  EXPECT_EQ(s->pid, 789);
  std::optional<StateMessage> ended = DecodeState(EncodeState("123.456", 0));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->pid, 0);
  EXPECT_FALSE(ended->between);
  std::optional<StateMessage> between = DecodeState(EncodeState("123.456", 0, true));
  ASSERT_TRUE(between);
  EXPECT_EQ(between->pid, 0);
  EXPECT_TRUE(between->between);
  // Each bad payload has no space, no number after the space, or extra text after the number; the
  // streamed payload names whichever one fails.
  for (const char* bad : {"", "123.456", "123.456 ", "123.456 x", "123.456 1 2"})
    EXPECT_FALSE(DecodeState(bad)) << bad;
}

TEST(Messages, KillNamesOneRun) {
  std::optional<KillMessage> k = DecodeKill(EncodeKill({4242, 987654321}));
  ASSERT_TRUE(k);
  EXPECT_EQ(k->pid, 4242);
  // A start time near a billion survives the cast to uint64 and back.
  EXPECT_EQ(k->start, 987654321u);
  // Nothing named: the current run (what older runs send).
  for (const char* none : {"", "4242", "0 5", "-1 5", "4242 x", "x 5", "4242 -5"})
    EXPECT_FALSE(DecodeKill(none)) << none;
}

TEST(Messages, AttachBothEndsAndWhatAsksForEverything) {
  AttachMessage a = DecodeAttach(EncodeAttach("123.456", 42));
  EXPECT_EQ(a.supervisor, "123.456");
  EXPECT_EQ(a.lastSeq, 42u);
  // A run that was never attached.
  a = DecodeAttach(EncodeAttach("", 0));
  // EncodeAttach("", 0) gives " 0": the space is at index 0, so the supervisor is the empty text
  // before it.
  EXPECT_EQ(a.supervisor, "");
  EXPECT_EQ(a.lastSeq, 0u);
  // Each row pairs a payload with the supervisor id it should yield; lastSeq must be 0 in every
  // row.
  struct Row {
    const char* payload;
    const char* supervisor;
  } rows[] = {{"", ""}, {"123.456", ""}, {"123.456 -4", "123.456"}, {"123.456 x", "123.456"}};
  for (const Row& r : rows) {
    a = DecodeAttach(r.payload);
    EXPECT_EQ(a.supervisor, r.supervisor) << r.payload;
    EXPECT_EQ(a.lastSeq, 0u) << r.payload;
  }
}

}  // namespace
