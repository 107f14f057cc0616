/*
 * Tests the search for a zip archive's end record, the format of the progress line, and
 * downloadFile against a local HTTPS server whose handlers serve whole, chunked, cut, slow or
 * redirected bodies. Each DownloadTest sets SSL_CERT_FILE to the test authority before its server
 * starts and writes under a fresh temporary directory, so the destination and its .part sibling
 * start absent. The tests check what is left on disk after each outcome. The destination changes
 * only on success. The part file stays after a broken body or a timeout but is removed after a
 * full disk or a failed check. Nothing is created for a non-200 status or a rejected certificate.
 * Progress is checked through the text ShownProgress prints or through a recording reporter.
 */
#include "net/download.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "base/output.h"
#include "fake_services.h"
#include "https_server.h"
#include "net/http_client.h"
#include "recording_reporter.h"
#include "run_forked.h"
#include "stdio_redirect.h"
#include "workspace.h"

using testing_support::CapturedStdout;
using testing_support::HexDigest;
using testing_support::HttpsServer;
using testing_support::ReadText;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::TestCaFile;
using testing_support::WriteText;
using testing_support::ZipArchive;

namespace {

// True when stat succeeds; stat follows links, so a dangling symbolic link counts as absent.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Bytes that differ from block to block, so that a block hashed twice, out of
// order or after it was filled again gives another digest.
std::string varied(size_t n) {
  std::string s(n, '\0');
  // Each byte comes from the index times a fixed multiplier, shifted right 13 bits and cut to its
  // low 8 bits by the cast, so the content depends on the position and not only on the length.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
  return s;
}

// Used to check that an expected digest in upper-case hex is still accepted.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

void putLe(std::string* out, uint64_t v, int bytes) {
  // Appends the low `bytes` bytes of v, least significant first; putLe(&s, 0x1234, 2) appends 0x34
  // and then 0x12.
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
uint32_t getLe32(const std::string& s, size_t at) {
  uint32_t v = 0;
  // Builds the value from the highest of the four bytes down, so s must hold at least at + 4
  // bytes.
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

// The archive with a zip64 end record and locator before its end record,
// whose own fields then say "see zip64".
std::string asZip64(const std::string& zip) {
  // The last 22 bytes are the end record of an archive without a comment; everything before them
  // is kept as it was.
  size_t end = zip.size() - 22;
  std::string out = zip.substr(0, end);
  // Offset of the zip64 record, written into the locator below.
  size_t record = out.size();
  putLe(&out, 0x06064b50, 4);
  putLe(&out, 44, 8);  // the record's size after this field
  // Two version fields, then this disk's number and the directory's disk number, both zero.
  putLe(&out, 45, 2), putLe(&out, 45, 2), putLe(&out, 0, 4), putLe(&out, 0, 4);
  // One entry on this disk and one in all.
  putLe(&out, 1, 8), putLe(&out, 1, 8);
  // The directory's size and offset, read from +12 and +16 of the 32-bit end record and widened to
  // 8 bytes.
  putLe(&out, getLe32(zip, end + 12), 8), putLe(&out, getLe32(zip, end + 16), 8);
  // Locator: its signature, disk zero, the offset of the zip64 record, and one disk in all; 20
  // bytes in all.
  putLe(&out, 0x07064b50, 4), putLe(&out, 0, 4), putLe(&out, record, 8), putLe(&out, 1, 4);
  putLe(&out, 0x06054b50, 4);
  // All four counts at their all-ones value, then size and offset likewise below, which sends a
  // reader to the zip64 record; the comment length is zero.
  for (int i = 0; i < 4; ++i) putLe(&out, 0xffff, 2);
  putLe(&out, 0xffffffff, 4), putLe(&out, 0xffffffff, 4), putLe(&out, 0, 2);
  return out;
}

TEST(ZipDirectory, OnlyACompleteArchiveHasOne) {
  const std::string zip = ZipArchive("a.txt", std::string(5000, 'a'));
  // The directory's offset, read from +16 of the final 22-byte end record, which every found case
  // is compared with.
  const int64_t directory = getLe32(zip, zip.size() - 22 + 16);
  std::string commented = zip;
  // The comment length is the end record's last two bytes; its low byte set to 7 matches the seven
  // bytes appended next.
  commented[commented.size() - 2] = 7;  // the comment's length
  commented += "comment";
  std::string empty;  // an archive of no files: the end record alone
  putLe(&empty, 0x06054b50, 4);
  for (int i = 0; i < 8; ++i) putLe(&empty, 0, 2);
  // The signature and 16 zero bytes make 20 bytes; resizing to 22 adds a zero comment length.
  empty.resize(22, '\0');
  std::string big_directory = zip;
  // Byte +13 is the second byte of the directory size, so the size becomes at least 0x7f00 bytes,
  // beyond the archive's end.
  big_directory[zip.size() - 22 + 13] = 0x7f;  // a directory longer than the file
  const std::string script = "#!/bin/sh\nexec java -jar \"$0\"\n";
  std::string broken_locator = asZip64(zip);
  // The locator's 20 bytes sit right before the 22-byte end record, so size - 42 is the locator
  // signature's first byte; one flipped bit must make the search fail.
  broken_locator[broken_locator.size() - 42] ^= 1;
  struct Case {
    const char* what;
    std::string file;
    bool found;
    int64_t offset;
  } cases[] = {
      {"archive", zip, true, directory},
      {"with a comment", commented, true, directory},
      {"of no files", empty, true, 0},
      {"with a script before it", script + zip, true, directory + static_cast<int64_t>(script.size())},
      {"zip64", asZip64(zip), true, directory},
      {"zip64 with a broken locator", broken_locator, false, 0},
      {"empty body", "", false, 0},
      {"a local header alone", "PK\x03\x04 fake server jar", false, 0},
      {"last byte cut", zip.substr(0, zip.size() - 1), false, 0},
      {"cut in half", zip.substr(0, zip.size() / 2), false, 0},
      {"bytes after the end record", zip + "x", false, 0},
      {"directory longer than the file", big_directory, false, 0},
      {"an HTML page", "<html><body>502 Bad Gateway</body></html>", false, 0},
  };
  for (const Case& c : cases) {
    ZipDirectory dir;
    // The whole file is passed as its own tail, with its size as the file length.
    ASSERT_EQ(findZipDirectory(c.file, static_cast<int64_t>(c.file.size()), &dir), c.found) << c.what;
    if (c.found) {
      EXPECT_EQ(dir.offset, c.offset) << c.what;
    }
  }
  // Only the tail of a long file is looked at.
  std::string long_file = std::string(kZipTailSize, 'x') + zip;
  // Only the last kZipTailSize bytes are passed, yet the offset found is relative to the whole
  // file and so includes the kZipTailSize filler bytes.
  std::string tail = long_file.substr(long_file.size() - kZipTailSize);
  ZipDirectory dir;
  ASSERT_TRUE(findZipDirectory(tail, static_cast<int64_t>(long_file.size()), &dir));
  EXPECT_EQ(dir.offset, static_cast<int64_t>(kZipTailSize) + directory);
}

// First case traced: 5 MiB + 100 KiB of 40 MiB is 12.74%, shown as 12.7%; whole MiB are truncated
// to 5/40; 5 divided by 2.5001 s gives 2.0 MB/s.
TEST(ProgressLine, Arithmetic) {
  // 40 MiB announced, 5 MiB and 100 KiB written after 2.5 s.
  EXPECT_EQ(progressLine(5 * 1048576 + 100 * 1024, 40 * 1048576, 2.5),
            "\r  下载中   12.7% (5/40 MB, 2.0 MB/s)   ");
  // Below one whole MiB the speed reads 0.0.
  EXPECT_EQ(progressLine(1048575, 2097152, 0.001), "\r  下载中   50.0% (0/2 MB, 0.0 MB/s)   ");
  // Equal done and total give 100.0% even at zero seconds; 300 bytes is 0 whole MiB, so the speed
  // is 0.0.
  EXPECT_EQ(progressLine(300, 300, 0), "\r  下载中  100.0% (0/0 MB, 0.0 MB/s)   ");
  // The speed divides whole MiB by the elapsed time plus 0.0001 s.
  EXPECT_EQ(progressLine(3 * 1048576, 3 * 1048576, 0), "\r  下载中  100.0% (3/3 MB, 30000.0 MB/s)   ");
}

// The download's reports printed as the wizard prints them: the progress line
// and the line feed at the body's end.
class ShownProgress : public Reporter {
 public:
  void Progress(uint64_t done, uint64_t total, double seconds) override {
    // Each line starts with a carriage return, so on a terminal it overwrites the one before.
    Print(progressLine(static_cast<int64_t>(done), static_cast<int64_t>(total), seconds));
  }
  // The one line feed that ends the progress row.
  void EndProgress() override { Print("\n"); }
};

class DownloadTest : public ::testing::Test {
 protected:
  ShownProgress shown_;
  // Members are initialized in order, so the variable is set before server_ starts; the client
  // reads SSL_CERT_FILE at each request, so the test authority is trusted.
  ScopedEnv ca_{"SSL_CERT_FILE", TestCaFile()};
  HttpsServer server_;
  TempDir dir_;
  // Built from dir_, which must be declared before it.
  std::string dest_ = dir_ / "servers/paper-1.21.4.jar";
  // The path the body is written to before it is moved onto dest_.
  std::string part_ = dest_ + ".part";
};

TEST_F(DownloadTest, WritesThroughThePartFileAndShowsProgress) {
  // 3 MiB + 17 bytes, so the last progress line reads 3/3 MB.
  std::string body(3 * 1048576 + 17, 'j');
  server_.serve("/jar", body, 200, "application/java-archive");
  CapturedStdout out;
  Status s = downloadFile(server_.url("/jar"), dest_, {}, shown_);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(ReadText(dest_), body);
  EXPECT_FALSE(exists(part_));
  struct stat st;
  ASSERT_EQ(::stat(dest_.c_str(), &st), 0);
  // The umask can only be read by setting it, so it is set to 0 here and put back on the next
  // line.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // The file must get the mode of a newly created file: 0666 less the umask.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  std::string text = out.Text();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // rfind at position 0 checks that the text starts with the progress prefix.
  EXPECT_EQ(text.rfind("\r  下载中 ", 0), 0u) << text;
  EXPECT_NE(text.find("  100.0% (3/3 MB, "), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(" MB/s)   \n")) << text;
}

// The download itself never prints: what it does goes to its reporter.
TEST_F(DownloadTest, PrintsNothingItself) {
  server_.serve("/jar", std::string(3 * 1048576, 'j'), 200, "application/java-archive");
  CapturedStdout out;
  testing_support::RecordingReporter reporter;
  ASSERT_TRUE(downloadFile(server_.url("/jar"), dest_, {}, reporter).ok());
  EXPECT_EQ(out.Text(), "");
  // At least one progress report and exactly one end report.
  EXPECT_GE(reporter.progress, 1);
  EXPECT_EQ(reporter.ends, 1);
}

// A chunked body announces no length and the empty one has nothing to show, so neither prints a
// progress line, only the line feed of EndProgress.
TEST_F(DownloadTest, WithoutAnnouncedLengthOnlyTheLineFeed) {
  server_.handle("/chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/java-archive", [](size_t offset, httplib::DataSink& sink) {
      // Three 1000-byte chunks at offsets 0, 1000 and 2000; at offset 3000 the body is closed.
      if (offset < 3000) return sink.write(std::string(1000, 'c').data(), 1000);
      sink.done();
      return true;
    });
  });
  server_.serve("/empty", "", 200, "application/java-archive");
  {
    CapturedStdout out;
    ASSERT_TRUE(downloadFile(server_.url("/chunked"), dest_, {}, shown_).ok());
    EXPECT_EQ(out.Text(), "\n");
    EXPECT_EQ(ReadText(dest_), std::string(3000, 'c'));
  }
  {
    CapturedStdout out;
    ASSERT_TRUE(downloadFile(server_.url("/empty"), dest_, {}, shown_).ok());
    EXPECT_EQ(out.Text(), "\n");
    EXPECT_EQ(ReadText(dest_), "");
  }
}

TEST_F(DownloadTest, ReplacesAnEarlierFileAndReusesALeftoverPart) {
  WriteText(dest_, "old jar");
  // A leftover part longer than the new body must be cut, or its tail would remain after the three
  // new bytes.
  WriteText(part_, std::string(10000, 'z'));
  server_.serve("/jar", "new", 200, "application/java-archive");
  CapturedStdout out;
  ASSERT_TRUE(downloadFile(server_.url("/jar"), dest_).ok());
  EXPECT_EQ(ReadText(dest_), "new");
  EXPECT_FALSE(exists(part_));
}

TEST_F(DownloadTest, StatusOtherThan200CreatesNothing) {
  // 204 and 206 fail as well, since only 200 is accepted.
  for (int status : {404, 503, 204, 206}) {
    std::string path = "/s" + std::to_string(status);
    server_.serve(path, "nope", status, "text/plain");
    Status s = downloadFile(server_.url(path), dest_);
    EXPECT_EQ(s.message(), "HTTP " + std::to_string(status) + ": " + server_.url(path));
    // Not even the servers directory is made, so nothing on disk is touched before the status is
    // known.
    EXPECT_FALSE(exists(dir_ / "servers")) << status;
  }
  // A leftover part file of an earlier attempt is left as it was.
  WriteText(part_, "leftover");
  EXPECT_FALSE(downloadFile(server_.url("/s404"), dest_).ok());
  EXPECT_EQ(ReadText(part_), "leftover");
}

TEST_F(DownloadTest, RedirectToMissingNamesTheUrlAskedFor) {
  server_.redirect("/old", server_.url("/gone"));
  // The message names the URL first asked for, not the target of the redirect.
  EXPECT_EQ(downloadFile(server_.url("/old"), dest_).message(), "HTTP 404: " + server_.url("/old"));
}

TEST_F(DownloadTest, BrokenBodyKeepsThePartialFileAndTheDestination) {
  WriteText(dest_, "working jar");
  server_.handle("/cut", [](const httplib::Request&, httplib::Response& res) {
    // 2 MiB is announced, but the provider fails once 1 MiB (16 pieces of 64 KiB) is sent, so the
    // body ends short.
    res.set_content_provider(2 * 1048576, "application/java-archive",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset >= 1048576) return false;
                               return sink.write(std::string(65536, 'p').data(), 65536);
                             });
  });
  CapturedStdout out;
  Status s = downloadFile(server_.url("/cut"), dest_, {}, shown_);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(ReadText(dest_), "working jar");
  ASSERT_TRUE(exists(part_));
  // Exactly the 1 MiB that arrived.
  EXPECT_EQ(ReadText(part_)->size(), 1048576u);
  std::string text = out.Text();
  EXPECT_NE(text.find("\r  下载中 "), std::string::npos);
  EXPECT_NE(text.back(), '\n');  // the caller's message continues on the progress row
}

