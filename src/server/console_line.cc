#include "server/console_line.h"

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Removes ANSI escape sequences (ESC [ ... letter) and the "§x" colour codes.
std::string stripColours(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (size_t k = 0; k < line.size(); ++k) {
    if (line[k] == '\x1b' && k + 1 < line.size() && line[k + 1] == '[') {
      k += 2;
      while (k < line.size() && !((line[k] >= '@' && line[k] <= '~'))) ++k;
      continue;
    }
    if (line.substr(k, 2) == "\xC2\xA7" && k + 2 < line.size()) {
      k += 2;  // "§" and the code after it
      continue;
    }
    out += line[k];
  }
  return out;
}

void skipSpaces(std::string_view* s) {
  while (!s->empty() && (s->front() == ' ' || s->front() == '\t')) s->remove_prefix(1);
}

// "[...]" at the front: its inside, or false.
bool takeGroup(std::string_view* s, char open, char close, std::string_view* inside) {
  if (s->empty() || s->front() != open) return false;
  size_t end = s->find(close);
  if (end == std::string_view::npos) return false;
  *inside = s->substr(1, end - 1);
  s->remove_prefix(end + 1);
  return true;
}

// A log prefix begins with a bracketed time of day ("[12:00:00]",
// "[12:00:00 INFO]", "[2024-01-01 12:00:00]"); it may go on with further
// bracketed groups, one "(Logger)" group and a colon. A player's name in
// brackets ("[Steve] ...", from /say) never starts with a time.
std::string_view stripLogPrefix(std::string_view s) {
  std::string_view rest = s, inside;
  if (!takeGroup(&rest, '[', ']', &inside)) return s;
  size_t colon = inside.find(':');
  if (colon == std::string_view::npos || colon < 1 || !isDigit(inside[colon - 1]) ||
      colon + 1 >= inside.size() || !isDigit(inside[colon + 1]))
    return s;
  for (;;) {
    std::string_view before = rest;
    skipSpaces(&rest);
    if (!takeGroup(&rest, '[', ']', &inside)) {
      rest = before;
      break;
    }
  }
  std::string_view before = rest;
  skipSpaces(&rest);
  if (!takeGroup(&rest, '(', ')', &inside)) rest = before;
  skipSpaces(&rest);
  if (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
  skipSpaces(&rest);
  return rest;
}

}  // namespace

std::string ServerMessage(std::string_view raw) {
  std::string text = stripColours(raw);
  std::string_view s = text;
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  skipSpaces(&s);
  // What is left of the console's own prompt when output interrupts it.
  while (!s.empty() && s.front() == '>') {
    s.remove_prefix(1);
    skipSpaces(&s);
  }
  return std::string(stripLogPrefix(s));
}
