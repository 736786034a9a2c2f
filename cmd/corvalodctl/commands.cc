/*
 * Turns a parsed command line into calls to the daemon and their results into output and an exit
 * status. Main parses and handles help, Dispatch connects and picks a method of Commands, and that
 * method builds a request, makes the call and prints. A run in the foreground does the most: it
 * starts the sandbox, waits for it on a second thread, and meanwhile copies its output and watches
 * for signals and the time-out. Signals reach it through a global pipe, which must exist before
 * the handlers are installed; the commands that do not follow a sandbox leave the pipe unopened.
 */
#include "cmd/corvalodctl/commands.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include "cmd/corvalodctl/cli.h"
#include "cmd/corvalodctl/client.h"
#include "cmd/corvalodctl/follow.h"
#include "cmd/corvalodctl/output.h"
#include "cmd/corvalodctl/requests.h"
#include "internal/util/fileutil.h"
#include "internal/util/id_generator.h"
#include "internal/util/unique_fd.h"
#include "pkg/errord/format.h"
#include "version/version.h"

namespace corvalod::ctl {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Deadlines of the calls. A Start may pull an image and a Delete wait for a teardown under way,
// so theirs are long; the queries answer at once.
constexpr auto kStartTimeout = 10min;
constexpr auto kDeleteTimeout = 5min;
constexpr auto kQueryTimeout = 60s;
// Used when checkpoint is given no --timeout; it is both sent to the daemon and counted into the
// call's deadline.
constexpr auto kDefaultCheckpointTimeout = 5min;
// While the daemon finishes its start-up recovery it refuses Starts; they are tried again this
// often, within the Start's deadline.
constexpr auto kRecoveryRetry = 250ms;
// How often a run in the foreground looks at the sandbox's output files.
constexpr int kFollowIntervalMs = 100;

constexpr int kTimedOutStatus = 124;
// Differs from kClientErrorStatus, so a script can tell a daemon that answers but does not serve
// from one that could not be asked.
constexpr int kNotServingStatus = 1;

// A failure already put into words; Main prints it and exits with kClientErrorStatus.
int Fail(const errord::Error& err) {
  std::fprintf(stderr, "corvalodctl: %s\n", err.Message().c_str());
  return kClientErrorStatus;
}

// Writes by length, so the text is not read as a format. The flush lets a reader on a pipe see
// each result at once, for instance one exit code while the next sandbox is still being waited
// for.
void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// "-" stands for standard input, read up to its end.
errord::Result<std::string> ReadInput(const std::string& path) {
  if (path == "-") {
    std::ostringstream in;
    in << std::cin.rdbuf();
    return in.str();
  }
  return util::ReadFile(path);
}

// Gathers what building a request needs from the machine, as values and callbacks, so that the
// request code itself need not touch the process's environment or the file system.
errord::Result<StartContext> HostContext() {
  std::string cwd(4096, '\0');
  if (getcwd(cwd.data(), cwd.size()) == nullptr) {
    return errord::Unexpected(errord::Errorf("working folder: %w", errord::Error::FromErrno(errno)));
  }
  // getcwd ends the path with a NUL inside the 4096-byte buffer; without the cut, the string would
  // carry the rest of the buffer along. A path that does not fit has already failed above.
  cwd.resize(cwd.find('\0'));
  StartContext ctx;
  ctx.cwd = cwd;
  ctx.is_directory = [](const std::string& path) {
    struct stat st = {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  ctx.getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    // Keeps a variable that is unset apart from one that is set but empty.
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  ctx.read_file = ReadInput;
  ctx.new_id = [] {
    auto id = util::NewUUIDGenerator("sbox", {})->Next();
    // A failed generator gives an empty identifier, as the callback has no way to return an error.
    return id ? *id : std::string();
  };
  return ctx;
}

// The signals that end a run in the foreground go to a pipe the run polls.
int g_signalPipe[2] = {-1, -1};

// Runs as a signal handler, possibly in the middle of other code, so it makes just one write,
// which is allowed there, and puts errno back for the code it interrupted. A write that fails on a
// full pipe loses nothing of use: a signal is already waiting to be read.
void ForwardSignal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  ssize_t ignored = ::write(g_signalPipe[1], &b, 1);
  (void)ignored;
  errno = saved;
}

errord::Error CatchSignals() {
  // Non-blocking at both ends: the handler cannot hang on a full pipe, and CaughtSignal returns at
  // once from an empty one.
  if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    return errord::Errorf("signal pipe: %w", errord::Error::FromErrno(errno));
  }
  struct sigaction sa = {};
  sa.sa_handler = ForwardSignal;
  sigemptyset(&sa.sa_mask);
  // Interrupted reads and writes carry on by themselves. poll is not restarted even so, which is
  // why the loop in Run accepts EINTR.
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  return {};
}

// The first signal caught, or 0.
int CaughtSignal() {
  unsigned char b = 0;
  // Takes one byte out of the pipe, so a signal is reported once and whoever reads it must act on
  // it.
  return ::read(g_signalPipe[0], &b, 1) == 1 ? b : 0;
}

// One object serves one command line. It keeps references, so the connection and the invocation
// must outlive it. The public methods print and return an exit status; the private ones return
// errors and leave the printing to their callers.
class Commands {
 public:
  Commands(Connection& conn, const Invocation& inv) : conn_(conn), inv_(inv), opts_(inv.options) {}

