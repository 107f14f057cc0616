/*
 * Finds the workspace root and the paths under it, and reads and writes config.json through one
 * table, kFields, which ties each JSON key to a Config member and its kind. Decoding streams the
 * document through a SAX reader that writes each recognised top-level member over the defaults in
 * file order. It matches a key exactly first and then without regard to ASCII case, and it turns
 * any mismatch of kinds into an error that names the key as written. Encoding walks the same table
 * in the same order, so the written layout follows kFields entry for entry. The file also parses
 * and checks Java heap sizes and builds the panel's URL.
 */
#include "workspace/config.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/text.h"

std::string RootDir() {
  const char* home = std::getenv("HESTREL_HOME");
  // An empty HESTREL_HOME counts as unset. A set value is returned as written, without JoinPath,
  // so a trailing slash stays in RootDir itself, while the paths built from it are joined and
  // cleaned.
  if (home && *home) return home;
  char buf[PATH_MAX];
  // If getcwd fails, the relative name "hestrel" is returned, so every path built from it resolves
  // against whatever the current directory is when it is used.
  if (::getcwd(buf, sizeof buf) == nullptr) return "hestrel";
  return JoinPath(buf, "hestrel");
}

std::string ConfigFile() { return JoinPath(RootDir(), "config.json"); }

// None of these paths is stored in the record; each one comes from RootDir on every call, so they
// follow later changes to the environment or the current directory.
std::string Config::ServersDir() const { return JoinPath(RootDir(), "servers"); }
std::string Config::BackupsDir() const { return JoinPath(RootDir(), "backups"); }
std::string Config::LogsDir() const { return JoinPath(RootDir(), "logs"); }
std::string Config::PanelLog() const { return JoinPath(LogsDir(), "panel.log"); }
std::string Config::EulaFile() const { return JoinPath(ServersDir(), "eula.txt"); }

std::string WebPasswordFile() { return JoinPath(RootDir(), "web-password"); }

std::string WebPanelUrl(const Config& config) {
  bool tls = !config.WebTlsCert.empty() && !config.WebTlsKey.empty();
  std::string host = config.WebAddress;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return (tls ? "https://" : "http://") + host + ":" + std::to_string(config.WebPort) + "/";
}

bool IsPlainName(std::string_view name) {
  // Only the exact names "." and ".." are rejected, so "..x" and "a.b" pass.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Strips one trailing unit letter, then accepts only ASCII digits; "65536k" gives 65536 × 1024 =
// 67108864 bytes, which is 64 MiB.
std::optional<uint64_t> ParseMemorySize(std::string_view text) {
  uint64_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'k':
      case 'K':
        unit = 1ull << 10;
        break;
      case 'm':
      case 'M':
        unit = 1ull << 20;
        break;
      case 'g':
      case 'G':
        unit = 1ull << 30;
        break;
      case 't':
      case 'T':
        unit = 1ull << 40;
        break;
    }
    // A lone unit letter such as "G" leaves the text empty and is rejected below. An unknown
    // letter such as "X" leaves the unit at 1 and then fails the digit check.
    if (unit != 1) text.remove_suffix(1);
  }
  // With at most 15 digits the running value stays below 10^15, far under UINT64_MAX, so the
  // accumulation below cannot wrap. Overflow of the product is caught separately after the loop.
  if (text.empty() || text.size() > 15) return std::nullopt;  // 15 digits times 2^40 still fits
  uint64_t n = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(ch - '0');
  }
  // UINT64_MAX / 2^40 is 16777215 after integer division, so "16777216T" is rejected here while
  // "16777215T" is accepted.
  if (n > UINT64_MAX / unit) return std::nullopt;
  return n * unit;
}

std::string MemorySizeProblem(std::string_view text) {
  std::optional<uint64_t> bytes = ParseMemorySize(text);
  if (!bytes) return "应为数字加单位，如 2G 或 512M";
  // A size with no unit counts as bytes, so "2048" is 2048 bytes and falls below the 16 MiB floor.
  if (*bytes < kMinMemoryBytes) return "至少为 16M";
  return "";
}

