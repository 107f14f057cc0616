#include "net/download.h"

#include <fcntl.h>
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

}  // namespace

std::string progressLine(int64_t written, int64_t announced, double elapsed_seconds) {
  double percent = static_cast<double>(written) / static_cast<double>(announced) * 100;
  int64_t mb_written = written / 1048576;
  int64_t mb_total = announced / 1048576;
  double speed = static_cast<double>(mb_written) / (elapsed_seconds + 0.0001);
  return Sprintf("\r  下载中 %6.1f%% (%" PRId64 "/%" PRId64 " MB, %.1f MB/s)   ", percent, mb_written,
                 mb_total, speed);
}

Status downloadFile(const std::string& url, const std::string& destination, const DownloadCheck& check) {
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

  long status = 0;
  int64_t announced = -1;
  int64_t received = 0;  // bytes taken from the body, written or still in the buffer
  int64_t written = 0;
  UniqueFd fd;
  Status local;  // a failure on our side: directory, file, write
  bool oversize = false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> digest;
  std::unique_ptr<char[]> buffer;
  size_t filled = 0;
  std::chrono::steady_clock::time_point start;

  // Hands the bytes read into the buffer on: to the file, the digest and the
  // progress line.
  auto flush = [&]() -> bool {
    if (filled == 0) return true;
    if (Status s = WriteAll(fd.get(), std::string_view(buffer.get(), filled), part); !s.ok()) {
      local = s;
      return false;
    }
    if (digest) crypto->digest_update(digest.get(), buffer.get(), filled);
    written += static_cast<int64_t>(filled);
    filled = 0;
    if (announced > 0) {
      std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      Print(progressLine(written, announced, elapsed.count()));
    }
    return true;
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
    fd.reset(::open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) {
      local = Status::FromErrno("open", part, errno);
      return false;
    }
    if (md != nullptr) {
      digest.reset(crypto->md_ctx_new());
      if (!digest || crypto->digest_init_ex(digest.get(), md, nullptr) != 1) {
        local = Status::Error("无法初始化校验计算");
        return false;
      }
    }
    buffer.reset(new char[kReadBufferSize]);
    start = std::chrono::steady_clock::now();
    return true;
  };
  handler.onData = [&](const char* data, size_t n) {
    if (check.size >= 0 && received + static_cast<int64_t>(n) > check.size) {
      oversize = true;
      return false;
    }
    received += static_cast<int64_t>(n);
    while (n > 0) {
      size_t take = std::min(n, kReadBufferSize - filled);
      std::memcpy(buffer.get() + filled, data, take);
      filled += take;
      data += take;
      n -= take;
      if (filled == kReadBufferSize && !flush()) return false;
    }
    return true;
  };

  HttpOutcome out = httpGet(url, handler);
  if (!out.gotHead) return out.status;
  if (status != 200) return Status::Error(Sprintf("HTTP %ld: %s", status, url.c_str()));
  if (!fd.valid()) return local;  // the directory or the temporary file could not be made
  if (oversize) {
    fd.reset();
    ::unlink(part.c_str());
    return Status::Error(Sprintf("文件大小不符: 应为 %" PRId64 " 字节，实际收到更多", check.size));
  }
  if (!local.ok()) return local;  // fd closes on the way out, errors ignored
  // What arrived before the end (or a break) of the body goes to the file.
  if (!flush()) return local;
  if (!out.status.ok()) return out.status;  // the body broke off; the partial file stays

  Print("\n");
  if (::close(fd.release()) != 0) return Status::FromErrno("close", part, errno);
  if (check.size >= 0 && written != check.size) {
    ::unlink(part.c_str());
    return Status::Error(
        Sprintf("文件大小不符: 应为 %" PRId64 " 字节，实际 %" PRId64 " 字节", check.size, written));
  }
  if (digest) {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    crypto->digest_final_ex(digest.get(), sum, &len);
    std::string got = HexLower(sum, len);
    std::string want = lowerHex(check.hex);
    if (got != want) {
      ::unlink(part.c_str());
      return Status::Error(
          Sprintf("文件校验失败 (%s): 应为 %s，实际为 %s", hashName(check.hash), want.c_str(), got.c_str()));
    }
  }
  if (::rename(part.c_str(), destination.c_str()) != 0) return Status::FromErrno("rename", part, errno);
  return {};
}