  int Run(bool detach);
  int Restore();
  int Wait();
  int Remove();
  int List();
  int Inspect();
  int Stats();
  int Checkpoint();
  int Policy();
  int Runtimes();
  int Health();

 private:
  errord::Result<v1::StartResponse> Start(const v1::StartRequest& req);
  errord::Error Delete(const std::string& id);
  errord::Result<v1::SandboxStatus> Lookup(const std::string& id);
  errord::Result<bool> JSONOutput() const;

  Connection& conn_;
  const Invocation& inv_;
  const Options& opts_;
};

// An unknown format is an error rather than a table, and callers check it before they call the
// daemon.
errord::Result<bool> Commands::JSONOutput() const {
  const std::string format = opts_.Get("output", "table");
  if (format != "table" && format != "json") {
    return errord::Unexpected(
        errord::Errorf("invalid --output %q: want \"table\" or \"json\"", format));
  }
  return format == "json";
}

// One deadline covers all the attempts, so retrying does not stretch the ten minutes. A retry is
// made only if the pause still ends before that deadline; otherwise the refusal is returned as it
// came.
errord::Result<v1::StartResponse> Commands::Start(const v1::StartRequest& req) {
  const auto deadline = std::chrono::system_clock::now() + kStartTimeout;
  for (;;) {
    // A ClientContext serves a single call, so each attempt needs a new one.
    grpc::ClientContext ctx;
    ctx.set_deadline(deadline);
    v1::StartResponse resp;
    const grpc::Status status = conn_.api().Start(&ctx, req, &resp);
    if (status.ok()) return resp;
    // The one refusal that passes by itself: a daemon that has just started and is still taking
    // back what its last run left (its message says so); a daemon shutting down also answers
    // UNAVAILABLE, and that one is final.
    if (status.error_code() == grpc::StatusCode::UNAVAILABLE &&
        status.error_message().find("recovery is incomplete") != std::string::npos &&
        std::chrono::system_clock::now() + kRecoveryRetry < deadline) {
      std::this_thread::sleep_for(kRecoveryRetry);
      // A run in the foreground that is interrupted meanwhile gives up: nothing was started.
      if (g_signalPipe[0] >= 0 && CaughtSignal() != 0) {
        return errord::Unexpected(
            errord::Errorf("start sandbox %s: interrupted while the daemon finished its start-up",
                           req.sandbox_id()));
      }
      continue;
    }
    return errord::Unexpected(conn_.CallError("start sandbox " + req.sandbox_id(), status));
  }
}

errord::Error Commands::Delete(const std::string& id) {
  auto ctx = Connection::Context(kDeleteTimeout);
  v1::DeleteRequest req;
  req.set_id(id);
  v1::DeleteResponse resp;
  const grpc::Status status = conn_.api().Delete(ctx.get(), req, &resp);
  if (!status.ok()) return conn_.CallError("delete sandbox " + id, status);
  return {};
}

// Asks for a listing narrowed to one identifier. Anything but exactly one entry is an error, so
// callers can rely on the status being that of the sandbox they named.
errord::Result<v1::SandboxStatus> Commands::Lookup(const std::string& id) {
  auto ctx = Connection::Context(kQueryTimeout);
  v1::ListSandboxesRequest req;
  req.set_id(id);
  v1::ListSandboxesResponse resp;
  const grpc::Status status = conn_.api().List(ctx.get(), req, &resp);
  if (!status.ok()) return errord::Unexpected(conn_.CallError("sandbox " + id, status));
  if (resp.sandboxes_size() != 1) {
    return errord::Unexpected(errord::Errorf("sandbox %s: the daemon listed %d sandboxes", id,
                                             resp.sandboxes_size()));
  }
  return resp.sandboxes(0);
}

// The Wait of a run in the foreground, on a thread of its own so the run can follow the output,
// watch for signals and the time-out meanwhile; `done` turns readable when the call has ended.
class BackgroundWait {
 public:
  BackgroundWait(Connection& conn, const std::string& id) {
    int fds[2];
    // A pipe that cannot be made is not fatal: the loop in Run also looks at done() on each turn,
    // and so notices the end within about 100 ms.
    if (pipe2(fds, O_CLOEXEC) == 0) {
      done_r_.Reset(fds[0]);
      done_w_.Reset(fds[1]);
    }
    req_.set_id(id);
    // Started last, once the pipe and the request are in place, because the thread uses them
    // straight away. The call has no deadline, since a sandbox may run for any length of time;
    // Stop is what cuts it short.
    thread_ = std::jthread([this, &conn] {
      status_ = conn.api().Wait(&ctx_, req_, &resp_);
      // Set after the status and the response are stored and before the byte is written, so a loop
      // woken by the pipe finds the flag set.
      done_ = true;
      const char b = 1;
      ssize_t ignored = ::write(done_w_.Get(), &b, 1);
      (void)ignored;
    });
  }
  // The jthread's own destructor would join without cancelling the call, and so hang until the
  // sandbox ended.
  ~BackgroundWait() { Stop(); }