Status CheckMemorySettings(const Config& config) {
  struct Member {
    const char* key;
    const std::string& value;
  };
  // maxMem is checked before minMem, so when both are invalid the error names maxMem. Member holds
  // references into the record, so no strings are copied.
  for (const Member& m : {Member{"maxMem", config.MaxMem}, Member{"minMem", config.MinMem}})
    if (std::string problem = MemorySizeProblem(m.value); !problem.empty())
      return Status::Error("config.json 中的 " + std::string(m.key) + " \"" + m.value + "\" 无效: 内存大小" +
                           problem);
  // Both parses succeed here, because the loop above has already returned on any value that does
  // not parse. Equal sizes pass.
  if (*ParseMemorySize(config.MinMem) > *ParseMemorySize(config.MaxMem))
    return Status::Error("config.json 中的 minMem \"" + config.MinMem + "\" 大于 maxMem \"" + config.MaxMem +
                         "\"");
  return {};
}

namespace {

enum class Kind { Bool, Int, Text, TextList };

// Exactly one pointer, the one that matches kind, is set. The table's initializers are positional
// (key, kind, b, i, s, list), which is why nullptr entries pad them out to the right member.
struct Field {
  const char* key;
  Kind kind;
  bool Config::*b = nullptr;
  int64_t Config::*i = nullptr;
  std::string Config::*s = nullptr;
  std::vector<std::string> Config::*list = nullptr;
};

// The members of config.json, in the order of the file.
const Field kFields[] = {
    {"initialized", Kind::Bool, &Config::Initialized},
    {"core", Kind::Text, nullptr, nullptr, &Config::Core},
    {"mcVersion", Kind::Text, nullptr, nullptr, &Config::MCVersion},
    {"serverJar", Kind::Text, nullptr, nullptr, &Config::ServerJar},
    {"coreBuild", Kind::Text, nullptr, nullptr, &Config::CoreBuild},
    {"coreInstaller", Kind::Text, nullptr, nullptr, &Config::CoreInstaller},
    {"minMem", Kind::Text, nullptr, nullptr, &Config::MinMem},
    {"maxMem", Kind::Text, nullptr, nullptr, &Config::MaxMem},
    {"port", Kind::Int, nullptr, &Config::Port},
    {"onlineMode", Kind::Bool, &Config::OnlineMode},
    {"maxPlayers", Kind::Int, nullptr, &Config::MaxPlayers},
    {"difficulty", Kind::Text, nullptr, nullptr, &Config::Difficulty},
    {"levelName", Kind::Text, nullptr, nullptr, &Config::LevelName},
    {"motd", Kind::Text, nullptr, nullptr, &Config::Motd},
    {"javaPath", Kind::Text, nullptr, nullptr, &Config::JavaPath},
    {"mirror", Kind::Bool, &Config::Mirror},
    {"proxy", Kind::Text, nullptr, nullptr, &Config::Proxy},
    {"eulaAccepted", Kind::Bool, &Config::EulaAccepted},
    {"eulaAcceptedAt", Kind::Text, nullptr, nullptr, &Config::EulaAcceptedAt},
    {"webAddress", Kind::Text, nullptr, nullptr, &Config::WebAddress},
    {"webPort", Kind::Int, nullptr, &Config::WebPort},
    {"webTlsCert", Kind::Text, nullptr, nullptr, &Config::WebTlsCert},
    {"webTlsKey", Kind::Text, nullptr, nullptr, &Config::WebTlsKey},
    {"webHosts", Kind::TextList, nullptr, nullptr, nullptr, &Config::WebHosts},
    {"crashRestart", Kind::Bool, &Config::CrashRestart},
    {"restartLimit", Kind::Int, nullptr, &Config::RestartLimit},
    {"restartWindowMinutes", Kind::Int, nullptr, &Config::RestartWindowMinutes},
    {"hangWatch", Kind::Bool, &Config::HangWatch},
    {"updateReadyTimeoutSeconds", Kind::Int, nullptr, &Config::UpdateReadyTimeoutSeconds},
    {"backupKeep", Kind::Int, nullptr, &Config::BackupKeep},
    {"backupScope", Kind::Text, nullptr, nullptr, &Config::BackupScope},
    {"backupKeepHourly", Kind::Int, nullptr, &Config::BackupKeepHourly},
    {"backupKeepDaily", Kind::Int, nullptr, &Config::BackupKeepDaily},
    {"backupKeepWeekly", Kind::Int, nullptr, &Config::BackupKeepWeekly},
    {"backupKeepMonthly", Kind::Int, nullptr, &Config::BackupKeepMonthly},
    {"backupSaveWait", Kind::Int, nullptr, &Config::BackupSaveWait},
    {"offsiteRepository", Kind::Text, nullptr, nullptr, &Config::OffsiteRepository},
    {"offsitePasswordFile", Kind::Text, nullptr, nullptr, &Config::OffsitePasswordFile},
    {"offsiteAutoPush", Kind::Bool, &Config::OffsiteAutoPush},
    {"serverName", Kind::Text, nullptr, nullptr, &Config::ServerName},
    {"alertRepeatMinutes", Kind::Int, nullptr, &Config::AlertRepeatMinutes},
    {"alertDiskFreeMiB", Kind::Int, nullptr, &Config::AlertDiskFreeMiB},
    {"logMaxMiB", Kind::Int, nullptr, &Config::LogMaxMiB},
    {"logKeep", Kind::Int, nullptr, &Config::LogKeep},
    {"countdownStopText", Kind::Text, nullptr, nullptr, &Config::CountdownStopText},
    {"countdownRestartText", Kind::Text, nullptr, nullptr, &Config::CountdownRestartText},
};

const Field* matchField(std::string_view key) {
  // The exact pass runs first, so an exact key is never taken by another key that only folds to
  // the same text. The folded pass lets "Port" and "LEVELNAME" match. An unknown key gives
  // nullptr, and its member is skipped.
  for (const Field& f : kFields)
    if (key == f.key) return &f;
  for (const Field& f : kFields)
    if (EqualFoldAscii(key, f.key)) return &f;
  return nullptr;
}

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Bool:
      return "boolean";
    case Kind::Int:
      return "integer";
    case Kind::Text:
      return "string";
    case Kind::TextList:
      return "list of strings";
  }
  // Reached only for a Kind value outside the four enumerators.
  return "";
}