// 100000 bytes at 100 bytes per 50 ms would take about 50 s, far past the 600 ms limit.
TEST_F(DownloadTest, TimeLimitEndsASlowTransfer) {
  server_.handle("/slow", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100000, "application/java-archive",
                             [this](size_t, size_t, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(std::chrono::milliseconds(50));
                               // Returning false once the server is stopping lets its shutdown end
                               // this handler.
                               if (server_.stopping()) return false;
                               return sink.write(std::string(100, 's').data(), 100);
                             });
  });
  setRequestTimeLimitForTesting(std::chrono::milliseconds(600));
  CapturedStdout out;
  Status s = downloadFile(server_.url("/slow"), dest_);
  // Restored before the checks, so a failed check cannot leave the short limit for later tests.
  setRequestTimeLimitForTesting(kRequestTimeLimit);
  EXPECT_FALSE(s.ok());
  // Matches both "Timed out" and "timed out".
  EXPECT_NE(s.message().find("imed out"), std::string::npos) << s.message();
  EXPECT_TRUE(exists(part_));
  EXPECT_FALSE(exists(dest_));
}

TEST_F(DownloadTest, UntrustedCertificateCreatesNothing) {
  struct Case {
    HttpsServer::Certificate certificate;
    const char* error_part;
  } cases[] = {
      {HttpsServer::Certificate::Untrusted, "certificate"},
      // Issued by a trusted authority, but for another host.
      {HttpsServer::Certificate::OtherHost, "subject name"},
  };
  for (const Case& c : cases) {
    HttpsServer impostor(c.certificate);
    impostor.serve("/jar", "evil", 200, "application/java-archive");
    Status s = downloadFile(impostor.url("/jar"), dest_);
    EXPECT_FALSE(s.ok());
    EXPECT_NE(s.message().find(c.error_part), std::string::npos) << s.message();
    // Zero requests reach the handler: the TLS handshake fails before any request is sent.
    EXPECT_EQ(impostor.count("/jar"), 0);
    EXPECT_FALSE(exists(dir_ / "servers"));
  }
}

