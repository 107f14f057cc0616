#include "server/console_command.h"

#include <string>

size_t CommandLength(std::string_view line) {
  size_t units = 0;
  for (size_t i = 0; i < line.size();) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool whole = n > 0 && i + n <= line.size();
    for (size_t k = 1; whole && k < n; ++k) whole = (static_cast<unsigned char>(line[i + k]) & 0xC0) == 0x80;
    if (!whole) n = 1;  // a stray byte
    units += n == 4 && whole ? 2 : 1;
    i += n;
  }
  return units;
}

Status CheckCommand(std::string_view line) {
  if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return Status::Error("命令只能是一行，不能含回车、换行或空字符；未发送");
  if (size_t n = CommandLength(line); n > kMaxCommandLength)
    return Status::Error("命令过长（" + std::to_string(n) + " 个字符），服务器一行最多接受 " +
                         std::to_string(kMaxCommandLength) + " 个字符；未发送");
  return {};
}
