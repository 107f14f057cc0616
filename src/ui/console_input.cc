#include "ui/console_input.h"

#include <langinfo.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "base/output.h"
#include "server/console_command.h"
#include "ui/libedit.h"

namespace {

// The most a plain line may hold: every character of the longest command in
// four bytes. Anything longer cannot be a command and is dropped unread.
constexpr size_t kMaxPlainLine = 4 * kMaxCommandLength;

// libedit asks a function for the prompt; one console input exists at a time.
const char* gPrompt = "";
char* promptOf(EditLine*) { return const_cast<char*>(gPrompt); }

// libedit reads through this function, so that the end of input is told
// apart from a line erased to nothing: libedit reports both as no line.
bool gInputEnded = false;

int readChar(EditLine*, wchar_t* out) {
  char bytes[MB_LEN_MAX];
  size_t have = 0;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, bytes + have, 1);
    if (n < 0 && errno == EINTR) {
      *out = L'\0';
      return -1;  // the view looks at what interrupted it
    }
    if (n <= 0) {
      gInputEnded = true;
      *out = L'\0';
      return n < 0 ? -1 : 0;
    }
    ++have;
    std::mbstate_t state{};
    size_t used = std::mbrtowc(out, bytes, have, &state);
    if (used == static_cast<size_t>(-2) && have < sizeof bytes) continue;  // more bytes to come
    if (used == static_cast<size_t>(-1) || used == static_cast<size_t>(-2)) {
      have = 0;  // not a character: dropped, as libedit does
      continue;
    }
    return 1;
  }
}

int displayWidth(wchar_t c) {
  int w = ::wcwidth(c);
  return w < 0 ? 2 : w;  // a control character shows as ^X
}

int terminalColumns() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

}  // namespace

ConsoleInput::ConsoleInput(std::string prompt) : prompt_(std::move(prompt)) {
  if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) return;
  std::string error;
  lib_ = LoadLibEdit(&error);
  if (lib_ == nullptr) return;
  savedTerminal_ = ::tcgetattr(STDIN_FILENO, &saved_) == 0;
  // libedit reads and shows characters by the locale; the program's own texts
  // are UTF-8, so a locale that is not is replaced by C.UTF-8 while editing.
  if (const char* old = std::setlocale(LC_CTYPE, nullptr)) savedLocale_ = old;
  std::setlocale(LC_CTYPE, "");
  if (std::strcmp(::nl_langinfo(CODESET), "UTF-8") != 0) std::setlocale(LC_CTYPE, "C.UTF-8");
  el_ = lib_->el_init("hestrel", stdin, stdout, stderr);
  if (el_ == nullptr) {
    if (!savedLocale_.empty()) std::setlocale(LC_CTYPE, savedLocale_.c_str());
    return;
  }
  gPrompt = prompt_.c_str();
  // Signals are the view's: Ctrl-C must end the view, never the program.
  lib_->el_set(el_, EL_SIGNAL, 0);
  lib_->el_set(el_, EL_EDITOR, "emacs");
  lib_->el_set(el_, EL_PROMPT, promptOf);
  gInputEnded = false;
  lib_->el_set(el_, EL_GETCFN, static_cast<el_rfunc_t>(readChar));
  history_ = lib_->history_init();
  if (history_ != nullptr) {
    HistEvent ev;
    lib_->history(history_, &ev, H_SETSIZE, 100);
    lib_->el_set(el_, EL_HIST, lib_->history, history_);
  }
  // One character per call, so that waiting stays with the view.
  lib_->el_set(el_, EL_UNBUFFERED, 1);
}

ConsoleInput::~ConsoleInput() {
  if (!editing()) return;
  if (!paused_) lib_->el_set(el_, EL_UNBUFFERED, 0);
  lib_->el_end(el_);
  if (history_ != nullptr) lib_->history_end(history_);
  if (savedTerminal_) ::tcsetattr(STDIN_FILENO, TCSADRAIN, &saved_);
  if (!savedLocale_.empty()) std::setlocale(LC_CTYPE, savedLocale_.c_str());
}

bool ConsoleInput::Pending() const {
  if (editing()) return false;
  return eof_ || buf_.find('\n') != std::string::npos;
}