TEST_F(DownloadTest, AFullDiskKeepsTheDestinationAndTheConfiguration) {
  // The file size limit stands in for a disk that fills during the transfer.
  WriteText(dir_ / "config.json", "{\"initialized\": true}\n");
  WriteText(dest_, "working jar");
  server_.serve("/jar", std::string(3 * 1048576, 'j'), 200, "application/java-archive");
  // Limited in this process, not in a forked child: the test process has
  // server threads, and a child forked from it must not allocate before exec.
  struct rlimit old;
  ::getrlimit(RLIMIT_FSIZE, &old);
  // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the process.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  // A soft limit of 1 MiB with the hard limit unchanged, so the old limit can be set back.
  struct rlimit lim = {1048576, old.rlim_max};
  ::setrlimit(RLIMIT_FSIZE, &lim);
  Status s = downloadFile(server_.url("/jar"), dest_);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  struct {
    std::string err;
  } r{s.ok() ? "ok" : s.message()};
  // "File too large" is the system's text for EFBIG, the error of the write past the limit.
  EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
  // What was written only keeps the disk full: it is gone.
  EXPECT_FALSE(exists(part_));
  EXPECT_EQ(ReadText(dest_), "working jar");
  EXPECT_EQ(ReadText(dir_ / "config.json"), "{\"initialized\": true}\n");
}

