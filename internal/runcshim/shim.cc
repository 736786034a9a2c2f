#include "internal/runcshim/shim.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "internal/util/stream_relay.h"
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

// How long the output still in the pipes may hold up the exit record once the container's init
// has ended. With a PID namespace every writer is gone by then and the pipes end at once; a
// process left outside one may keep them open, and its output is still relayed afterwards.
constexpr auto kFinalOutputWait = std::chrono::seconds(2);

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
  // Runs `argv` to its end with the empty pipe as input and `out`, `err` as its output.
  RuncResult RunWith(const std::vector<std::string>& argv, util::Output out, util::Output err);
  // The last error runc logged, or empty.
  std::string RuncLoggedError() const;
  // Records a failure before the container ran, removes what runc made and ends the shim.
  int Fail(int exit_code, const std::string& why);
  util::UniqueFd OpenOutput(const std::string& path, std::string& error) const;
  // The container's standard streams: an empty pipe as its input, and a pipe per output stream
  // whose read end the relay copies into the output file; the write ends are set for `runc
  // create`. The reason when something could not be made.
  std::string PrepareStreams(util::UniqueFd& out_w, util::UniqueFd& err_w);
  // Reaps the container's processes and relays their output until the init has ended, then
  // writes the exit record; the shim's exit status.
  int Supervise(pid_t init_pid);
  // Whether the daemon holds the start: the reason when the hold cannot be looked at.
  std::string HoldState(bool& held) const;
  // Waits until the daemon has released the hold (renamed it to the release file); the reason
  // when it was still there after 10 s, went without that release, or cannot be looked at.
  std::string WaitHoldReleased() const;

  const ShimOptions& o_;
  util::UniqueFd null_fd_;
  // The read end of a pipe whose write end is closed: an input that ends at once, which the
  // container gets instead of any file of the host.
  util::UniqueFd empty_in_;
  util::StreamRelay relay_;
};

RuncResult Shim::RunWith(const std::vector<std::string>& argv, util::Output out,
                         util::Output err) {
  RuncResult r;
  // The shim is single-threaded and reaps strays only between runs, so the runner's waitpid of
  // its own child never races the subreaper loop.
  util::ProcessResult res = util::Run(
      util::Background(),
      util::Command{.args = argv, .stdin_fd = empty_in_.Get(), .stdout_to = out, .stderr_to = err});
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
  // What runc wrote on the container's stderr before it gave up.
  relay_.Drain();
  ExitRecord record{.Started = false,
                    .ExitCode = exit_code,
                    .ExitedAt = system_clock::now(),
                    .RuntimeError = why.empty() ? "runc failed" : why};
  (void)WriteExit(BundleFile(kExitFile), record);
  return 1;
}

util::UniqueFd Shim::OpenOutput(const std::string& path, std::string& error) const {
  // No file: the relay drops the stream.
  if (path.empty()) return util::UniqueFd();
  // Never through a link in its last component, and never waiting on a FIFO without a reader.
  auto fd = util::OpenFdNonBlocking(
      path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0644);
  if (!fd) {
    error = fd.error().Message();
    return util::UniqueFd();
  }
  return std::move(*fd);
}

std::string Shim::PrepareStreams(util::UniqueFd& out_w, util::UniqueFd& err_w) {
  auto in = util::MakePipe();
  if (!in) return in.error().Message();
  empty_in_ = std::move(in->read);
  for (auto [path, write_end] : {std::pair{&o_.Stdout, &out_w}, std::pair{&o_.Stderr, &err_w}}) {
    std::string error;
    util::UniqueFd file = OpenOutput(*path, error);
    if (!file && !error.empty()) return error;
    auto pipe = util::MakePipe();
    if (!pipe) return pipe.error().Message();
    *write_end = std::move(pipe->write);
    relay_.Add(std::move(pipe->read), std::move(file));
  }
  return "";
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

  util::UniqueFd out, err;
  if (std::string why = PrepareStreams(out, err); !why.empty()) return Fail(1, why);

  // The container's stdio is inherited from `runc create`: the pipes' write ends, whose other
  // ends only the shim reads.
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
  return Supervise(init_pid);
}

int Shim::Supervise(pid_t init_pid) {
  // Both are blocked since the start (RunShim); the descriptor reports them beside the pipes.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  sigaddset(&set, SIGTERM);
  util::UniqueFd signals(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals) return 1;
  std::optional<ExitRecord> ended;  // the init's end, not yet written
  bool recorded = false;
  bool terminating = false;
  auto output_deadline = std::chrono::steady_clock::time_point::max();
  auto record = [&]() -> bool {
    recorded = true;
    return !WriteExit(BundleFile(kExitFile), *ended);
  };
  for (;;) {
    // As the subreaper the shim also inherits whatever the container's processes leave behind;
    // all of them are reaped, and the init's status is the container's.
    int status = 0;
    pid_t reaped;
    while ((reaped = waitpid(-1, &status, WNOHANG)) > 0) {
      if (reaped == init_pid) {
        ended = ExitRecord{.Started = true,
                           .ExitCode = ExitCodeOfWait(status),
                           .ExitedAt = system_clock::now()};
        output_deadline = std::chrono::steady_clock::now() + kFinalOutputWait;
      }
    }
    if (reaped < 0 && errno == ECHILD && !ended) {
      // The init is gone without being ours to reap (it should not happen: it was reparented to
      // us when runc create ended); leave no record so the daemon sees a vanished shim.
      return 1;
    }
    // Asked to end: only now, after the reaping above, so that an init which ended just before
    // (its SIGCHLD still queued behind the lower-numbered SIGTERM) still gets its record.
    if (terminating) {
      relay_.Drain();
      if (ended && !recorded && !record()) return 1;
      return 0;
    }
    // The record once the output the container wrote is in the files (or has waited long
    // enough), so a Wait that returns finds it there.
    if (ended && !recorded &&
        (relay_.Done() || std::chrono::steady_clock::now() >= output_deadline)) {
      if (!record()) return 1;
    }
    if (recorded && relay_.Done()) return 0;
    int timeout_ms = -1;
    if (ended && !recorded) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          output_deadline - std::chrono::steady_clock::now());
      timeout_ms = static_cast<int>(std::max<int64_t>(left.count(), 0)) + 1;
    }
    pollfd signal_event{.fd = signals.Get(), .events = POLLIN, .revents = 0};
    relay_.Poll({&signal_event, 1}, timeout_ms);
    if (signal_event.revents & POLLIN) {
      signalfd_siginfo info;
      while (read(signals.Get(), &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
        if (info.ssi_signo == SIGTERM) terminating = true;
      }
    }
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
