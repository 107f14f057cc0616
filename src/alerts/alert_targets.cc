/*
 * Checks, stores and masks alert targets. MakeAlertTarget checks an AlertTargetInput against the
 * type table and returns the first rule it breaks. DecodeAlertTargets sends every JSON entry
 * through that same check, so a hand-edited file obeys the same rules as command input, and
 * EncodeAlertTargets writes the same shape back. LoadAlertTargets and SaveAlertTargets wrap these
 * around alerts.json. AddAlertTarget and RemoveAlertTarget load the whole list, change it in
 * memory and save only when nothing failed, so a refused change leaves the file as it was.
 */
#include "alerts/alert_targets.h"

#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/text.h"
#include "workspace/config.h"

namespace {

// One row per alert type; signs says whether the type accepts a secret, and MakeAlertTarget
// refuses a secret for rows where it is false.
struct TypeInfo {
  AlertType type;
  const char* name;
  bool signs;  // takes --secret
};

// Row order sets the order of the "可用" list in the unknown-type error, and the first row is
// typeInfo's fallback.
const TypeInfo kTypes[] = {
    {AlertType::Webhook, "webhook", true},   {AlertType::Feishu, "feishu", true},
    {AlertType::Dingtalk, "dingtalk", true}, {AlertType::Wecom, "wecom", false},
    {AlertType::Onebot, "onebot", false},    {AlertType::Discord, "discord", false},
};

// Exact, case-sensitive match; null for an unknown name, which MakeAlertTarget turns into an error
// listing the known names.
const TypeInfo* typeByName(std::string_view name) {
  for (const TypeInfo& t : kTypes)
    if (name == t.name) return &t;
  return nullptr;
}

const TypeInfo& typeInfo(AlertType type) {
  for (const TypeInfo& t : kTypes)
    if (t.type == type) return t;
  // Reached only for a value missing from the table; falls back to the first row, so AlertTypeName
  // then gives "webhook".
  return kTypes[0];
}

bool isDigits(std::string_view s) {
  // Empty or longer than 18 characters fails; "123456" passes and "12a" fails.
  if (s.empty() || s.size() > 18) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A name is one word an operator can type: printable, no spaces.
bool isTargetName(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  // c <= ' ' refuses the space and every control byte; bytes from 0x80 up pass, so UTF-8 names are
  // accepted.
  for (unsigned char c : s)
    if (c <= ' ' || c == 0x7f) return false;
  return true;
}

// Unlike isTargetName this lets a space through, so MakeAlertTarget checks the URL for spaces
// separately.
bool hasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < ' ' || c == 0x7f) return true;
  return false;
}

// Pieces of up to 16 bytes stay whole; a longer one keeps its first 4 bytes, e.g.
// "0123456789abcdef0123" becomes "0123…".
std::string maskPiece(std::string_view piece) {
  return piece.size() > 16 ? std::string(piece.substr(0, 4)) + "…" : std::string(piece);
}

}  // namespace

const char* AlertTypeName(AlertType type) { return typeInfo(type).name; }

bool AlertTarget::Wants(AlertEvent event) const {
  // A test event is delivered whatever the target's event list holds.
  if (event == AlertEvent::Test) return true;
  for (AlertEvent e : events)
    if (e == event) return true;
  return false;
}

std::string AlertTargetsFile() { return JoinPath(RootDir(), "alerts.json"); }

