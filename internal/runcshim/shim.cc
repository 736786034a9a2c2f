#include "internal/runcshim/shim.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/runtime/runc/exit_record.h"
#include "internal/util/fileutil.h"
#include "pkg/errord/errord.h"
#include "pkg/errord/format.h"

extern char** environ;

namespace corvalod::runcshim {

namespace {

using errord::Error;
using std::chrono::system_clock;
// The exit record and its files belong to the handler's package, which reads them.
using runtime::runc::ExitRecord;
using runtime::runc::kExitFile;
using runtime::runc::kInitPidFile;
using runtime::runc::WriteExit;

// runc's own log, where it puts the reason a create failed; the container's stderr also gets a
// copy, but that file belongs to the workload.
constexpr char kRuncLogFile[] = "runc.log";
// The init pid as runc writes it at create time, before the container is started.
constexpr char kCreatePidFile[] = "runc-create.pid";

std::string Trim(std::string s) {
  const char* ws = " \t\r\n";
  s.erase(0, s.find_first_not_of(ws));
  const auto end = s.find_last_not_of(ws);
  s.erase(end == std::string::npos ? 0 : end + 1);
  return s;
}

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return errord::Sprintf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return errord::Sprintf("signal: %s", strsignal(WTERMSIG(status)));
  return "unknown status";
}

// A child that runs `argv` with the given standard streams, with the signals the shim blocks
// unblocked again. Returns the pid or -errno.
pid_t Spawn(const std::vector<std::string>& argv, int in, int out, int err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in, 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, err, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGCHLD);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGHUP);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, cargv[0], &fa, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -rc;
}

int WaitPid(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Runs runc to its end with output discarded except standard error, which is returned.
struct RuncResult {
  int status = -1;
  std::string stderr_text;
  std::string start_error;  // set when runc could not be started at all
};

class Shim {
 public:
  explicit Shim(const ShimOptions& o) : o_(o) {}

  int Run();

 private:
  std::string BundleFile(const char* name) const { return o_.Bundle + "/" + name; }

  std::vector<std::string> Runc(std::initializer_list<std::string> args) const {
    std::vector<std::string> argv = {o_.Binary, "--root", o_.Root};
    argv.insert(argv.end(), args);
    return argv;
  }

  RuncResult RunCaptured(const std::vector<std::string>& argv);
  // The last error runc logged, or empty.
  std::string RuncLoggedError() const;
  // Records a failure before the container ran, removes what runc made and ends the shim.
  int Fail(int exit_code, const std::string& why);
  int OpenOutput(const std::string& path, std::string& error) const;

  const ShimOptions& o_;
  int null_fd_ = -1;
};

RuncResult Shim::RunCaptured(const std::vector<std::string>& argv) {
  RuncResult r;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    r.start_error = errord::Sprintf("pipe: %s", strerror(errno));
    return r;
  }
  const pid_t pid = Spawn(argv, null_fd_, null_fd_, fds[1]);
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    r.start_error = errord::Sprintf("fork/exec %s: %s", argv[0], strerror(-pid));
    return r;
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (r.stderr_text.size() < 64 * 1024) r.stderr_text.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  r.status = WaitPid(pid);
  return r;
}

std::string Shim::RuncLoggedError() const {
  std::ifstream in(BundleFile(kRuncLogFile));
  std::string line, last;
  while (std::getline(in, line)) {
    try {
      const auto doc = nlohmann::json::parse(line);
      if (doc.is_object() && doc.value("level", "") == "error") last = doc.value("msg", "");
    } catch (const std::exception&) {
      // Not one of runc's JSON lines; keep looking.
    }
  }
  return last;
}

int Shim::Fail(int exit_code, const std::string& why) {
  // A half-created container would keep its init waiting forever on the exec fifo.
  (void)RunCaptured(Runc({"delete", "--force", o_.ID}));
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  ExitRecord record{.Started = false,
                    .ExitCode = exit_code,
                    .ExitedAt = system_clock::now(),
                    .RuntimeError = why.empty() ? "runc failed" : why};
  (void)WriteExit(BundleFile(kExitFile), record);
  return 1;
}

int Shim::OpenOutput(const std::string& path, std::string& error) const {
  if (path.empty()) return dup(null_fd_);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) error = errord::Sprintf("open %s: %s", path, Error::FromErrno(errno).Message());
  return fd;
}

