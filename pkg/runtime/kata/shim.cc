// The shim's life: the start and delete command lines, dialling its socket, the task calls, the
// orderly stop with its escalation, the force stop, liveness, and recovery after a restart.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/logging/logging.h"
#include "internal/util/fileutil.h"
#include "internal/util/path.h"
#include "internal/util/process.h"
#include "internal/util/strings.h"
#include "internal/util/unique_fd.h"
#include "pkg/runtime/internal/common/mount_tree.h"
#include "pkg/runtime/internal/common/runtime_marker.h"
#include "pkg/runtime/kata/handler.h"
#include "pkg/runtime/kata/network.h"
#include "pkg/runtime/kata/rootfs.h"
#include "pkg/runtime/kata/task.pb.h"

namespace corvalod::runtime::kata {

using errord::Errorf;

namespace {
std::string trim(std::string_view s) { return std::string(util::TrimSpace(s)); }
}  // namespace
namespace task = containerd::task::v2;

namespace {

// Replaces the content in place, so a reader can meet a half-written file. `mode` applies just
// when the file is created, and less the umask; an existing file keeps its permissions.
errord::Error writePlainFile(const std::string& path, const std::string& data, mode_t mode) {
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return Errorf("open %s: %w", path, errord::Error::FromErrno(errno));
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd.Get(), data.data() + off, data.size() - off);
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the same range is tried
      // again.
      if (errno == EINTR) continue;
      return Errorf("write %s: %w", path, errord::Error::FromErrno(errno));
    }
    // write may take less than it was given. With 100 bytes and a first result of 60, the next
    // round starts at byte 60 with 40 left.
    off += static_cast<size_t>(n);
  }
  // Closed by hand because some file systems report a failed write just at close, and a destructor
  // could not return that error.
  if (auto err = fd.Close()) return Errorf("close %s: %w", path, err);
  return {};
}

// Removes the socket file of a killed shim once the shim has ended (its end closes the listening
// socket). `shimPidfd` is the shim's, -1 when no live shim of the sandbox was found: then nothing
// is known to be ending, and the socket is asked once. A socket that still answers has a live
// server, which keeps it.
void removeDeadShimSocket(const util::Context& ctx, const std::string& address, int shimPidfd) {
  const std::string path(util::TrimPrefix(util::TrimSpace(address), "unix://"));
  if (path.empty() || path[0] != '/') return;
  // lstat does not follow links, so a link or a regular file found at the address is not taken for
  // the socket and stays.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  // While the shim has not ended it may still own the socket, so a wait that runs out leaves the
  // file in place.
  if (shimPidfd >= 0 && !util::WaitPidfd(shimPidfd, ctx, kataShimKillWait)) return;
  // Asked without the caller's Context: one that has ended must not make a live server look gone.
  if (util::UnixConn::Dial(util::Background(), path,
                           util::Clock::now() + std::chrono::seconds(1))) {
    return;
  }
  ::unlink(path.c_str());
}

template <typename Resp>
errord::Result<Resp> call(const util::Context& ctx, ttrpcClient& client, const char* method,
                          const google::protobuf::MessageLite& req) {
  // The reply is filled in by the client and is returned just when the call succeeded; otherwise
  // the caller gets the error and no partial message.
  Resp resp;
  if (auto err = client.Call(ctx, kataTaskService, method, req, &resp)) return err;
  return resp;
}

}  // namespace

// ---- dialling and task calls ----