Result<AlertTarget> MakeAlertTarget(const AlertTargetInput& in) {
  AlertTarget t;
  if (!isTargetName(in.name))
    return Status::Error("告警名称 \"" + EscapeControls(in.name) +
                         "\" 无效：不能为空、不能含空格，最长 64 字节");
  t.name = in.name;
  const TypeInfo* type = typeByName(in.type);
  if (type == nullptr) {
    std::string known;
    // Joins every type name in table order with ", ", e.g. "webhook, feishu, dingtalk, ...".
    for (const TypeInfo& k : kTypes) known += std::string(known.empty() ? "" : ", ") + k.name;
    return Status::Error("未知的告警类型 \"" + EscapeControls(in.type) + "\"，可用: " + known);
  }
  t.type = type->type;
  if (!(in.url.starts_with("http://") || in.url.starts_with("https://")) || hasControl(in.url) ||
      in.url.find(' ') != std::string::npos || in.url.size() <= std::string_view("https://").size())
    return Status::Error("告警地址必须是 http:// 或 https:// 开头的网址");
  t.url = in.url;
  // A secret on a type that does not sign is reported before any check of its characters.
  if (!in.secret.empty() && !type->signs)
    return Status::Error(std::string(type->name) + " 类型不使用 --secret");
  if (hasControl(in.secret)) return Status::Error("--secret 不能含控制字符");
  // An empty Dingtalk secret is allowed; a given one must start with SEC.
  if (t.type == AlertType::Dingtalk && !in.secret.empty() && !in.secret.starts_with("SEC"))
    return Status::Error("钉钉的加签密钥以 SEC 开头，请从机器人的安全设置中复制");
  t.secret = in.secret;
  // Only onebot keeps group and token: the group is required and must be digits, the token may be
  // empty.
  if (t.type == AlertType::Onebot) {
    if (in.group.empty()) return Status::Error("onebot 类型需要 --group 群号");
    if (!isDigits(in.group)) return Status::Error("--group 应为 QQ 群号（数字）");
    if (hasControl(in.token)) return Status::Error("--token 不能含控制字符");
    t.group = in.group;
    t.token = in.token;
  } else if (!in.group.empty() || !in.token.empty()) {
    return Status::Error("只有 onebot 类型使用 --group 和 --token");
  }
  // hasEvents separates "no --events given", which takes the defaults, from an explicit list, so
  // an explicit "," is parsed and refused instead of falling back to the defaults.
  if (in.hasEvents) {
    Result<std::vector<AlertEvent>> events = ParseAlertEvents(in.events);
    if (!events.ok()) return events.status();
    t.events = *events;
  } else {
    t.events = DefaultAlertEvents();
  }
  return t;
}

Result<std::vector<AlertTarget>> DecodeAlertTargets(std::string_view content) {
  std::vector<AlertTarget> out;
  try {
    nlohmann::json doc = nlohmann::json::parse(content);
    if (!doc.is_object() || !doc.contains("targets") || !doc["targets"].is_array())
      return Status::Error("应为含 \"targets\" 列表的 JSON 对象");
    for (const nlohmann::json& item : doc["targets"]) {
      if (!item.is_object()) return Status::Error("\"targets\" 的每一项应为对象");
      // A missing key becomes an empty string, which MakeAlertTarget refuses where a value is
      // required; a non-string value makes get throw, and the catch below reports it.
      auto text = [&](const char* key) { return item.contains(key) ? item.at(key).get<std::string>() : ""; };
      AlertTargetInput in{.name = text("name"),
                          .type = text("type"),
                          .url = text("url"),
                          .secret = text("secret"),
                          .group = text("group"),
                          .token = text("token")};
      if (item.contains("events")) {
        in.hasEvents = true;
        // Joins the array into the comma text MakeAlertTarget parses, e.g. ["crashed","recovered"]
        // becomes "crashed,recovered,".
        for (const nlohmann::json& e : item.at("events")) in.events += e.get<std::string>() + ",";
      }
      Result<AlertTarget> t = MakeAlertTarget(in);
      if (!t.ok()) return Status::Error("告警 \"" + EscapeControls(in.name) + "\": " + t.message());
      for (const AlertTarget& seen : out)
        if (seen.name == t->name) return Status::Error("告警名称 \"" + t->name + "\" 重复");
      out.push_back(*t);
    }
  } catch (const nlohmann::json::exception& e) {
    // Parse errors and wrong value types both end here, and the library's message becomes the
    // status text.
    return Status::Error(WithoutJsonErrorTag(e.what()));
  }
  return out;
}

// ordered_json keeps keys in the order they are set; an empty secret, group or token is left out,
// and decoding turns a missing key back into an empty string.
std::string EncodeAlertTargets(const std::vector<AlertTarget>& targets) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const AlertTarget& t : targets) {
    nlohmann::ordered_json item;
    item["name"] = t.name;
    item["type"] = AlertTypeName(t.type);
    item["url"] = t.url;
    if (!t.secret.empty()) item["secret"] = t.secret;
    if (!t.group.empty()) item["group"] = t.group;
    if (!t.token.empty()) item["token"] = t.token;
    nlohmann::ordered_json events = nlohmann::ordered_json::array();
    for (AlertEvent e : t.events) events.push_back(AlertEventId(e));
    item["events"] = events;
    list.push_back(item);
  }
  nlohmann::ordered_json doc;
  doc["targets"] = list;
  return doc.dump(2) + "\n";
}

