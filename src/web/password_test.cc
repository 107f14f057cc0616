#include "web/password.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Result<std::string> loaded = LoadWebPasswordHash(file);
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  EXPECT_TRUE(CheckWebPassword(*loaded, password));
  EXPECT_FALSE(CheckWebPassword(*loaded, "correct horse batterx"));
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

}  // namespace