errord::Result<std::unique_ptr<ttrpcClient>> connectKataShim(const std::string& address) {
  const std::string path = std::string(util::TrimPrefix(trim(address), "unix://"));
  if (path.empty()) return errord::Error::New("empty shim socket address");
  // Each attempt gets a deadline of its own, so a call that tries all three names can take up to
  // three times kataShimDialTimeout.
  auto dial = [](const std::string& name) {
    return util::UnixConn::Dial(util::Background(), name,
                                util::Clock::now() + kataShimDialTimeout);
  };
  auto conn = dial(path);
  if (conn) return std::make_unique<ttrpcClient>(std::move(*conn));
  const errord::Error first = conn.error();
  errord::Error last;
  // A leading NUL byte marks a Linux abstract socket, which has no file. The length of such a name
  // counts, so the same path with and without a trailing NUL names two different sockets, and both
  // are tried.
  for (const std::string& name :
       {std::string(1, '\0') + path, std::string(1, '\0') + path + std::string(1, '\0')}) {
    auto abstract = dial(name);
    if (abstract) return std::make_unique<ttrpcClient>(std::move(*abstract));
    last = abstract.error();
  }
  // The error of the plain path is the wrapped one, which callers can match on; the last abstract
  // attempt is added as text.
  return Errorf("dial %s: %w (abstract socket: %v)", path, first, last);
}

// This wrapper and the ones after it differ in the method name and message types. The name is sent
// as a string, so the compiler cannot catch a mismatch with the service.
errord::Result<task::CreateTaskResponse> createTask(const util::Context& ctx, ttrpcClient& client,
                                                    const task::CreateTaskRequest& req) {
  return call<task::CreateTaskResponse>(ctx, client, "Create", req);
}

errord::Result<task::StartResponse> startTask(const util::Context& ctx, ttrpcClient& client,
                                              const task::StartRequest& req) {
  return call<task::StartResponse>(ctx, client, "Start", req);
}

// The reply comes when the task has exited, so the Context passed in is what bounds the call.
errord::Result<task::WaitResponse> waitTask(const util::Context& ctx, ttrpcClient& client,
                                            const std::string& id) {
  task::WaitRequest req;
  req.set_id(id);
  return call<task::WaitResponse>(ctx, client, "Wait", req);
}

errord::Result<task::StateResponse> stateTask(const util::Context& ctx, ttrpcClient& client,
                                              const std::string& id) {
  task::StateRequest req;
  req.set_id(id);
  return call<task::StateResponse>(ctx, client, "State", req);
}

// Sends SIGKILL to all processes of the task, not just its first one. The reply carries nothing,
// so success is simply the absence of an error.
errord::Error killTask(const util::Context& ctx, ttrpcClient& client, const std::string& id) {
  task::KillRequest req;
  req.set_id(id);
  req.set_signal(SIGKILL);
  req.set_all(true);
  auto resp = call<task::Empty>(ctx, client, "Kill", req);
  return resp ? errord::Error() : resp.error();
}

// The exit details in the reply are dropped; callers learn just whether the delete worked.
errord::Error deleteTask(const util::Context& ctx, ttrpcClient& client, const std::string& id) {
  task::DeleteRequest req;
  req.set_id(id);
  auto resp = call<task::DeleteResponse>(ctx, client, "Delete", req);
  return resp ? errord::Error() : resp.error();
}

errord::Error shutdownTask(const util::Context& ctx, ttrpcClient& client, const std::string& id) {
  task::ShutdownRequest req;
  req.set_id(id);
  auto resp = call<task::Empty>(ctx, client, "Shutdown", req);
  return resp ? errord::Error() : resp.error();
}

// Returns the pid of the shim, not that of the task inside the sandbox.
errord::Result<uint32_t> connectTask(const util::Context& ctx, ttrpcClient& client,
                                     const std::string& id) {
  task::ConnectRequest req;
  req.set_id(id);
  auto resp = call<task::ConnectResponse>(ctx, client, "Connect", req);
  if (!resp) return resp.error();
  return resp->shim_pid();
}

// ---- liveness ----

std::optional<int> parseKataShimPid(const std::string& text) {
  const std::string t = trim(text);
  // INT32_MAX, 2147483647, has ten digits, so any positive pid without a sign fits. The limit also
  // keeps stoll below from overflowing.
  if (t.empty() || t.size() > 10) return std::nullopt;
  size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
  if (i == t.size()) return std::nullopt;
  for (size_t j = i; j < t.size(); j++) {
    if (t[j] < '0' || t[j] > '9') return std::nullopt;
  }
  // The text is known to be digits after an optional sign, so stoll does not throw. "4294967295"
  // gets this far and is refused by the range check. Zero and negative numbers are accepted, so
  // callers have to test for them.
  const long long v = std::stoll(t);
  if (v > INT32_MAX || v < INT32_MIN) return std::nullopt;
  return static_cast<int>(v);
}

