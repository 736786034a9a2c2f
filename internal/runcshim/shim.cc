#include "internal/runcshim/shim.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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
#include "internal/util/process.h"
#include "internal/util/strings.h"
#include "internal/util/unique_fd.h"
#include "pkg/errord/errord.h"
#include "pkg/errord/format.h"

namespace corvalod::runcshim {

namespace {

using errord::Error;
using std::chrono::system_clock;
// The exit record and its files belong to the handler's package, which reads them.
using runtime::runc::ExitRecord;
using runtime::runc::kCreatePidFile;
using runtime::runc::kExitFile;
using runtime::runc::kInitPidFile;
using runtime::runc::kStartHoldFile;
using runtime::runc::kStartReleaseFile;
using runtime::runc::WriteExit;

// runc's own log, where it puts the reason a create failed; the container's stderr also gets a
// copy, but that file belongs to the workload.
constexpr char kRuncLogFile[] = "runc.log";

// The container's exit code from a wait status, as a shell reports it.
int ExitCodeOfWait(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

int ExitCodeOf(const util::ExitStatus& status) {
  if (status.signal != 0) return 128 + status.signal;
  if (status.exit_code >= 0) return status.exit_code;
  return 255;
}

std::string DescribeStatus(const util::ExitStatus& status) {
  if (status.signal != 0) return errord::Sprintf("signal: %s", strsignal(status.signal));
  if (status.exit_code >= 0) return errord::Sprintf("exit status %d", status.exit_code);
  return "unknown status";
}

// Runs runc to its end with output discarded except standard error, which is returned.
struct RuncResult {
  util::ExitStatus status;
  std::string stderr_text;
  std::string start_error;  // set when runc could not be started at all
  int start_errno = 0;      // its errno, if any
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
  // Runs `argv` to its end with the null device as input and `out`, `err` as its output.
  RuncResult RunWith(const std::vector<std::string>& argv, util::Output out, util::Output err);
  // The last error runc logged, or empty.
  std::string RuncLoggedError() const;
  // Records a failure before the container ran, removes what runc made and ends the shim.
  int Fail(int exit_code, const std::string& why);
  util::UniqueFd OpenOutput(const std::string& path, std::string& error) const;
  // Whether the daemon holds the start: the reason when the hold cannot be looked at.
  std::string HoldState(bool& held) const;
  // Waits until the daemon has released the hold (renamed it to the release file); the reason
  // when it was still there after 10 s, went without that release, or cannot be looked at.
  std::string WaitHoldReleased() const;

  const ShimOptions& o_;
  util::UniqueFd null_fd_;
};

RuncResult Shim::RunWith(const std::vector<std::string>& argv, util::Output out,
                         util::Output err) {
  RuncResult r;
  // The shim is single-threaded and reaps strays only between runs, so the runner's waitpid of
  // its own child never races the subreaper loop.
  util::ProcessResult res = util::Run(
      util::Background(),
      util::Command{.args = argv, .stdin_fd = null_fd_.Get(), .stdout_to = out, .stderr_to = err});
  if (!res.started) {
    r.start_error = res.err.Message();
    r.start_errno = res.err.Errno();
    return r;
  }
  r.status = res.status;
  r.stderr_text = std::move(res.stderr_data);
  if (r.stderr_text.size() > 64 * 1024) r.stderr_text.resize(64 * 1024);
  return r;
}

RuncResult Shim::RunCaptured(const std::vector<std::string>& argv) {
  RuncResult r = RunWith(argv, util::Output::Fd(null_fd_.Get()), util::Output::Capture());
  if (r.start_errno != 0) {
    r.start_error = errord::Sprintf("fork/exec %s: %s", argv[0], strerror(r.start_errno));
  }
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

util::UniqueFd Shim::OpenOutput(const std::string& path, std::string& error) const {
  if (path.empty()) return util::UniqueFd(fcntl(null_fd_.Get(), F_DUPFD_CLOEXEC, 0));
  auto fd = util::OpenFd(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0644);
  if (!fd) {
    error = fd.error().Message();
    return util::UniqueFd();
  }
  return std::move(*fd);
}

std::string Shim::HoldState(bool& held) const {
  const std::string hold = BundleFile(kStartHoldFile);
  held = access(hold.c_str(), F_OK) == 0;
  if (held || errno == ENOENT) return "";
  return errord::Sprintf("runc start hold %s: %s", hold, strerror(errno));
}

std::string Shim::WaitHoldReleased() const {
  const std::string hold = BundleFile(kStartHoldFile);
  const std::string release = BundleFile(kStartReleaseFile);
  // Looked at every half millisecond: the daemon releases it within a few once `runc create` has
  // written its pid file. (An inotify instance of the shim's own would cost more than the wait:
  // closing one waits for a grace period of the kernel's notification marks.)
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (access(hold.c_str(), F_OK) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return "timed out waiting for the sandbox's CPU limit";
    }
    usleep(500);
  }
  if (errno != ENOENT) return errord::Sprintf("runc start hold %s: %s", hold, strerror(errno));
  // The release is the hold renamed, so it is there from the moment the hold is seen gone; only
  // then is it looked for, and a hold gone any other way is no release.
  if (access(release.c_str(), F_OK) == 0) return "";
  if (errno != ENOENT) {
    return errord::Sprintf("runc start release %s: %s", release, strerror(errno));
  }
  return "runc start hold removed without the daemon's release";
}

int Shim::Run() {
  auto null_fd = util::OpenFd("/dev/null", O_RDWR | O_CLOEXEC);
  if (!null_fd) return Fail(1, null_fd.error().Message());
  null_fd_ = std::move(*null_fd);

  // Read before `runc create`: the daemon puts the hold there before it launches the shim.
  bool held = false;
  if (std::string why = HoldState(held); !why.empty()) return Fail(1, why);

  std::string error;
  util::UniqueFd out = OpenOutput(o_.Stdout, error);
  if (!out) return Fail(1, error);
  util::UniqueFd err = OpenOutput(o_.Stderr, error);
  if (!err) return Fail(1, error);

  // The container's stdio is inherited from `runc create`; the files go straight to the
  // workload, so nothing here has to copy output or stay up for it.
  const std::vector<std::string> create =
      Runc({"--log", BundleFile(kRuncLogFile), "--log-format", "json", "create", "--bundle",
            o_.Bundle, "--pid-file", BundleFile(kCreatePidFile), o_.ID});
  const RuncResult created =
      RunWith(create, util::Output::Fd(out.Get()), util::Output::Fd(err.Get()));
  out.Reset();
  err.Reset();
  if (!created.start_error.empty()) return Fail(1, created.start_error);
  if (!created.status.Success()) {
    std::string why = RuncLoggedError();
    if (why.empty()) why = "runc create: " + DescribeStatus(created.status);
    return Fail(ExitCodeOf(created.status), why);
  }

  std::string pid_text;
  {
    std::ifstream in(BundleFile(kCreatePidFile));
    std::getline(in, pid_text);
  }
  pid_t init_pid = 0;
  try {
    init_pid = static_cast<pid_t>(std::stol(std::string(util::TrimASCIISpace(pid_text))));
  } catch (const std::exception&) {
    init_pid = 0;
  }
  if (init_pid <= 1) return Fail(1, "runc create wrote no init pid");
  // The container's process must not run before its CPU limit is in place.
  if (held) {
    if (std::string why = WaitHoldReleased(); !why.empty()) return Fail(1, why);
  }

  const RuncResult start = RunCaptured(Runc({"start", o_.ID}));
  if (!start.start_error.empty()) return Fail(1, start.start_error);
  if (!start.status.Success()) {
    std::string why(util::TrimASCIISpace(start.stderr_text));
    if (why.empty()) why = "runc start: " + DescribeStatus(start.status);
    return Fail(ExitCodeOf(start.status), why);
  }
  (void)util::AtomicReplaceFile(BundleFile(kInitPidFile), std::to_string(init_pid), 0644);

  // Both are blocked since the start (RunShim), so a blocking sigwaitinfo takes them in turn.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  sigaddset(&set, SIGTERM);
  bool terminating = false;
  for (;;) {
    // As the subreaper the shim also inherits whatever the container's processes leave behind;
    // all of them are reaped, and the init's status is the container's.
    int status = 0;
    pid_t reaped;
    while ((reaped = waitpid(-1, &status, WNOHANG)) > 0) {
      if (reaped == init_pid) {
        ExitRecord record{.Started = true,
                          .ExitCode = ExitCodeOfWait(status),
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
    // Asked to end: only now, after the reaping above, so that an init which ended just before
    // (its SIGCHLD still queued behind the lower-numbered SIGTERM) still gets its record.
    if (terminating) return 0;
    if (sigwaitinfo(&set, nullptr) == SIGTERM) terminating = true;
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
  // Children get these back at their defaults (the process runner resets every disposition).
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
