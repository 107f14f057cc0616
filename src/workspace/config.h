// Config: the workspace root, its paths, and the persisted config.json record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

/// The workspace root: $HESTREL_HOME when set and not empty (unchanged),
/// otherwise "hestrel" in the current directory. Computed afresh on every call.
std::string RootDir();
/// RootDir() joined with "config.json".
std::string ConfigFile();

/// The persisted configuration of the workspace, one per run.
struct Config {
  bool Initialized = false;
  std::string Core;
  std::string MCVersion;
  std::string ServerJar;
  /// The installed build: Paper's build number, Fabric's loader version;
  /// empty for Vanilla and for jars installed before it was recorded.
  std::string CoreBuild;
  /// Fabric's installer version; empty otherwise.
  std::string CoreInstaller;
  std::string MinMem = "1G";
  std::string MaxMem = "2G";
  int64_t Port = 25565;
  bool OnlineMode = true;
  int64_t MaxPlayers = 20;
  std::string Difficulty = "normal";
  std::string LevelName = "world";
  std::string Motd = "A Minecraft Server";
  std::string JavaPath = "java";
  bool Mirror = false;
  /// The proxy of catalog and download requests ("http://host:port", as
  /// libcurl takes it); empty leaves it to the usual environment variables.
  std::string Proxy;
  bool EulaAccepted = false;
  std::string EulaAcceptedAt;
  // The web panel: the address and port it listens on, and the certificate
  // and key (PEM files) that turn TLS on when both are set; WebHosts are
  // more names browsers may reach it by ("name" or "name:port"), as behind
  // a reverse proxy or under a LAN name.
  std::string WebAddress = "127.0.0.1";
  int64_t WebPort = 8765;
  std::string WebTlsCert;
  std::string WebTlsKey;
  std::vector<std::string> WebHosts;
  // Running unattended: the supervisor restarts a crashed server, at most
  // RestartLimit times within RestartWindowMinutes; with HangWatch it also
  // stops and restarts a server that no longer answers the status ping.
  bool CrashRestart = true;
  int64_t RestartLimit = 3;
  int64_t RestartWindowMinutes = 10;
  bool HangWatch = false;
  /// Seconds an updated server has to print its ready line and answer the
  /// status ping with its new version before the update is rolled back.
  int64_t UpdateReadyTimeoutSeconds = 300;
  /// Finished backups of the world kept by a backup; 0 keeps all.
  int64_t BackupKeep = 0;
  // Kept by age besides (world/retention.h): the newest backup of each of
  // the last N hours, days, weeks and months; 0 turns a tier off.
  /// What a backup holds: "world" (the world folders and server.properties)
  /// or "server" (besides, the server's lists and the folders of plugins,
  /// mods and their configuration).
  std::string BackupScope = "world";
  int64_t BackupKeepHourly = 0;
  int64_t BackupKeepDaily = 0;
  int64_t BackupKeepWeekly = 0;
  int64_t BackupKeepMonthly = 0;
  // Off-site copies through restic (offsite/): the repository as restic
  // takes it (a path, sftp:, s3:, rest:, rclone:), the file holding its
  // password (readable by its owner only), and whether every successful
  // backup is pushed there afterwards.
  std::string OffsiteRepository;
  std::string OffsitePasswordFile;
  bool OffsiteAutoPush = false;
  /// Seconds a backup of a running server waits for its save to complete.
  int64_t BackupSaveWait = 600;
  // Alerts (alerts.json holds the targets): the name messages give the
  // server (empty: the workspace folder's name), the minutes before the same
  // alert is sent again, and the free MiB of the workspace's disk below
  // which it warns (0: never).
  std::string ServerName;
  int64_t AlertRepeatMinutes = 30;
  int64_t AlertDiskFreeMiB = 1024;
  // logs/console.log starts a new file before it grows past LogMaxMiB MiB
  // and on a new day; LogKeep older files are kept, compressed.
  int64_t LogMaxMiB = 10;
  int64_t LogKeep = 14;
  // What the players hear before a countdown's stop or restart; {time} is
  // the time left ("5 分钟", "30 秒").
  std::string CountdownStopText = "服务器将在 {time} 后关闭";
  std::string CountdownRestartText = "服务器将在 {time} 后重启";

  bool operator==(const Config&) const = default;

  std::string ServersDir() const;
  std::string BackupsDir() const;
  std::string LogsDir() const;
  std::string PanelLog() const;
  std::string EulaFile() const;

  /// Writes config.json safely (temporary file, flush, rename): a new file gets
  /// mode 0644, an existing one keeps its mode and owner, and a symbolic link
  /// is written through when it leads to a file inside the workspace.
  Status Save() const;
  /// Creates servers, backups and logs, in that order; the first failure is returned.
  Status EnsureDirs() const;
};

/// Reads config.json over the defaults; a missing file gives the defaults.
Result<Config> LoadConfig();

/// Decodes config.json content over the defaults, by the reading rules of the file.
Result<Config> DecodeConfig(std::string_view content);
/// Encodes the record in the layout of config.json, ending with one line feed.
std::string EncodeConfig(const Config& config);

/// The web panel's address from its settings: "http://127.0.0.1:8765/", or
/// https when a TLS certificate and key are set.
std::string WebPanelUrl(const Config& config);

/// The web panel's password hash file: web-password in the workspace root.
std::string WebPasswordFile();

/// The smallest Java heap size the memory settings accept.
inline constexpr uint64_t kMinMemoryBytes = 16ull << 20;

/// A Java heap size as -Xms and -Xmx take it: digits with an optional unit
/// k, m, g or t (either case); its size in bytes, or nullopt.
std::optional<uint64_t> ParseMemorySize(std::string_view text);

/// What is wrong with one memory setting, as the end of a sentence that
/// starts with "内存大小" ("应为数字加单位…", "至少为 16M"); empty when nothing.
std::string MemorySizeProblem(std::string_view text);

/// The memory settings as a start needs them: each a heap size the JVM takes,
/// of at least 16M, minMem not above maxMem. The error names the member of
/// config.json.
Status CheckMemorySettings(const Config& config);

/// True when the name is one plain folder name: not empty, no "/", no NUL,
/// not "." or "..". World names and game versions become file names.
bool IsPlainName(std::string_view name);
