#include "internal/util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <linux/sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "internal/util/scope_guard.h"
#include "internal/util/wake_fd.h"

extern char** environ;

namespace corvalod::util {
namespace {

using errord::Error;
using errord::Errorf;

// Go's names of the Linux signals, which its exit texts use.
std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    case SIGSTKFLT: return "stack fault";
    case SIGCHLD: return "child exited";
    case SIGCONT: return "continued";
    case SIGSTOP: return "stopped (signal)";
    case SIGTSTP: return "stopped";
    case SIGTTIN: return "stopped (tty input)";
    case SIGTTOU: return "stopped (tty output)";
    case SIGURG: return "urgent I/O condition";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    case SIGVTALRM: return "virtual timer expired";
    case SIGPROF: return "profiling timer expired";
    case SIGWINCH: return "window changed";
    case SIGIO: return "I/O possible";
    case SIGPWR: return "power failure";
    case SIGSYS: return "bad system call";
    default: return "signal " + std::to_string(sig);
  }
}

ExitStatus FromWaitStatus(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.exit_code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
    s.core_dumped = WCOREDUMP(st);
  }
  return s;
}

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSignal(int pidfd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Reaps `pid`, retrying interrupted waits.
int ReapPid(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return st;
}

// The descriptors a spawn creates; the parent's ends stay open for the caller.
struct Spawned {
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd stdin_w;
  UniqueFd stdout_r;
  UniqueFd stderr_r;
};

// The child's end of one stream, on descriptor 3 or above so that the dup2 into 0, 1 and 2 never
// overwrites a source that a later dup2 still needs. `owned` keeps what this opens until the
// spawn is done.
errord::Result<int> HighFd(int fd, std::vector<UniqueFd>& owned) {
  if (fd >= 3) return fd;
  int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (high < 0) return Errorf("dup fd %d: %w", fd, Error::FromErrno(errno));
  owned.emplace_back(high);
  return high;
}

// The child's stream set-up, in order: dup2(first, second) for each pair.
using Dups = std::vector<std::pair<int, int>>;

// Sets up one output stream of the child (1 or 2). Returns the parent's read end of a capture pipe
// through `capture_r`.
Error SetupOutput(const Output& out, int target, Dups& dups, std::vector<UniqueFd>& owned,
                  UniqueFd* capture_r) {
  int src = -1;
  switch (out.kind) {
    case Output::Kind::kInherit:
      return {};
    case Output::Kind::kStdout:
      if (target != STDERR_FILENO) {
        return Errorf("%w: only stderr can follow stdout", Error(errord::ErrInvalidArgument));
      }
      dups.emplace_back(STDOUT_FILENO, STDERR_FILENO);
      return {};
    case Output::Kind::kNull: {
      auto null = OpenFd("/dev/null", O_WRONLY | O_CLOEXEC);
      if (!null) return null.error();
      src = null->Get();
      owned.push_back(std::move(*null));
      break;
    }
    case Output::Kind::kCapture: {
      auto p = MakePipe();
      if (!p) return p.error();
      *capture_r = std::move(p->read);
      src = p->write.Get();
      owned.push_back(std::move(p->write));
      break;
    }
    case Output::Kind::kFd:
      if (out.fd < 0) return Errorf("%w: output fd %d", Error(errord::ErrInvalidArgument), out.fd);
      src = out.fd;
      break;
    case Output::Kind::kFile: {
      auto file = OpenFd(out.path, O_WRONLY | O_CREAT | O_CLOEXEC | (out.append ? O_APPEND : O_TRUNC),
                         0644);
      if (!file) return file.error();
      src = file->Get();
      owned.push_back(std::move(*file));
      break;
    }
  }
  auto high = HighFd(src, owned);
  if (!high) return high.error();
  dups.emplace_back(*high, target);
  return {};
}

// The child's side of a clone3 start: only async-signal-safe calls, since the child is a copy of
// a threaded process whose other threads (and their locks) did not come along. A failure is
// reported as its errno through `err_fd` (close-on-exec, so a successful exec closes it).
[[noreturn]] void ExecChild(const char* path, char* const* argv, char* const* envp, const Dups& dups,
                            const char* dir, bool new_session, bool new_group, int err_fd) {
  // Default dispositions before the mask opens, so no handler of the daemon ever runs here.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  if (new_session && setsid() < 0) goto fail;
  if (new_group && setpgid(0, 0) < 0) goto fail;
  for (const auto& [from, to] : dups) {
    if (dup2(from, to) < 0) goto fail;
  }
  if (dir != nullptr && chdir(dir) < 0) goto fail;
  // Everything above the three streams goes, except the error pipe (close-on-exec).
  if (err_fd > 3) close_range(3, static_cast<unsigned>(err_fd) - 1, 0);
  close_range(static_cast<unsigned>(err_fd) + 1, ~0U, 0);
  {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
  }
  execve(path, argv, envp);
fail:
  int e = errno;
  [[maybe_unused]] ssize_t n = write(err_fd, &e, sizeof(e));
  _exit(127);
}

// Starts the child with clone3 directly inside the cgroup of `cgroup_fd`, which posix_spawn
// cannot do. Returns the pid and its pidfd, or the start's errno.
errord::Result<std::pair<pid_t, UniqueFd>> CloneIntoCgroup(const std::string& path, char* const* argv,
                                                           char* const* envp, const Dups& dups,
                                                           const std::string& dir, bool new_session,
                                                           bool new_group, int cgroup_fd) {
  auto err_pipe = MakePipe();
  if (!err_pipe) return errord::Unexpected(err_pipe.error());
  int pidfd = -1;
  struct clone_args args {};
  args.flags = CLONE_PIDFD | CLONE_INTO_CGROUP;
  args.pidfd = reinterpret_cast<uint64_t>(&pidfd);
  args.exit_signal = SIGCHLD;
  args.cgroup = static_cast<uint64_t>(cgroup_fd);

  // All signals stay blocked across the clone, so the child cannot run a handler of the daemon
  // before it has reset them.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const long pid = syscall(SYS_clone3, &args, sizeof(args));
  if (pid == 0) {
    ExecChild(path.c_str(), argv, envp, dups, dir.empty() ? nullptr : dir.c_str(), new_session,
              new_group, err_pipe->write.Get());
  }
  const int clone_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return errord::Unexpected(Errorf("fork/exec %s: %w", path, Error::FromErrno(clone_errno)));

  UniqueFd child_pidfd(pidfd);
  err_pipe->write.Reset();
  int child_errno = 0;
  ssize_t n;
  do {
    n = read(err_pipe->read.Get(), &child_errno, sizeof(child_errno));
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    // The exec failed: the child has exited (or is about to) and is ours to reap.
    ReapPid(static_cast<pid_t>(pid));
    return errord::Unexpected(Errorf("fork/exec %s: %w", path, Error::FromErrno(child_errno)));
  }
  return std::pair<pid_t, UniqueFd>(static_cast<pid_t>(pid), std::move(child_pidfd));
}

errord::Result<Spawned> Spawn(const Command& cmd) {
  if (cmd.args.empty()) {
    return Errorf("%w: exec: no command", Error(errord::ErrInvalidArgument));
  }
  if (cmd.stdin_data && cmd.stdin_fd >= 0) {
    return Errorf("%w: both stdin data and a stdin fd", Error(errord::ErrInvalidArgument));
  }
  auto path = LookPath(cmd.args[0]);
  if (!path) return path.error();

  // The parent's ends move to the caller on success and are closed on failure with `sp`.
  Spawned sp;
  // The child's ends and opened files: closed in the parent whatever happens.
  std::vector<UniqueFd> owned;
  Dups dups;

  int in_src;
  if (cmd.stdin_data) {
    auto p = MakePipe();
    if (!p) return p.error();
    sp.stdin_w = std::move(p->write);
    in_src = p->read.Get();
    owned.push_back(std::move(p->read));
  } else if (cmd.stdin_fd >= 0) {
    in_src = cmd.stdin_fd;
  } else {
    auto null = OpenFd("/dev/null", O_RDONLY | O_CLOEXEC);
    if (!null) return null.error();
    in_src = null->Get();
    owned.push_back(std::move(*null));
  }
  auto in_high = HighFd(in_src, owned);
  if (!in_high) return in_high.error();
  dups.emplace_back(*in_high, STDIN_FILENO);
  if (auto err = SetupOutput(cmd.stdout_to, STDOUT_FILENO, dups, owned, &sp.stdout_r)) return err;
  if (auto err = SetupOutput(cmd.stderr_to, STDERR_FILENO, dups, owned, &sp.stderr_r)) return err;
  // The extra descriptors go to 3, 4, ... after the streams are in place: each from a copy above
  // the last target, so that no dup2 overwrites a source a later one still needs.
  const int first_free = 3 + static_cast<int>(cmd.extra_fds.size());
  for (size_t i = 0; i < cmd.extra_fds.size(); ++i) {
    if (cmd.cgroup_fd >= 0) {
      return Errorf("%w: extra fds with a cgroup fd", Error(errord::ErrInvalidArgument));
    }
    const int high = fcntl(cmd.extra_fds[i], F_DUPFD_CLOEXEC, first_free);
    if (high < 0) return Errorf("dup fd %d: %w", cmd.extra_fds[i], Error::FromErrno(errno));
    owned.emplace_back(high);
    dups.emplace_back(high, 3 + static_cast<int>(i));
  }

  std::vector<char*> argv;
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** envv = environ;
  if (cmd.env) {
    for (const auto& e : *cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    envv = envp.data();
  }

  if (cmd.cgroup_fd >= 0) {
    auto child = CloneIntoCgroup(*path, argv.data(), envv, dups, cmd.dir, cmd.setsid,
                                 cmd.new_process_group, cmd.cgroup_fd);
    if (!child) return child.error();
    sp.pid = child->first;
    sp.pidfd = std::move(child->second);
    return sp;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  ScopeGuard fa_guard([&fa] { posix_spawn_file_actions_destroy(&fa); });
  for (const auto& [from, to] : dups) posix_spawn_file_actions_adddup2(&fa, from, to);
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.dir.c_str());
  // The child gets its three streams (and the extra descriptors) and nothing else, even a
  // descriptor some thread opened without close-on-exec (a library, or one raced with this
  // spawn).
  posix_spawn_file_actions_addclosefrom_np(&fa, first_free);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  ScopeGuard attr_guard([&attr] { posix_spawnattr_destroy(&attr); });
  // The child starts with no blocked signals and default dispositions, whatever the daemon's
  // threads ignore (SIGPIPE) or block.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (cmd.setsid) flags |= POSIX_SPAWN_SETSID;
  if (cmd.new_process_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid;
  int rc = posix_spawn(&pid, path->c_str(), &fa, &attr, argv.data(), envv);
  if (rc != 0) return Errorf("fork/exec %s: %w", *path, Error::FromErrno(rc));

  sp.pid = pid;
  sp.pidfd.Reset(PidfdOpen(pid));
  if (!sp.pidfd) {
    int err = errno;
    // The child is ours and not yet reaped, so the pid cannot have been reused.
    kill(pid, SIGKILL);
    ReapPid(pid);
    return Errorf("pidfd_open %d: %w", pid, Error::FromErrno(err));
  }
  return sp;
}

// Writes to a pipe whose reader may be gone without raising SIGPIPE in the daemon.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t len) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigset_t pending;
  sigpending(&pending);
  const bool already_pending = sigismember(&pending, SIGPIPE);
  ssize_t n = write(fd, data, len);
  int err = errno;
  if (n < 0 && err == EPIPE && !already_pending) {
    // Consume the SIGPIPE this write raised before unblocking.
    struct timespec zero {};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

// Reads what `fd` has now into `out`; closes it at end of file or on an error.
void Drain(UniqueFd& fd, std::string& out) {
  char buf[16384];
  while (fd) {
    ssize_t n = read(fd.Get(), buf, sizeof(buf));
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      return;
    } else {
      fd.Reset();
    }
  }
}

}  // namespace

int SignalPidfd(int pidfd, int sig) { return PidfdSignal(pidfd, sig); }

errord::Error ExitStatus::Err() const {
  if (exit_code == 0) return {};
  if (signal != 0) {
    return Error::New("signal: " + SignalName(signal) + (core_dumped ? " (core dumped)" : ""));
  }
  return Errorf("exit status %d", exit_code);
}

errord::Result<std::string> LookPath(const std::string& name) {
  auto not_found = [&] {
    return errord::Unexpected(Error::Wrap(
        errord::Sprintf("exec: %q: %s", name, ErrExecutableNotFound.text),
        {Error(ErrExecutableNotFound), Error::FromErrno(ENOENT)}));
  };
  if (name.find('/') != std::string::npos) return name;
  if (name.empty()) return not_found();
  const char* path_env = getenv("PATH");
  std::string_view dirs = path_env ? path_env : "";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    // A relative entry would make the program depend on the daemon's working directory.
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = std::string(dir) + "/" + name;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return not_found();
}

ProcessResult Run(const Context& ctx, const Command& cmd) {
  ProcessResult res;
  if (auto err = ctx.Err()) {
    res.err = err;
    return res;
  }
  auto sp = Spawn(cmd);
  if (!sp) {
    res.err = sp.error();
    return res;
  }
  res.started = true;
  for (const UniqueFd* fd : {&sp->stdin_w, &sp->stdout_r, &sp->stderr_r}) {
    if (*fd) fcntl(fd->Get(), F_SETFL, fcntl(fd->Get(), F_GETFL) | O_NONBLOCK);
  }
  std::string_view input = cmd.stdin_data ? std::string_view(*cmd.stdin_data) : "";
  if (input.empty()) sp->stdin_w.Reset();

  bool exited = false;
  bool killed = false;     // the Context's end killed the child
  bool ctx_ended = false;  // stop waiting for the pipes once the child is gone
  Error poll_err;
  {
    WakeFd done;
    done.WakeOn(ctx);
    while (true) {
      if (exited && (ctx_ended || (!sp->stdout_r && !sp->stderr_r))) break;
      pollfd fds[5];
      int n = 0;
      int i_pid = -1, i_done = -1, i_in = -1, i_out = -1, i_err = -1;
      if (!exited) fds[i_pid = n++] = {sp->pidfd.Get(), POLLIN, 0};
      if (!ctx_ended && done.Get() >= 0) fds[i_done = n++] = {done.Get(), POLLIN, 0};
      if (sp->stdin_w) fds[i_in = n++] = {sp->stdin_w.Get(), POLLOUT, 0};
      if (sp->stdout_r) fds[i_out = n++] = {sp->stdout_r.Get(), POLLIN, 0};
      if (sp->stderr_r) fds[i_err = n++] = {sp->stderr_r.Get(), POLLIN, 0};
      // Without an eventfd the Context is polled instead.
      int timeout = done.Get() >= 0 ? -1 : 50;
      int rc = poll(fds, n, timeout);
      if (rc < 0 && errno != EINTR) {
        poll_err = Errorf("poll: %w", Error::FromErrno(errno));
        break;
      }
      if ((i_done >= 0 && fds[i_done].revents) || (done.Get() < 0 && ctx.Done())) {
        if (!exited && !killed) {
          PidfdSignal(sp->pidfd.Get(), SIGKILL);
          killed = true;
        }
        ctx_ended = true;
      }
      if (i_in >= 0 && fds[i_in].revents) {
        ssize_t w = WriteNoSigpipe(sp->stdin_w.Get(), input.data(), input.size());
        if (w > 0) input.remove_prefix(static_cast<size_t>(w));
        // A child that stops reading (or exits) just gets no more input, as with Go's EPIPE.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) sp->stdin_w.Reset();
      }
      if (i_out >= 0 && fds[i_out].revents) Drain(sp->stdout_r, res.stdout_data);
      if (i_err >= 0 && fds[i_err].revents) Drain(sp->stderr_r, res.stderr_data);
      if (i_pid >= 0 && fds[i_pid].revents) {
        exited = true;
        sp->stdin_w.Reset();
      }
    }
  }
  // What is left in the pipes now, without waiting for a grandchild that holds them open.
  Drain(sp->stdout_r, res.stdout_data);
  Drain(sp->stderr_r, res.stderr_data);
  sp->stdout_r.Reset();
  sp->stderr_r.Reset();
  sp->stdin_w.Reset();

  // Only a failing poll leaves the loop with the child alive; the reap below must not hang on it.
  if (!exited) PidfdSignal(sp->pidfd.Get(), SIGKILL);
  res.status = FromWaitStatus(ReapPid(sp->pid));
  sp->pidfd.Reset();
  res.err = res.status.Err();
  if (res.err && killed) res.err = Error::Wrap(res.err.Message(), {ctx.Err()});
  if (poll_err) res.err = poll_err;
  return res;
}

errord::Result<std::unique_ptr<Process>> Start(const Context& ctx, const Command& cmd) {
  if (cmd.stdin_data || cmd.stdout_to.kind == Output::Kind::kCapture ||
      cmd.stderr_to.kind == Output::Kind::kCapture) {
    return errord::Unexpected(Errorf("%w: a started process cannot capture its input or output",
                                     Error(errord::ErrInvalidArgument)));
  }
  if (auto err = ctx.Err()) return errord::Unexpected(err);
  auto sp = Spawn(cmd);
  if (!sp) return errord::Unexpected(sp.error());
  const int pidfd = sp->pidfd.Get();
  std::unique_ptr<Process> p(new Process(sp->pid, std::move(sp->pidfd)));
  p->kill_on_done_ = ctx.OnDone([pidfd] { PidfdSignal(pidfd, SIGKILL); });
  return p;
}

Process::~Process() {
  kill_on_done_.Reset();
  std::lock_guard lock(mu_);
  if (!status_ && pidfd_) {
    PidfdSignal(pidfd_.Get(), SIGKILL);
    ReapPid(pid_);
  }
}

Process::Released Process::Release() {
  kill_on_done_.Reset();
  std::lock_guard lock(mu_);
  return Released{.pid = pid_, .pidfd = std::move(pidfd_)};
}

errord::Error Process::Signal(int sig) {
  std::lock_guard lock(mu_);
  if (status_) return Error::New("os: process already finished");
  if (!pidfd_) return Error::New("os: process released");
  if (PidfdSignal(pidfd_.Get(), sig) != 0) return Error::FromErrno(errno);
  return {};
}

errord::Result<ExitStatus> Process::Wait(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (status_) return *status_;
    if (!pidfd_) return Error::New("os: process released");
  }
  WakeFd done;
  done.WakeOn(ctx);
  while (true) {
    pollfd fds[2] = {{pidfd_.Get(), POLLIN, 0}, {done.Get(), POLLIN, 0}};
    int rc = poll(fds, done.Get() >= 0 ? 2 : 1, done.Get() >= 0 ? -1 : 50);
    if (rc < 0 && errno != EINTR) return errord::Unexpected(Errorf("poll: %w", Error::FromErrno(errno)));
    if (fds[0].revents) break;
    if (ctx.Done()) return errord::Unexpected(ctx.Err());
  }
  std::lock_guard lock(mu_);
  if (!status_) status_ = FromWaitStatus(ReapPid(pid_));
  return *status_;
}

errord::Result<UniqueFd> OpenPidfd(pid_t pid) {
  if (pid <= 0) return errord::Unexpected(Error::FromErrno(ESRCH));
  UniqueFd fd(PidfdOpen(pid));
  if (!fd) return errord::Unexpected(Error::FromErrno(errno));
  return fd;
}

bool WaitPidfd(int pidfd, const Context& ctx, std::chrono::milliseconds timeout) {
  const bool forever = timeout == std::chrono::milliseconds::max();
  const auto deadline = forever ? Clock::time_point::max() : Clock::now() + timeout;
  WakeFd done;
  done.WakeOn(ctx);
  while (true) {
    int wait_ms = -1;
    if (!forever) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      wait_ms = left.count() <= 0 ? 0 : int(std::min<int64_t>(left.count(), 1 << 30));
    }
    // Without an eventfd the Context is looked at between short polls.
    if (done.Get() < 0 && (wait_ms < 0 || wait_ms > 50)) wait_ms = 50;
    pollfd fds[2] = {{pidfd, POLLIN, 0}, {done.Get(), POLLIN, 0}};
    const int rc = poll(fds, done.Get() >= 0 ? 2 : 1, wait_ms);
    if (rc < 0 && errno != EINTR) return false;
    if (rc > 0 && fds[0].revents) return true;
    if (ctx.Done()) return false;
    if (!forever && Clock::now() >= deadline) return false;
  }
}

}  // namespace corvalod::util
