/*
 * Tests the configuration module: the root and its paths under HESTREL_HOME and the current
 * directory, JoinPath's cleaning, the decoding rules and failures, the exact layout Save writes,
 * escaping and round trips, and a save that fails partway. It also covers directory creation,
 * plain names, heap sizes and the panel URL. The tests that load and save rely on TempWorkspace
 * making its own directory the workspace root, as their reads of ws / "config.json" show. Decoded
 * records are compared whole, through the record's defaulted ==, against a default Config with the
 * expected changes applied.
 */
#include "workspace/config.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>

#include "base/fs.h"
#include "workspace.h"

namespace {

using testing_support::ReadText;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::TempWorkspace;
using testing_support::WriteText;

// Must equal EncodeConfig(Config{}) byte for byte, including the order of kFields and the final
// line feed. A new field needs a matching line here, in the same position.
const char kDefaultFile[] =
    "{\n"
    "  \"initialized\": false,\n"
    "  \"core\": \"\",\n"
    "  \"mcVersion\": \"\",\n"
    "  \"serverJar\": \"\",\n"
    "  \"coreBuild\": \"\",\n"
    "  \"coreInstaller\": \"\",\n"
    "  \"minMem\": \"1G\",\n"
    "  \"maxMem\": \"2G\",\n"
    "  \"port\": 25565,\n"
    "  \"onlineMode\": true,\n"
    "  \"maxPlayers\": 20,\n"
    "  \"difficulty\": \"normal\",\n"
    "  \"levelName\": \"world\",\n"
    "  \"motd\": \"A Minecraft Server\",\n"
    "  \"javaPath\": \"java\",\n"
    "  \"mirror\": false,\n"
    "  \"proxy\": \"\",\n"
    "  \"eulaAccepted\": false,\n"
    "  \"eulaAcceptedAt\": \"\",\n"
    "  \"webAddress\": \"127.0.0.1\",\n"
    "  \"webPort\": 8765,\n"
    "  \"webTlsCert\": \"\",\n"
    "  \"webTlsKey\": \"\",\n"
    "  \"webHosts\": [],\n"
    "  \"crashRestart\": true,\n"
    "  \"restartLimit\": 3,\n"
    "  \"restartWindowMinutes\": 10,\n"
    "  \"hangWatch\": false,\n"
    "  \"updateReadyTimeoutSeconds\": 300,\n"
    "  \"backupKeep\": 0,\n"
    "  \"backupScope\": \"world\",\n"
    "  \"backupKeepHourly\": 0,\n"
    "  \"backupKeepDaily\": 0,\n"
    "  \"backupKeepWeekly\": 0,\n"
    "  \"backupKeepMonthly\": 0,\n"
    "  \"backupSaveWait\": 600,\n"
    "  \"offsiteRepository\": \"\",\n"
    "  \"offsitePasswordFile\": \"\",\n"
    "  \"offsiteAutoPush\": false,\n"
    "  \"serverName\": \"\",\n"
    "  \"alertRepeatMinutes\": 30,\n"
    "  \"alertDiskFreeMiB\": 1024,\n"
    "  \"logMaxMiB\": 10,\n"
    "  \"logKeep\": 14,\n"
    "  \"countdownStopText\": \"服务器将在 {time} 后关闭\",\n"
    "  \"countdownRestartText\": \"服务器将在 {time} 后重启\"\n"
    "}\n";

TEST(ConfigPaths, RootFollowsTheEnvironmentAndTheCurrentDirectory) {
  TempDir dir;
  {
    ScopedEnv home("HESTREL_HOME", dir.path() + "/ws/");
    // RootDir keeps the trailing slash as written, while the joined paths below drop the doubled
    // separator.
    EXPECT_EQ(RootDir(), dir.path() + "/ws/");  // untouched, separator kept
    Config c;
    EXPECT_EQ(c.ServersDir(), dir.path() + "/ws/servers");
    EXPECT_EQ(c.BackupsDir(), dir.path() + "/ws/backups");
    EXPECT_EQ(c.LogsDir(), dir.path() + "/ws/logs");
    EXPECT_EQ(c.PanelLog(), dir.path() + "/ws/logs/panel.log");
    EXPECT_EQ(c.EulaFile(), dir.path() + "/ws/servers/eula.txt");
    EXPECT_EQ(ConfigFile(), dir.path() + "/ws/config.json");
  }
  // Both an unset and an empty HESTREL_HOME fall back to the current directory.
  for (std::optional<std::string> unset : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv home("HESTREL_HOME", unset);
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    EXPECT_EQ(RootDir(), dir.path() + "/hestrel");
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    ASSERT_EQ(chdir((dir / "sub").c_str()), 0);
    // The same Config follows a later chdir, because each path is computed from the current
    // directory on every call.
    EXPECT_EQ(Config().ServersDir(), dir.path() + "/sub/hestrel/servers");  // moves with the directory
    // The previous directory is restored, so later tests do not run from inside the temporary one.
    ASSERT_EQ(chdir(old), 0);
    rmdir((dir / "sub").c_str());
  }
}

// The cleaning is purely lexical: ".." removes the previous component without touching the disk,
// "/.." stays "/", and a leading ".." of a relative path is kept, so "a/b/../.." + ".." gives
// "..".
TEST(ConfigPaths, JoinCleansLexically) {
  struct Case {
    const char *a, *b, *want;
  } cases[] = {
      {"/a/b/", "c", "/a/b/c"},  {"a//b", "c", "a/b/c"},  {"a/./b", "../c", "a/c"},
      {"/", "..", "/"},          {"../x", "y", "../x/y"}, {"rel", "config.json", "rel/config.json"},
      {"a/b/../..", "..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.a, c.b), c.want) << c.a << " + " << c.b;
}

TEST(ConfigLoad, MissingFileGivesDefaultsAndCreatesNothing) {
  TempWorkspace ws;
  Result<Config> c = LoadConfig();
  ASSERT_TRUE(c.ok()) << c.message();
  EXPECT_EQ(*c, Config{});
  struct stat st;
  // Loading must not create the workspace's directories or write a file.
  EXPECT_NE(stat((ws / "servers").c_str(), &st), 0);
  EXPECT_NE(stat((ws / "config.json").c_str(), &st), 0);
}

TEST(ConfigLoad, ReadingRules) {
  struct Case {
    const char* name;
    std::string json;
    // Starts from a default Config, so each lambda lists only what the document changes; any other
    // difference fails the whole-record comparison.
    std::function<void(Config&)> expect;  // changes from the defaults
  } cases[] = {
      {"empty object", "{}", [](Config&) {}},
      {"white space around", " \n\t{ } \r\n", [](Config&) {}},
      {"exact key", R"({"port": 1})", [](Config& c) { c.Port = 1; }},
      {"capital P", R"({"Port": 2})", [](Config& c) { c.Port = 2; }},
      {"all capitals", R"({"LEVELNAME": "w2"})", [](Config& c) { c.LevelName = "w2"; }},
      {"later duplicate wins", R"({"port": 1, "port": 3})", [](Config& c) { c.Port = 3; }},
      {"later case-folded key wins", R"({"port": 1, "PORT": 4})", [](Config& c) { c.Port = 4; }},
      {"unknown keys skipped", R"({"x": {"port": "s", "y": [1, {}]}, "z": null, "port": 5})",
       [](Config& c) { c.Port = 5; }},
      {"null leaves the field", R"({"motd": null, "port": null, "mirror": null})", [](Config&) {}},
      {"negative and large", R"({"port": -7, "maxPlayers": 9223372036854775807})",
       [](Config& c) {
         c.Port = -7;
         c.MaxPlayers = INT64_MAX;
       }},
      {"all kinds", R"({"initialized": true, "core": "paper", "onlineMode": false, "mirror": true})",
       [](Config& c) {
         c.Initialized = true;
         c.Core = "paper";
         c.OnlineMode = false;
         c.Mirror = true;
       }},
      {"invalid UTF-8 becomes U+FFFD", "{\"motd\": \"a\xff\xe4\xb8z\"}",
       [](Config& c) { c.Motd = "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"; }},
      {"escapes decoded", R"({"motd": "\u003cb\u003e \u00a7 \\n"})",
       [](Config& c) { c.Motd = "<b> \xC2\xA7 \\n"; }},
      {"backup settings", R"({"backupKeep": 3, "backupSaveWait": 60})",
       [](Config& c) {
         c.BackupKeep = 3;
         c.BackupSaveWait = 60;
       }},
      {"alert settings", R"({"serverName": "生存服", "alertRepeatMinutes": 5, "alertDiskFreeMiB": 0})",
       [](Config& c) {
         c.ServerName = "生存服";
         c.AlertRepeatMinutes = 5;
         c.AlertDiskFreeMiB = 0;
       }},
      {"a file from before the unattended settings",
       R"({"initialized": true, "core": "paper", "eulaAcceptedAt": "2025-03-01T14:05:09+08:00"})",
       [](Config& c) {
         c.Initialized = true;
         c.Core = "paper";
         c.EulaAcceptedAt = "2025-03-01T14:05:09+08:00";
       }},
      {"unattended settings",
       R"({"crashRestart": false, "restartLimit": 5, "restartWindowMinutes": 30, "hangWatch": true})",
       [](Config& c) {
         c.CrashRestart = false;
         c.RestartLimit = 5;
         c.RestartWindowMinutes = 30;
         c.HangWatch = true;
       }},
      {"panel names", R"({"webHosts": ["mc.example.com", "nas.lan:8765"]})",
       [](Config& c) {
         c.WebHosts = {"mc.example.com", "nas.lan:8765"};
       }},
      {"later panel names replace earlier ones", R"({"webHosts": ["a"], "WEBHOSTS": []})", [](Config&) {}},
      {"null keeps the panel names", R"({"webHosts": null})", [](Config&) {}},
      {"installed build and proxy", R"({"coreBuild": "231", "coreInstaller": "1.0.1", "proxy": "http://10.0.0.1:3128"})",
       [](Config& c) {
         c.CoreBuild = "231";
         c.CoreInstaller = "1.0.1";
         c.Proxy = "http://10.0.0.1:3128";
       }},
      {"no range check", R"({"port": 99999999, "core": "anything"})",
       [](Config& c) {
         c.Port = 99999999;
         c.Core = "anything";
       }},
  };
  for (const auto& tc : cases) {
    Result<Config> got = DecodeConfig(tc.json);
    ASSERT_TRUE(got.ok()) << tc.name << ": " << got.message();
    Config want;
    tc.expect(want);
    EXPECT_EQ(*got, want) << tc.name;
  }
}

TEST(ConfigLoad, DecodingFailures) {
  // Covers an empty document, wrong kinds, float and exponent forms, integers outside int64, bad
  // list items, trailing content, a top level that is not an object, a trailing comma and
  // truncated input. Each must fail with the prefix followed by a description.
  const char* cases[] = {
      "",
      "   ",
      R"({"port": "25565"})",
      R"({"port": 25565.5})",
      R"({"port": 1e3})",
      R"({"port": 9223372036854775808})",
      R"({"port": -9223372036854775809})",
      R"({"port": true})",
      R"({"initialized": 1})",
      R"({"motd": 5})",
      R"({"motd": ["a"]})",
      R"({"port": {}})",
      R"({"webHosts": "a"})",
      R"({"webHosts": [1]})",
      R"({"webHosts": [null]})",
      R"({"webHosts": [["a"]]})",
      R"({"webHosts": [{}]})",
      R"({} {})",
      R"({}x)",
      R"([])",
      R"("text")",
      R"({"port": 1,})",
      "{\"motd\": \"a\xff",
  };
  for (const char* json : cases) {
    Result<Config> got = DecodeConfig(json);
    ASSERT_FALSE(got.ok()) << json;
    const std::string prefix = "config.json 解析失败（可删除后重新运行向导）: ";
    EXPECT_EQ(got.message().rfind(prefix, 0), 0u) << got.message();
    EXPECT_GT(got.message().size(), prefix.size()) << "the reader's own description follows";
  }
}

TEST(ConfigLoad, ByteOrderMarkAndNulBytesAreDecodingFailures) {
  // The JSON reader skips a leading byte order mark and stops at a NUL byte,
  // so these would otherwise load as if the file were sound.
  const std::string file = EncodeConfig(Config{});
  // The encoded default ends in a line feed, so NUL bytes appended after it sit at column 1 of the
  // line after the last one.
  const size_t fileLines = static_cast<size_t>(std::count(file.begin(), file.end(), '\n'));
  struct Case {
    std::string content, fault;
  } cases[] = {
      {"\xEF\xBB\xBF{\"port\": 1}\n", "line 1, column 1: byte order mark before the value"},
      {std::string("{\"port\": 1}\0", 12), "line 1, column 12: unexpected NUL byte"},
      {EncodeConfig(Config{}) + std::string(3, '\0'),
       "line " + std::to_string(fileLines + 1) + ", column 1: unexpected NUL byte"},
  };
  TempWorkspace ws;
  for (const auto& tc : cases) {
    WriteText(ws / "config.json", tc.content);
    Result<Config> c = LoadConfig();
    EXPECT_EQ(c.message(), "config.json 解析失败（可删除后重新运行向导）: parse error at " + tc.fault);
  }
}

TEST(ConfigLoad, UnreadableFileIsReturnedUnchanged) {
  TempWorkspace ws;
  // The failure is not ENOENT, so the read error is passed through instead of giving the defaults.
  ASSERT_EQ(mkdir((ws / "config.json").c_str(), 0755), 0);  // a directory cannot be read as a file
  Result<Config> c = LoadConfig();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.message(), "read " + ws / "config.json" + ": Is a directory");
}

TEST(ConfigSave, WritesTheExactLayout) {
  TempWorkspace ws;
  ASSERT_TRUE(Config{}.Save().ok());
  EXPECT_EQ(ReadText(ws / "config.json"), kDefaultFile);
  struct stat st;
  ASSERT_EQ(stat((ws / "config.json").c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and then restored at once; the
  // expected mode is 0644 with the umask bits cleared.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
}

TEST(ConfigSave, EscapesAndRoundTrips) {
  struct Case {
    std::string in, written;
  } cases[] = {
      {"<b>", R"("\u003cb\u003e")"},
      {"a&b", R"("a\u0026b")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"中文 §", "\"中文 §\""},
      {"bad\xff", "\"bad\xEF\xBF\xBD\""},
  };
  TempWorkspace ws;
  for (const auto& tc : cases) {
    Config c;
    c.Motd = tc.in;
    // Port and Initialized are also set away from their defaults, so the round trip checks a
    // negative integer and a true boolean as well as the escaped text.
    c.Port = -1;
    c.Initialized = true;
    ASSERT_TRUE(c.Save().ok());
    std::string file = *ReadText(ws / "config.json");
    EXPECT_NE(file.find("  \"motd\": " + tc.written + ",\n"), std::string::npos) << file;
    EXPECT_EQ(file.substr(file.size() - 2), "}\n");
    Result<Config> back = LoadConfig();
    ASSERT_TRUE(back.ok()) << back.message();
    // The invalid byte reads back as U+FFFD, not as 0xFF, so that case is left out of the equality
    // check.
    if (tc.in.find('\xff') == std::string::npos) {
      EXPECT_EQ(*back, c) << tc.written;
    }
  }
}

TEST(ConfigSave, PanelNamesRoundTrip) {
  TempWorkspace ws;
  Config c;
  c.WebHosts = {"mc.example.com", "nas.lan:8765", "q\"<"};
  ASSERT_TRUE(c.Save().ok());
  std::string file = *ReadText(ws / "config.json");
  EXPECT_NE(file.find("  \"webHosts\": [\"mc.example.com\", \"nas.lan:8765\", \"q\\\"\\u003c\"],\n"),
            std::string::npos)
      << file;
  Result<Config> back = LoadConfig();
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(*back, c);
}

// Unknown members are dropped on save, and a case-folded key is written back under its exact
// spelling, "port".
TEST(ConfigSave, UnknownKeysAreNotWrittenBack) {
  TempWorkspace ws;
  WriteText(ws / "config.json", R"({"Port": 7, "extra": 1})");
  Result<Config> c = LoadConfig();
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c->Save().ok());
  std::string file = *ReadText(ws / "config.json");
  EXPECT_EQ(file.find("extra"), std::string::npos);
  EXPECT_NE(file.find("\"port\": 7,"), std::string::npos);
}

TEST(ConfigSave, FailedWriteKeepsThePreviousFile) {
  TempWorkspace ws;
  Config old;
  old.Motd = "old";
  ASSERT_TRUE(old.Save().ok());
  const std::string before = *ReadText(ws / "config.json");

  // In a child, limit the file size so that the new content cannot be written.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  // The child sets a 100-byte file size limit and ignores SIGXFSZ, so the oversized write fails
  // with "File too large" instead of killing the child. The outcome goes back to the parent
  // through the pipe.
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {100, 100};
    setrlimit(RLIMIT_FSIZE, &lim);
    Config big;
    big.Motd = std::string(4096, 'x');
    Status s = big.Save();
    std::string msg = s.ok() ? "ok" : s.message();
    (void)!write(fds[1], msg.data(), msg.size());
    _exit(0);
  }
  close(fds[1]);
  char buf[512] = {};
  ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buf), "ok");
  EXPECT_NE(std::string(buf).find("File too large"), std::string::npos) << buf;
  EXPECT_EQ(ReadText(ws / "config.json"), before);
  // No temporary file is left behind.
  int entries = 0;
  // Every entry counts, since no filename is empty, so one entry means only config.json is left
  // and no temporary file remains.
  for (const auto& e : std::filesystem::directory_iterator(ws.path())) entries += e.path().filename() != "";
  EXPECT_EQ(entries, 1);
}

