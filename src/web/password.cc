/*
 * Keeps the panel password as a libsodium argon2id encoded string. The command reads the password
 * twice without echo, hashes it, and writes only the hash to a file: a temporary file is written
 * first and then renamed into place. The running panel checks logins against that file.
 * WebPasswordWatch stats the file on every Check, under its mutex, and reads it again only when
 * the file's identity changed or its time is too recent to trust. The generation goes up whenever
 * the hash text differs from the last one read. A failed read yields an empty hash, so no login
 * passes until the file is valid again.
 */
#include "web/password.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/fs.h"
#include "base/output.h"
#include "workspace/config.h"

namespace {

constexpr size_t kMinPasswordBytes = 8;
constexpr size_t kMaxPasswordBytes = 1024;

// The static initialiser runs sodium_init once, even under concurrent calls, and every later
// caller gets the same result.
bool sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// One line from the terminal without echo; nullopt at the end of input.
std::optional<std::string> readHidden(const char* prompt) {
  Print(prompt);
  termios old{};
  bool tty = tcgetattr(STDIN_FILENO, &old) == 0;
  if (tty) {
    termios quiet = old;
    // Clearing ECHO hides what is typed, and ECHONL still echoes the final Enter so the next
    // output starts on a new line.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  bool ended = false;
  for (;;) {
    char c;
    ssize_t n = read(STDIN_FILENO, &c, 1);
    // A signal that interrupts read retries it instead of ending the input.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of input after some characters still returns them; only end of input with nothing
      // typed gives nullopt.
      ended = line.empty();
      break;
    }
    if (c == '\n') break;
    // At most kMaxPasswordBytes + 1 bytes are kept. The extra byte lets the caller's length check
    // see an over-long entry: for example, 2000 typed bytes are kept as 1025 and refused.
    if (line.size() <= kMaxPasswordBytes) line.push_back(c);
  }
  // Without a terminal no newline was echoed, so one is printed instead.
  if (tty)
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
  else
    Print("\n");
  // Drops the carriage return of a CRLF line end.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (ended) return std::nullopt;
  return line;
}

}  // namespace

Result<std::string> HashWebPassword(std::string_view password) {
  if (!sodiumReady()) return Status::Error("无法初始化 libsodium");
  char out[crypto_pwhash_STRBYTES];
  // The result is a NUL-terminated encoded string holding a fresh random salt and the interactive
  // cost limits; a nonzero return is reported as lack of memory.
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                            crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0)
    return Status::Error("计算密码哈希失败（内存不足）");
  return std::string(out);
}

bool CheckWebPassword(const std::string& hash, std::string_view password) {
  // A string of STRBYTES or more cannot be one of these encoded hashes, so it is refused before
  // verify reads it; verify uses the salt and cost stored in the hash itself.
  if (!sodiumReady() || hash.size() >= crypto_pwhash_STRBYTES) return false;
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

Status StoreWebPasswordHash(const std::string& path, const std::string& hash) {
  std::string tmp = path + ".tmp";
  // A temporary file left over from an earlier failed run would make O_EXCL fail, so it is removed
  // first.
  unlink(tmp.c_str());
  // O_EXCL and O_NOFOLLOW refuse any file or symlink that appears at the temporary path between
  // the unlink and the open.
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Status::FromErrno("创建", tmp, errno);
  std::string text = hash + "\n";
  // fchmod sets exactly 0600 whatever the umask left. A short write counts as failure, and fsync
  // puts the bytes on disk before the rename makes them the live file.
  bool ok = fchmod(fd, 0600) == 0 &&
            write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  // errno is saved here because close may overwrite it.
  int err = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  // rename replaces the old file in one step, so a reader sees either the old hash or the new one.
  // err holds the errno of the first step that failed.
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    if (ok) err = errno;
    unlink(tmp.c_str());
    return Status::FromErrno("写入", path, err);
  }
  return Status();
}

