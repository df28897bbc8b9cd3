// seccomp-launch: confines a program with a system-call filter and executes it.
//
//   seccomp-launch [--deny-write-execute] [--umask MODE] ALLOW_FILE -- PROGRAM [ARG ...]
//
// ALLOW_FILE names the allowed system calls, separated by white space; every other call of the
// native architecture kills the process (SIGSYS), as does any call of another architecture.
// Names this libseccomp does not know are skipped. --deny-write-execute adds a second filter
// that answers EPERM to mmap with PROT_WRITE and PROT_EXEC together, to mprotect and
// pkey_mprotect with PROT_EXEC, and to shmat with SHM_EXEC. no_new_privs is set first, so the
// filters stay in force across the exec and in every child.
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

struct CtxFree {
  void operator()(void* ctx) const { seccomp_release(static_cast<scmp_filter_ctx>(ctx)); }
};
using Ctx = std::unique_ptr<void, CtxFree>;

int Usage() {
  std::fprintf(stderr,
               "usage: seccomp-launch [--deny-write-execute] [--umask MODE] ALLOW_FILE -- "
               "PROGRAM [ARG ...]\n");
  return 2;
}

int Fail(const char* what, int rc) {
  std::fprintf(stderr, "seccomp-launch: %s: %s\n", what, std::strerror(rc < 0 ? -rc : rc));
  return 1;
}

// The allow-list filter: default kill, each known name allowed.
int LoadAllowList(const std::vector<std::string>& names) {
  Ctx ctx(seccomp_init(SCMP_ACT_KILL_PROCESS));
  if (!ctx) return Fail("seccomp_init", ENOMEM);
  int known = 0;
  for (const auto& name : names) {
    const int nr = seccomp_syscall_resolve_name(name.c_str());
    if (nr == __NR_SCMP_ERROR) continue;
    if (const int rc = seccomp_rule_add(ctx.get(), SCMP_ACT_ALLOW, nr, 0); rc != 0) {
      return Fail(("allowing " + name).c_str(), rc);
    }
    ++known;
  }
  if (known == 0) {
    std::fprintf(stderr, "seccomp-launch: the allow list names no known system call\n");
    return 1;
  }
  if (const int rc = seccomp_load(ctx.get()); rc != 0) return Fail("loading the allow list", rc);
  return 0;
}

// The write-or-execute filter: default allow, EPERM for the mappings that would make memory
// writable and executable, or executable after the fact.
int LoadDenyWriteExecute() {
  Ctx ctx(seccomp_init(SCMP_ACT_ALLOW));
  if (!ctx) return Fail("seccomp_init", ENOMEM);
  const uint32_t eperm = SCMP_ACT_ERRNO(EPERM);
  const scmp_datum_t wx = PROT_WRITE | PROT_EXEC;
  int rc =
      seccomp_rule_add(ctx.get(), eperm, SCMP_SYS(mmap), 1, SCMP_A2(SCMP_CMP_MASKED_EQ, wx, wx));
  if (rc == 0) {
    rc = seccomp_rule_add(ctx.get(), eperm, SCMP_SYS(mprotect), 1,
                          SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, PROT_EXEC));
  }
  if (rc == 0) {
    rc = seccomp_rule_add(ctx.get(), eperm, SCMP_SYS(pkey_mprotect), 1,
                          SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, PROT_EXEC));
  }
  if (rc == 0) {
    rc = seccomp_rule_add(ctx.get(), eperm, SCMP_SYS(shmat), 1,
                          SCMP_A2(SCMP_CMP_MASKED_EQ, SHM_EXEC, SHM_EXEC));
  }
  if (rc != 0) return Fail("building the write-or-execute filter", rc);
  if ((rc = seccomp_load(ctx.get())) != 0) return Fail("loading the write-or-execute filter", rc);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool denyWriteExecute = false;
  int i = 1;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0 && argv[i][2] != '\0'; ++i) {
    const std::string opt = argv[i];
    if (opt == "--deny-write-execute") {
      denyWriteExecute = true;
    } else if (opt == "--umask" && i + 1 < argc) {
      char* end = nullptr;
      const long mode = std::strtol(argv[++i], &end, 8);
      if (*end != '\0' || mode < 0 || mode > 0777) return Usage();
      ::umask(static_cast<mode_t>(mode));
    } else {
      return Usage();
    }
  }
  if (argc - i < 3 || std::strcmp(argv[i + 1], "--") != 0) return Usage();
  std::ifstream in(argv[i]);
  if (!in) return Fail(argv[i], errno);
  std::vector<std::string> names;
  for (std::string name; in >> name;) names.push_back(name);

  // The allow list goes last: it may not allow loading a filter.
  if (denyWriteExecute) {
    if (const int rc = LoadDenyWriteExecute(); rc != 0) return rc;
  }
  if (const int rc = LoadAllowList(names); rc != 0) return rc;
  char** const program = argv + i + 2;
  ::execvp(program[0], program);
  return Fail(program[0], errno);
}