  int done_fd() const { return done_r_.Get(); }
  bool done() const { return done_; }
  // Ends the call (at once when it still waits) and its thread.
  void Stop() {
    // Makes a second Stop harmless: Run calls it and the destructor calls it again.
    if (!thread_.joinable()) return;
    ctx_.TryCancel();
    thread_.join();
  }
  // After Stop.
  const grpc::Status& status() const { return status_; }
  const v1::WaitResponse& response() const { return resp_; }

 private:
  grpc::ClientContext ctx_;
  v1::WaitRequest req_;
  v1::WaitResponse resp_;
  grpc::Status status_;
  std::atomic<bool> done_ = false;
  util::UniqueFd done_r_, done_w_;
  std::jthread thread_;
};

// Follows a fixed order: check the options, catch signals, prepare the output files, start,
// follow, then clean up. Bad options are thus refused before a folder is made or the daemon is
// asked for anything.
int Commands::Run(bool detach) {
  auto ctx = HostContext();
  if (!ctx) return Fail(ctx.error());
  auto req = BuildStartRequest(opts_, opts_.args, *ctx);
  if (!req) return Fail(req.error());
  const std::string id = req->sandbox_id();
  std::optional<std::chrono::milliseconds> timeout;
  if (opts_.Has("timeout")) {
    auto parsed = ParseDuration(opts_.Get("timeout"));
    if (!parsed) return Fail(parsed.error());
    timeout = *parsed;
  }
  const bool remove = opts_.Has("rm");
  if (detach && (remove || timeout)) {
    return Fail(errord::Errorf("--%s needs a run in the foreground: the client deletes the sandbox "
                               "or stops waiting for it, and a detached run does not wait",
                               remove ? "rm" : "timeout"));
  }
  // Caught from before the Start, so an interrupt while it is under way still gets its sandbox
  // deleted under --rm once the daemon has answered.
  if (!detach) {
    if (auto err = CatchSignals()) return Fail(err);
  }

  std::optional<OutputFolder> folder;
  // Only a stream the user did not name goes to the client's folder. With just a standard output
  // file given, the folder is still made, for standard error.
  if (req->stdout().empty() || req->stderr().empty()) {
    auto made = OutputFolder::Create(id);
    if (!made) return Fail(made.error());
    folder = std::move(*made);
    if (req->stdout().empty()) req->set_stdout(folder->Stdout());
    if (req->stderr().empty()) req->set_stderr(folder->Stderr());
  }
  auto dropFolder = [&] {
    // Removes nothing when both streams had files of the user's own.
    if (folder) (void)RemoveOutputFolderOf(folder->Stdout(), id);
  };
  // Made before the Start: where a named file ended then is where the sandbox's output begins.
  OutputFollower follower({{req->stdout(), STDOUT_FILENO}, {req->stderr(), STDERR_FILENO}});

  auto started = Start(*req);
  if (!started) {
    dropFolder();
    return Fail(started.error());
  }
  if (detach) {
    // The output folder stays, because the sandbox goes on writing there; a later rm removes it.
    Print(started->id() + "\n");
    return 0;
  }

  BackgroundWait wait(conn_, id);
  // Counted from the daemon's answer, so a slow image pull does not use up the time-out, and on
  // the steady clock, so setting the system time does not shift it.
  const auto deadline = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
  int signal = 0;
  bool timed_out = false;
  for (;;) {
    follower.Pump();
    int wait_ms = kFollowIntervalMs;
    if (deadline) {
      // Whole milliseconds, rounded down: with 0.4 ms left the count is 0 and the time has passed.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      // The last turn is shortened to hit the time-out: with 40 ms left, poll waits 40 ms instead
      // of 100.
      wait_ms = static_cast<int>(std::min<int64_t>(wait_ms, left.count()));
    }
    struct pollfd fds[2] = {{g_signalPipe[0], POLLIN, 0}, {wait.done_fd(), POLLIN, 0}};
    if (::poll(fds, 2, wait_ms) < 0 && errno != EINTR) break;
    // Looked at before the signal, so a sandbox that ended in the same turn as an interrupt is
    // reported with its own exit code.
    if (fds[1].revents != 0 || wait.done()) break;
    if ((signal = CaughtSignal()) != 0) break;
  }
  // Must come before the status and the response are read, as the thread may still be writing
  // them.
  wait.Stop();
  // Picks up what the sandbox wrote between the last turn and its end.
  follower.Pump();

  int status = 0;
  // Tested before the call's status: Stop has cancelled a Wait still under way, so that status
  // would look like a failure of the daemon.
  if (signal != 0 || timed_out) {
    if (timed_out) {
      std::fprintf(stderr, "corvalodctl: sandbox %s still runs after %s\n", id.c_str(),
                   errord::Sprintf("%v", *timeout).c_str());
    }
    if (!remove) {
      std::fprintf(stderr, "corvalodctl: sandbox %s keeps running; \"corvalodctl rm -f %s\" ends it\n",
                   id.c_str(), id.c_str());
    }
    // SIGINT is 2 and gives 130, SIGTERM is 15 and gives 143, as shells report them.
    status = timed_out ? kTimedOutStatus : 128 + signal;
  } else if (!wait.status().ok()) {
    // The daemon itself went or failed: what became of the sandbox is unknown, so it is not deleted.
    return Fail(conn_.CallError("wait for sandbox " + id, wait.status()));
  } else {
    const auto& resp = wait.response();
    if (!resp.message().empty()) {
      std::fprintf(stderr, "corvalodctl: sandbox %s: %s\n", id.c_str(), resp.message().c_str());
    }
    status = resp.exit_code();
    // A process's exit status keeps only the low eight bits, so 256 would turn into 0 and read as
    // success. Such a code is printed in full and reported as 255.
    if (status < 0 || status > 255) {
      std::fprintf(stderr, "corvalodctl: sandbox %s ended with exit code %d\n", id.c_str(), status);
      status = 255;
    }
  }
  // Reached after a normal end, a time-out and an interrupt alike. If the Delete fails, its error
  // status replaces the sandbox's code and the output folder is kept.
  if (remove) {
    if (auto err = Delete(id)) return Fail(err);
    dropFolder();
  }
  return status;
}

// A start from a checkpoint that behaves like a detached run: it prints the identifier and returns
// without following the output. The first argument is the checkpoint folder and must be there; the
// rest is the command.
int Commands::Restore() {
  auto ctx = HostContext();
  if (!ctx) return Fail(ctx.error());
  const std::vector<std::string> command(opts_.args.begin() + 1, opts_.args.end());
  auto req = BuildStartRequest(opts_, command, *ctx);
  if (!req) return Fail(req.error());
  // Made absolute on this side, because a relative path means the caller's working folder, not the
  // daemon's.
  req->mutable_checkpoint_info()->set_checkpoint_dir(AbsolutePath(opts_.args[0], ctx->cwd));
  std::optional<OutputFolder> folder;
  if (req->stdout().empty() || req->stderr().empty()) {
    auto made = OutputFolder::Create(req->sandbox_id());
    if (!made) return Fail(made.error());
    folder = std::move(*made);
    if (req->stdout().empty()) req->set_stdout(folder->Stdout());
    if (req->stderr().empty()) req->set_stderr(folder->Stderr());
  }
  auto started = Start(*req);
  if (!started) {
    // No sandbox will write to the folder after a failed Start, and no later rm would find it.
    if (folder) (void)RemoveOutputFolderOf(folder->Stdout(), req->sandbox_id());
    return Fail(started.error());
  }
  Print(started->id() + "\n");
  return 0;
}

// Prints the exit codes rather than returning them: a sandbox that ended with 7 prints 7 and
// leaves the status at 0. Sandboxes are waited for in the order given, without a deadline, and one
// failure does not keep the rest from being waited for, though it does set the final status.
int Commands::Wait() {
  int status = 0;
  for (const auto& id : opts_.args) {
    grpc::ClientContext ctx;
    v1::WaitRequest req;
    req.set_id(id);
    v1::WaitResponse resp;
    const grpc::Status s = conn_.api().Wait(&ctx, req, &resp);
    if (!s.ok()) {
      status = Fail(conn_.CallError("wait for sandbox " + id, s));
      continue;
    }
    Print(std::to_string(resp.exit_code()) + "\n");
    if (!resp.message().empty()) {
      std::fprintf(stderr, "corvalodctl: sandbox %s: %s\n", id.c_str(), resp.message().c_str());
    }
  }
  return status;
}

// Handles each sandbox by itself: a failure sets the final status and the loop moves on to the
// next one.
int Commands::Remove() {
  const bool force = opts_.Has("force");
  int status = 0;
  for (const auto& id : opts_.args) {
    // The listing says whether it runs, and names its output files, which are removed with it when
    // they lie in a folder the client made.
    auto found = Lookup(id);
    // With --force a failed lookup is no obstacle, and the Delete is sent anyway. The output files
    // are then unknown, so none are cleaned up.
    if (!found && !force) {
      status = Fail(found.error());
      continue;
    }
    if (found && !force && found->state() == v1::SANDBOX_STATE_RUNNING) {
      status = Fail(errord::Errorf("sandbox %s is running: \"rm -f\" kills and deletes it", id));
      continue;
    }
    if (auto err = Delete(id)) {
      status = Fail(err);
      continue;
    }
    // Done after the Delete, when the sandbox no longer needs its files. A folder that cannot be
    // removed is reported but leaves the status alone, because the sandbox itself is gone.
    if (found) {
      for (const auto& file : {found->stdout(), found->stderr()}) {
        if (auto err = RemoveOutputFolderOf(file, id)) {
          std::fprintf(stderr, "corvalodctl: %s\n", err.Message().c_str());
        }
      }
    }
    Print(id + "\n");
  }
  return status;
}

int Commands::List() {
  auto json = JSONOutput();
  if (!json) return Fail(json.error());
  v1::ListSandboxesRequest req;
  for (const auto& l : opts_.All("label")) {
    // Splits at the first "=": "app=ctl" gives app and ctl, and "a=b=c" gives a and "b=c". An
    // empty value is accepted, an empty key is not. When a key is repeated, the last value counts.
    const size_t eq = l.find('=');
    if (eq == std::string::npos || eq == 0) {
      return Fail(errord::Errorf("invalid --label %q: want KEY=VALUE", l));
    }
    (*req.mutable_selector())[l.substr(0, eq)] = l.substr(eq + 1);
  }
  auto ctx = Connection::Context(kQueryTimeout);
  v1::ListSandboxesResponse resp;
  const grpc::Status status = conn_.api().List(ctx.get(), req, &resp);
  if (!status.ok()) return Fail(conn_.CallError("list sandboxes", status));
  // --quiet wins over --output json, though an invalid --output has been refused before this
  // point.
  if (opts_.Has("quiet")) {
    std::string out;
    for (const auto& s : resp.sandboxes()) out += s.id() + "\n";
    Print(out);
  } else if (*json) {
    // Created as an array, so a listing without sandboxes is an empty array and not null.
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const auto& s : resp.sandboxes()) all.push_back(SandboxJSON(s));
    Print(Dump(all));
  } else {
    Print(SandboxTable(resp));
  }
  return 0;
}