TEST(ConfigDirs, EnsureDirsCreatesAllThreeAndReportsTheFirstFailure) {
  TempWorkspace ws;
  ASSERT_TRUE(Config{}.EnsureDirs().ok());
  for (const char* d : {"servers", "backups", "logs"}) {
    struct stat st;
    ASSERT_EQ(stat((ws / d).c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
  // The second TempWorkspace becomes the root for the calls that follow, as the checks on blocked
  // show. A regular file named backups makes the second mkdir fail.
  TempWorkspace blocked;
  WriteText(blocked / "backups", "a file in the way");
  Status s = Config{}.EnsureDirs();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "mkdir " + blocked / "backups" + ": Not a directory");
  struct stat st;
  EXPECT_EQ(stat((blocked / "servers").c_str(), &st), 0);
  EXPECT_NE(stat((blocked / "logs").c_str(), &st), 0);  // not attempted after the failure
}

TEST(ConfigNames, PlainNames) {
  for (const char* ok : {"world", "my world", "世界", "a.b", "..x"}) EXPECT_TRUE(IsPlainName(ok)) << ok;
  for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                          std::string("/"), std::string("a\0b", 3)})
    EXPECT_FALSE(IsPlainName(bad)) << bad;
}

// Heap sizes as the JVM reads -Xms and -Xmx, and the settings a start needs.
TEST(ConfigMemory, SizesAreReadAsTheJvmReadsThem) {
  // "65536k" is 64 MiB and "16777216" is 16 MiB in bytes. The full-width digit is refused because
  // only ASCII digits count. "999999999999999T" passes the length limit but fails the overflow
  // check.
  struct Case {
    const char* text;
    std::optional<uint64_t> bytes;
  } const cases[] = {
      {"2G", 2ull << 30},
      {"2g", 2ull << 30},
      {"1024M", 1024ull << 20},
      {"512m", 512ull << 20},
      {"65536k", 64ull << 20},
      {"1T", 1ull << 40},
      {"16777216", 16ull << 20},
      {"2GB", std::nullopt},
      {"2 G", std::nullopt},
      {" 2G", std::nullopt},
      {"2.5G", std::nullopt},
      {"-2G", std::nullopt},
      {"+2G", std::nullopt},
      {"G", std::nullopt},
      {"", std::nullopt},
      {"2X", std::nullopt},
      {"２G", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"999999999999999T", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseMemorySize(c.text), c.bytes) << c.text;
  EXPECT_EQ(MemorySizeProblem("2G"), "");
  EXPECT_EQ(MemorySizeProblem("16M"), "");
  EXPECT_EQ(MemorySizeProblem("2GB"), "应为数字加单位，如 2G 或 512M");
  EXPECT_EQ(MemorySizeProblem("15M"), "至少为 16M");
  // "2048" has no unit, so it means 2048 bytes and falls below the 16 MiB floor.
  EXPECT_EQ(MemorySizeProblem("2048"), "至少为 16M");

  struct Settings {
    const char* min;
    const char* max;
    const char* error;  // empty: fine
  } const settings[] = {
      {"1G", "2G", ""},
      {"2G", "2G", ""},
      {"1G", "2GB", "config.json 中的 maxMem \"2GB\" 无效: 内存大小应为数字加单位，如 2G 或 512M"},
      {"1M", "2G", "config.json 中的 minMem \"1M\" 无效: 内存大小至少为 16M"},
      {"4G", "2G", "config.json 中的 minMem \"4G\" 大于 maxMem \"2G\""},
  };
  for (const Settings& c : settings) {
    Config config;
    config.MinMem = c.min;
    config.MaxMem = c.max;
    EXPECT_EQ(CheckMemorySettings(config).message(), c.error) << c.min << " " << c.max;
  }
}

TEST(WebPanelUrl, FollowsTheSettings) {
  Config c;
  EXPECT_EQ(WebPanelUrl(c), "http://127.0.0.1:8765/");
  c.WebAddress = "::1";
  c.WebPort = 9000;
  c.WebTlsCert = "/etc/cert.pem";
  c.WebTlsKey = "/etc/key.pem";
  // TLS needs both the certificate and the key, and the IPv6 address is put in brackets before the
  // port.
  EXPECT_EQ(WebPanelUrl(c), "https://[::1]:9000/");
}

}  // namespace
