/*
 * Reads who is online from the server's answer to list and reads player names from the server's
 * JSON lists. It also builds console commands from an action and a checked name. ListOnlinePlayers
 * sends list and then polls the console lines that come after the position it saw before sending.
 * Each new line goes to ParseListLine until one parses or the timeout passes.
 */
#include "ops/players.h"

#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "base/fs.h"
#include "base/text.h"
#include "server/server_manager.h"

using json = nlohmann::json;

std::optional<OnlinePlayers> ParseListLine(std::string_view line) {
  // At the line's start or right after the log prefix ("[12:00:00] [Server
  // thread/INFO]: ", "[12:00:00 INFO]: "): a player's chat that quotes the
  // answer is no answer.
  static const std::regex kList(
      R"(^(?:(?:\[[^\]]*\] ?)+: )?There are (\d{1,9})(?: of a max of |/)(\d{1,9}) players online:(.*)$)");
  // std::regex_search with std::smatch needs a std::string, so the view is copied; the match
  // positions then index into this copy.
  std::string text(line);
  std::smatch m;
  if (!std::regex_search(text, m, kList)) return std::nullopt;
  OnlinePlayers p;
  p.online = std::stoll(m[1]);
  p.max = std::stoll(m[2]);
  // The text after the colon is split on commas, each name trimmed and empty ones dropped, so "
  // Steve, Alex," gives two names.
  std::string_view rest = TrimSpace(std::string_view(text).substr(m.position(3), m.length(3)));
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view name = TrimSpace(rest.substr(0, comma));
    if (!name.empty()) p.names.emplace_back(name);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return p;
}

Result<OnlinePlayers> ListOnlinePlayers(ServerManager& manager, std::chrono::milliseconds timeout) {
  manager.Attach();
  // Takes the newest line number before sending, so an older list answer already in the console is
  // not taken for this one.
  uint64_t last = manager.linesAfter(UINT64_MAX).last;
  if (Status s = manager.SendCommand("list"); !s.ok()) return s;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    ConsoleLines fresh = manager.linesAfter(last);
    for (const std::string& l : fresh.lines)
      if (std::optional<OnlinePlayers> p = ParseListLine(l)) return *p;
    last = fresh.last;
    // Polls every 50 ms; with the 3000 ms default that is about 60 looks.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Status::Error("服务器没有回答 list 命令");
}

std::vector<std::string> PlayerFileNames(const Config& config, const std::string& file) {
  std::vector<std::string> names;
  Result<std::string> text = ReadFile(JoinPath(config.ServersDir(), file));
  if (!text.ok()) return names;
  // Parses without exceptions: bad JSON gives a discarded value, which is no array, so the result
  // is empty.
  json j = json::parse(*text, nullptr, false);
  if (!j.is_array()) return names;
  for (const json& e : j)
    if (e.is_object() && e.contains("name") && e["name"].is_string()) names.push_back(e["name"]);
  return names;
}

Result<std::string> PlayerCommand(const std::string& action, const std::string& name) {
  // The name must be 1 to 16 ASCII letters, digits or underscores, so it cannot add a second word
  // or line to the command.
  bool plain = !name.empty() && name.size() <= 16 &&
               name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") ==
                   std::string::npos;
  if (!plain) return Status::Error("玩家名无效: 只能是字母、数字和下划线，最多 16 个字符");
  if (action == "kick" || action == "op" || action == "deop" || action == "ban" || action == "pardon")
    return action + " " + name;
  if (action == "whitelist-add") return "whitelist add " + name;
  if (action == "whitelist-remove") return "whitelist remove " + name;
  return Status::Error("不支持的操作");
}