Result<std::string> LoadWebPasswordHash(const std::string& path) {
  int err = 0;
  Result<std::string> text = ReadFile(path, &err);
  if (!text.ok()) {
    if (err == ENOENT) return Status::Error("尚未设置面板密码，请先运行 hestrel web passwd");
    return text.status();
  }
  std::string hash = *text;
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  // rfind with position 0 is a prefix test, so anything without the argon2id prefix, such as a
  // plain password, is refused.
  if (hash.rfind("$argon2id$", 0) != 0)
    return Status::Error("面板密码文件无效，请重新运行 hestrel web passwd");
  return hash;
}

bool WebPasswordWatch::Identity::operator==(const Identity& o) const {
  // Two failed stats with the same errno compare equal, because their other fields stay zero.
  return err == o.err && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
         mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
         ctime.tv_nsec == o.ctime.tv_nsec;
}

WebPasswordWatch::Current WebPasswordWatch::Check() {
  Identity now;
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0) {
    now.dev = st.st_dev;
    now.ino = st.st_ino;
    now.size = st.st_size;
    now.mtime = st.st_mtim;
    now.ctime = st.st_ctim;
  } else {
    now.err = errno;
  }
  // A file changed twice within the file system's clock tick can keep its
  // identity: one changed in the last seconds is read again all the same.
  timespec wall{};
  clock_gettime(CLOCK_REALTIME, &wall);
  // Example: with the wall clock at 100 s and mtime at 99 s the file is not settled, so it is read
  // again even when its identity matches.
  bool settled = now.err != 0 || wall.tv_sec - now.mtime.tv_sec > 2;
  std::lock_guard lock(mu_);
  if (read_ && now == identity_ && settled) return current_;
  // Changed, or never read: whatever cannot be read logs nobody in.
  Result<std::string> hash = LoadWebPasswordHash(path_);
  // Any load failure becomes an empty hash, which no password can match.
  std::string text = hash.ok() ? *hash : "";
  // The first read never moves the generation. A rewrite with the same text, such as a touch,
  // keeps it. Different text zeroes the old hash's memory first, then counts a change.
  if (read_ && text != current_.hash) {
    sodium_memzero(current_.hash.data(), current_.hash.size());
    ++current_.generation;
  }
  current_.hash = text;
  current_.error = hash.ok() ? "" : hash.message();
  identity_ = now;
  // -1 is no errno, so the next Check cannot match this identity and reads the file again.
  if (!hash.ok() && now.err == 0) identity_.err = -1;  // read again next time (out of descriptors?)
  read_ = true;
  return current_;
}

int SetWebPasswordCommand() {
  std::optional<std::string> first = readHidden("设置 Web 面板密码（至少 8 个字符，输入时不显示）: ");
  if (!first) {
    Print("\n输入已结束，未修改密码。\n");
    return 1;
  }
  // The limits count bytes, not characters: each Chinese character in UTF-8 counts as three.
  if (first->size() < kMinPasswordBytes || first->size() > kMaxPasswordBytes) {
    Print("  密码长度须为 8 到 1024 个字节，未修改密码。\n");
    return 1;
  }
  std::optional<std::string> second = readHidden("再次输入密码: ");
  if (!second || *second != *first) {
    Print("  两次输入的密码不一致，未修改密码。\n");
    sodium_memzero(first->data(), first->size());
    return 1;
  }
  Result<std::string> hash = HashWebPassword(*first);
  // Both plaintext copies are zeroed as soon as hashing ends, whether it succeeded or not.
  sodium_memzero(first->data(), first->size());
  sodium_memzero(second->data(), second->size());
  if (!hash.ok()) {
    PrintErr("错误: " + hash.message() + "\n");
    return 1;
  }
  std::string file = WebPasswordFile();
  if (Status s = StoreWebPasswordHash(file, *hash); !s.ok()) {
    PrintErr("错误: " + s.message() + "\n");
    return 1;
  }
  Print("  面板密码已保存（只保存哈希）: " + file + "\n");
  return 0;
}
