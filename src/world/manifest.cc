/*
 * Writes, reads and checks the text manifest that records a backup's files. EncodeManifest and
 * DecodeManifest turn a path-keyed Manifest into text and back. The decoder accepts each value in
 * only one spelling, so re-encoding a decoded manifest gives the same bytes. WriteManifest,
 * ReadManifest and ReadManifestScope put that text in the backup folder and read it back.
 * VerifyTree walks a tree, matches it against a Manifest by size and then by SHA-256 through
 * HashFile and Sha256, and reports paths that are missing, extra or different.
 */
#include "world/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <set>

#include "base/fd.h"
#include "base/fs.h"
#include "base/text.h"
#include "net/libcrypto.h"
#include "world/copy.h"

namespace {

constexpr std::string_view kHeader = "hestrel-manifest 1";
// kHeader is a prefix of this, so a scoped first line never equals kHeader; the decoder checks
// both forms.
constexpr std::string_view kScopedHeader = "hestrel-manifest 1 scope=";

// Only lower-case ASCII letters, and at least one, so a scope can never hold a space or a newline.
bool validScope(std::string_view scope) {
  if (scope.empty()) return false;
  for (char c : scope)
    if (c < 'a' || c > 'z') return false;
  return true;
}

// Bytes 0x80 and up count as plain and are written raw; only '%', space and below, and 0x7f are
// escaped.
bool plainByte(unsigned char c) { return c > 0x20 && c != 0x7f && c != '%'; }
bool controlByte(unsigned char c) { return c < 0x20 || c == 0x7f; }

// For example, "a b%" becomes "a%20b%25". The digits are upper-case to match what hexValue
// accepts.
std::string escapePath(std::string_view path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (plainByte(c)) {
      out += static_cast<char>(c);
      continue;
    }
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reverses escapePath strictly. It refuses a raw unplain byte, a truncated or lower-case escape,
// and an escape of a byte that could be written plain. After decoding, only space and '%' can come
// out of an escape.
std::optional<std::string> unescapePath(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c != '%') {
      if (!plainByte(c)) return std::nullopt;
      out += text[i];
      continue;
    }
    // An escape needs two more characters, so i + 2 must still be inside the text.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    unsigned char b = static_cast<unsigned char>(hi * 16 + lo);
    if (plainByte(b)) return std::nullopt;  // one spelling per path
    // No file of a world has a control character in its name; a manifest
    // that says so is damaged or forged, and the path would reach the
    // operator's terminal.
    if (controlByte(b)) return std::nullopt;
    out += static_cast<char>(b);
    i += 2;
  }
  return out;
}

