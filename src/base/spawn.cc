#include "base/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.h"

extern char** environ;

namespace {

// The owner of one posix_spawn object; destroyed only when initialised.
template <class T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() : rc_(Init(&object_)) {}
  ~SpawnObject() {
    if (rc_ == 0) Destroy(&object_);
  }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  int init() const { return rc_; }
  T* get() { return &object_; }

 private:
  T object_;
  int rc_;
};

using FileActions =
    SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;
using Attr = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// The first non-zero code of a list of posix_spawn* results.
int firstError(std::initializer_list<int> codes) {
  for (int c : codes)
    if (c != 0) return c;
  return 0;
}

}  // namespace

Result<pid_t> Spawn(const std::string& program, const std::vector<std::string>& args,
                    const SpawnOptions& options) {
  auto failed = [&](int rc) { return Status::FromErrno("exec", program, rc); };
  FileActions actions;
  if (actions.init() != 0) return failed(actions.init());
  // Descriptors about to be placed at small numbers are first moved above
  // all of them, so that one placement never overwrites the source of
  // another and dup2 always clears close-on-exec on the child's copy.
  std::vector<UniqueFd> moved;
  int above = 3;
  for (const auto& fd : options.fds) above = std::max(above, fd.second + 1);
  for (const auto& [ours, theirs] : options.fds) {
    int high = ::fcntl(ours, F_DUPFD_CLOEXEC, above);
    if (high < 0) return Status::FromErrno("dup", "", errno);
    moved.emplace_back(high);
    if (int rc = posix_spawn_file_actions_adddup2(actions.get(), high, theirs)) return failed(rc);
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors that a library opened without close-on-exec stay ours too.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), above)) return failed(rc);
#endif
  if (!options.dir.empty()) {
    if (int rc = posix_spawn_file_actions_addchdir_np(actions.get(), options.dir.c_str())) return failed(rc);
  }

  Attr attr;
  if (attr.init() != 0) return failed(attr.init());
  sigset_t defaults, none;
  sigemptyset(&none);
  if (options.detach) {
    sigfillset(&defaults);
  } else {
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
  }
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.detach) flags |= POSIX_SPAWN_SETSID;
  if (int rc = firstError({posix_spawnattr_setsigdefault(attr.get(), &defaults),
                           posix_spawnattr_setsigmask(attr.get(), &none),
                           posix_spawnattr_setflags(attr.get(), flags)}))
    return failed(rc);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(options.arg0.empty() ? program.c_str() : options.arg0.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.env) {
    for (const std::string& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), actions.get(), attr.get(), argv.data(),
                          options.env ? envp.data() : environ);
  if (rc != 0) return failed(rc);
  return pid;
}