TEST_F(DownloadTest, ProgressShowsBeforeTheBufferFillsOnASlowLink) {
  // 64 KiB per second fills the read buffer only every four seconds; the
  // line must not wait for it. The server sends one piece, then waits until
  // a progress line shows, then sends the rest.
  CapturedStdout out;
  std::atomic<bool> shown_early{false};
  const size_t total = 4 * 65536;
  server_.handle("/slow", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(total, "application/java-archive",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset == 0) {
                                 bool ok = sink.write(std::string(65536, 's').data(), 65536);
                                 // The handler waits up to 5 s for the prefix in captured stdout,
                                 // so a line must show while only the first 64 KiB has arrived.
                                 shown_early = out.WaitFor("\r  下载中 ", std::chrono::seconds(5));
                                 return ok;
                               }
                               // The remaining bytes in one write.
                               return sink.write(std::string(total - offset, 's').data(), total - offset);
                             });
  });
  Status s = downloadFile(server_.url("/slow"), dest_, {}, shown_);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_TRUE(shown_early) << out.Text();
  std::string text = out.Text();
  // 4 × 64 KiB is 256 KiB, under one MiB, so the final line reads 0/0 MB.
  EXPECT_TRUE(text.ends_with("\r  下载中  100.0% (0/0 MB, 0.0 MB/s)   \n")) << text;
}