int Commands::Inspect() {
  auto found = Lookup(opts_.args[0]);
  if (!found) return Fail(found.error());
  Print(Dump(SandboxJSON(*found)));
  return 0;
}

int Commands::Stats() {
  const std::string& id = opts_.args[0];
  auto ctx = Connection::Context(kQueryTimeout);
  v1::StatsRequest req;
  req.set_id(id);
  v1::StatsResponse resp;
  const grpc::Status status = conn_.api().Stats(ctx.get(), req, &resp);
  if (!status.ok()) return Fail(conn_.CallError("stats of sandbox " + id, status));
  Print(Dump(StatsJSON(resp)));
  return 0;
}

int Commands::Checkpoint() {
  auto host = HostContext();
  if (!host) return Fail(host.error());
  std::chrono::milliseconds timeout = kDefaultCheckpointTimeout;
  if (opts_.Has("timeout")) {
    auto parsed = ParseDuration(opts_.Get("timeout"));
    if (!parsed) return Fail(parsed.error());
    timeout = *parsed;
  }
  // The request carries whole seconds, rounded up so that a limit is not cut short: 1500 ms
  // becomes 2, and 200 ms becomes 1 instead of 0.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(timeout).count();
  // Checked while the count is still wide; the cast below would silently wrap a larger one.
  if (seconds > UINT32_MAX) return Fail(errord::Errorf("invalid --timeout %q: too long", opts_.Get("timeout")));
  v1::CheckpointRequest req;
  req.set_id(opts_.args[0]);
  req.set_checkpoint_dir(AbsolutePath(opts_.args[1], host->cwd));
  req.set_timeout_seconds(static_cast<uint32_t>(seconds));
  req.set_compress(opts_.Has("compress"));
  req.set_leave_running(opts_.Has("leave-running"));
  req.set_snapshot_type(opts_.Get("snapshot-type"));
  // The daemon keeps to the checkpoint's own limit; the call's deadline leaves it room to answer.
  auto ctx = Connection::Context(timeout + kQueryTimeout);
  v1::CheckpointResponse resp;
  const grpc::Status status = conn_.api().Checkpoint(ctx.get(), req, &resp);
  if (!status.ok()) return Fail(conn_.CallError("checkpoint sandbox " + req.id(), status));
  return 0;
}

