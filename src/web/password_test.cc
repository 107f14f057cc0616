/*
 * Tests the password file and its watch. A stored hash holds no plaintext, is readable by its
 * owner only, and verifies only the right password. A missing file or a non-hash file is refused.
 * The watch test applies a series of replacements, in-place writes, a touch and a removal. After
 * each change it checks the hash held, whether the generation moved, and that an error is set
 * exactly when the hash is empty.
 */
#include "web/password.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "base/fs.h"
#include "workspace.h"

namespace {

using testing_support::TempDir;

TEST(WebPassword, OnlyTheHashIsStoredOwnerOnly) {
  TempDir dir;
  std::string file = dir.path() + "/web-password";
  const std::string password = "correct horse battery";
  Result<std::string> hash = HashWebPassword(password);
  ASSERT_TRUE(hash.ok()) << hash.message();
  EXPECT_TRUE(hash->starts_with("$argon2id$")) << *hash;
  ASSERT_TRUE(StoreWebPasswordHash(file, *hash).ok());

  Result<std::string> text = ReadFile(file);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find(password), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits of the mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Result<std::string> loaded = LoadWebPasswordHash(file);
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  EXPECT_TRUE(CheckWebPassword(*loaded, password));
  EXPECT_FALSE(CheckWebPassword(*loaded, "correct horse batterx"));
  // An empty password must not verify against a real hash.
  EXPECT_FALSE(CheckWebPassword(*loaded, ""));
  // The same password hashes differently each time (a fresh salt).
  EXPECT_NE(*HashWebPassword(password), *hash);
}

TEST(WebPassword, MissingOrForeignFilesAreRefused) {
  TempDir dir;
  std::string file = dir.path() + "/web-password";
  Result<std::string> missing = LoadWebPasswordHash(file);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "尚未设置面板密码，请先运行 hestrel web passwd");
  testing_support::WriteText(file, "hunter2\n");  // a password in the clear is no hash
  EXPECT_FALSE(LoadWebPasswordHash(file).ok());
}

TEST(WebPassword, TheWatchFollowsTheFile) {
  TempDir dir;
  std::string file = dir.path() + "/web-password";
  // Hashes are text to the watch: no hashing needed to follow the file.
  const std::string a = "$argon2id$v=19$a", b = "$argon2id$v=19$b", c = "$argon2id$v=19$c";
  ASSERT_TRUE(StoreWebPasswordHash(file, a).ok());
  WebPasswordWatch watch(file);
  WebPasswordWatch::Current first = watch.Check();
  EXPECT_EQ(first.hash, a);
  // A second Check of an unchanged file keeps the generation.
  EXPECT_EQ(watch.Check().generation, first.generation);

  struct Step {
    const char* what;
    std::function<void()> change;
    std::string hash;  // what the watch then holds
    bool changed;      // a new generation
  } steps[] = {
      {"replaced", [&] { ASSERT_TRUE(StoreWebPasswordHash(file, b).ok()); }, b, true},
      {"replaced again at once", [&] { ASSERT_TRUE(StoreWebPasswordHash(file, c).ok()); }, c, true},
      {"written in place, same size", [&] { testing_support::WriteText(file, a + "\n"); }, a, true},
      {"touched only", [&] { ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), nullptr, 0), 0); }, a, false},
      {"removed", [&] { ASSERT_EQ(::unlink(file.c_str()), 0); }, "", true},
      {"set again", [&] { ASSERT_TRUE(StoreWebPasswordHash(file, b).ok()); }, b, true},
      {"not a hash", [&] { testing_support::WriteText(file, "hunter2\n"); }, "", true},
  };
  // Each step's generation is compared with the one after the step before it, not with the first.
  uint64_t generation = first.generation;
  for (const Step& s : steps) {
    // The steps run within seconds of each other, so the watch reads the file again every time.
    // The touch keeps its generation only because the text read is unchanged.
    s.change();
    WebPasswordWatch::Current now = watch.Check();
    EXPECT_EQ(now.hash, s.hash) << s.what;
    EXPECT_EQ(now.generation != generation, s.changed) << s.what;
    // An error message must accompany exactly the empty hashes.
    EXPECT_EQ(now.error.empty(), !s.hash.empty()) << s.what;
    generation = now.generation;
  }
}

}  // namespace