TEST_F(DownloadTest, APlantedLinkAtThePartFileIsNotFollowed) {
  // Someone who can write the servers folder plants a link where the
  // temporary file goes, pointing at a file of the operator's.
  const std::string victim = dir_ / "victim.txt";
  server_.serve("/jar", "downloaded", 200, "application/java-archive");
  struct Case {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"symbolic link", [&] { ASSERT_EQ(::symlink(victim.c_str(), part_.c_str()), 0); }},
      {"dangling symbolic link", [&] { ASSERT_EQ(::symlink((dir_ / "new.txt").c_str(), part_.c_str()), 0); }},
      {"hard link", [&] { ASSERT_EQ(::link(victim.c_str(), part_.c_str()), 0); }},
  };
  for (const Case& c : cases) {
    WriteText(victim, "precious");
    WriteText(dest_, "working jar");
    ::unlink(part_.c_str());
    c.plant();
    CapturedStdout out;
    Status s = downloadFile(server_.url("/jar"), dest_);
    EXPECT_FALSE(s.ok()) << c.what;
    // The error names the part path.
    EXPECT_NE(s.message().find(part_), std::string::npos) << c.what << ": " << s.message();
    EXPECT_EQ(ReadText(victim), "precious") << c.what;
    // A dangling link must not bring its target into being.
    EXPECT_FALSE(exists(dir_ / "new.txt")) << c.what;
    EXPECT_EQ(ReadText(dest_), "working jar") << c.what;
  }
}

