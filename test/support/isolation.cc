#include "test/support/isolation.h"

#include <errno.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "internal/util/unique_fd.h"
#include "test/support/temp_dir.h"

namespace corvalod::testsupport {
namespace {

// Exit codes of the child beyond 0 (passed) and 1 (a failed assertion or an exception).
constexpr int kSkippedExit = 77;
constexpr int kSetupExit = 78;

bool SetupFailed(const char* what) {
  std::fprintf(stderr, "isolation: %s: %s\n", what, std::strerror(errno));
  return false;
}

bool MakeDir(const char* path) {
  if (mkdir(path, 0755) == 0 || errno == EEXIST) return true;
  return SetupFailed(path);
}

bool MountTmpfs(const char* path) {
  if (mount("tmpfs", path, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0) return true;
  return SetupFailed(path);
}

bool LoopbackUp() {
  util::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return SetupFailed("socket for loopback");
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd.Get(), SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ioctl(fd.Get(), SIOCSIFFLAGS, &ifr) == 0;
  }
  if (!ok) SetupFailed("bring loopback up");
  return ok;
}

// A sysfs mounted in the new network namespace lists that namespace's devices; the one mounted
// on /sys lists the host's. Mounting over /sys would hide the cgroup hierarchies, so they are
// parked under /run while the fresh sysfs goes on, then moved back.
bool FreshSys() {
  constexpr const char* kParked = "/run/.isolation-cgroup";
  const bool have_cgroup = IsMountPoint("/sys/fs/cgroup");
  if (have_cgroup) {
    if (!MakeDir(kParked)) return false;
    if (mount("/sys/fs/cgroup", kParked, nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      return SetupFailed("park /sys/fs/cgroup");
    }
  }
  if (mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    return SetupFailed("mount sysfs on /sys");
  }
  if (have_cgroup) {
    if (mount(kParked, "/sys/fs/cgroup", nullptr, MS_MOVE, nullptr) != 0) {
      return SetupFailed("move cgroup hierarchies back");
    }
    rmdir(kParked);
  }
  // bpffs is optional: a kernel without it only fails the tests that need it.
  if (mount("bpf", "/sys/fs/bpf", "bpf", 0, "mode=0700") != 0) {
    std::fprintf(stderr, "isolation: mount bpffs on /sys/fs/bpf: %s (going on)\n", std::strerror(errno));
  }
  return true;
}

bool SetUpNamespaces() {
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return SetupFailed("unshare");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return SetupFailed("make / private");
  }
  // A fresh /run hides the host's run-time state (netns handles, daemon sockets, lock files);
  // directories made in it stay inside the child.
  if (!MountTmpfs("/run")) return false;
  for (const char* dir : {"/run/netns", "/run/corvalod"}) {
    if (!MakeDir(dir) || !MountTmpfs(dir)) return false;
  }
  if (!LoopbackUp()) return false;
  return FreshSys();
}

int FailedParts() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return 0;
  const ::testing::TestResult* r = info->result();
  int n = 0;
  for (int i = 0; i < r->total_part_count(); ++i) {
    if (r->GetTestPartResult(i).failed()) ++n;
  }
  return n;
}

[[noreturn]] void ChildMain(const std::function<void()>& body, int failed_before, bool isolate) {
  int code = 0;
  if (isolate && !SetUpNamespaces()) {
    code = kSetupExit;
  } else {
    const bool skipped_before = ::testing::Test::IsSkipped();
    try {
      body();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "uncaught exception in isolated body: " << e.what();
    } catch (...) {
      ADD_FAILURE() << "uncaught exception in isolated body";
    }
    if (FailedParts() > failed_before) {
      code = 1;
    } else if (!skipped_before && ::testing::Test::IsSkipped()) {
      code = kSkippedExit;
    }
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // No exit handlers and no gtest teardown: the parent owns the test run and its reports.
  _exit(code);
}

}  // namespace

bool IsRoot() { return geteuid() == 0; }

void RequireRoot() {
  if (!IsRoot()) GTEST_SKIP() << "requires root";
}

bool IsolatedStatus::ok() const {
  return wait_status >= 0 && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

bool IsolatedStatus::skipped() const {
  return wait_status >= 0 && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == kSkippedExit;
}

std::string IsolatedStatus::Describe() const {
  if (wait_status < 0) return "no isolated child could be started";
  if (WIFEXITED(wait_status)) {
    const int code = WEXITSTATUS(wait_status);
    if (code == kSetupExit) return "isolation set-up failed (see standard error)";
    if (code == kSkippedExit) return "skipped";
    return "exit status " + std::to_string(code);
  }
  if (WIFSIGNALED(wait_status)) {
    return std::string("signal: ") + strsignal(WTERMSIG(wait_status));
  }
  return "wait status " + std::to_string(wait_status);
}

namespace {

IsolatedStatus RunInChildStatus(const std::function<void()>& body, bool isolate) {
  IsolatedStatus status;
  const int failed_before = FailedParts();
  // Buffered output would otherwise be written twice, once by each process.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    std::fprintf(stderr, "isolation: fork: %s\n", std::strerror(errno));
    return status;
  }
  if (pid == 0) {
    // A test runner that kills the parent on a timeout must not leave the child behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(kSetupExit);
    ChildMain(body, failed_before, isolate);
  }
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "isolation: waitpid: %s\n", std::strerror(errno));
      return status;
    }
  }
  status.wait_status = ws;
  return status;
}

void ReportChild(const IsolatedStatus& status, const char* what) {
  if (status.skipped()) GTEST_SKIP() << "skipped inside the " << what;
  if (!status.ok()) ADD_FAILURE() << what << " failed: " << status.Describe();
}

}  // namespace

IsolatedStatus RunIsolatedStatus(const std::function<void()>& body) {
  return RunInChildStatus(body, /*isolate=*/true);
}

void RunIsolated(const std::function<void()>& body) {
  ReportChild(RunIsolatedStatus(body), "isolated test body");
}

void RunInChild(const std::function<void()>& body) {
  ReportChild(RunInChildStatus(body, /*isolate=*/false), "test body in a child");
}

}  // namespace corvalod::testsupport