// A relative path of plain names: no empty, "." or ".." part.
bool validPath(std::string_view path) {
  if (path.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t end = path.find('/', start);
    std::string_view part =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

template <typename T>
bool parseNumber(std::string_view text, T* out) {
  // Twenty characters covers the largest 64-bit value. A leading zero is refused so each number
  // has one spelling, e.g. "07" fails but "0" passes. from_chars reports an out-of-range value as
  // an error, so overflow is refused.
  if (text.empty() || text.size() > 20) return false;
  if (text.size() > 1 && text[0] == '0') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

// A SHA-256 digest is 32 bytes, which is 64 lower-case hex digits, the form HexDigest produces.
bool validHash(std::string_view h) {
  if (h.size() != 64) return false;
  for (char c : h)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Splits off the text up to the next space.
std::string_view field(std::string_view* line) {
  size_t sp = line->find(' ');
  std::string_view f = line->substr(0, sp);
  *line = sp == std::string_view::npos ? std::string_view() : line->substr(sp + 1);
  return f;
}

// Every decode failure carries its 1-based line number, so the operator can find the damaged line.
Status bad(size_t line_no, const std::string& why) {
  return Status::Error("校验清单损坏（第 " + std::to_string(line_no) + " 行）: " + why);
}

// The fields are hash, size, mtime and the rest as the path. Because escapePath turns spaces into
// %20, the path cannot contain a raw space, and only the first three fields are split off. For
// example, "12.000000042" gives mtime_sec 12 and mtime_nsec 42.
std::optional<ManifestFile> parseEntry(std::string_view line) {
  ManifestFile e;
  e.sha256 = std::string(field(&line));
  if (!validHash(e.sha256)) return std::nullopt;
  if (!parseNumber(field(&line), &e.size)) return std::nullopt;
  std::string_view mtime = field(&line);
  size_t dot = mtime.find('.');
  if (dot == std::string_view::npos || mtime.size() - dot - 1 != 9) return std::nullopt;
  std::string_view sec = mtime.substr(0, dot), nsec = mtime.substr(dot + 1);
  // The sign is taken off by hand because parseNumber's leading-zero rule and its digit-only use
  // apply to the magnitude.
  bool negative = !sec.empty() && sec[0] == '-';
  if (negative) sec.remove_prefix(1);
  if (!parseNumber(sec, &e.mtime_sec)) return std::nullopt;
  if (negative) e.mtime_sec = -e.mtime_sec;
  for (char c : nsec)
    if (c < '0' || c > '9') return std::nullopt;
  // The nine characters were just checked to be digits, so this cannot fail or overflow.
  std::from_chars(nsec.data(), nsec.data() + nsec.size(), e.mtime_nsec);
  std::optional<std::string> path = unescapePath(line);
  if (!path || !validPath(*path)) return std::nullopt;
  e.path = std::move(*path);
  return e;
}

}  // namespace

std::string EncodeManifest(const Manifest& manifest, std::string_view scope) {
  std::string out(kHeader);
  // Both "" and "world" write the plain header, which ReadManifestScope reads back as "world".
  if (!scope.empty() && scope != "world") out += " scope=" + std::string(scope);
  out += '\n';
  char nsec[16];
  for (const auto& [path, e] : manifest) {
    // This pads to nine digits, e.g. 42 becomes "000000042", which is the exact width parseEntry
    // requires.
    std::snprintf(nsec, sizeof nsec, "%09lld", static_cast<long long>(e.mtime_nsec));
    out += e.sha256 + " " + std::to_string(e.size) + " " + std::to_string(e.mtime_sec) + "." + nsec + " " +
           escapePath(path) + "\n";
  }
  // The count lets DecodeManifest tell a truncated file from a complete one.
  out += "end " + std::to_string(manifest.size()) + "\n";
  return out;
}

Result<Manifest> DecodeManifest(std::string_view text) {
  Manifest m;
  size_t line_no = 0;
  bool ended = false;
  std::string last;
  // Every line, the last one included, must end in '\n'. An empty text has no lines and fails at
  // the end with "incomplete".
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return bad(line_no + 1, "缺少换行");
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    ++line_no;
    if (ended) return bad(line_no, "结束行之后还有内容");
    if (line_no == 1) {
      if (line != kHeader && !(line.starts_with(kScopedHeader) && validScope(line.substr(kScopedHeader.size()))))
        return bad(line_no, "不是 hestrel 校验清单");
      continue;
    }
    if (line.starts_with("end ")) {
      size_t count = 0;
      // The count must equal the number of entries read so far, and ended makes any later line an
      // error.
      if (!parseNumber(line.substr(4), &count) || count != m.size()) return bad(line_no, "文件数不符");
      ended = true;
      continue;
    }
    std::optional<ManifestFile> e = parseEntry(line);
    if (!e) return bad(line_no, "格式错误");
    // The comparison is strict, so a duplicate path is refused as well as one out of order; the
    // first entry has nothing to compare with.
    if (!m.empty() && !(last < e->path)) return bad(line_no, "路径未按顺序或重复");
    last = e->path;
    m.emplace(e->path, std::move(*e));
  }
  if (!ended) return bad(line_no, "清单不完整");
  return m;
}

Result<std::optional<Manifest>> ReadManifest(const std::string& backup_dir) {
  std::string path = JoinPath(backup_dir, kManifestName);
  int err = 0;
  Result<std::string> text = ReadFile(path, &err);
  if (!text.ok()) {
    // Only a missing file means a backup without a manifest; any other read error is returned.
    if (err == ENOENT) return std::optional<Manifest>();
    return text.status();
  }
  Result<Manifest> m = DecodeManifest(*text);
  if (!m.ok()) return Status::Error(path + ": " + m.message());
  return std::optional<Manifest>(std::move(*m));
}

Status WriteManifest(const std::string& backup_dir, const Manifest& manifest, std::string_view scope) {
  // Such a manifest would be read back as damaged: the backup fails now,
  // not at its restore.
  for (const auto& [name, e] : manifest)
    for (unsigned char c : name)
      if (controlByte(c)) return Status::Error("文件名含有控制字符，无法备份: " + EscapeControls(name));
  std::string path = JoinPath(backup_dir, kManifestName);
  // O_NOFOLLOW keeps the write from going through a symbolic link at the manifest's name. O_TRUNC
  // replaces any earlier manifest.
  UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out.valid()) return Status::FromErrno("open", path, errno);
  return WriteAll(out.get(), EncodeManifest(manifest, scope), path);
}

std::string ReadManifestScope(const std::string& backup_dir) {
  Result<std::string> text = ReadFile(JoinPath(backup_dir, kManifestName));
  if (!text.ok()) return "world";
  // With no newline, find returns npos and the whole text is taken as the first line. Any
  // unreadable or unscoped header gives "world".
  std::string_view first = std::string_view(*text).substr(0, text->find('\n'));
  if (!first.starts_with(kScopedHeader) || !validScope(first.substr(kScopedHeader.size()))) return "world";
  return std::string(first.substr(kScopedHeader.size()));
}

// On failure, status_ holds the error and ctx_ stays null, so Update does nothing and HexDigest
// returns "". Callers check status() first, as HashFile does.
Sha256::Sha256() {
  std::string why;
  const LibCrypto* c = LoadLibCrypto(&why);
  if (c == nullptr) {
    status_ = Status::Error("无法初始化校验计算: " + why);
    return;
  }
  EVP_MD_CTX* ctx = c->md_ctx_new();
  if (ctx == nullptr || c->digest_init_ex(ctx, c->sha256(), nullptr) != 1) {
    if (ctx != nullptr) c->md_ctx_free(ctx);
    status_ = Status::Error("无法初始化校验计算");
    return;
  }
  ctx_ = ctx;
}

Sha256::~Sha256() {
  // A non-null ctx_ means libcrypto was loaded by the constructor, so calling LoadLibCrypto with
  // nullptr returns the loaded library.
  if (ctx_ != nullptr) LoadLibCrypto(nullptr)->md_ctx_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void Sha256::Update(std::string_view data) {
  if (ctx_ != nullptr)
    LoadLibCrypto(nullptr)->digest_update(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

std::string Sha256::HexDigest() {
  if (ctx_ == nullptr) return "";
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // This finalizes the context, so the object can yield only one digest.
  LoadLibCrypto(nullptr)->digest_final_ex(static_cast<EVP_MD_CTX*>(ctx_), sum, &len);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[sum[i] >> 4];
    out += hex[sum[i] & 15];
  }
  return out;
}

Result<std::string> HashFile(const std::string& path) {
  Sha256 hash;
  if (!hash.status().ok()) return hash.status();
  // O_NOFOLLOW makes a symbolic link at path fail to open instead of hashing its target.
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
  if (!in.valid()) return Status::FromErrno("open", path, errno);
  ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // Not cleared first: zeroing a megabyte for each of a world's thousands
  // of small files was work for nothing (about 2% of a first backup's CPU).
  constexpr size_t kChunk = size_t{1} << 20;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.get(), kChunk);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      return Status::FromErrno("read", path, errno);
    }
    if (n == 0) break;
    hash.Update(std::string_view(buf.get(), static_cast<size_t>(n)));
  }
  return hash.HexDigest();
}