int Commands::Policy() {
  auto host = HostContext();
  if (!host) return Fail(host.error());
  const std::string& file = opts_.args[1];
  // "-" is passed on unchanged, since as an absolute path it would name a file in the working
  // folder instead of standard input.
  auto text = ReadInput(file == "-" ? file : AbsolutePath(file, host->cwd));
  // Parsing happens on this side as well, so a file that cannot be read as a policy is reported
  // under its name and no call is made.
  if (!text) return Fail(errord::Errorf("read network policy %s: %w", file, text.error()));
  auto policy = ParseNetworkPolicy(*text, file);
  if (!policy) return Fail(policy.error());
  v1::SetNetworkPolicyRequest req;
  req.set_sandbox_id(opts_.args[0]);
  *req.mutable_network_policy() = std::move(*policy);
  auto ctx = Connection::Context(kQueryTimeout);
  v1::SetNetworkPolicyResponse resp;
  const grpc::Status status = conn_.api().SetNetworkPolicy(ctx.get(), req, &resp);
  if (!status.ok()) {
    return Fail(conn_.CallError("set the network policy of sandbox " + req.sandbox_id(), status));
  }
  return 0;
}

int Commands::Runtimes() {
  auto json = JSONOutput();
  if (!json) return Fail(json.error());
  auto ctx = Connection::Context(kQueryTimeout);
  v1::ListAvailableRuntimesResponse resp;
  const grpc::Status status =
      conn_.api().ListAvailableRuntimes(ctx.get(), v1::ListAvailableRuntimesRequest(), &resp);
  if (!status.ok()) return Fail(conn_.CallError("list runtimes", status));
  Print(*json ? Dump(RuntimesJSON(resp)) : RuntimesTable(resp));
  return 0;
}

