// hestrel_syscall_fail: runs a program in which some system calls fail with
// a chosen error, for it and every process it starts (a seccomp filter,
// inherited across fork and exec).
//
//   hestrel_syscall_fail pidfd_open=ENOSYS rename=ENOSPC -- program args...
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
#error "unknown architecture"
#endif

struct Named {
  const char* name;
  long value;
};

const Named kCalls[] = {
    {"pidfd_open", SYS_pidfd_open}, {"pidfd_send_signal", SYS_pidfd_send_signal},
#ifdef SYS_rename
    {"rename", SYS_rename},
#endif
    {"renameat", SYS_renameat},     {"renameat2", SYS_renameat2},
};

const Named kErrors[] = {{"ENOSYS", ENOSYS}, {"ENOSPC", ENOSPC}, {"EIO", EIO}, {"EPERM", EPERM}};

// Returns -1 for an unknown name, which the caller rejects as a bad rule; every listed value is
// non-negative.
long lookup(const Named* table, size_t n, const std::string& name) {
  for (size_t k = 0; k < n; ++k)
    if (name == table[k].name) return table[k].value;
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  // A call made under any other architecture is allowed untouched; otherwise the system-call
  // number is loaded for the rule checks that follow.
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  int k = 1;
  for (; k < argc && std::strcmp(argv[k], "--") != 0; ++k) {
    std::string rule = argv[k];
    size_t eq = rule.find('=');
    long nr = eq == std::string::npos ? -1 : lookup(kCalls, std::size(kCalls), rule.substr(0, eq));
    long err = eq == std::string::npos ? -1 : lookup(kErrors, std::size(kErrors), rule.substr(eq + 1));
    if (nr < 0 || err < 0) {
      std::fprintf(stderr, "hestrel_syscall_fail: unknown rule %s\n", argv[k]);
      return 127;
    }
    // Each rule adds a pair: on a match, return the error; otherwise skip one instruction to the
    // next pair. E.g. rename=ENOSPC makes rename fail with ENOSPC.
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(err)));
  }
  // A call that matches no rule falls through to this allow.
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  // A program must follow "--"; e.g. argv "tool rename=EIO --" stops k at 2 with argc 3, giving
  // usage.
  if (k + 1 >= argc) {
    std::fprintf(stderr, "usage: hestrel_syscall_fail CALL=ERRNO... -- program args...\n");
    return 127;
  }
  sock_fprog prog{static_cast<unsigned short>(filter.size()), filter.data()};
  // No-new-privileges lets an unprivileged process install the filter; both carry over to the
  // exec'd program and its children.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
    std::perror("hestrel_syscall_fail: seccomp");
    return 127;
  }
  ::execvp(argv[k + 1], argv + k + 1);
  std::perror("hestrel_syscall_fail: exec");
  return 127;
}
