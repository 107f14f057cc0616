/*
 * Tests the Java probe and the package check through tables of cases, each failure naming its
 * case. parseJavaVersion and requiredJava get literal inputs. checkJava runs both the machine's
 * own `java` and shell scripts written into a fresh temporary directory; each script prints a
 * given text on a chosen descriptor and exits with a given status. aptPackageOffer runs with PATH
 * set to a directory that holds a fake apt-cache, or nothing at all.
 */
#include "java/java_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "workspace.h"

namespace {

using testing_support::TempDir;
using testing_support::WriteText;

// The table pins the matching rules. A legacy "1." prefix reads the digits that follow it
// ("1.8.0_381" gives 8). "1.x" and "1." give 0, while a bare "1" gives 1. A suffix such as "-ea"
// is ignored. The word must be lower-case "version" and be followed by a quoted number.
TEST(ParseJavaVersion, ReadsTheMajorVersion) {
  struct Case {
    const char* output;
    int64_t major;
  } cases[] = {
      {"openjdk version \"21.0.2\" 2024-01-16\nOpenJDK Runtime Environment\n", 21},
      {"java version \"1.8.0_381\"\nJava(TM) SE Runtime Environment\n", 8},
      {"openjdk version \"17-ea\" 2021-09-14\n", 17},
      {"openjdk version \"17.0.15\" 2025-04-15\n", 17},
      {"java version \"1\"\n", 1},
      {"java version \"1.x\"\n", 0},
      {"java version \"1.\"\n", 0},
      {"Picked up JAVA_TOOL_OPTIONS\nopenjdk version \"11.0.1\"\n", 11},
      // Only the first match counts; the legacy rule searches the whole text.
      {"version \"21\" then version \"17\"", 21},
      {"x \"1.9 java version \"1.8.0\"", 9},
      {"version \"0.1\"", 0},
      {"java version 21", 0},
      {"Version \"21\"", 0},
      {"", 0},
      {"no java here\n", 0},
      // Non-ASCII digits are not digits.
      {"java version \"\xd9\xa1\xd9\xa7\"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseJavaVersion(c.output), c.major) << c.output;
}

// Two million digits are expected to come back as INT64_MAX, whether plain or after "1.". Two
// million leading spaces must still let the later version be found.
TEST(ParseJavaVersion, LongRunsOfDigitsDoNotExhaustTheStack) {
  std::string digits(2000000, '7');
  EXPECT_EQ(parseJavaVersion("openjdk version \"" + digits + "\""), INT64_MAX);
  EXPECT_EQ(parseJavaVersion("java version \"1." + digits + "\""), INT64_MAX);
  EXPECT_EQ(parseJavaVersion(std::string(2000000, ' ') + "version \"17.0.1\""), 17);
}

// The table marks the boundaries. "1.17" and "1.17.0" need 16, but "1.17.1" needs 17. "1.20.4"
// needs 17, but "1.20.5" and its release candidates need 21. The empty string and "24w14a" need
// 21. "26.1", "1.x" and "1." fall back to 8.
TEST(RequiredJava, FollowsTheFallbackTable) {
  struct Case {
    const char* version;
    int64_t java;
  } cases[] = {
      {"1.16.5", 8},    {"1.17", 16},   {"1.17.1", 17},     {"1.18.2", 17}, {"1.19.4", 17}, {"1.20", 17},
      {"1.20.4", 17},   {"1.20.5", 21}, {"1.20.5-rc1", 21}, {"1.21", 21},   {"1.21.4", 21}, {"26.1", 8},
      {"26.1.2", 8},    {"24w14a", 21}, {"1.x", 8},         {"", 21},       {"1.", 8},      {"1.17.0", 16},
      {"1.17.0.9", 16}, {"1.8.9", 8},   {"1.20.6.1", 21},   {"9.19", 17},
  };
  for (const auto& c : cases) EXPECT_EQ(requiredJava(c.version), c.java) << c.version;
}

// A stand-in `java` that prints the given text on the given stream and exits.
std::string fakeJava(const TempDir& dir, const std::string& text, int fd, int status) {
  // The text is put inside single quotes in the script, so a case's text must not contain one.
  // `fd` 1 prints to standard output and 2 to standard error.
  std::string path = dir / "java";
  WriteText(path, "#!/bin/sh\nprintf '%s' '" + text + "' >&" + std::to_string(fd) + "\nexit " +
                      std::to_string(status) + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// This test only passes on a machine whose `java` on the search path is version 17 or newer.
TEST(CheckJava, TheMachinesJavaIsFoundAndNewEnough) {
  JavaCheck c = checkJava("java", 17);
  EXPECT_TRUE(c.status.ok()) << c.status.message();
  EXPECT_TRUE(c.newEnough) << c.output;
  EXPECT_GE(parseJavaVersion(c.output), 17);
}

// A non-zero exit leaves `output` empty, while an unrecognised version keeps it. "21 too old for
// 22" shows that the major version is compared with `needed`, not with a fixed value.
TEST(CheckJava, OutcomesOfFakeRuntimes) {
  struct Case {
    const char* name;
    std::string text;
    int fd;
    int exitStatus;
    int64_t needed;
    bool newEnough;
    std::string error;  // "" for none, "*" for any
    bool keepsOutput;
  } cases[] = {
      {"legacy 8 too old", "java version \"1.8.0_381\"\n", 2, 0, 17, false, "", true},
      {"21 new enough", "openjdk version \"21.0.2\" 2024-01-16\n", 2, 0, 17, true, "", true},
      {"21 too old for 22", "openjdk version \"21.0.2\" 2024-01-16\n", 2, 0, 22, false, "", true},
      {"early access", "openjdk version \"17-ea\"\n", 2, 0, 17, true, "", true},
      {"on standard output", "openjdk version \"17.0.1\"\n", 1, 0, 17, true, "", true},
      {"exit status 1", "openjdk version \"21.0.2\"\n", 2, 1, 17, false, "exit status 1", false},
      {"no version", "Error: could not create the VM\n", 2, 0, 17, false, "无法识别 Java 版本", true},
      {"version 1.x", "java version \"1.x\"\n", 2, 0, 8, false, "无法识别 Java 版本", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    JavaCheck r = checkJava(fakeJava(dir, c.text, c.fd, c.exitStatus), c.needed);
    EXPECT_EQ(r.newEnough, c.newEnough) << c.name;
    EXPECT_EQ(r.status.message(), c.error) << c.name;
    EXPECT_EQ(r.output, c.keepsOutput ? c.text : "") << c.name;
  }
}

// The first command is a bare name, looked up on the search path. The second is a path under a
// directory that was never created.
TEST(CheckJava, MissingCommandIsAnError) {
  TempDir dir;
  for (std::string cmd : {std::string("hestrel-no-such-java"), dir / "missing/java"}) {
    JavaCheck r = checkJava(cmd, 8);
    EXPECT_FALSE(r.status.ok()) << cmd;
    EXPECT_FALSE(r.newEnough);
    EXPECT_EQ(r.output, "");
  }
}

}  // namespace

namespace {

TEST(AptPackageOffer, ReadsTheCandidateOfAFakeAptCache) {
  struct Case {
    const char* name;
    std::string script;  // the fake apt-cache's body; empty: there is none
    PackageOffer want;
  } cases[] = {
      {"offered",
       "echo 'openjdk-17-jre-headless:'; echo '  Installed: (none)'; echo '  Candidate: 17.0.14+7-1~deb12u1'",
       PackageOffer::Offered},
      // Debian 12 asked for Java 21: no such package.
      {"unknown package", "echo 'N: Unable to locate package openjdk-21-jre-headless' >&2", PackageOffer::NotOffered},
      {"known without a source", "echo 'openjdk-21-jre-headless:'; echo '  Installed: (none)'; echo '  Candidate: (none)'",
       PackageOffer::NotOffered},
      {"apt-cache fails", "exit 100", PackageOffer::Unknown},
      {"no apt-cache", "", PackageOffer::Unknown},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (!c.script.empty()) {
      // The script exits 3 unless it is called with exactly "policy openjdk-21-jre-headless". A
      // wrong argument would then read as Unknown and fail the Offered and NotOffered cases.
      WriteText(dir / "apt-cache", "#!/bin/sh\n[ \"$1 $2\" = 'policy openjdk-21-jre-headless' ] || exit 3\n" +
                                       c.script + "\n");
      ::chmod((dir / "apt-cache").c_str(), 0755);
    }
    // With no script written, the directory is empty and no apt-cache can be found, which gives
    // Unknown.
    testing_support::ScopedEnv path("PATH", dir.path());
    EXPECT_EQ(aptPackageOffer("openjdk-21-jre-headless"), c.want) << c.name;
  }
}

}  // namespace