int Commands::Health() {
  auto ctx = Connection::Context(kQueryTimeout);
  grpc::health::v1::HealthCheckRequest req;
  // Without an argument the service name stays empty, which in the gRPC health protocol asks about
  // the server as a whole.
  if (!opts_.args.empty()) req.set_service(opts_.args[0]);
  grpc::health::v1::HealthCheckResponse resp;
  const grpc::Status status = conn_.health().Check(ctx.get(), req, &resp);
  if (!status.ok()) return Fail(conn_.CallError("health", status));
  Print(grpc::health::v1::HealthCheckResponse::ServingStatus_Name(resp.status()) + "\n");
  // The state is printed either way; the exit status lets a script test it without reading the
  // text.
  return resp.status() == grpc::health::v1::HealthCheckResponse::SERVING ? 0 : kNotServingStatus;
}

// Needs inv.command to be set; Main has dealt with help, where it may be null, before coming here.
int Dispatch(const Invocation& inv) {
  const std::string_view name = inv.command->name;
  // Answered before Dial, so version works without a daemon.
  if (name == "version") {
    Print(VersionBlock("corvalodctl"));
    return 0;
  }
  auto conn = Connection::Dial(inv.socket, inv.socket_source);
  if (!conn) return Fail(conn.error());
  Commands c(**conn, inv);
  if (name == "run") return c.Run(inv.options.Has("detach"));
  // start is run with detaching built in, so Run refuses --rm and --timeout for it too.
  if (name == "start") return c.Run(true);
  if (name == "restore") return c.Restore();
  if (name == "wait") return c.Wait();
  if (name == "rm") return c.Remove();
  if (name == "ps") return c.List();
  if (name == "inspect") return c.Inspect();
  if (name == "stats") return c.Stats();
  if (name == "checkpoint") return c.Checkpoint();
  if (name == "policy") return c.Policy();
  if (name == "runtimes") return c.Runtimes();
  if (name == "health") return c.Health();
  return Fail(errord::Errorf("command %q is not built", name));
}

}  // namespace

