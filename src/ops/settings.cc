/*
 * A table describes each setting's key, display name, kind, range and whether the server reads it
 * at start. textOf, intOf and boolOf map a key to its Config field, and apply checks one text
 * value and stores it there. SetSettings applies every pair to a copy, compares old and new field
 * by field, merges the changed property lines into server.properties, then saves config.json,
 * restoring the properties file if that save fails. GetSetting reads any field back as text
 * through the same maps.
 */
#include "ops/settings.h"

#include <algorithm>
#include <optional>

#include "base/fs.h"
#include "base/output.h"
#include "base/text.h"
#include "workspace/server_files.h"

namespace {

// The kind chooses both the check in apply and which field map returns the setting's field.
enum class Kind { kMemory, kInt, kBool, kMotd, kDifficulty };

// min and max matter only for kInt; atStart false means a running server picks up the change
// without a restart, which here is true only of backupKeep.
struct SettingInfo {
  const char* key;
  const char* name;  // in the error messages
  Kind kind;
  int64_t min = 0;
  int64_t max = 0;
  bool atStart = true;  // read when the server starts
};

// This order is what SettingKeys returns and unknownKey lists. Each key must be found by the field
// map of its kind, since apply and GetSetting dereference that pointer without a null check.
const SettingInfo kSettings[] = {
    {"maxMem", "最大内存", Kind::kMemory},
    {"minMem", "最小内存", Kind::kMemory},
    {"port", "端口", Kind::kInt, 1, 65535},
    {"maxPlayers", "最大玩家数", Kind::kInt, 1, 100000},
    {"motd", "MOTD", Kind::kMotd},
    {"difficulty", "难度", Kind::kDifficulty},
    {"onlineMode", "正版校验", Kind::kBool},
    {"crashRestart", "崩溃自动重启", Kind::kBool},
    {"restartLimit", "重启次数上限", Kind::kInt, 1, 100},
    {"restartWindowMinutes", "重启计数时段（分钟）", Kind::kInt, 1, 1440},
    {"hangWatch", "无响应检测", Kind::kBool},
    {"backupKeep", "保留备份数", Kind::kInt, 0, 10000, false},
};

// Counted in bytes, not characters: text of three-byte UTF-8 characters fits 170 of them (510
// bytes).
constexpr size_t kMaxMotdBytes = 512;
const char* const kDifficulties[] = {"peaceful", "easy", "normal", "hard"};

// A linear search; nullptr for an unknown key, which the callers turn into unknownKey.
const SettingInfo* find(const std::string& key) {
  for (const SettingInfo& s : kSettings)
    if (key == s.key) return &s;
  return nullptr;
}

std::string* textOf(Config& c, const std::string& key) {
  if (key == "maxMem") return &c.MaxMem;
  if (key == "minMem") return &c.MinMem;
  if (key == "motd") return &c.Motd;
  if (key == "difficulty") return &c.Difficulty;
  return nullptr;
}

int64_t* intOf(Config& c, const std::string& key) {
  if (key == "port") return &c.Port;
  if (key == "maxPlayers") return &c.MaxPlayers;
  if (key == "restartLimit") return &c.RestartLimit;
  if (key == "restartWindowMinutes") return &c.RestartWindowMinutes;
  if (key == "backupKeep") return &c.BackupKeep;
  return nullptr;
}

bool* boolOf(Config& c, const std::string& key) {
  if (key == "onlineMode") return &c.OnlineMode;
  if (key == "crashRestart") return &c.CrashRestart;
  if (key == "hangWatch") return &c.HangWatch;
  return nullptr;
}

// Lists every key in table order, e.g. "没有这个设置: webPort（可用: maxMem, minMem, …）".
Status unknownKey(const std::string& key) {
  std::string keys;
  for (const SettingInfo& s : kSettings) keys += std::string(keys.empty() ? "" : ", ") + s.key;
  return Status::Error("没有这个设置: " + key + "（可用: " + keys + "）");
}

// Puts one checked value into the config.
Status apply(Config& c, const SettingInfo& s, const std::string& value) {
  std::string name = s.name;
  switch (s.kind) {
    case Kind::kMemory: {
      std::string problem = MemorySizeProblem(value);
      // MemorySizeProblem's words follow "内存大小", e.g. "最大内存无效: 内存大小至少为 16M" for 8M.
      if (!problem.empty()) return Status::Error(name + "无效: 内存大小" + problem);
      *textOf(c, s.key) = value;
      return Status();
    }
    case Kind::kInt: {
      // The range is inclusive: for port, 0 and 65536 are refused while 1 and 65535 pass; text
      // like "12ab" is refused by ParseInt64.
      std::optional<int64_t> n = ParseInt64(value);
      if (!n || *n < s.min || *n > s.max)
        return Status::Error(Sprintf("%s无效: 应为 %lld 到 %lld 的整数", name.c_str(), static_cast<long long>(s.min),
                                     static_cast<long long>(s.max)));
      *intOf(c, s.key) = *n;
      return Status();
    }
    case Kind::kBool:
      if (value != "true" && value != "false") return Status::Error(name + "无效: 应为 true 或 false");
      *boolOf(c, s.key) = value == "true";
      return Status();
    case Kind::kMotd:
      // The explicit length 3 keeps the NUL in the set; a plain literal would stop the string at
      // the NUL.
      if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        return Status::Error("MOTD 无效: 只能有一行");
      if (value.size() > kMaxMotdBytes || !IsValidUtf8(value))
        return Status::Error(Sprintf("MOTD 无效: 最多 %zu 字节的 UTF-8 文本", kMaxMotdBytes));
      c.Motd = value;
      return Status();
    case Kind::kDifficulty:
      // An exact, case-sensitive match against the four names.
      if (std::find(std::begin(kDifficulties), std::end(kDifficulties), value) == std::end(kDifficulties))
        return Status::Error("难度无效: 应为 peaceful、easy、normal 或 hard");
      c.Difficulty = value;
      return Status();
  }
  // Reached only for a value outside the enum.
  return Status();
}

// The server.properties key of a setting, or "".
std::string propertyOf(const std::string& key) {
  if (key == "port") return "server-port";
  if (key == "onlineMode") return "online-mode";
  if (key == "maxPlayers") return "max-players";
  if (key == "difficulty" || key == "motd") return key;
  return "";
}

// server.properties with the lines of `keys` replaced (or added), every
// other line as it was; the values escaped as the wizard writes them.
std::string mergedProperties(const std::string& old, const Config& c, const std::vector<std::string>& keys) {
  // The whole properties text is generated from the new config, but only the lines of the changed
  // keys are kept from it.
  std::string fresh = ServerPropertiesText(c);
  std::vector<std::pair<std::string, std::string>> wanted;  // key, whole line
  for (std::string_view rest = fresh; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    size_t eq = line.find('=');
    // Generated lines without '=' cannot name a key and are skipped.
    if (eq == std::string_view::npos) continue;
    std::string key(line.substr(0, eq));
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) wanted.emplace_back(key, std::string(line));
  }
  std::string out;
  std::vector<bool> done(wanted.size(), false);
  for (std::string_view rest = old; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // The old file is read as a properties file: trimmed, lines starting with # or ! are comments,
    // and either = or : ends the key.
    std::string_view bare = TrimSpace(line);
    size_t eq = bare.find_first_of("=:");
    bool replaced = false;
    if (!bare.empty() && bare[0] != '#' && bare[0] != '!' && eq != std::string_view::npos) {
      std::string key(TrimSpace(bare.substr(0, eq)));
      // When the old file has a key twice, the first line is replaced and later ones are dropped;
      // done keeps the new line from being written again.
      for (size_t k = 0; k < wanted.size(); ++k)
        if (wanted[k].first == key) {
          if (!done[k]) out += wanted[k].second + "\n";
          done[k] = replaced = true;
        }
    }
    // Every other line is copied unchanged; a last line without a newline gains one.
    if (!replaced) out += std::string(line) + "\n";
  }
  // Changed keys missing from the old file are appended in the generated text's order, e.g.
  // online-mode, max-players, difficulty after the server's own lines.
  for (size_t k = 0; k < wanted.size(); ++k)
    if (!done[k]) out += wanted[k].second + "\n";
  return out;
}

}  // namespace