namespace {

// Every entry below dir by relative path: true for a regular file, false for
// anything else that is not a folder (a link, a FIFO). Folders are walked.
Status collect(const std::string& root, const std::string& rel, std::map<std::string, bool>* out) {
  std::string dir = rel.empty() ? root : JoinPath(root, rel);
  Result<std::vector<DirEntry>> entries = listDir(dir);
  if (!entries.ok()) return entries.status();
  for (const DirEntry& e : *entries) {
    std::string path = rel.empty() ? e.name : rel + "/" + e.name;
    // Only the top-level manifest is skipped; a file of that name deeper down is collected like
    // any other.
    if (rel.empty() && e.name == kManifestName) continue;
    if (e.dir) {
      if (Status s = collect(root, path, out); !s.ok()) return s;
      continue;
    }
    struct stat st;
    // lstat does not follow links, so a link is recorded as false (not a regular file) rather than
    // as its target.
    if (::lstat(JoinPath(root, path).c_str(), &st) != 0)
      return Status::FromErrno("lstat", JoinPath(root, path), errno);
    (*out)[path] = S_ISREG(st.st_mode);
  }
  return {};
}

}  // namespace

Result<VerifyReport> VerifyTree(const std::string& root, const Manifest& manifest, bool stop_at_first) {
  std::map<std::string, bool> found;
  if (Status s = collect(root, "", &found); !s.ok()) return s;
  VerifyReport report;
  // Every path of either side, in byte-wise order.
  std::set<std::string> paths;
  for (const auto& [p, e] : manifest) paths.insert(p);
  for (const auto& [p, regular] : found) paths.insert(p);
  for (const std::string& p : paths) {
    // Checking at the top of the loop means stop_at_first yields at most one problem.
    if (stop_at_first && !report.problems.empty()) break;
    auto want = manifest.find(p);
    auto got = found.find(p);
    if (want == manifest.end()) {
      report.problems.push_back({VerifyProblem::Kind::Extra, p});
      continue;
    }
    if (got == found.end()) {
      report.problems.push_back({VerifyProblem::Kind::Missing, p});
      continue;
    }
    std::string full = JoinPath(root, p);
    struct stat st;
    // Anything that is not a regular file, or is of the wrong size, is Different without being
    // hashed. A hash is computed only when the sizes agree.
    if (!got->second || ::lstat(full.c_str(), &st) != 0 ||
        static_cast<uint64_t>(st.st_size) != want->second.size) {
      report.problems.push_back({VerifyProblem::Kind::Different, p});
      continue;
    }
    Result<std::string> sum = HashFile(full);
    // A file that cannot be read aborts the whole check instead of being reported as a problem.
    if (!sum.ok()) return sum.status();
    ++report.files;
    // The size comes from the manifest; it equals the file's size checked above.
    report.bytes += want->second.size;
    if (*sum != want->second.sha256) report.problems.push_back({VerifyProblem::Kind::Different, p});
  }
  return report;
}

// EscapeControls keeps control bytes in a path from reaching the operator's terminal. Different
// falls through to the return after the switch.
std::string DescribeProblem(const VerifyProblem& problem) {
  switch (problem.kind) {
    case VerifyProblem::Kind::Missing:
      return "缺少文件 " + EscapeControls(problem.path);
    case VerifyProblem::Kind::Extra:
      return "多出文件 " + EscapeControls(problem.path);
    case VerifyProblem::Kind::Different:
      break;
  }
  return "文件内容与清单不符 " + EscapeControls(problem.path);
}
