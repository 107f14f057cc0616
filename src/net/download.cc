#include "net/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <memory>

#include "base/fd.h"
#include "base/fs.h"
#include "base/output.h"
#include "base/text.h"
#include "net/block_hasher.h"
#include "net/http_client.h"
#include "net/libcrypto.h"

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { LoadLibCrypto(nullptr)->md_ctx_free(c); }
};

const char* hashName(DownloadCheck::Hash h) { return h == DownloadCheck::Hash::Sha1 ? "SHA-1" : "SHA-256"; }

bool isHex(const std::string& s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::string lowerHex(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The progress line is redrawn at most this often.
constexpr std::chrono::milliseconds kProgressInterval{100};

uint32_t le16(std::string_view s, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8;
}
uint32_t le32(std::string_view s, size_t at) { return le16(s, at) | le16(s, at + 2) << 16; }
uint64_t le64(std::string_view s, size_t at) {
  return le32(s, at) | static_cast<uint64_t>(le32(s, at + 4)) << 32;
}

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kDirectorySignature = 0x02014b50;

// The central directory named by the end record at `at` in the tail, which
// ends where the file ends.
bool directoryOf(std::string_view tail, size_t at, int64_t file_size, ZipDirectory* out) {
  const int64_t tail_start = file_size - static_cast<int64_t>(tail.size());
  uint64_t size = le32(tail, at + 12);
  uint64_t offset = le32(tail, at + 16);
  int64_t end = tail_start + static_cast<int64_t>(at);  // where the directory must end
  bool zip64 = le16(tail, at + 10) == 0xffff || size == 0xffffffff || offset == 0xffffffff;
  if (zip64) {
    // The zip64 locator right before the end record names the zip64 end record.
    if (at < 20 || le32(tail, at - 20) != kZip64LocatorSignature) return false;
    uint64_t record = le64(tail, at - 20 + 8);
    int64_t locator = end - 20;
    if (record > static_cast<uint64_t>(locator) || static_cast<int64_t>(record) < tail_start) return false;
    size_t r = static_cast<size_t>(static_cast<int64_t>(record) - tail_start);
    if (r + 56 > at - 20 || le32(tail, r) != kZip64EndSignature) return false;
    if (le64(tail, r + 4) != static_cast<uint64_t>(locator) - record - 12) return false;
    size = le64(tail, r + 40);
    offset = le64(tail, r + 48);
    end = static_cast<int64_t>(record);
  } else if (le16(tail, at + 4) != 0 || le16(tail, at + 6) != 0) {
    return false;  // split over several disks
  }
  // Data before the archive (as in a self-extracting one) shifts the offsets
  // it records; the directory then sits after where its offset says.
  if (size > static_cast<uint64_t>(end) || offset > static_cast<uint64_t>(end) - size) return false;
  out->offset = end - static_cast<int64_t>(size);
  out->size = static_cast<int64_t>(size);
  return true;
}

// Whether the file just written is a complete zip archive.
Status checkZip(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Status::FromErrno("stat", path, errno);
  const int64_t file_size = st.st_size;
  const int64_t tail_size = std::min<int64_t>(file_size, kZipTailSize);
  std::string tail(static_cast<size_t>(tail_size), '\0');
  ssize_t n = ::pread(fd, tail.data(), tail.size(), file_size - tail_size);
  if (n < 0) return Status::FromErrno("read", path, errno);
  ZipDirectory dir;
  bool complete = n == tail_size && findZipDirectory(tail, file_size, &dir);
  if (complete && dir.size > 0) {
    // The directory's first entry is where the end record puts it.
    char head[4];
    complete =
        ::pread(fd, head, 4, dir.offset) == 4 && le32(std::string_view(head, 4), 0) == kDirectorySignature;
  }
  if (complete) return {};
  return Status::Error(Sprintf("文件不完整: 收到的 %" PRId64 " 字节不是完整的 jar (zip) 文件", file_size));
}

}  // namespace

Status CheckJarFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::FromErrno("open", path, errno);
  struct stat st;
  Status s = ::fstat(fd, &st) != 0  ? Status::FromErrno("stat", path, errno)
             : !S_ISREG(st.st_mode) ? Status::Error(path + " 不是普通文件")
                                    : checkZip(fd, path);
  ::close(fd);
  if (!s.ok() && s.message().starts_with("文件不完整"))
    return Status::Error(path + " 不是完整的 jar (zip) 文件，可能下载不全或已损坏");
  return s;
}