bool kataProcessStatAlive(const std::string& stat) {
  // The process name stands in parentheses and may itself contain ") ", so the last match is the
  // one before the state. In "42 (a) b) Z 1" the search from the end finds the Z, where one from
  // the start would find the b.
  const auto end = stat.rfind(") ");
  // Text without a readable state counts as alive: taking a live shim for dead would lead to its
  // sandbox being cleaned up.
  if (end == std::string::npos || end + 2 >= stat.size()) return true;
  return stat[end + 2] != 'Z';
}

bool kataProcessAlive(int pid) {
  // kill gives zero and negative numbers a meaning of their own, namely process groups, so they
  // must not reach it.
  if (pid <= 0) return false;
  // Signal 0 just tests for existence. EPERM means the process is there but belongs to someone
  // else, so it counts as alive.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  auto stat = util::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  // A zombie still answers signal 0, so its state has to be read to see that it has ended.
  return kataProcessStatAlive(*stat);
}

bool waitForKataProcess(int pid, std::chrono::milliseconds timeout, const util::Context& ctx) {
  // The pidfd is opened before the liveness test, so a pid reused after it is not waited for.
  auto pidfd = util::OpenPidfd(pid_t(std::max(pid, 0)));
  if (!kataProcessAlive(pid)) return false;
  // Returns true when the process outlived the wait. If the wait timed out, the Context ended or
  // no pidfd could be opened, the answer comes from a fresh check.
  if (pidfd && util::WaitPidfd(pidfd->Get(), ctx, timeout)) return false;
  return kataProcessAlive(pid);
}

namespace {

// Whether /proc/<pid>/exe names `binary` with its links resolved. A shim re-executes itself by its
// resolved path, so with a configured link under another name its argv[0] no longer carries the
// configured base name; the executable still identifies it.
bool runsResolvedProgram(int pid, const std::string& binary) {
  char exe[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof(exe) - 1);
  // readlink adds no terminating NUL, so the string is built from the returned length.
  if (n < 0) return false;
  std::string target(exe, static_cast<size_t>(n));
  // The kernel adds this ten-character suffix once the executable has been unlinked, as when a
  // package update replaces it. A shim started before that still has to match.
  if (target.ends_with(" (deleted)")) target.resize(target.size() - 10);
  char resolved[PATH_MAX];
  // A binary that cannot be resolved is compared by its configured path.
  const std::string program = ::realpath(binary.c_str(), resolved) != nullptr ? resolved : binary;
  return util::CleanPath(target) == util::CleanPath(program);
}

}  // namespace

// Tells whether the pid is the shim of this very sandbox: the program has to match by base name or
// by resolved executable, and the arguments must carry the id in the form shimCommand() passes it.
// A pid file alone proves little, because pids are reused.
bool kataShimCmdlineMatches(int pid, const std::string& binary, const std::string& id) {
  if (pid <= 0) return false;
  auto raw = util::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  // A zombie has an empty command line, so it is not matched.
  if (!raw || raw->empty()) return false;
  std::vector<std::string> argv;
  size_t start = 0;
  // Arguments in /proc are each ended by a NUL. The bytes "shim", NUL, "-id", NUL, "a", NUL give
  // three entries; a last one without its NUL is still taken.
  while (start < raw->size()) {
    size_t end = raw->find('\0', start);
    if (end == std::string::npos) end = raw->size();
    argv.push_back(raw->substr(start, end - start));
    start = end + 1;
  }
  if (argv.empty()) return false;
  if (util::Base(argv[0]) != util::Base(binary) && !runsResolvedProgram(pid, binary)) return false;
  // Stops one short of the end so that "-id" has a value after it. The whole value is compared, so
  // "sbox-1" does not match a shim of "sbox-10".
  for (size_t i = 1; i + 1 < argv.size(); i++) {
    if (argv[i] == "-id" && argv[i + 1] == id) return true;
  }
  return false;
}