// Streams the document into the record: members are applied in the order of
// the file, so the later of two duplicate keys wins.
class ConfigReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Values are written into *out as the parser reports them, so a failed decode can leave it
  // partly filled. DecodeConfig drops the record in that case.
  explicit ConfigReader(Config* out) : out_(out) {}
  // Holds the first failure's description; it stays empty while decoding succeeds.
  std::string error;

  bool null() override {
    return scalar("null", [] { return true; });
  }
  bool boolean(bool v) override {
    return scalar("boolean", [&] {
      if (field_->kind != Kind::Bool) return false;
      out_->*(field_->b) = v;
      return true;
    });
  }
  bool number_integer(number_integer_t v) override {
    return scalar("number", [&] {
      if (field_->kind != Kind::Int) return false;
      out_->*(field_->i) = v;
      return true;
    });
  }
  // The JSON reader reports non-negative integers here. Anything above INT64_MAX, such as
  // 9223372036854775808, is refused rather than wrapped into a negative number.
  bool number_unsigned(number_unsigned_t v) override {
    return scalar("number", [&] {
      if (field_->kind != Kind::Int || v > static_cast<number_unsigned_t>(INT64_MAX)) return false;
      out_->*(field_->i) = static_cast<int64_t>(v);
      return true;
    });
  }
  bool number_float(number_float_t, const string_t& text) override {
    // Every floating-point form is refused, including "1e3" and "25565.5". The raw lexeme goes
    // into the message, for example "number 1e3".
    return scalar(("number " + text).c_str(), [] { return false; });
  }
  bool string(string_t& v) override {
    // Strings directly inside a list field's array are appended as items. Every other string goes
    // through the scalar rules.
    if (inList_ && depth_ == 2) {
      (out_->*(field_->list)).push_back(v);
      return true;
    }
    return scalar("string", [&] {
      if (field_->kind != Kind::Text) return false;
      out_->*(field_->s) = v;
      return true;
    });
  }
  bool binary(binary_t&) override { return fail("unexpected binary value"); }
  bool start_object(std::size_t) override { return open("object"); }
  // Undoes the depth added by open for both skipped and top-level objects.
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return open("array"); }
  bool end_array() override {
    // Leaving the list field's own array returns to depth 1 and ends list mode. Arrays nested
    // inside skipped members only lower the depth.
    if (--depth_ == 1) inList_ = false;
    return true;
  }
  bool key(string_t& k) override {
    // Only top-level keys choose the field. Keys inside a skipped member leave field_ and key_
    // alone, and key_ keeps the spelling as written for messages.
    if (depth_ == 1) {
      field_ = matchField(k);
      key_ = k;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // Syntax errors, trailing content and truncation reach this point. The description passes
    // through WithoutJsonErrorTag and is recorded only if no earlier failure is.
    return fail(WithoutJsonErrorTag(ex.what()));
  }

 private:
  template <typename Apply>
  bool scalar(const char* what, Apply apply) {
    if (depth_ == 0) return fail(std::string("cannot decode ") + what + " into the configuration object");
    if (inList_ && depth_ == 2)
      return fail(std::string("cannot decode ") + what + " into an item of field \"" + key_ + "\"");
    if (depth_ > 1 || field_ == nullptr) return true;   // inside a skipped member
    if (std::string_view(what) == "null") return true;  // null leaves the field as it was
    if (apply()) return true;
    return fail(std::string("cannot decode ") + what + " into field \"" + key_ + "\" of kind " +
                kindName(field_->kind));
  }
  bool open(const char* what) {
    // The document itself must be an object; "[]" fails at this point.
    if (depth_ == 0 && std::string_view(what) != "object")
      return fail(std::string("cannot decode ") + what + " into the configuration object");
    // Clearing the vector on entry makes a later duplicate replace the earlier list: {"webHosts":
    // ["a"], "WEBHOSTS": []} ends empty.
    if (depth_ == 1 && field_ != nullptr && field_->kind == Kind::TextList &&
        std::string_view(what) == "array") {
      (out_->*(field_->list)).clear();
      inList_ = true;
      ++depth_;
      return true;
    }
    if (inList_ && depth_ == 2)
      return fail(std::string("cannot decode ") + what + " into an item of field \"" + key_ + "\"");
    // An object or array under any known field that is not a list is an error; under an unknown
    // key it only deepens the skip.
    if (depth_ == 1 && field_ != nullptr)
      return fail(std::string("cannot decode ") + what + " into field \"" + key_ + "\" of kind " +
                  kindName(field_->kind));
    ++depth_;
    return true;
  }
  bool fail(std::string message) {
    // Keeps the first message, so the failure that stopped the parse is the one reported.
    if (error.empty()) error = std::move(message);
    return false;
  }

  Config* out_;
  // 0 is outside the document, 1 is inside the top-level object, and 2 or more is inside a
  // member's value.
  int depth_ = 0;
  bool inList_ = false;  // in the array of a list field
  const Field* field_ = nullptr;
  std::string key_;
};

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t len;
    char32_t c = DecodeUtf8(s, i, &len);
    unsigned char b = static_cast<unsigned char>(s[i]);
    // An invalid byte decodes as U+FFFD of length 1. A real U+FFFD in the input has length 3 and
    // is copied by the last branch instead.
    if (c == 0xFFFD && len == 1 && b >= 0x80) {
      out += "\xEF\xBF\xBD";  // an invalid byte becomes U+FFFD
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      switch (c) {
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          AppendHex(out, static_cast<unsigned char>(c));
      }
    } else if (c == 0x2028 || c == 0x2029) {
      out += c == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      // Everything else, including 0x7F and any valid multi-byte character, is copied as its
      // original bytes.
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

}  // namespace

