/*
 * Looks up one fixed local account, creating it first when missing and running as root, and builds
 * command lines that run a program under its user and group ids through setpriv.
 */
#include "other_user.h"

#include <pwd.h>
#include <unistd.h>

#include "run_binary.h"

namespace testing_support {

namespace {

constexpr char kName[] = "hestrel-other";

std::optional<OtherUser> lookUp() {
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  // A lookup error and a missing entry both give nullopt; buf backs the entry's strings, so only
  // the ids are copied out.
  if (::getpwnam_r(kName, &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return std::nullopt;
  return OtherUser{kName, found->pw_uid, found->pw_gid};
}

}  // namespace

std::vector<std::string> OtherUser::Run(const std::vector<std::string>& argv) const {
  std::vector<std::string> out = {"setpriv", "--reuid=" + std::to_string(uid),
                                  "--regid=" + std::to_string(gid), "--clear-groups", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::optional<OtherUser> EnsureOtherUser() {
  if (::geteuid() != 0) return std::nullopt;
  if (std::optional<OtherUser> user = lookUp()) return user;
  // Tests running side by side may both try; whoever loses finds the account.
  const char* useradd = ::access("/usr/sbin/useradd", X_OK) == 0 ? "/usr/sbin/useradd" : "useradd";
  // The exit status of useradd is not checked; only the second lookUp decides the result, so
  // losing a race to another test still succeeds.
  RunProgram({useradd, "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", kName});
  return lookUp();
}

}  // namespace testing_support