ConsoleInput::Event ConsoleInput::Read(std::string* line) {
  return editing() ? readEdited(line) : readPlain(line);
}

ConsoleInput::Event ConsoleInput::readEdited(std::string* line) {
  if (paused_) return Event::None;
  int count = 0;
  const char* text = lib_->el_gets(el_, &count);
  // A line erased to nothing comes as no text at all, like the end of input;
  // only the end of input, or Ctrl-D on an empty line (that one character),
  // ends the view.
  if (text == nullptr && !gInputEnded) return Event::None;
  if (text == nullptr || count <= 0 || (count == 1 && text[0] == '\x04')) {
    Print("\n");
    paused_ = true;
    lib_->el_set(el_, EL_UNBUFFERED, 0);
    return Event::End;
  }
  // The buffer holds the whole line so far; only a line feed completes it.
  if (text[count - 1] != '\n') return Event::None;
  line->assign(text, static_cast<size_t>(count - 1));
  paused_ = true;
  lib_->el_set(el_, EL_UNBUFFERED, 0);
  if (!line->empty() && history_ != nullptr) {
    HistEvent ev;
    lib_->history(history_, &ev, H_ENTER, line->c_str());
  }
  return Event::Line;
}

ConsoleInput::Event ConsoleInput::readPlain(std::string* line) {
  for (;;) {
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      bool dropped = dropping_;
      dropping_ = false;
      line->assign(buf_, 0, nl);
      buf_.erase(0, nl + 1);
      if (dropped) return Event::TooLong;
      if (!line->empty() && line->back() == '\r') line->pop_back();
      return Event::Line;
    }
    if (buf_.size() > kMaxPlainLine) {
      dropping_ = true;
      buf_.clear();
    }
    if (eof_) {
      if (dropping_) {
        dropping_ = false;
        return Event::TooLong;
      }
      if (buf_.empty()) return Event::End;
      // A last line without its line feed still counts.
      *line = std::move(buf_);
      buf_.clear();
      return Event::Line;
    }
    char chunk[4096];
    ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) return Event::None;
    if (n < 0 && errno == EAGAIN) return Event::None;
    if (n <= 0) {
      eof_ = true;
      continue;
    }
    buf_.append(chunk, static_cast<size_t>(n));
    if (buf_.find('\n') == std::string::npos && buf_.size() <= kMaxPlainLine) return Event::None;
  }
}

void ConsoleInput::Resume() {
  if (!editing() || !paused_) return;
  paused_ = false;
  // Starts a fresh line and shows the prompt.
  lib_->el_set(el_, EL_UNBUFFERED, 1);
}

int ConsoleInput::cursorRow() const {
  // Where the cursor stands below the prompt's row, found as the terminal
  // wraps: a character that does not fit goes to the next row whole.
  int columns = terminalColumns();
  int row = 0, col = 0;
  auto put = [&](wchar_t c) {
    int w = displayWidth(c);
    if (col + w > columns) {
      ++row;
      col = 0;
    }
    col += w;
  };
  std::mbstate_t state{};
  const char* p = prompt_.c_str();
  size_t left = prompt_.size();
  while (left > 0) {
    wchar_t c;
    size_t n = std::mbrtowc(&c, p, left, &state);
    if (n == 0 || n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) break;
    put(c);
    p += n;
    left -= n;
  }
  const LineInfoW* info = lib_->el_wline(el_);
  for (const wchar_t* c = info->buffer; c < info->cursor; ++c) put(*c);
  if (col >= columns) ++row;  // libedit puts the cursor on the next row
  return row;
}

void ConsoleInput::PrintAbove(std::string_view text) {
  if (!editing() || paused_) {
    Print(text);
    return;
  }
  // Clear the rows of the prompt and the typed text, print, and draw them anew.
  int up = cursorRow();
  std::string clear = "\r";
  if (up > 0) clear += "\033[" + std::to_string(up) + "A";
  clear += "\033[J";
  Print(clear + std::string(text));
  lib_->el_set(el_, EL_REFRESH);
}

void ConsoleInput::Abandon() {
  if (editing() && !paused_) {
    Print("\n");
    paused_ = true;
    lib_->el_set(el_, EL_UNBUFFERED, 0);
  }
}
