// Crash record: run/crash, what the supervisor tells later runs about the
// last crash of the server and the restarts that followed. It stays after
// the supervisor has ended, so an operator who comes back still sees it.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "workspace/run_files.h"

struct CrashRecord {
  std::time_t lastCrash = 0;  // when the last crash was seen
  int64_t restarts = 0;       // restarts made since the supervisor began
  bool gaveUp = false;        // the restart limit was reached; the server stays down
  std::string cause;          // how it ended, in words ("退出码 1")
  std::time_t startedAgain = 0;  // when an operator started the server after it; 0: not since
};

/// "lastCrash=<seconds>\nrestarts=<n>\ngaveUp=<0|1>\ncause=<text>\n", and
/// "startedAgain=<seconds>\n" once the server was started after the crash.
std::string EncodeCrashRecord(const CrashRecord& record);
/// Nullopt when the text is no crash record.
std::optional<CrashRecord> DecodeCrashRecord(std::string_view text);

/// run/crash of the workspace.
std::string CrashRecordPath(const RunFiles& files);
std::optional<CrashRecord> ReadCrashRecord(const RunFiles& files);
Status WriteCrashRecord(const RunFiles& files, const CrashRecord& record);

/// One short line for the status views, e.g.
/// "上次崩溃 12-17 05:12（退出码 1），已自动重启 2 次"; when the server was
/// started again since, it says so ("，此后已于 12-17 09:30 重新启动"), so
/// that the note never reads as the state of now.
std::string CrashSummary(const CrashRecord& record);
