/*
 * Reads lines from a descriptor into one buffer, where start_ to end_ holds unread bytes and
 * scanned_ records how far the newline search got, so a refill does not rescan. fill compacts,
 * doubles the buffer up to max_ and reads once; Next yields a line without its newline or trailing
 * CR, the unterminated tail at end of input, or End, Error or TooLong.
 */
#include "base/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

LineReader::LineReader(int fd, size_t initial, size_t max) : fd_(fd), max_(max), buf_(initial) {}

bool LineReader::fill() {
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == buf_.size()) {
    if (buf_.size() >= max_) return false;
    // Doubling is capped: with initial 4096 and max 10000, sizes go 4096, 8192, 10000.
    buf_.resize(std::min(max_, buf_.size() * 2));
  }
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      return true;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    errno_ = errno;
    return false;
  }
}

LineReader::Outcome LineReader::Next(std::string* line) {
  for (;;) {
    const char* base = buf_.data() + start_;
    size_t avail = end_ - start_;
    const void* nl = scanned_ < avail ? std::memchr(base + scanned_, '\n', avail - scanned_) : nullptr;
    if (nl) {
      size_t len = static_cast<size_t>(static_cast<const char*>(nl) - base);
      size_t keep = (len > 0 && base[len - 1] == '\r') ? len - 1 : len;
      line->assign(base, keep);
      start_ += len + 1;
      scanned_ = 0;
      return Outcome::Line;
    }
    scanned_ = avail;
    if (eof_ || errno_) {
      if (errno_ && avail == 0) return Outcome::Error;
      if (avail == 0) return Outcome::End;
      size_t keep = base[avail - 1] == '\r' ? avail - 1 : avail;
      line->assign(base, keep);
      start_ = end_;
      scanned_ = 0;
      return Outcome::Line;
    }
    // Full at max_ with no newline yet: more input cannot fit.
    if (avail == buf_.size() && buf_.size() >= max_) return Outcome::TooLong;
    if (!fill()) {
      if (!eof_ && !errno_) return Outcome::TooLong;
      if (errno_ && end_ - start_ == 0) return Outcome::Error;
    }
  }
}

bool LineReader::SkipRestOfLine() {
  for (;;) {
    const char* base = buf_.data() + start_;
    size_t avail = end_ - start_;
    const void* nl = std::memchr(base, '\n', avail);
    if (nl) {
      start_ += static_cast<size_t>(static_cast<const char*>(nl) - base) + 1;
      scanned_ = 0;
      return true;
    }
    // With no newline buffered, every byte belongs to the skipped line, so all are dropped and the
    // whole buffer is free for the next read.
    start_ = end_ = scanned_ = 0;  // drop everything buffered
    if (eof_ || errno_ || !fill()) return false;
  }
}