namespace {

// "parse error at line L, column C: what", for the byte at offset, in the
// wording of the JSON reader's own descriptions.
std::string faultAt(std::string_view text, size_t offset, std::string_view what) {
  size_t line = 1, lineStart = 0;
  for (size_t k = 0; k < offset; ++k) {
    if (text[k] == '\n') {
      ++line;
      lineStart = k + 1;
    }
  }
  return "parse error at line " + std::to_string(line) + ", column " +
         std::to_string(offset - lineStart + 1) + ": " + std::string(what);
}

// The JSON reader skips a byte order mark before the value and takes a NUL
// byte for the end of the input; the reading rules make both a fault.
std::string byteOrderMark(std::string_view text) {
  return text.starts_with("\xEF\xBB\xBF") ? faultAt(text, 0, "byte order mark before the value") : "";
}
std::string nulByte(std::string_view text) {
  size_t nul = text.find('\0');
  return nul == std::string_view::npos ? "" : faultAt(text, nul, "unexpected NUL byte");
}

}  // namespace

Result<Config> DecodeConfig(std::string_view content) {
  const std::string prefix = "config.json 解析失败（可删除后重新运行向导）: ";
  // The mark is checked on the raw content before anything else, since the JSON reader would
  // otherwise step over it.
  if (std::string why = byteOrderMark(content); !why.empty()) return Status::Error(prefix + why);
  Config config;
  ConfigReader reader(&config);
  // Invalid UTF-8 is repaired before parsing, so a bad byte in a string is read as U+FFFD instead
  // of failing the parse.
  std::string text = RepairUtf8(content);
  // The final true makes the parse strict, so content after the object, as in "{} {}" or "{}x", is
  // an error.
  bool ok = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true);
  if (!ok || !reader.error.empty()) {
    // The parse can fail without the reader recording a reason, so a generic one is supplied.
    std::string why = reader.error.empty() ? "invalid JSON" : reader.error;
    return Status::Error(prefix + why);
  }
  // The NUL check runs on the original content and only after a successful parse, so an earlier
  // syntax error is reported instead of the NUL.
  if (std::string why = nulByte(content); !why.empty()) return Status::Error(prefix + why);
  return config;
}