// The program name heads the block, with the version and the toolchain indented below it; the
// toolchain's label is itself a constant.
std::string VersionBlock(const std::string& program) {
  return program + ":\n  Version:  " + std::string(version::Version) + "\n  " +
         std::string(version::ToolchainLabel) + ": " + std::string(version::ToolchainVersion) +
         "\n";
}

int Main(const std::vector<std::string>& argv) {
  // A reader of our output that goes away (a pipe into head) ends a write with EPIPE, not the
  // client.
  ::signal(SIGPIPE, SIG_IGN);
  // Drops the program's name; an empty argv is left as it is, since stepping past its end would be
  // undefined.
  const std::vector<std::string> words(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  auto inv = ParseCommandLine(words, std::getenv("CORVALOD_SOCKET"));
  if (!inv) {
    std::string hint = "corvalodctl --help";
    if (words.size() > 0) {
      // The first word that names a command picks the help to point at: "run --bogus" leads to
      // "corvalodctl run --help". Without such a word the general help is named.
      for (const auto& w : words) {
        if (const CommandSpec* c = FindCommand(w)) {
          hint = "corvalodctl " + std::string(c->name) + " --help";
          break;
        }
      }
    }
    std::fprintf(stderr, "corvalodctl: %s\nSee \"%s\".\n", inv.error().Message().c_str(), hint.c_str());
    return kClientErrorStatus;
  }
  if (inv->help) {
    Print(inv->command ? CommandHelp(*inv->command) : GeneralHelp());
    return 0;
  }
  return Dispatch(*inv);
}

}  // namespace corvalod::ctl
