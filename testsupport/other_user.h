// A second local account, for tests of who may use what.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace testing_support {

/// A local user other than the one running the tests.
struct OtherUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;

  /// The command line that runs argv as this user (setpriv, no extra groups).
  std::vector<std::string> Run(const std::vector<std::string>& argv) const;
};

/// The account "hestrel-other", created with useradd when missing. Only root
/// can create it and switch to it: nullopt when the tests do not run as root
/// or the account cannot be made.
std::optional<OtherUser> EnsureOtherUser();

}  // namespace testing_support