bool findZipDirectory(std::string_view tail, int64_t file_size, ZipDirectory* out) {
  if (tail.size() < 22 || file_size < static_cast<int64_t>(tail.size())) return false;
  // The record ends with its comment, which ends the file; search from the end.
  for (size_t at = tail.size() - 22;; --at) {
    // A signature inside a comment may look like a record: go on looking.
    if (le32(tail, at) == kEndSignature && at + 22 + le16(tail, at + 20) == tail.size() &&
        directoryOf(tail, at, file_size, out))
      return true;
    if (at == 0 || tail.size() - at >= 22 + 65535) return false;
  }
}

std::string progressLine(int64_t written, int64_t announced, double elapsed_seconds) {
  double percent = static_cast<double>(written) / static_cast<double>(announced) * 100;
  int64_t mb_written = written / 1048576;
  int64_t mb_total = announced / 1048576;
  double speed = static_cast<double>(mb_written) / (elapsed_seconds + 0.0001);
  return Sprintf("\r  下载中 %6.1f%% (%" PRId64 "/%" PRId64 " MB, %.1f MB/s)   ", percent, mb_written,
                 mb_total, speed);
}

Status downloadFile(const std::string& url, const std::string& destination, const DownloadCheck& check,
                    Reporter& reporter) {
  const EVP_MD* md = nullptr;
  const LibCrypto* crypto = nullptr;
  if (check.hash != DownloadCheck::Hash::None) {
    std::string why;
    crypto = LoadLibCrypto(&why);
    if (crypto == nullptr) return Status::Error("无法初始化校验计算: " + why);
    md = check.hash == DownloadCheck::Hash::Sha1 ? crypto->sha1() : crypto->sha256();
    size_t want = static_cast<size_t>(crypto->md_get_size(md)) * 2;
    if (check.hex.size() != want || !isHex(check.hex))
      return Status::Error("校验值格式无效 (" + std::string(hashName(check.hash)) + "): " + check.hex);
  }
  const std::string part = destination + ".part";
  using Clock = std::chrono::steady_clock;

  long status = 0;
  int64_t announced = -1;
  int64_t received = 0;  // bytes taken from the body, written or still in the block
  int64_t written = 0;
  int64_t shown = 0;  // bytes written when the progress line was last printed
  UniqueFd fd;
  Status local;  // a failure on our side: directory, file, write
  bool oversize = false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> digest;
  // The digest runs beside the receive; made after it, so it stops first.
  std::unique_ptr<BlockHasher> blocks;
  char* block = nullptr;  // the block being filled, when one is
  size_t filled = 0;
  Clock::time_point start, last_shown;

  // Hands the bytes gathered in the block on, to the file and the digest.
  auto flush = [&]() -> bool {
    if (filled == 0) return true;
    if (Status s = WriteAll(fd.get(), std::string_view(block, filled), part); !s.ok()) {
      local = s;
      return false;
    }
    blocks->pass(filled);
    block = nullptr;
    written += static_cast<int64_t>(filled);
    filled = 0;
    return true;
  };
  auto showProgress = [&](Clock::time_point now) {
    std::chrono::duration<double> elapsed = now - start;
    reporter.Progress(static_cast<uint64_t>(written), static_cast<uint64_t>(announced), elapsed.count());
    last_shown = now;
    shown = written;
  };
  // A failure of ours removes what was written so far: it only takes space.
  auto discard = [&](Status s) {
    fd.reset();
    ::unlink(part.c_str());
    return s;
  };

  HttpHandler handler;
  handler.onHead = [&](const HttpHead& head) {
    status = head.status;
    if (status != 200) return false;
    announced = head.length;
    if (Status s = MkdirAll(DirName(destination), 0755); !s.ok()) {
      local = s;
      return false;
    }
    // Never through a symbolic link, and only into a plain file of its own:
    // truncating a planted link or hard link would write somewhere else.
    fd.reset(::open(part.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid()) {
      local = errno == ELOOP ? Status::Error("拒绝写入 " + part + ": 它是符号链接")
                             : Status::FromErrno("open", part, errno);
      return false;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
      local = Status::FromErrno("stat", part, errno);
      return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
      fd.reset();
      local = Status::Error("拒绝写入 " + part + ": 它不是普通文件，或另有硬链接");
      return false;
    }
    if (::ftruncate(fd.get(), 0) != 0) {
      local = Status::FromErrno("truncate", part, errno);
      return false;
    }
    if (md != nullptr) {
      digest.reset(crypto->md_ctx_new());
      if (!digest || crypto->digest_init_ex(digest.get(), md, nullptr) != 1) {
        local = Status::Error("无法初始化校验计算");
        return false;
      }
    }
    blocks = std::make_unique<BlockHasher>(crypto, digest.get(), kReadBufferSize);
    start = Clock::now();
    last_shown = start - kProgressInterval;  // the first data shows at once
    return true;
  };
  handler.onData = [&](const char* data, size_t n) {
    if (check.size >= 0 && received + static_cast<int64_t>(n) > check.size) {
      oversize = true;
      return false;
    }
    received += static_cast<int64_t>(n);
    while (n > 0) {
      if (block == nullptr) block = blocks->block();
      size_t take = std::min(n, blocks->blockSize() - filled);
      std::memcpy(block + filled, data, take);
      filled += take;
      data += take;
      n -= take;
      if (filled == blocks->blockSize() && !flush()) return false;
    }
    if (announced > 0) {
      Clock::time_point now = Clock::now();
      if (now - last_shown >= kProgressInterval) {
        if (!flush()) return false;
        showProgress(now);
      }
    }
    return true;
  };

  HttpOutcome out = httpGet(url, handler);
  if (!out.gotHead) return out.status;
  if (status != 200) return Status::Error(Sprintf("HTTP %ld: %s", status, url.c_str()));
  if (!fd.valid()) return local;  // the directory or the temporary file could not be made
  if (oversize)
    return discard(Status::Error(Sprintf("文件大小不符: 应为 %" PRId64 " 字节，实际收到更多", check.size)));
  if (!local.ok()) return discard(local);
  // What arrived before the end (or a break) of the body goes to the file.
  if (!flush()) return discard(local);
  if (announced > 0 && written > shown) showProgress(Clock::now());
  if (!out.status.ok()) return out.status;  // the body broke off; the partial file stays

  reporter.EndProgress();
  if (check.size >= 0 && written != check.size)
    return discard(Status::Error(
        Sprintf("文件大小不符: 应为 %" PRId64 " 字节，实际 %" PRId64 " 字节", check.size, written)));
  if (digest) {
    blocks->finish();
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    crypto->digest_final_ex(digest.get(), sum, &len);
    std::string got = HexLower(sum, len);
    std::string want = lowerHex(check.hex);
    if (got != want)
      return discard(Status::Error(
          Sprintf("文件校验失败 (%s): 应为 %s，实际为 %s", hashName(check.hash), want.c_str(), got.c_str())));
  }
  if (check.zip)
    if (Status s = checkZip(fd.get(), part); !s.ok()) return discard(s);
  if (::close(fd.release()) != 0) return discard(Status::FromErrno("close", part, errno));
  if (::rename(part.c_str(), destination.c_str()) != 0)
    return discard(Status::FromErrno("rename", part, errno));
  return {};
}
