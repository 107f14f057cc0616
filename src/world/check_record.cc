/*
 * Reads, writes and renews the per-world check record: a text file naming one backup folder and,
 * for each inode known to match its manifest, the link count and ctime seen then.
 * EncodeCheckRecord and DecodeCheckRecord convert between CheckRecord and that text. Decoding
 * refuses any deviation: a missing end line, a wrong count, repeated or unsorted inodes, or
 * zero-padded numbers. ReadCheckRecord turns every failure into an empty record. RenewCheckRecord
 * stats the recorded backup's files again, keeps unchanged entries, takes the new ctime where only
 * the link count fell, drops the rest, and rewrites the file only when something differed.
 */
#include "world/check_record.h"

#include <sys/stat.h>

#include <charconv>

#include "base/fs.h"
#include "world/copy.h"

namespace {

// The version is part of the prefix, so a header with any other version fails starts_with in
// DecodeCheckRecord. The backup name follows the trailing space.
constexpr std::string_view kHeader = "hestrel-checked 1 ";

template <typename T>
bool parseNumber(std::string_view text, T* out) {
  // Each number has exactly one spelling. Empty text, more than 20 characters and leading zeros
  // are refused, so "012" fails while "0" passes.
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  // Both checks are needed. from_chars stops without error at the first non-digit, so "12x" would
  // otherwise give 12, and an out-of-range value reports result_out_of_range.
  return ec == std::errc() && end == text.data() + text.size();
}

// Splits off the text up to the first space and moves *line past it. With no space, the whole rest
// is returned and *line becomes empty. Two spaces in a row give an empty field, which parseNumber
// refuses.
std::string_view field(std::string_view* line) {
  size_t sp = line->find(' ');
  std::string_view f = line->substr(0, sp);
  *line = sp == std::string_view::npos ? std::string_view() : line->substr(sp + 1);
  return f;
}

// Takes "<seconds>.<nanoseconds>" with exactly nine fraction digits. For example, "1.000000005"
// gives sec 1 and nsec 5, while "1.5" is refused, and so is "1.000000005 x", whose fraction is
// eleven characters long.
bool parseTime(std::string_view text, int64_t* sec, int64_t* nsec) {
  size_t dot = text.find('.');
  if (dot == std::string_view::npos || text.size() - dot - 1 != 9) return false;
  std::string_view frac = text.substr(dot + 1);
  // Digits only are checked here, and nine digits always fit in int64_t, so the parse below cannot
  // fail.
  if (frac.find_first_not_of("0123456789") != std::string_view::npos) return false;
  std::from_chars(frac.data(), frac.data() + frac.size(), *nsec);
  return parseNumber(text.substr(0, dot), sec);
}

// Every regular file below dir, by inode number.
void statTree(const std::string& dir, std::map<uint64_t, struct stat>* out) {
  // A folder that cannot be listed adds nothing to *out, so RenewCheckRecord drops the entries of
  // its files.
  Result<std::vector<DirEntry>> entries = listDir(dir);
  if (!entries.ok()) return;
  for (const DirEntry& e : *entries) {
    std::string path = JoinPath(dir, e.name);
    if (e.dir) {
      statTree(path, out);
      continue;
    }
    struct stat st;
    // lstat keeps symbolic links out. A file reached by several hard links lands once, under its
    // one inode key.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (*out)[st.st_ino] = st;
  }
}

}  // namespace

std::string CheckRecordPath(const std::string& records, const std::string& level) {
  // For example, level "world" gives <records>/checked-world.
  return JoinPath(records, "checked-" + level);
}

std::string EncodeCheckRecord(const CheckRecord& record) {
  std::string out = std::string(kHeader) + record.backup + "\n";
  char nsec[16];
  for (const auto& [ino, c] : record.inodes) {
    // %09lld pads nanoseconds to nine digits (5 becomes 000000005), as parseTime requires. The map
    // yields inodes in ascending order, which the decoder checks.
    std::snprintf(nsec, sizeof nsec, "%09lld", static_cast<long long>(c.ctime_nsec));
    out += std::to_string(ino) + " " + std::to_string(c.nlink) + " " + std::to_string(c.ctime_sec) + "." +
           nsec + "\n";
  }
  // The trailing count lets the decoder tell a complete file from one cut off after any full line.
  out += "end " + std::to_string(record.inodes.size()) + "\n";
  return out;
}