TEST_F(DownloadTest, DirectoryThatCannotBeMadeIsReported) {
  // A plain file where the servers folder goes, so the folder cannot be made.
  WriteText(dir_ / "servers", "a file where the folder should be");
  server_.serve("/jar", "x", 200, "application/java-archive");
  Status s = downloadFile(server_.url("/jar"), dest_);
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("servers"), std::string::npos) << s.message();
}

TEST_F(DownloadTest, ChecksumsAreVerifiedWhileStreaming) {
  std::string jar(1500000, 'k');
  server_.serve("/jar", jar, 200, "application/java-archive");
  const std::string sha1 = HexDigest("sha1", jar), sha256 = HexDigest("sha256", jar);
  const std::string other = HexDigest("sha256", "something else");
  using H = DownloadCheck::Hash;
  // A length of -1 is given where only the digest is checked; a length one byte short or long
  // fails, upper-case hex passes, and a malformed digest fails.
  struct Case {
    DownloadCheck check;
    bool ok;
    const char* error_part;
  } cases[] = {
      {{H::Sha1, sha1, static_cast<int64_t>(jar.size())}, true, ""},
      {{H::Sha256, sha256, -1}, true, ""},
      {{H::Sha256, upper(sha256), -1}, true, ""},
      {{H::Sha256, other, -1}, false, "文件校验失败 (SHA-256): 应为 "},
      {{H::Sha1, sha1, static_cast<int64_t>(jar.size()) - 1}, false, "文件大小不符"},
      {{H::Sha1, sha1, static_cast<int64_t>(jar.size()) + 1}, false, "文件大小不符"},
      {{H::Sha1, "xyz", -1}, false, "校验值格式无效"},
  };
  for (const Case& c : cases) {
    WriteText(dest_, "previous");
    CapturedStdout out;
    Status s = downloadFile(server_.url("/jar"), dest_, c.check);
    EXPECT_EQ(s.ok(), c.ok) << s.message();
    if (c.ok) {
      EXPECT_EQ(ReadText(dest_), jar);
    } else {
      EXPECT_NE(s.message().find(c.error_part), std::string::npos) << s.message();
      // After any failed check the earlier destination stays and the part file is removed.
      EXPECT_EQ(ReadText(dest_), "previous");
      EXPECT_FALSE(exists(part_));
    }
  }
  // A mismatch message holds both the expected and the computed digest.
  Status s = downloadFile(server_.url("/jar"), dest_, {H::Sha256, other, -1});
  EXPECT_NE(s.message().find(other), std::string::npos);
  EXPECT_NE(s.message().find(sha256), std::string::npos);
}

TEST_F(DownloadTest, TheHashThreadTakesEveryBlockOnceAndInOrder) {
  // Around the block size and past the ring of blocks many times.
  using H = DownloadCheck::Hash;
  const size_t block = kReadBufferSize;
  // Sizes around kReadBufferSize, and 21 blocks plus 17 bytes so the ring of blocks is gone round
  // several times.
  for (size_t size : {size_t{0}, size_t{1}, block - 1, block, block + 1, 4 * block, 4 * block + 1, 21 * block + 17}) {
    std::string jar = varied(size);
    server_.serve("/jar", jar, 200, "application/java-archive");
    for (H hash : {H::Sha1, H::Sha256}) {
      std::string algorithm = hash == H::Sha1 ? "sha1" : "sha256";
      std::string right = HexDigest(algorithm, jar);
      // The digest of the body with one extra byte, used as a wrong expectation.
      std::string wrong = HexDigest(algorithm, jar + "x");
      WriteText(dest_, "previous");
      CapturedStdout out;
      Status s = downloadFile(server_.url("/jar"), dest_, {hash, right, static_cast<int64_t>(size)});
      ASSERT_TRUE(s.ok()) << size << " " << algorithm << ": " << s.message();
      EXPECT_EQ(ReadText(dest_), jar) << size;
      s = downloadFile(server_.url("/jar"), dest_, {hash, wrong, static_cast<int64_t>(size)});
      EXPECT_NE(s.message().find("文件校验失败"), std::string::npos) << size << ": " << s.message();
      // The message holds the computed digest, which is `right`.
      EXPECT_NE(s.message().find(right), std::string::npos) << size << ": " << s.message();
      EXPECT_FALSE(exists(part_)) << size;
      // The failed second download leaves the file of the first.
      EXPECT_EQ(ReadText(dest_), jar) << size;
    }
  }
}

