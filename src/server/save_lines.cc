/*
 * Strips a console line to its message and matches it against fixed phrases in two languages: a
 * saved phrase must be the whole message, a failure phrase only its start.
 */
#include "server/save_lines.h"

#include <string>

#include "server/console_line.h"

namespace {

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

SaveLine ClassifySaveLine(std::string_view raw) {
  std::string text = ServerMessage(raw);
  std::string_view s = text;
  // 13 is the length of the tag.
  if (startsWith(s, "System chat: ")) s.remove_prefix(13);
  std::string_view message = s;
  if (!message.empty() && message.back() == '.') message.remove_suffix(1);
  if (message.size() >= 3 && message.substr(message.size() - 3) == "\xE3\x80\x82") message.remove_suffix(3);
  for (std::string_view saved : {"Saved the game", "Saved the world", "游戏已保存", "已保存游戏"})
    if (message == saved) return SaveLine::Saved;
  // Matched as a prefix of s, so trailing detail still fails the save.
  for (std::string_view failed : {"Unable to save the game", "Saving failed", "无法保存游戏", "保存失败"})
    if (startsWith(s, failed)) return SaveLine::Failed;
  return SaveLine::Other;
}