std::string EncodeConfig(const Config& config) {
  // Two-space indent with one member per line, a comma after all but the last, and a final "}\n".
  // A list is written inline, ["a", "b"], or as [] when empty.
  std::string out = "{\n";
  for (size_t k = 0; k < std::size(kFields); ++k) {
    const Field& f = kFields[k];
    out += "  \"";
    out += f.key;
    out += "\": ";
    switch (f.kind) {
      case Kind::Bool:
        out += (config.*(f.b)) ? "true" : "false";
        break;
      case Kind::Int:
        out += std::to_string(config.*(f.i));
        break;
      case Kind::Text:
        appendJsonString(out, config.*(f.s));
        break;
      case Kind::TextList: {
        out += '[';
        const std::vector<std::string>& items = config.*(f.list);
        for (size_t n = 0; n < items.size(); ++n) {
          if (n > 0) out += ", ";
          appendJsonString(out, items[n]);
        }
        out += ']';
        break;
      }
    }
    if (k + 1 < std::size(kFields)) out += ',';
    out += '\n';
  }
  out += "}\n";
  return out;
}

Result<Config> LoadConfig() {
  int err = 0;
  Result<std::string> content = ReadFile(ConfigFile(), &err);
  if (!content.ok()) {
    // Only a missing file gives the defaults, and nothing is created. Any other read failure, such
    // as config.json being a directory, is returned unchanged.
    if (err == ENOENT) return Config{};
    return content.status();
  }
  return DecodeConfig(*content);
}

Status Config::Save() const {
  // The root is created first, so the first Save in a fresh workspace can write its file; the rest
  // is left to ReplaceFile.
  Status s = MkdirAll(RootDir());
  if (!s.ok()) return s;
  return ReplaceFile(ConfigFile(), EncodeConfig(*this), 0644, RootDir());
}

Status Config::EnsureDirs() const {
  for (const std::string& dir : {ServersDir(), BackupsDir(), LogsDir()}) {
    Status s = MkdirAll(dir);
    if (!s.ok()) return s;
  }
  return {};
}