Result<CheckRecord> DecodeCheckRecord(std::string_view text) {
  auto bad = [] { return Status::Error("检查记录损坏"); };
  CheckRecord record;
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos || !text.starts_with(kHeader)) return bad();
  record.backup = std::string(text.substr(kHeader.size(), nl - kHeader.size()));
  // The name must be a single path component with no spaces, because RenewCheckRecord joins it
  // under the backups folder.
  if (record.backup.empty() || record.backup.find_first_of(" /") != std::string::npos) return bad();
  text.remove_prefix(nl + 1);
  while (true) {
    nl = text.find('\n');
    // A record with no end line, or whose last line lacks its newline, is refused.
    if (nl == std::string_view::npos) return bad();
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (line.starts_with("end ")) {
      size_t count = 0;
      // The end line must give the exact count in canonical form and be the last line. For
      // example, "end 2" after one inode, or anything after the end, fails.
      if (!parseNumber(line.substr(4), &count) || count != record.inodes.size() || !text.empty())
        return bad();
      return record;
    }
    uint64_t ino = 0;
    CheckedInode c;
    // An inode line has exactly three fields. parseTime gets the whole remainder, so a fourth
    // field makes the fraction too long.
    if (!parseNumber(field(&line), &ino) || !parseNumber(field(&line), &c.nlink) ||
        !parseTime(line, &c.ctime_sec, &c.ctime_nsec))
      return bad();
    // Comparing against the largest inode so far refuses both duplicates and descending order.
    if (!record.inodes.empty() && record.inodes.rbegin()->first >= ino) return bad();
    record.inodes.emplace(ino, c);
  }
}

CheckRecord ReadCheckRecord(const std::string& records, const std::string& level, const std::string& backup) {
  // No records folder means no record, the same empty result as a missing file, so every file is
  // read.
  if (records.empty()) return {};
  Result<std::string> text = ReadFile(CheckRecordPath(records, level));
  if (!text.ok()) return {};
  Result<CheckRecord> record = DecodeCheckRecord(*text);
  // A record for another backup is returned empty, just like an unreadable one.
  if (!record.ok() || record->backup != backup) return {};
  return std::move(*record);
}

Status WriteCheckRecord(const std::string& records, const std::string& level, const CheckRecord& record) {
  // The folder is made owner-only before the file is replaced with mode 0600.
  if (Status s = MkdirAll(records, 0700); !s.ok()) return s;
  return ReplaceFile(CheckRecordPath(records, level), EncodeCheckRecord(record), 0600);
}

void RenewCheckRecord(const std::string& records, const std::string& backups, const std::string& level) {
  Result<std::string> text = ReadFile(CheckRecordPath(records, level));
  if (!text.ok()) return;
  Result<CheckRecord> record = DecodeCheckRecord(*text);
  if (!record.ok()) return;
  std::map<uint64_t, struct stat> now;
  statTree(JoinPath(backups, record->backup), &now);
  bool changed = false;
  for (auto it = record->inodes.begin(); it != record->inodes.end();) {
    auto found = now.find(it->first);
    CheckedInode& c = it->second;
    // An entry survives unchanged only when its inode is still a regular file in that backup with
    // the same ctime, down to the nanosecond.
    bool same = found != now.end() && found->second.st_ctim.tv_sec == c.ctime_sec &&
                found->second.st_ctim.tv_nsec == c.ctime_nsec;
    if (same) {
      ++it;
      continue;
    }
    changed = true;
    // A moved ctime is accepted only with a lower link count. For example, recorded nlink 3 that
    // is now 2 with a new ctime is renewed to 2 and that ctime. An equal or higher count, or a
    // vanished inode, removes the entry, so the file is read again.
    if (found != now.end() && static_cast<uint64_t>(found->second.st_nlink) < c.nlink) {
      const struct stat& st = found->second;
      c = {static_cast<uint64_t>(st.st_nlink), st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
      ++it;
    } else {
      it = record->inodes.erase(it);
    }
  }
  // The file is rewritten only when an entry was renewed or dropped; the write's status is not
  // used.
  if (changed) WriteCheckRecord(records, level, *record);
}