const std::vector<std::string>& SettingKeys() {
  // Built once, on the first call.
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (const SettingInfo& s : kSettings) k.push_back(s.key);
    return k;
  }();
  return keys;
}

Result<std::string> GetSetting(const Config& config, const std::string& key) {
  const SettingInfo* s = find(key);
  if (!s) return unknownKey(key);
  // A copy, because the field maps take a non-const Config.
  Config c = config;
  if (std::string* t = textOf(c, key)) return *t;
  if (int64_t* n = intOf(c, key)) return std::to_string(*n);
  // Any key that is neither text nor integer is taken to be a boolean.
  return std::string(*boolOf(c, key) ? "true" : "false");
}

Result<SettingsChanged> SetSettings(Config& config, const std::vector<std::pair<std::string, std::string>>& values,
                                    bool running) {
  // Values go into a copy, so a wrong value after right ones leaves config untouched; a key given
  // twice keeps its last value.
  Config next = config;
  SettingsChanged result;
  for (const auto& [key, value] : values) {
    const SettingInfo* s = find(key);
    if (!s) return unknownKey(key);
    if (Status st = apply(next, *s, value); !st.ok()) return st;
  }
  // The check's own message is replaced with a fixed one about the two memory values.
  if (Status st = CheckMemorySettings(next); !st.ok()) return Status::Error("最小内存不能大于最大内存");
  // Equal configs return changed = false before Initialized is checked or any file is written.
  if (next == config) return result;
  std::vector<std::string> properties;  // the changed ones
  for (const SettingInfo& s : kSettings) {
    // Compared as text, key by key; restartNeeded is set only when the server runs and a changed
    // setting is read at start.
    if (*GetSetting(next, s.key) == *GetSetting(config, s.key)) continue;
    result.changed = true;
    if (s.atStart && running) result.restartNeeded = true;
    if (std::string p = propertyOf(s.key); !p.empty()) properties.push_back(p);
  }
  if (!config.Initialized) return Status::Error("尚未配置服务器，请先完成开服向导。");
  // server.properties first: a failure there leaves both files as they were.
  std::string file = JoinPath(next.ServersDir(), "server.properties");
  // A missing or unreadable server.properties counts as empty, so the merge then writes just the
  // changed lines.
  Result<std::string> old = ReadFile(file);
  // Skipped when no changed setting has a property line, so the file stays exactly as it was.
  if (!properties.empty())
    if (Status st = ReplaceFile(file, mergedProperties(old.ok() ? *old : "", next, properties), 0644, RootDir());
        !st.ok())
      return st;
  if (Status st = next.Save(); !st.ok()) {
    // Restores the old properties text, or, if it could not be read, the text generated from the
    // config as it was.
    if (!properties.empty())
      (void)ReplaceFile(file, old.ok() ? *old : ServerPropertiesText(config), 0644, RootDir());
    return st;
  }
  // The caller's config changes only after both files were written.
  config = next;
  return result;
}

std::string SettingsChangedText(const SettingsChanged& c) {
  if (!c.changed) return "没有改动。";
  return c.restartNeeded ? "已保存，重启服务器后生效。" : "已保存。";
}
