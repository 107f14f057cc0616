#include "world/incremental.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/fs.h"
#include "world/backup.h"
#include "world/copy.h"

namespace {

bool digits(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The time stamp and the number after it (1 for none) of a backup folder of
// the level; nullopt for any other name.
std::optional<std::pair<std::string, uint64_t>> backupOrder(const std::string& name,
                                                            const std::string& level) {
  std::string prefix = level + "-";
  if (name.rfind(prefix, 0) != 0) return std::nullopt;
  std::string_view rest = std::string_view(name).substr(prefix.size());
  if (rest.size() < 15 || !digits(rest.substr(0, 8), 8) || rest[8] != '-' || !digits(rest.substr(9, 6), 6))
    return std::nullopt;
  std::string stamp(rest.substr(0, 15));
  rest.remove_prefix(15);
  if (rest.empty()) return std::make_pair(stamp, uint64_t{1});
  if (rest[0] != '-' || rest.size() < 2 || rest.size() > 10 || rest[1] == '0' ||
      !digits(rest.substr(1), rest.size() - 1))
    return std::nullopt;
  return std::make_pair(stamp, std::stoull(std::string(rest.substr(1))));
}

bool sameTime(const struct stat& st, const ManifestFile& e) {
  return st.st_mtim.tv_sec == e.mtime_sec && st.st_mtim.tv_nsec == e.mtime_nsec;
}

}  // namespace

std::optional<PreviousBackup> FindPreviousBackup(const std::string& backups, const std::string& level,
                                                 const std::string& records) {
  Result<std::vector<DirEntry>> listing = listDir(backups);
  if (!listing.ok()) return std::nullopt;
  std::vector<std::pair<std::pair<std::string, uint64_t>, std::string>> found;
  for (const DirEntry& e : *listing) {
    if (!e.dir || IsBackupStaging(e.name)) continue;
    if (auto order = backupOrder(e.name, level)) found.emplace_back(*order, e.name);
  }
  std::sort(found.begin(), found.end());
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    std::string dir = JoinPath(backups, it->second);
    Result<std::optional<Manifest>> m = ReadManifest(dir);
    if (m.ok() && m->has_value())
      return PreviousBackup{dir, std::move(**m), ReadCheckRecord(records, level, it->second)};
  }
  return std::nullopt;
}

Status IncrementalCopy::CopyDir(const std::string& src, const std::string& dst, const std::string& rel) {
  return copyDirWith(src, dst, rel,
                     [this](const std::string& from, const std::string& to, const std::string& path) {
                       return place(from, to, path);
                     });
}

Status IncrementalCopy::CopyFile(const std::string& src, const std::string& dst, const std::string& rel) {
  if (Status s = MkdirAll(DirName(dst)); !s.ok()) return s;
  return place(src, dst, rel);
}

IncrementalCopy::Judgement IncrementalCopy::judge(const std::string& from, const std::string& rel,
                                                  const struct stat* now) const {
  Judgement j;
  if (!previous_) return j;
  auto prev = previous_->manifest.find(rel);
  if (prev == previous_->manifest.end()) return j;
  // The quick check: the world's file, the previous backup's file and its
  // manifest agree on size and modification time (and the file's bits).
  const ManifestFile& e = prev->second;
  struct stat st;
  if (now == nullptr) {
    if (::stat(from.c_str(), &st) != 0) return j;
    now = &st;
  }
  if (!S_ISREG(now->st_mode) || static_cast<uint64_t>(now->st_size) != e.size || !sameTime(*now, e)) return j;
  // The world's file is as the previous backup recorded it: so should that
  // backup's file be.
  struct stat then;
  if (::lstat(JoinPath(previous_->dir, rel).c_str(), &then) != 0 || !S_ISREG(then.st_mode) ||
      static_cast<uint64_t>(then.st_size) != e.size || !sameTime(then, e)) {
    j.damaged = true;
    return j;
  }
  if ((now->st_mode & 07777) != (then.st_mode & 07777)) return j;
  j.entry = &e;
  j.ino = then.st_ino;
  j.ctime = then.st_ctim;
  return j;
}

bool IncrementalCopy::stillSound(const std::string& path, const Judgement& j) {
  auto known = previous_->checked.inodes.find(j.ino);
  if (known != previous_->checked.inodes.end() && known->second.ctime_sec == j.ctime.tv_sec &&
      known->second.ctime_nsec == j.ctime.tv_nsec)
    return true;
  // Changed since it was checked (or never checked): read it. A file that
  // cannot be read is not linked either; its copy from the world shows why.
  ++reread_;
  Result<std::string> sum = HashFile(path);
  return sum.ok() && *sum == j.entry->sha256;
}