Result<std::vector<AlertTarget>> LoadAlertTargets() {
  std::string path = AlertTargetsFile();
  int err = 0;
  Result<std::string> content = ReadFile(path, &err);
  if (!content.ok()) {
    // A missing file means no targets yet, not an error; any other read error is passed on
    // unchanged.
    if (err == ENOENT) return std::vector<AlertTarget>{};
    return content.status();
  }
  Result<std::vector<AlertTarget>> targets = DecodeAlertTargets(*content);
  // The path leads the message so the operator knows which file to mend.
  if (!targets.ok()) return Status::Error(path + " 无法读取（可修正或删除后重新添加）: " + targets.message());
  return targets;
}

Status SaveAlertTargets(const std::vector<AlertTarget>& targets) {
  if (Status s = MkdirAll(RootDir()); !s.ok()) return s;
  std::string path = AlertTargetsFile();
  if (Status s = ReplaceFile(path, EncodeAlertTargets(targets), 0600, RootDir()); !s.ok()) return s;
  // The file holds secrets: whatever mode an earlier copy had, only its owner reads it.
  struct stat st;
  // Runs after the replace: if any group or other bits remain, only the owner bits are kept, so
  // 0644 becomes 0600; a failed stat skips this step.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0 &&
      ::chmod(path.c_str(), st.st_mode & 0700) != 0)
    return Status::FromErrno("chmod", path, errno);
  return {};
}

Status AddAlertTarget(const AlertTarget& target) {
  Result<std::vector<AlertTarget>> targets = LoadAlertTargets();
  // A broken file stops the add here, before anything is written.
  if (!targets.ok()) return targets.status();
  for (const AlertTarget& t : *targets)
    if (t.name == target.name)
      return Status::Error("已有名为 \"" + target.name + "\" 的告警，请换一个名称或先删除它");
  targets->push_back(target);
  return SaveAlertTargets(*targets);
}

Status RemoveAlertTarget(std::string_view name) {
  Result<std::vector<AlertTarget>> targets = LoadAlertTargets();
  if (!targets.ok()) return targets.status();
  // Stops at the first match; because DecodeAlertTargets refuses duplicate names, there is at most
  // one.
  for (size_t k = 0; k < targets->size(); ++k) {
    if ((*targets)[k].name == name) {
      targets->erase(targets->begin() + static_cast<ptrdiff_t>(k));
      return SaveAlertTargets(*targets);
    }
  }
  return Status::Error("没有名为 \"" + EscapeControls(name) + "\" 的告警");
}

std::string MaskSecret(std::string_view secret) {
  if (secret.empty()) return "";
  // keep = min(4, size/3): "abc" keeps 1 and gives "a…"; a 19-character secret keeps 4; a 1- or
  // 2-character secret keeps 0 and gives only "…".
  size_t keep = std::min<size_t>(4, secret.size() / 3);
  return std::string(secret.substr(0, keep)) + "…";
}

std::string MaskUrl(std::string_view url) {
  size_t scheme = url.find("://");
  // The scheme and host are never masked; the search for a path starts after "://".
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t pathAt = url.find_first_of("/?", start);
  if (pathAt == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, pathAt));
  // Pieces between the separators / ? & = are masked one by one.
  size_t pos = pathAt;
  // Each separator is copied, then the piece up to the next separator is masked; in
  // "/robot/send?access_token=<20 chars>" only the 20-character value is shortened, because the
  // other pieces are at most 16 bytes.
  while (pos < url.size()) {
    out += url[pos];
    size_t next = url.find_first_of("/?&=#", pos + 1);
    std::string_view piece = url.substr(pos + 1, next == std::string_view::npos ? url.npos : next - pos - 1);
    out += maskPiece(piece);
    if (next == std::string_view::npos) break;
    pos = next;
  }
  return out;
}