TEST_F(DownloadTest, TheHashCoversThePiecesWrittenForTheProgressLine) {
  // Pauses longer than the progress interval: each line writes (and hashes)
  // the part of a block that has arrived, and the block goes on from there.
  const std::string jar = varied(3 * kReadBufferSize / 2 + 5);
  const size_t piece = jar.size() / 6 + 1;
  server_.handle("/slow", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(jar.size(), "application/java-archive",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               // Every piece after the first waits 150 ms.
                               if (offset > 0) std::this_thread::sleep_for(std::chrono::milliseconds(150));
                               size_t n = std::min(piece, jar.size() - offset);
                               return sink.write(jar.data() + offset, n);
                             });
  });
  CapturedStdout out;
  Status s = downloadFile(server_.url("/slow"), dest_,
                          {DownloadCheck::Hash::Sha256, HexDigest("sha256", jar), static_cast<int64_t>(jar.size())},
                          shown_);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(ReadText(dest_), jar);
  // Several lines: the pieces were written as they came.
  std::string text = out.Text();
  size_t lines = 0;
  // Counts every occurrence of the progress prefix.
  for (size_t at = text.find("\r  下载中 "); at != std::string::npos; at = text.find("\r  下载中 ", at + 1)) ++lines;
  EXPECT_GE(lines, 4u) << text;
}

TEST_F(DownloadTest, ACheckedDownloadThatFailsMidwayStopsItsHash) {
  // The body breaks off, or the disk fills, while blocks wait for the hash:
  // the download ends at once with its error, as without a check.
  const std::string jar = varied(3 * 1048576);
  server_.handle("/cut", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(jar.size(), "application/java-archive",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               // Slices of the real body, 64 KiB at a time, until 1 MiB is sent;
                               // then the body breaks off.
                               if (offset >= 1048576) return false;
                               return sink.write(jar.data() + offset, 65536);
                             });
  });
  server_.serve("/jar", jar, 200, "application/java-archive");
  const DownloadCheck check{DownloadCheck::Hash::Sha256, HexDigest("sha256", jar), static_cast<int64_t>(jar.size())};
  WriteText(dest_, "working jar");
  {
    CapturedStdout out;
    Status s = downloadFile(server_.url("/cut"), dest_, check);
    EXPECT_FALSE(s.ok());
    // The error is the broken body, not a checksum mismatch.
    EXPECT_EQ(s.message().find("文件校验失败"), std::string::npos) << s.message();
    EXPECT_EQ(ReadText(dest_), "working jar");
    ASSERT_TRUE(exists(part_));
    // The part file holds exactly the bytes that arrived, in order.
    EXPECT_EQ(ReadText(part_), jar.substr(0, 1048576));
  }
  {
    struct rlimit old;
    ::getrlimit(RLIMIT_FSIZE, &old);
    auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    // A limit of 1 MiB + 4 KiB, so the disk fills while later blocks still wait to be hashed.
    struct rlimit lim = {1048576 + 4096, old.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    CapturedStdout out;
    Status s = downloadFile(server_.url("/jar"), dest_, check);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);
    EXPECT_NE(s.message().find("File too large"), std::string::npos) << s.message();
    EXPECT_FALSE(exists(part_));
    EXPECT_EQ(ReadText(dest_), "working jar");
  }
  // And the next download hashes from the start again.
  CapturedStdout out;
  // Succeeding after both failures shows that no hash state is carried from one download to the
  // next.
  Status s = downloadFile(server_.url("/jar"), dest_, check);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(ReadText(dest_), jar);
}

}  // namespace
