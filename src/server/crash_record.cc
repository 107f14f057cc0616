/*
 * Turns a CrashRecord into key=value lines and back, keeps it in the run directory's crash file,
 * and renders it as one line for the status views. Encode and Decode define the format, and Read
 * and Write only add the path and the file. A crash file that cannot be read or parsed reads as no
 * record.
 */
#include "server/crash_record.h"

#include "base/clock.h"
#include "base/fs.h"
#include "base/text.h"

std::string EncodeCrashRecord(const CrashRecord& r) {
  std::string cause;
  // Each field is one line, so line breaks in the cause become spaces: "a\nb" is stored as "a b"
  // and decodes back as "a b".
  for (char ch : r.cause) cause += ch == '\n' || ch == '\r' ? ' ' : ch;
  // startedAgain is written only when it is non-zero, so a record with no start since it has four
  // lines, and Decode leaves the field 0 when the key is absent.
  return "lastCrash=" + std::to_string(static_cast<int64_t>(r.lastCrash)) +
         "\nrestarts=" + std::to_string(r.restarts) + "\ngaveUp=" + (r.gaveUp ? "1" : "0") +
         "\ncause=" + cause + "\n" +
         (r.startedAgain ? "startedAgain=" + std::to_string(static_cast<int64_t>(r.startedAgain)) + "\n"
                         : "");
}

std::optional<CrashRecord> DecodeCrashRecord(std::string_view text) {
  CrashRecord r;
  // These flags track the three keys a record must have; cause and startedAgain may be missing.
  bool crash = false, restarts = false, gaveUp = false;
  bool whole = ForEachField(text, [&](std::string_view key, std::string_view value) {
    // cause is taken as plain text before any number parse, so an empty or non-numeric cause is
    // still valid.
    if (key == "cause") {
      r.cause = std::string(value);
      return true;
    }
    // Every key other than cause must carry an integer; one that does not parse makes ForEachField
    // report the record as not whole.
    std::optional<int64_t> v = ParseInt64(value);
    if (!v) return false;
    if (key == "lastCrash") {
      r.lastCrash = static_cast<std::time_t>(*v);
      crash = true;
    } else if (key == "restarts" && *v >= 0) {
      r.restarts = *v;
      restarts = true;
    } else if (key == "startedAgain" && *v > 0) {
      r.startedAgain = static_cast<std::time_t>(*v);
    } else if (key == "gaveUp" && (*v == 0 || *v == 1)) {
      r.gaveUp = *v == 1;
      gaveUp = true;
    } else {
      // Reached by an unknown key and by a known key out of range, such as restarts -1,
      // startedAgain 0 or gaveUp 2; each rejects the whole record.
      return false;
    }
    return true;
  });
  // A missing cause is allowed and leaves it empty.
  if (!whole || !crash || !restarts || !gaveUp) return std::nullopt;
  return r;
}

std::string CrashRecordPath(const RunFiles& files) { return JoinPath(files.dir, "crash"); }

std::optional<CrashRecord> ReadCrashRecord(const RunFiles& files) {
  Result<std::string> text = ReadFile(CrashRecordPath(files));
  // A missing or unreadable file is treated the same as a file holding no record.
  if (!text.ok()) return std::nullopt;
  return DecodeCrashRecord(*text);
}

Status WriteCrashRecord(const RunFiles& files, const CrashRecord& record) {
  return ReplaceFile(CrashRecordPath(files), EncodeCrashRecord(record), 0600);
}

std::string CrashSummary(const CrashRecord& r) {
  std::string text = "上次崩溃 " + FormatLocalTime(r.lastCrash, "%m-%d %H:%M");
  if (!r.cause.empty()) text += "（" + r.cause + "）";
  // gaveUp takes precedence over the count; when it is false, a count of 0 means no restart was
  // made for this crash.
  if (r.gaveUp)
    text += "，已自动重启 " + std::to_string(r.restarts) + " 次后放弃";
  else if (r.restarts == 0)
    text += "，未自动重启";
  else
    text += "，已自动重启 " + std::to_string(r.restarts) + " 次";
  if (r.startedAgain) text += "，此后已于 " + FormatLocalTime(r.startedAgain, "%m-%d %H:%M") + " 重新启动";
  return text;
}