int Shim::Run() {
  null_fd_ = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd_ < 0) return Fail(1, "open /dev/null: " + Error::FromErrno(errno).Message());

  std::string error;
  const int out = OpenOutput(o_.Stdout, error);
  if (out < 0) return Fail(1, error);
  const int err = OpenOutput(o_.Stderr, error);
  if (err < 0) return Fail(1, error);

  // The container's stdio is inherited from `runc create`; the files go straight to the
  // workload, so nothing here has to copy output or stay up for it.
  const std::vector<std::string> create =
      Runc({"--log", BundleFile(kRuncLogFile), "--log-format", "json", "create", "--bundle",
            o_.Bundle, "--pid-file", BundleFile(kCreatePidFile), o_.ID});
  std::vector<std::string> argv = create;
  const pid_t create_pid = Spawn(argv, null_fd_, out, err);
  close(out);
  close(err);
  if (create_pid < 0) {
    return Fail(1, errord::Sprintf("fork/exec %s: %s", o_.Binary,
                                   Error::FromErrno(-create_pid).Message()));
  }
  const int create_status = WaitPid(create_pid);
  if (create_status < 0 || !WIFEXITED(create_status) || WEXITSTATUS(create_status) != 0) {
    std::string why = RuncLoggedError();
    if (why.empty()) why = "runc create: " + DescribeStatus(create_status);
    return Fail(ExitCodeOf(create_status), why);
  }

  std::string pid_text;
  {
    std::ifstream in(BundleFile(kCreatePidFile));
    std::getline(in, pid_text);
  }
  pid_t init_pid = 0;
  try {
    init_pid = static_cast<pid_t>(std::stol(Trim(pid_text)));
  } catch (const std::exception&) {
    init_pid = 0;
  }
  if (init_pid <= 1) return Fail(1, "runc create wrote no init pid");

  const RuncResult start = RunCaptured(Runc({"start", o_.ID}));
  if (!start.start_error.empty()) return Fail(1, start.start_error);
  if (!WIFEXITED(start.status) || WEXITSTATUS(start.status) != 0) {
    std::string why = Trim(start.stderr_text);
    if (why.empty()) why = "runc start: " + DescribeStatus(start.status);
    return Fail(ExitCodeOf(start.status), why);
  }
  (void)util::AtomicWriteFile(BundleFile(kInitPidFile), std::to_string(init_pid), 0644);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  sigaddset(&set, SIGTERM);
  const int sfd = signalfd(-1, &set, SFD_CLOEXEC);
  for (;;) {
    // As the subreaper the shim also inherits whatever the container's processes leave behind;
    // all of them are reaped, and the init's status is the container's.
    int status = 0;
    pid_t reaped;
    while ((reaped = waitpid(-1, &status, WNOHANG)) > 0) {
      if (reaped == init_pid) {
        ExitRecord record{.Started = true,
                          .ExitCode = ExitCodeOf(status),
                          .ExitedAt = system_clock::now()};
        if (auto werr = WriteExit(BundleFile(kExitFile), record)) return 1;
        return 0;
      }
    }
    if (reaped < 0 && errno == ECHILD) {
      // The init is gone without being ours to reap (it should not happen: it was reparented to
      // us when runc create ended); leave no record so the daemon sees a vanished shim.
      return 1;
    }
    if (sfd < 0) {
      usleep(100 * 1000);
      continue;
    }
    struct signalfd_siginfo si;
    const ssize_t n = read(sfd, &si, sizeof(si));
    if (n == static_cast<ssize_t>(sizeof(si)) && si.ssi_signo == SIGTERM) return 0;
  }
}

}  // namespace

bool ParseShimArgs(const std::vector<std::string>& args, ShimOptions& out, std::string& error) {
  const std::map<std::string, std::string ShimOptions::*> flags = {
      {"--binary", &ShimOptions::Binary}, {"--root", &ShimOptions::Root},
      {"--bundle", &ShimOptions::Bundle}, {"--id", &ShimOptions::ID},
      {"--stdout", &ShimOptions::Stdout}, {"--stderr", &ShimOptions::Stderr}};
  for (size_t i = 0; i < args.size(); i += 2) {
    auto it = flags.find(args[i]);
    if (it == flags.end()) {
      error = "unknown flag " + args[i];
      return false;
    }
    if (i + 1 >= args.size()) {
      error = "flag " + args[i] + " needs a value";
      return false;
    }
    out.*(it->second) = args[i + 1];
  }
  for (const auto& [name, member] : flags) {
    if ((out.*member).empty() && name != "--stdout" && name != "--stderr") {
      error = "missing " + name;
      return false;
    }
  }
  return true;
}

int RunShim(const ShimOptions& options) {
  // Nothing the daemon had open belongs to the container.
  syscall(SYS_close_range, 3U, ~0U, 0U);
  if (chdir("/") != 0) {
    // The bundle paths are absolute; a shim left in some directory only keeps it busy.
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  // Children get these back at their defaults (Spawn).
  signal(SIGPIPE, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  signal(SIGINT, SIG_IGN);
  // The container's init is reparented to the shim when `runc create` ends, so the shim can
  // wait for it like for a child of its own.
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  Shim shim(options);
  return shim.Run();
}

}  // namespace corvalod::runcshim