void IncrementalCopy::recordChecked(const struct stat& st) {
  checked_[st.st_ino] = {static_cast<uint64_t>(st.st_nlink), st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

Status IncrementalCopy::lookAt(const std::string& path, const std::string& rel, bool top, Plan* plan) {
  struct stat st;
  // What copyDir copies: the top followed when it is a link to a folder,
  // links below it followed to files; anything else is left to the copy.
  if (::stat(path.c_str(), &st) != 0) {
    if (top) return Status::FromErrno("stat", path, errno);
    return {};
  }
  if (S_ISDIR(st.st_mode)) {
    Result<std::vector<DirEntry>> entries = listDir(path);
    if (!entries.ok()) return entries.status();
    for (const DirEntry& e : *entries) {
      std::string below = path + "/" + e.name, rel_below = rel + "/" + e.name;
      if (e.dir) {
        if (Status s = lookAt(below, rel_below, false, plan); !s.ok()) return s;
        continue;
      }
      struct stat file;
      if (::stat(below.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) continue;
      plan->total += static_cast<uint64_t>(file.st_size);
      Judgement j = judge(below, rel_below, &file);
      if (j.entry != nullptr) plan->shared += j.entry->size;
      looked_[rel_below] = j;
    }
    return {};
  }
  if (!S_ISREG(st.st_mode)) return {};
  plan->total += static_cast<uint64_t>(st.st_size);
  Judgement j = judge(path, rel, &st);
  if (j.entry != nullptr) plan->shared += j.entry->size;
  looked_[rel] = j;
  return {};
}

Result<IncrementalCopy::Plan> IncrementalCopy::Look(const std::string& servers,
                                                    const std::vector<std::string>& tops) {
  looked_.clear();
  Plan plan;
  for (const std::string& top : tops)
    if (Status s = lookAt(JoinPath(servers, top), top, true, &plan); !s.ok()) return s;
  return plan;
}

bool IncrementalCopy::tryLink(const std::string& from, const std::string& to, const std::string& rel) {
  if (!previous_) return false;
  // What Look found, or else a look now.
  auto looked = looked_.find(rel);
  Judgement j = looked != looked_.end() ? looked->second : judge(from, rel, nullptr);
  const ManifestFile* e = j.entry;
  std::string old = JoinPath(previous_->dir, rel);
  bool damaged = j.damaged || (e != nullptr && !stillSound(old, j));
  if (damaged) {
    // The world's file still matches the manifest: a copy of it is what the
    // damaged file should have held.
    struct stat then;
    bool gone = ::lstat(old.c_str(), &then) != 0;
    damaged_.push_back({gone ? VerifyProblem::Kind::Missing : VerifyProblem::Kind::Different, rel});
    return false;
  }
  if (e == nullptr || !linkFile(old, to)) return false;
  // The link moved the inode's ctime: what the next backup will find.
  struct stat linked;
  if (::lstat(to.c_str(), &linked) == 0 && linked.st_ino == j.ino) recordChecked(linked);
  manifest_[rel] = *e;
  ++linked_;
  if (meter_) meter_(e->size);
  return true;
}

Status IncrementalCopy::place(const std::string& from, const std::string& to, const std::string& rel) {
  if (check_)
    if (Status s = check_(); !s.ok()) return s;
  if (tryLink(from, to, rel)) return {};
  struct stat st;
  if (Status s = copyFileKeepingTime(from, to, meter_, &st); !s.ok()) return s;
  // The copy is hashed from here on; its ctime now is the one it is checked with.
  recordChecked(st);
  ManifestFile& e = manifest_[rel];
  e.path = rel;
  e.size = static_cast<uint64_t>(st.st_size);
  e.mtime_sec = st.st_mtim.tv_sec;
  e.mtime_nsec = st.st_mtim.tv_nsec;
  ++copied_;
  copied_bytes_ += e.size;
  // The copy, not the world's file, is hashed: the manifest tells what the
  // backup holds. It is still in the page cache.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!hasher_.joinable()) hasher_ = std::thread([this] { hashCopies(); });
  to_hash_.emplace_back(rel, to);
  wake_.notify_one();
  return {};
}

void IncrementalCopy::hashCopies() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return closing_ || !to_hash_.empty(); });
    if (to_hash_.empty()) return;
    auto [rel, path] = std::move(to_hash_.front());
    to_hash_.pop_front();
    lock.unlock();
    Result<std::string> sum = hash_error_.ok() ? HashFile(path) : Result<std::string>(hash_error_);
    lock.lock();
    if (sum.ok())
      hashed_.emplace_back(std::move(rel), std::move(*sum));
    else if (hash_error_.ok())
      hash_error_ = sum.status();
  }
}

Status IncrementalCopy::Finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    wake_.notify_one();
  }
  if (hasher_.joinable()) hasher_.join();
  if (!hash_error_.ok()) return hash_error_;
  for (auto& [rel, sum] : hashed_) manifest_[rel].sha256 = std::move(sum);
  hashed_.clear();
  return {};
}

IncrementalCopy::~IncrementalCopy() { Finish(); }
