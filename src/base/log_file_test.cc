#include "base/log_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "time_zone.h"
#include "workspace.h"

namespace {

using testing_support::ReadText;
using testing_support::TempDir;
using testing_support::WriteText;

// The content of a gzip file, through zlib's reader.
std::string Gunzip(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  EXPECT_NE(gz, nullptr) << path;
  if (!gz) return "";
  std::string out;
  char buf[4096];
  for (int n; (n = gzread(gz, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

// The rotated files of log beside it, oldest first (names sort by age).
std::vector<std::string> Rotated(const TempDir& dir, const std::string& base = "console.log") {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    std::string name = e.path().filename();
    if (name.rfind(base + ".", 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Every line written, from the oldest rotated file to the current one.
std::string AllText(const TempDir& dir) {
  std::string all;
  for (const std::string& name : Rotated(dir)) {
    EXPECT_TRUE(name.size() > 3 && name.substr(name.size() - 3) == ".gz") << name << " left uncompressed";
    all += Gunzip(dir / name);
  }
  return all + ReadText(dir / "console.log").value_or("");
}

struct FakeClock {
  std::atomic<std::time_t> now;
  RotatingLog::Clock clock() {
    return [this] { return now.load(); };
  }
};

TEST(RotatingLog, RotatesBySizeWithEveryLineWholeAndCompressed) {
  ScopedTimeZone zone("Asia/Shanghai");
  TempDir dir;
  FakeClock clock{LocalTime("2026-06-01 12:00:00")};
  {
    RotatingLog log(dir / "console.log", {.maxBytes = 300, .keep = 1000}, clock.clock());
    for (int k = 0; k < 200; ++k) {
      ASSERT_TRUE(log.Append("[Server thread/INFO]: line " + std::to_string(k) + "\n").ok());
      if (k % 7 == 6) clock.now += 1;  // several rotations within one second too
    }
    log.WaitForCompression();
  }
  // Each file holds whole lines and keeps to the limit; together they hold
  // every line once, in order.
  std::vector<std::string> rotated = Rotated(dir);
  EXPECT_GT(rotated.size(), 30u);
  for (const std::string& name : rotated) {
    std::string text = Gunzip(dir / name);
    EXPECT_LE(text.size(), 300u) << name;
    EXPECT_EQ(text.back(), '\n') << name;
  }
  std::string all = AllText(dir);
  size_t pos = 0;
  for (int k = 0; k < 200; ++k) {
    size_t at = all.find("]: line " + std::to_string(k) + "\n", pos);
    ASSERT_NE(at, std::string::npos) << k;
    pos = at;
  }
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 200);
  EXPECT_EQ(all.rfind("[2026-06-01 12:00:00] [Server thread/INFO]: line 0\n", 0), 0u) << all.substr(0, 80);
}

TEST(RotatingLog, KeepsOnlyTheNewestRotatedFiles) {
  ScopedTimeZone zone("Asia/Shanghai");
  TempDir dir;
  FakeClock clock{LocalTime("2026-06-01 12:00:00")};
  RotatingLog log(dir / "console.log", {.maxBytes = 100, .keep = 3}, clock.clock());
  for (int k = 0; k < 40; ++k) {
    ASSERT_TRUE(log.Append("line " + std::to_string(k) + std::string(40, '.')).ok());
    clock.now += 1;
  }
  log.WaitForCompression();
  std::vector<std::string> rotated = Rotated(dir);
  ASSERT_EQ(rotated.size(), 3u);
  // The newest three, each line in exactly one place.
  std::string kept = Gunzip(dir / rotated[0]) + Gunzip(dir / rotated[1]) + Gunzip(dir / rotated[2]) +
                     *ReadText(dir / "console.log");
  EXPECT_NE(kept.find("line 39."), std::string::npos);
  EXPECT_EQ(kept.find("line 30."), std::string::npos);
  EXPECT_EQ(rotated[2], "console.log.20260601-120039.gz");
}

TEST(RotatingLog, StartsANewFileOnANewDay) {
  ScopedTimeZone zone("Asia/Shanghai");
  TempDir dir;
  FakeClock clock{LocalTime("2026-06-01 23:59:59")};
  {
    RotatingLog log(dir / "console.log", {}, clock.clock());
    ASSERT_TRUE(log.Append("evening").ok());
    clock.now += 2;
    ASSERT_TRUE(log.Append("after midnight").ok());
    log.WaitForCompression();
  }
  EXPECT_EQ(Rotated(dir), std::vector<std::string>{"console.log.20260602-000001.gz"});
  EXPECT_EQ(Gunzip(dir / "console.log.20260602-000001.gz"), "[2026-06-01 23:59:59] evening\n");
  EXPECT_EQ(*ReadText(dir / "console.log"), "[2026-06-02 00:00:01] after midnight\n");

  // A file last written on an earlier day, found by a new run: its first
  // line of today rotates it.
  struct timeval times[2] = {{clock.now - 86400, 0}, {clock.now - 86400, 0}};
  ASSERT_EQ(utimes((dir / "console.log").c_str(), times), 0);
  clock.now += 60;
  RotatingLog log(dir / "console.log", {}, clock.clock());
  ASSERT_TRUE(log.Append("next run").ok());
  log.WaitForCompression();
  EXPECT_EQ(Rotated(dir).size(), 2u);
  EXPECT_EQ(*ReadText(dir / "console.log"), "[2026-06-02 00:01:01] next run\n");
}

// logrotate without copytruncate, or an operator's mv or rm: the next line
// (once the check interval has passed) goes to a new file at the path.
TEST(RotatingLog, FollowsAFileMovedOrDeletedByHand) {
  ScopedTimeZone zone("Asia/Shanghai");
  TempDir dir;
  FakeClock clock{LocalTime("2026-06-01 12:00:00")};
  RotatingLog log(dir / "console.log", {}, clock.clock());
  ASSERT_TRUE(log.Append("one").ok());
  ASSERT_EQ(rename((dir / "console.log").c_str(), (dir / "moved.log").c_str()), 0);
  clock.now += 1;
  ASSERT_TRUE(log.Append("two").ok());
  EXPECT_EQ(*ReadText(dir / "moved.log"), "[2026-06-01 12:00:00] one\n");
  EXPECT_EQ(*ReadText(dir / "console.log"), "[2026-06-01 12:00:01] two\n");

  ASSERT_EQ(unlink((dir / "console.log").c_str()), 0);
  clock.now += 1;
  ASSERT_TRUE(log.Append("three").ok());
  EXPECT_EQ(*ReadText(dir / "console.log"), "[2026-06-01 12:00:02] three\n");
  // Between looks (within one second) the path is not checked: cheap.
  ASSERT_EQ(rename((dir / "console.log").c_str(), (dir / "moved2.log").c_str()), 0);
  ASSERT_TRUE(log.Append("four").ok());
  EXPECT_EQ(*ReadText(dir / "moved2.log"), "[2026-06-01 12:00:02] three\n[2026-06-01 12:00:02] four\n");
  EXPECT_EQ(*ReadText(dir / "moved.log"), "[2026-06-01 12:00:00] one\n");
}

TEST(RotatingLog, CompressesWhatAnEarlierRunLeftPlain) {
  TempDir dir;
  WriteText(dir / "console.log.20260101-000000", "old lines\n");
  WriteText(dir / "console.log.20260102-000000_002.gz.tmp", "half");
  WriteText(dir / "console.log.keep-me", "not ours\n");
  {
    RotatingLog log(dir / "console.log", {});
    log.WaitForCompression();
  }
  EXPECT_EQ(Rotated(dir), (std::vector<std::string>{"console.log.20260101-000000.gz", "console.log.keep-me"}));
  EXPECT_EQ(Gunzip(dir / "console.log.20260101-000000.gz"), "old lines\n");
}

// The writer goes on while a large file is being compressed on the other thread.
TEST(RotatingLog, WritesWhileCompressing) {
  TempDir dir;
  FakeClock clock{std::time(nullptr)};
  RotatingLog log(dir / "console.log", {.maxBytes = 1 << 20, .keep = 100}, clock.clock());
  std::string chunk(1000, 'x');
  int written = 0;
  for (int k = 0; k < 6000; ++k, ++written) ASSERT_TRUE(log.Append(std::to_string(k) + chunk).ok());
  log.WaitForCompression();
  std::string all = AllText(dir);
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), written);
  EXPECT_GE(Rotated(dir).size(), 4u);
}

}  // namespace

namespace {

// Two writers of one log, each with its own RotatingLog as two processes
// have (panel.log: the supervisor and a run; flock's locks belong to each
// open file, so two threads take turns as two processes do), with rotations
// every few lines: every line of each arrives once, whole and in its order,
// none into a file the other has moved away.
TEST(RotatingLog, TwoWritersShareOneLogWithNothingLost) {
  TempDir dir;
  constexpr int kLines = 3000;
  RotatingLog::Options options{
      .maxBytes = 4096, .keep = 100000, .lockPath = dir / ".console.log.lock", .lockWait = std::chrono::minutes(1)};
  auto write = [&](int p) {
    RotatingLog log(dir / "console.log", options);
    for (int n = 0; n < kLines; ++n) log.Append("writer " + std::to_string(p) + " line " + std::to_string(n));
    log.WaitForCompression();
  };
  std::thread other(write, 1);
  write(0);
  other.join();
  // A file one writer queued may have been compressed by the other: a later
  // writer finds nothing left plain.
  { RotatingLog(dir / "console.log", options).WaitForCompression(); }
  std::string all = AllText(dir);
  int next[2] = {0, 0};
  size_t lines = 0;
  for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string line = all.substr(at, nl - at);
    ++lines;
    size_t w = line.find("] writer ");
    ASSERT_NE(w, std::string::npos) << line;
    int p = line[w + 9] - '0';
    ASSERT_TRUE(p == 0 || p == 1) << line;
    EXPECT_EQ(line.substr(w + 11), "line " + std::to_string(next[p])) << "lost or out of order";
    next[p] = std::stoi(line.substr(w + 16)) + 1;
  }
  EXPECT_EQ(lines, 2u * kLines);
  EXPECT_EQ(next[0], kLines);
  EXPECT_EQ(next[1], kLines);
  EXPECT_GT(Rotated(dir).size(), 20u);
  for (const std::string& name : Rotated(dir)) EXPECT_LE(Gunzip(dir / name).size(), 4096u) << name;
}

// A writer stopped while it holds the lock (Ctrl-Z) must not stop the
// others: past the wait the line goes in all the same, and nothing rotates
// while the lock is away.
TEST(RotatingLog, ALockHeldForeverDelaysAnAppendOnlyForItsWait) {
  TempDir dir;
  std::string lockPath = dir / ".console.log.lock";
  RotatingLog::Options options{
      .maxBytes = 64, .keep = 5, .lockPath = lockPath, .lockWait = std::chrono::milliseconds(100)};
  RotatingLog log(dir / "console.log", options);
  ASSERT_TRUE(log.Append("first line, long enough to pass the size limit on its own").ok());
  UniqueFd holder(::open(lockPath.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(holder.valid());
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(log.Append("second line, while another writer holds the lock").ok());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(100));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(Rotated(dir).empty()) << "no rotation without the lock";
  holder.reset();
  ASSERT_TRUE(log.Append("third line, the lock free again").ok());
  log.WaitForCompression();
  EXPECT_EQ(Rotated(dir).size(), 1u);
  std::string all = AllText(dir);
  for (const char* line : {"first line", "second line", "third line"})
    EXPECT_NE(all.find(line), std::string::npos) << line;
}

}  // namespace
