/*
 * Table-driven checks of jar-name parsing, of how a config record and the jar name combine, and of
 * dotted-version ordering. Each row is named in its failure message.
 */
#include "services/installed_core.h"

#include <gtest/gtest.h>

namespace {

TEST(InstalledCore, JarNamesSayWhatTheyCan) {
  struct Case {
    const char* file;
    // Fields in declaration order: core, version, build, installer.
    InstalledCore want;
  } cases[] = {
      {"paper-1.21.4.jar", {"paper", "1.21.4", "", ""}},
      {"vanilla-1.21.4.jar", {"vanilla", "1.21.4", "", ""}},
      {"fabric-1.20.4.jar", {"fabric", "1.20.4", "", ""}},
      // The services' own names.
      {"paper-1.21.4-231.jar", {"paper", "1.21.4", "231", ""}},
      {"fabric-server-mc.1.21.4-loader.0.18.6-launcher.1.0.1.jar", {"fabric", "1.21.4", "0.18.6", "1.0.1"}},
      {"fabric-server-mc.1.21.4-loader.0.18.6.jar", {"fabric", "1.21.4", "0.18.6", ""}},
      // A version with a dash is no build.
      {"paper-1.21-rc1.jar", {"paper", "1.21-rc1", "", ""}},
      {"vanilla-1.21.5-pre2.jar", {"vanilla", "1.21.5-pre2", "", ""}},
      {"vanilla-25w14a.jar", {"vanilla", "25w14a", "", ""}},
      // Nothing to read.
      {"server.jar", {}},
      {"paper.jar", {}},
      {"paper-.jar", {}},
      {"Paper-1.21.4.jar", {}},
      {"paper-1.21.4.zip", {}},
      {"", {}},
  };
  // The defaulted == compares all four fields, so a stray build or installer fails a row as surely
  // as a wrong core does.
  for (const Case& c : cases) EXPECT_EQ(ParseJarName(c.file), c.want) << c.file;
}

TEST(InstalledCore, TheRecordComesFirstAndTheNameFillsItsGaps) {
  struct Case {
    const char* name;
    // Designated initializers must follow Config's member order. Unnamed fields keep their
    // defaults, so "no record at all" leaves Core and MCVersion empty and takes the parse whole.
    Config config;
    InstalledCore want;
  } cases[] = {
      {"recorded at install",
       {.Core = "paper", .MCVersion = "1.21.4", .ServerJar = "paper-1.21.4.jar", .CoreBuild = "231"},
       {"paper", "1.21.4", "231", ""}},
      {"a workspace from before the record",
       {.Core = "paper", .MCVersion = "1.21.4", .ServerJar = "paper-1.21.4-229.jar"},
       {"paper", "1.21.4", "229", ""}},
      {"the record wins over the name",
       {.Core = "paper", .MCVersion = "1.21.4", .ServerJar = "paper-1.21.4-229.jar", .CoreBuild = "231"},
       {"paper", "1.21.4", "231", ""}},
      {"a name of another version says nothing",
       {.Core = "paper", .MCVersion = "1.21.4", .ServerJar = "paper-1.20.4-499.jar"},
       {"paper", "1.21.4", "", ""}},
      {"fabric's loader and installer",
       {.Core = "fabric",
        .MCVersion = "1.21.4",
        .ServerJar = "fabric-1.21.4.jar",
        .CoreBuild = "0.18.6",
        .CoreInstaller = "0.10.2"},
       {"fabric", "1.21.4", "0.18.6", "0.10.2"}},
      {"no record at all", {.ServerJar = "vanilla-1.21.4.jar"}, {"vanilla", "1.21.4", "", ""}},
      {"nothing known", {.ServerJar = "server.jar"}, {}},
  };
  // In "a name of another version", the parsed 1.20.4 disagrees with the recorded 1.21.4, so build
  // 499 is not taken.
  for (const Case& c : cases) EXPECT_EQ(InstalledCoreOf(c.config), c.want) << c.name;
}

TEST(InstalledCore, DottedVersionsCompareByNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"0.18.6", "0.18.6", 0}, {"0.18.6", "0.19.0", -1}, {"1.21.10", "1.21.9", 1}, {"1.21", "1.21.1", -1},
      {"0.10.2", "0.9.3", 1},  {"1.0.1", "1.0", 1},      {"", "0.1", -1},
  };
  // Each pair runs both ways with the sign flipped. The table therefore lists one order only, and
  // results must be exactly -1, 0 or 1.
  for (const Case& c : cases) {
    EXPECT_EQ(CompareDotted(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(CompareDotted(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

}  // namespace
