// The daemon's one way to run programs: an argument vector, never a shell.
//
//   util::Command cmd{.args = {"runc", "--root", root, "delete", id}};
//   auto res = util::Run(ctx, cmd);
//   if (res.err) return errord::Errorf("runc delete: %w: %s", res.err, res.stderr_data);
//
// A program name without a slash is looked up in the daemon's $PATH. Every child is reaped by its
// own waitpid(pid); nothing here ever waits for "any child", and every wait for a child's end is
// a poll of its pidfd. A Context that ends kills the child with SIGKILL. Error texts follow Go's os/exec so that callers can tell the cases apart:
//   `exec: "runcx": executable file not found in $PATH`  (wraps ErrExecutableNotFound and ENOENT)
//   "fork/exec /x/y: no such file or directory"           (the errno of the failed exec)
//   "exit status 3", "signal: killed"                      (the program ran; Started() is true)
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/util/context.h"
#include "internal/util/unique_fd.h"
#include "pkg/errord/errord.h"

namespace corvalod::util {

inline constexpr errord::Sentinel ErrExecutableNotFound{"executable file not found in $PATH"};

// Where one of the child's output streams goes.
struct Output {
  enum class Kind { kNull, kCapture, kInherit, kFd, kFile, kStdout };
  Kind kind = Kind::kNull;
  int fd = -1;        // kFd: duplicated into the child; stays the caller's
  std::string path;   // kFile: created with mode 0644 if missing
  bool append = false;

  static Output Null() { return {}; }
  // Collected into the result (Run only).
  static Output Capture() { return {.kind = Kind::kCapture}; }
  static Output Inherit() { return {.kind = Kind::kInherit}; }
  static Output Fd(int fd) { return {.kind = Kind::kFd, .fd = fd}; }
  static Output File(std::string path, bool append = false) {
    return {.kind = Kind::kFile, .path = std::move(path), .append = append};
  }
  // For stderr: the same destination as stdout (a combined capture when stdout is captured).
  static Output SameAsStdout() { return {.kind = Kind::kStdout}; }
};

struct Command {
  // args[0] is the program: a path when it holds a slash, else a name looked up in $PATH.
  std::vector<std::string> args;
  // The child's environment, "KEY=value" each; nothing: the daemon's own.
  std::optional<std::vector<std::string>> env;
  // The child's working directory; empty: the daemon's.
  std::string dir;
  // Written to the child's standard input, which is then closed; nothing: /dev/null.
  std::optional<std::string> stdin_data;
  // A descriptor of the caller's duplicated into the child as its standard input (it stays the
  // caller's); -1: stdin_data or /dev/null. Not together with stdin_data.
  int stdin_fd = -1;
  Output stdout_to = Output::Capture();
  Output stderr_to = Output::Capture();
  // Descriptors of the caller's that the child gets as 3, 4, ... in this order (they stay the
  // caller's); every other descriptor above the three streams is closed in the child. Not
  // together with cgroup_fd.
  std::vector<int> extra_fds;
  // Start the child in a session of its own, away from the daemon's signals.
  bool setsid = false;
  // Start the child in a process group of its own (its pid), so that a signal to the daemon's
  // group does not reach it and it can be signalled with all its descendants.
  bool new_process_group = false;
  // A descriptor of a cgroup v2 directory: the child is created inside that cgroup (clone3 with
  // CLONE_INTO_CGROUP), so it never runs a single instruction outside it. -1: the daemon's cgroup.
  int cgroup_fd = -1;
};

// How a child ended.
struct ExitStatus {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;      // the signal that killed it, or 0
  bool core_dumped = false;

  bool Success() const { return exit_code == 0; }
  // Success, "exit status N", or "signal: <name>" with " (core dumped)".
  errord::Error Err() const;
};

struct ProcessResult {
  // Empty when the program ran and exited 0. Otherwise why not: the start failure, or the exit
  // status's error (wrapping the Context's error when the Context killed it).
  errord::Error err;
  // Whether the program ran at all (false: not found, not executable, bad directory...).
  bool started = false;
  ExitStatus status;
  std::string stdout_data;  // captured output; with SameAsStdout, both streams interleaved
  std::string stderr_data;
};

// Runs the command to its end, feeding stdin and collecting captured output. When `ctx` ends the
// child is killed; the call still returns only once it is reaped and its pipes have been read as
// far as they go without waiting (a grandchild that keeps them open cannot hold it up then).
ProcessResult Run(const Context& ctx, const Command& cmd);

// A started child that the handle owns.
class Process {
 public:
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  // Sends `sig` to the child; "os: process already finished" once it has been reaped. Uses a pidfd,
  // so it never reaches a process that merely reuses the pid.
  [[nodiscard]] errord::Error Signal(int sig);
  // Waits until the child ends and reaps it (once; later calls give the same status), or returns
  // ctx.Err() when `ctx` ends first and leaves the child running.
  [[nodiscard]] errord::Result<ExitStatus> Wait(const Context& ctx);

  // Gives the child up to the caller, for a child that outlives its starter (a shim): the handle
  // and the start Context no longer kill it, and the caller must reap it, by waitpid on the pid
  // once the pidfd turns readable. After this, the handle only answers Pid(); Signal and Wait
  // fail.
  struct Released {
    pid_t pid;
    UniqueFd pidfd;
  };
  [[nodiscard]] Released Release();

 private:
  friend errord::Result<std::unique_ptr<Process>> Start(const Context& ctx, const Command& cmd);
  Process(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

  const pid_t pid_;
  UniqueFd pidfd_;  // invalid once released
  std::mutex mu_;
  std::optional<ExitStatus> status_;  // guarded by mu_; set when reaped
  Context::Registration kill_on_done_;
};

// Starts the command and returns at once. Output cannot be captured here (ErrInvalidArgument);
// give a file, an fd or null. When `ctx` ends the child is killed. Destroying the handle of a child
// that was not waited for kills and reaps it, so no zombie is left.
[[nodiscard]] errord::Result<std::unique_ptr<Process>> Start(const Context& ctx,
                                                             const Command& cmd);

// A process watched by its pid, which need not be this daemon's child (one found again after a
// restart, say). OpenPidfd gives a pidfd for `pid` (ESRCH once it has ended and been reaped); check
// that the process is the one meant after opening it, so a reused pid cannot slip in between.
[[nodiscard]] errord::Result<UniqueFd> OpenPidfd(pid_t pid);
// Waits until the process behind `pidfd` has ended (it is not reaped here), `ctx` ends or
// `timeout` passes. True once the process has ended.
bool WaitPidfd(int pidfd, const Context& ctx,
               std::chrono::milliseconds timeout = std::chrono::milliseconds::max());
// Sends `sig` to the process behind `pidfd` (pidfd_send_signal): 0, or -1 with errno set.
int SignalPidfd(int pidfd, int sig);

// The path of `name` as a child would be executed: `name` itself when it holds a slash, else the
// first executable regular file of that name in $PATH (relative entries of $PATH are skipped).
[[nodiscard]] errord::Result<std::string> LookPath(const std::string& name);

}  // namespace corvalod::util
