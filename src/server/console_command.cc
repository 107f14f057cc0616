/*
 * Decides whether a text may go to the server as one console command line. FindCommandFault
 * checks, in order: emptiness, line breaks or NUL, UTF-8 validity, then the length CommandLength
 * counts in UTF-16 units. CheckCommand turns the fault into a Status carrying the console's
 * refusal message.
 */
#include "server/console_command.h"

#include <string>

#include "base/text.h"

size_t CommandLength(std::string_view line) {
  size_t units = 0;
  // Each step advances by the byte length DecodeUtf8 reports; only a four-byte sequence counts
  // two, so "你好" is 6 bytes but 2 units.
  for (size_t i = 0, len = 0; i < line.size(); i += len) {
    DecodeUtf8(line, i, &len);
    units += len == 4 ? 2 : 1;  // a stray byte is one U+FFFD to the server
  }
  return units;
}

CommandFault FindCommandFault(std::string_view line) {
  if (line.empty()) return CommandFault::kEmpty;
  // The view has an explicit length of 3, so the NUL is in the set; because of the check order, an
  // over-long text that also has a line feed reports kLineBreak.
  if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return CommandFault::kLineBreak;
  if (!IsValidUtf8(line)) return CommandFault::kNotUtf8;
  if (CommandLength(line) > kMaxCommandLength) return CommandFault::kTooLong;
  return CommandFault::kNone;
}

Status CheckCommand(std::string_view line) {
  switch (FindCommandFault(line)) {
    case CommandFault::kNone:
    case CommandFault::kEmpty:  // reaches the server as nothing
      return {};
    case CommandFault::kLineBreak:
      return Status::Error("命令只能是一行，不能含回车、换行或空字符；未发送");
    case CommandFault::kNotUtf8:
      return Status::Error("命令不是有效的 UTF-8 文本；未发送");
    case CommandFault::kTooLong:
      break;
  }
  return Status::Error("命令过长（" + std::to_string(CommandLength(line)) + " 个字符），服务器一行最多接受 " +
                       std::to_string(kMaxCommandLength) + " 个字符；未发送");
}