// Either file is enough, since a start can fail between the two. startShim() uses this to decide
// whether a failed start has left something to stop.
bool kataShimStateExists(const std::string& bundle) {
  struct stat st {};
  return ::lstat(util::Join(bundle, kKataShimPidFile).c_str(), &st) == 0 ||
         ::lstat(util::Join(bundle, kKataShimAddressFile).c_str(), &st) == 0;
}

bool isKataRuntimeBundle(const std::string& bundle) {
  auto data = util::ReadFile(util::Join(bundle, common::kRuntimeMarkerFile));
  if (!data) return false;
  // Parsing runs with exceptions off, so broken JSON gives a discarded value and the bundle is
  // treated as not belonging to this runtime. Recovery depends on that answer before it cleans up
  // a bundle without a pid file.
  auto doc = nlohmann::json::parse(*data, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  auto it = doc.find("runtime");
  return it != doc.end() && it->is_string() && it->get<std::string>() == kRuntimeName;
}

bool Handler::shimAlive(int pid, const std::string& id) const {
  return kataProcessAlive(pid) && kataShimCmdlineMatches(pid, f_.binary, id);
}

// ---- helpers ----

errord::Result<std::string> Handler::bundlePath(const std::string& id) const {
  auto p = util::JoinWithinRoot(f_.sandboxRoot, id);
  if (!p) return Errorf("resolve kata sandbox bundle: %w", p.error());
  return *p;
}

errord::Error Handler::cleanupSharedPath(const std::string& id) const {
  // Without a shared root there is no path to clean, and going on would join the id to an empty
  // root.
  if (f_.sharedRoot.empty()) return {};
  auto p = util::JoinWithinRoot(f_.sharedRoot, id);
  if (!p) return Errorf("resolve Kata shared path: %w", p.error());
  // What the shim shares with the guest can still have mounts below it: never delete through them.
  // On a memory file system (the usual /run) the bin removes it in place, so that its pages stop
  // charging the pooled cgroup before the next sandbox takes that cgroup.
  if (auto err = common::DiscardTreeNoMounts(f_.garbage.get(), *p)) {
    return Errorf("remove Kata shared path %s: %w", *p, err);
  }
  return {};
}

util::Command Handler::shimCommand(const std::string& id, const std::string& bundle,
                                   const std::string& action) const {
  util::Command cmd;
  // Start and delete share these arguments, so both address the same sandbox. "-id" directly
  // followed by the id is also what kataShimCmdlineMatches() looks for; changing that form would
  // make live shims look foreign. The action follows the flags.
  cmd.args = {f_.binary,   "-id",       id,     "-namespace",      kataShimNamespace,
              "-address",  kataShimContainerdAddress, "-bundle", bundle,
              "-publish-binary", kataShimPublishBinary, action};
  // containerd shims take their working directory as the bundle, so the command must run there.
  cmd.dir = bundle;
  return cmd;
}

// ---- start ----

errord::Result<std::unique_ptr<ttrpcClient>> Handler::startShim(const util::Context& ctx,
                                                                const std::string& id,
                                                                const std::string& bundle) {
  {
    // Opened just to make sure the log exists before the shim starts; the descriptor closes at the
    // end of this block. Append mode leaves earlier output in place.
    util::UniqueFd log(::open(util::Join(bundle, kKataShimLogFile).c_str(),
                              O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!log) return Errorf("prepare shim log: %w", errord::Error::FromErrno(errno));
  }
  // The steps run in a lambda so that each early error return reaches the clean-up after it.
  auto started = [&]() -> errord::Result<std::unique_ptr<ttrpcClient>> {
    util::Command cmd = shimCommand(id, bundle, "start");
    auto res = util::Run(ctx, cmd);
    if (res.err) {
      const std::string stderrText = trim(res.stderr_data);
      if (!stderrText.empty()) return Errorf("shim start: %w: %s", res.err, stderrText);
      return Errorf("shim start: %w", res.err);
    }
    std::string address = trim(res.stdout_data);
    // Standard output comes first; if it is empty, the address file in the bundle is used instead.
    if (address.empty()) {
      auto file = util::ReadFile(util::Join(bundle, kKataShimAddressFile));
      if (!file) return Errorf("shim returned an empty address: %w", file.error());
      address = trim(*file);
    }
    // Written back in either case, because forceStopShim() and recoverShims() read the address
    // from the bundle, the latter after a restart when the in-memory entry is gone.
    if (auto err = writePlainFile(util::Join(bundle, kKataShimAddressFile), address + "\n", 0644)) {
      return Errorf("persist shim address: %w", err);
    }
    auto pidText = util::ReadFile(util::Join(bundle, kKataShimPidFile));
    if (!pidText) return Errorf("read shim pid: %w", pidText.error());
    const auto pid = parseKataShimPid(*pidText);
    if (!pid || *pid <= 0) return Errorf("invalid shim pid %q", trim(*pidText));
    auto client = connectKataShim(address);
    if (!client) return Errorf("connect shim: %w", client.error());
    // Recorded last, once the shim has answered a connection, so a failed start does not leave an
    // entry for stopShim() to find.
    shims_.Set(id, kataShimInstance{.pid = *pid,
                                    .address = address,
                                    .createdAt = std::chrono::system_clock::now(),
                                    .bundlePath = bundle});
    return std::move(*client);
  }();
  if (started) return started;
  errord::Error err = started.error();
  if (kataShimStateExists(bundle)) {
    // Uses a fresh Context because the caller's may have ended, and that may be the very reason
    // the start failed.
    auto [cleanupCtx, cancel] = util::WithTimeout(util::Background(), kataStartCleanupTimeout);
    if (auto ferr = forceStopShim(cleanupCtx, id, bundle)) {
      // The start error stays first and the clean-up error is added, so neither hides the other.
      err = errord::Join(err, Errorf("clean up Kata shim after failed start: %w", ferr));
    }
    cancel();
  }
  return err;
}

// ---- stop ----

errord::Error Handler::forceStopShim(const util::Context& ctx, const std::string& id,
                                     const std::string& bundle) {
  // The shim binary's own delete runs first, and its error is kept but does not end the method:
  // killing the process and removing its files must happen even when the binary fails. The error
  // is returned at the end, so a caller can see a failure although the shim is gone.
  util::Command cmd = shimCommand(id, bundle, "delete");
  cmd.stdout_to = util::Output::Null();
  cmd.stderr_to = util::Output::Null();
  const errord::Error deleteErr = util::Run(ctx, cmd).err;
  util::UniqueFd shimPidfd;
  int shimPid = 0;
  if (auto text = util::ReadFile(util::Join(bundle, kKataShimPidFile))) {
    // Only the sandbox's own shim is killed: the pid of one long gone may name anything now. The
    // identity read from /proc belongs to the pidfd's process only while it lives, so it is
    // checked once the pidfd is open.
    if (auto pid = parseKataShimPid(*text); pid && *pid > 0) {
      if (auto pidfd = util::OpenPidfd(*pid); pidfd && shimAlive(*pid, id)) {
        (void)util::SignalPidfd(pidfd->Get(), SIGKILL);
        shimPidfd = std::move(*pidfd);
        shimPid = *pid;
      }
    }
  }
  shims_.Remove(id);
  // SIGKILL is only sent: the shim still holds the guest and the mounts below the bundle until it
  // has ended, so the clean-up after this waits for that (without the caller's Context, which may
  // have ended: a kill is not taken back).
  const bool ended = !shimPidfd || util::WaitPidfd(shimPidfd.Get(), util::Background(),
                                                   kataShimKillWait);
  // Returns before the pid and address files are removed, so a later attempt or a restart can
  // still find the process.
  if (!ended) {
    return errord::Join(deleteErr, Errorf("kata shim process %d did not stop", shimPid));
  }
  // A killed shim leaves its socket file behind; it serves nobody now.
  if (auto address = util::ReadFile(util::Join(bundle, kKataShimAddressFile))) {
    // Has to come before the unlinking below, since the address is read from one of those files.
    removeDeadShimSocket(ctx, *address, shimPidfd.Get());
  }
  ::unlink(util::Join(bundle, kKataShimPidFile).c_str());
  ::unlink(util::Join(bundle, kKataShimAddressFile).c_str());
  return deleteErr;
}

// Stops a tracked sandbox step by step: kill the task, wait for it, delete it, shut the shim down,
// then wait for the process. A failed delete or a shim that will not exit leads to
// forceStopShim(), as does a sandbox that is not tracked or cannot be dialled.
errord::Error Handler::stopShim(const util::Context& ctx, const std::string& id) {
  auto inst = shims_.Get(id);
  if (!inst) {
    auto bundle = bundlePath(id);
    if (!bundle) return bundle.error();
    auto err = forceStopShim(ctx, id, *bundle);
    // Without a shim or a bundle there is nothing of the sandbox left to stop: the error says so
    // and also counts as "not found", so that callers can take the sandbox as gone.
    struct stat st {};
    // Both conditions are needed: a force stop that succeeded is plain success, and an error with
    // the bundle still present must not be read as "not found".
    if (err && ::stat(bundle->c_str(), &st) != 0 && errno == ENOENT) {
      return errord::Error::Wrap(err.Message(), {err, errord::ErrNotFound});
    }
    return err;
  }
  auto client = connectKataShim(inst->address);
  if (!client) return forceStopShim(ctx, id, inst->bundlePath);

  {
    auto [killCtx, cancel] = util::WithTimeout(ctx, kataStopCallTimeout);
    // Just logged, because the task may have ended by itself; if it still runs, the delete below
    // will report the trouble.
    if (auto err = killTask(killCtx, **client, id)) logging::Debugf("kata: task kill %s: %v", id, err);
    cancel();
  }
  {
    // Waits without the caller's Context, so that one that has ended does not cut short the task's
    // time to exit before the delete, which expects a stopped task.
    auto [waitCtx, cancel] = util::WithTimeout(util::Background(), kataStopCallTimeout);
    if (auto r = waitTask(waitCtx, **client, id); !r) {
      logging::Debugf("kata: task wait after kill %s: %v", id, r.error());
    }
    cancel();
  }
  errord::Error stopErr;
  {
    auto [deleteCtx, cancel] = util::WithTimeout(ctx, kataDeleteCallTimeout);
    // Of the four calls, this is the one whose failure is kept and leads to a force stop even if
    // the shim process exits.
    if (auto err = deleteTask(deleteCtx, **client, id)) stopErr = Errorf("task delete: %w", err);
    cancel();
  }
  {
    auto [shutdownCtx, cancel] = util::WithTimeout(util::Background(), kataStopCallTimeout);
    if (auto err = shutdownTask(shutdownCtx, **client, id)) {
      // The shim may close the connection while it exits, so an error here says little; whether it
      // is gone is checked on the process below.
      logging::Debugf("kata: task shutdown %s: %v", id, err);
    }
    cancel();
  }
  (*client)->Close();
  shims_.Remove(id);

  // Returns true if the shim outlived the timeout. The pidfd is opened before the identity check,
  // so the wait is tied to the process that was checked and not to a later one with the same pid.
  auto stillAlive = [&](std::chrono::milliseconds timeout) {
    auto pidfd = util::OpenPidfd(pid_t(std::max(inst->pid, 0)));
    if (!shimAlive(inst->pid, id)) return false;
    if (pidfd && util::WaitPidfd(pidfd->Get(), util::Background(), timeout)) return false;
    return shimAlive(inst->pid, id);
  };
  bool alive = stillAlive(kataShimExitWait);
  if (alive) {
    ::kill(inst->pid, SIGKILL);
    // SIGKILL takes effect after kill returns, so the process gets a second, separate wait before
    // it counts as stuck.
    alive = stillAlive(kataShimKillWait);
  }
  // With `stopErr` set this runs even when the process has exited, so that the binary's delete can
  // release what the task delete did not.
  if (stopErr || alive) {
    if (auto ferr = forceStopShim(ctx, id, inst->bundlePath)) {
      return errord::Join(stopErr, Errorf("force stop: %w", ferr));
    }
    // Looked at once more by the pid in memory, because forceStopShim() works from the pid file,
    // which may be missing or name something else.
    if (shimAlive(inst->pid, id)) {
      return errord::Join(stopErr, Errorf("kata shim process %d did not stop", inst->pid));
    }
  }
  // A failed task delete is not reported once the force stop has succeeded and the shim is gone.
  return {};
}

// ---- recovery ----

void Handler::cleanupOrphanedShim(const std::string& id, const std::string& bundle) {
  auto [ctx, cancel] = util::WithTimeout(util::Background(), kataRollbackTimeout);
  const errord::Error stopErr = forceStopShim(ctx, id, bundle);
  cancel();
  // A braced list is evaluated from left to right, so the rootfs is unmounted before the request
  // mounts, both after the shim was stopped. Each step runs whatever the one before returned.
  std::vector<errord::Error> errs{stopErr, cleanupKataRootfs(bundle, mountOps()),
                                  cleanupKataMounts(bundle, mountOps())};
  cleanupKataNetwork(bundle);
  // If the stop failed, a shim may still be using the shared directory, so it is left in place.
  if (!stopErr) errs.push_back(cleanupSharedPath(id));
  if (auto err = errord::Join(errs)) {
    logging::Warnf("kata: clean orphaned sandbox %s: %v", id, err);
  } else {
    logging::Infof("kata: cleaned orphaned sandbox %s", id);
  }
}

void Handler::recoverShims() {
  std::error_code ec;
  // The error code form does not throw, so a missing or unreadable root ends recovery with a
  // warning.
  std::filesystem::directory_iterator it(f_.sandboxRoot, ec);
  if (ec) {
    logging::Warnf("kata: scan bundles for recovery: %v", errord::Error::FromErrno(ec.value()));
    return;
  }
  for (const auto& entry : it) {
    std::error_code typeErr;
    // is_directory follows links, so a link to a directory has to be excluded separately; cleaning
    // it up would act on a tree elsewhere.
    if (!entry.is_directory(typeErr) || entry.is_symlink(typeErr)) continue;
    const std::string id = entry.path().filename().string();
    const std::string bundle = util::Join(f_.sandboxRoot, id);
    auto pidText = util::ReadFile(util::Join(bundle, kKataShimPidFile));
    if (!pidText) {
      // Without a pid file the runtime marker has to prove the bundle is this runtime's; other
      // directories under the root are left untouched.
      if (isKataRuntimeBundle(bundle)) cleanupOrphanedShim(id, bundle);
      continue;
    }
    const auto pid = parseKataShimPid(*pidText);
    // Covers an unreadable pid, a dead process and a pid now used by another program. All three
    // mean that this sandbox has lost its shim.
    if (!pid || !shimAlive(*pid, id)) {
      cleanupOrphanedShim(id, bundle);
      continue;
    }
    auto address = util::ReadFile(util::Join(bundle, kKataShimAddressFile));
    if (!address) {
      // The shim is alive, so the sandbox is neither cleaned up nor tracked. A later stopShim()
      // finds no entry and takes the force stop. The same holds when the connection below fails.
      logging::Warnf("kata: recover %s without address: %v", id, address.error());
      continue;
    }
    auto client = connectKataShim(trim(*address));
    if (!client) {
      logging::Warnf("kata: reconnect %s: %v", id, client.error());
      continue;
    }
    (*client)->Close();
    // The bundle's modification time stands in for the start time, which was held in memory; the
    // current time remains if stat fails.
    auto createdAt = std::chrono::system_clock::now();
    struct stat st {};
    if (::stat(bundle.c_str(), &st) == 0) {
      createdAt = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    }
    // The same fields startShim() records, so a recovered sandbox is stopped the same way as one
    // started by this process.
    shims_.Set(id, kataShimInstance{.pid = *pid,
                                    .address = trim(*address),
                                    .createdAt = createdAt,
                                    .bundlePath = bundle});
    logging::Infof("kata: recovered sandbox %s with shim pid %d", id, *pid);
  }
}

}  // namespace corvalod::runtime::kata
