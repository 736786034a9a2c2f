/*
 * Shares host directories with a VM through virtiofsd. The exports are first bound read-only into
 * a private tmpfs; virtiofsd is then started on that tree and counts as up once its socket exists,
 * after which its process group can be put into a cgroup. A small state of PID, socket path and
 * shared directory is enough to find the daemon again later, so the tear-down first proves that
 * the PID still belongs to it. The daemon stops first, then the tree is unmounted, and only then
 * is the directory removed.
 */
#include "pkg/runtime/firecracker/virtiofs.h"

#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "internal/util/fileutil.h"
#include "internal/util/fsutil.h"
#include "internal/util/path.h"
#include "internal/util/strings.h"
#include "internal/util/undo.h"
#include "pkg/cgroupmanager/cgroup_ops.h"
#include "pkg/runtime/firecracker/api.h"
#include "pkg/runtime/firecracker/poll_ticker.h"

namespace corvalod::runtime::firecracker {

using errord::Error;
using errord::Errorf;
using namespace std::chrono_literals;

namespace {

// Must be called right after the failed system call, before anything else can change errno.
Error virtiofsErrnoError() { return Error::FromErrno(errno); }

// The ID of `pid`'s process group, or -1.
pid_t groupOf(pid_t pid) { return ::getpgid(pid); }

// SIGKILL to the whole group when `pid` leads it, else to the process alone.
int signalGroupOrProcess(pid_t pid, int sig) {
  // A negative PID addresses a group. It is used only for a leader, because the group of any other
  // process may include processes that have nothing to do with virtiofsd.
  if (groupOf(pid) == pid) return ::kill(-pid, sig);
  return ::kill(pid, sig);
}

// The flag tells a file that could not be read from one that is empty; both give an empty string.
std::string readText(const std::string& path, bool* ok) {
  auto data = util::ReadFile(path);
  *ok = bool(data);
  return data ? *data : std::string();
}

}  // namespace

// ---- the waiter ----

firecrackerVirtioFSProcess::~firecrackerVirtioFSProcess() {
  // Cancels the waiter's context first: the join below would otherwise last as long as virtiofsd
  // runs. The thread uses this object through a plain pointer, so it must have ended before any
  // member goes away.
  if (stop_) stop_();
  waiter_ = std::jthread();  // joins
  // A virtiofsd that still runs is given up, not killed: its persisted state stands for it.
  if (command_ && !done()) (void)command_->Release();
}

// The result stays in place once it is set, so several callers may wait, in any order and more
// than once.
Error firecrackerVirtioFSProcess::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_; });
  return err_;
}

// An empty optional means that the context ended first, which is different from an empty Error,
// the mark of a clean exit.
std::optional<Error> firecrackerVirtioFSProcess::wait(const util::Context& ctx) {
  std::unique_lock lock(mu_);
  if (!ctx.Wait(cv_, lock, [&] { return done_; })) return std::nullopt;
  return err_;
}

bool firecrackerVirtioFSProcess::done() const {
  std::lock_guard lock(mu_);
  return done_;
}

std::shared_ptr<firecrackerVirtioFSProcess> waitFirecrackerVirtioFSCommand(
    std::unique_ptr<util::Process> command) {
  // The PID is read before the command is moved in, and the thread starts last, when the fields it
  // uses are set.
  std::shared_ptr<firecrackerVirtioFSProcess> p(new firecrackerVirtioFSProcess());
  p->pid_ = command->Pid();
  p->command_ = std::move(command);
  auto [ctx, cancel] = util::WithCancel(util::Background());
  p->stop_ = cancel;
  // A shared pointer held by the thread would keep the record alive for as long as the process
  // runs, so its destructor could not stop the wait. The plain pointer stays valid because the
  // destructor joins the thread.
  auto* raw = p.get();
  p->waiter_ = std::jthread([raw, ctx = ctx] {
    auto st = raw->command_->Wait(ctx);
    // After a cancelled wait done_ stays false, which is how the destructor knows that the process
    // has to be released.
    if (!st && ctx.Done()) return;  // the record goes away first
    {
      std::lock_guard lock(raw->mu_);
      raw->err_ = st ? st->Err() : st.error();
      raw->done_ = true;
    }
    raw->cv_.notify_all();
  });
  return p;
}

// ---- the staging tree ----

errord::Result<std::string> firecrackerVirtioFSExportPath(const std::string& root,
                                                          const std::string& relative) {
  if (relative.empty() || relative.starts_with("/")) {
    return Errorf("invalid virtio-fs export path %q", relative);
  }
  // The path is judged after cleaning: a/../b becomes b and is allowed, a/../../b becomes ../b and
  // is refused. A path that cleans to "." would cover the staging root itself.
  const std::string clean = util::CleanPath(relative);
  auto escapes = [&] { return Errorf("virtio-fs export path %q escapes its root", relative); };
  if (clean == "." || clean == ".." || clean.starts_with("../")) return escapes();
  const std::string joined = util::Join(root, clean);
  const std::string croot = util::CleanPath(root);
  // The slash keeps a root of /run/a from accepting /run/ab. For a root of "/" it must not be
  // added, since no cleaned path begins with two slashes.
  if (joined != croot && !joined.starts_with(croot == "/" ? "/" : croot + "/")) return escapes();
  return joined;
}

Error unmountFirecrackerVirtioFSShared(const std::string& shared_dir) {
  // The lazy detach works even while files below are still open. EINVAL means that nothing is
  // mounted there and ENOENT that the directory is gone; both count as done, so the call can be
  // repeated.
  if (::umount2(shared_dir.c_str(), MNT_DETACH) == 0 || errno == EINVAL || errno == ENOENT) {
    return {};
  }
  return Errorf("unmount virtio-fs shared directory %s: %w", shared_dir, virtiofsErrnoError());
}

Error prepareFirecrackerVirtioFSShared(const std::string& shared_dir,
                                       const std::vector<firecrackerVirtioFSExport>& exports) {
  if (exports.empty()) return Error::New("virtio-fs export list is empty");
  int rc;
  do {
    // A directory that already exists is an error, so a tree belonging to another run is never
    // taken over.
    rc = ::mkdir(shared_dir.c_str(), 0700);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return Errorf("create virtio-fs shared directory: %w",
                  Errorf("mkdir %s: %w", shared_dir, virtiofsErrnoError()));
  }
  // The directory is removed only once nothing is mounted on it any more. The flag the steps
  // share is declared before them, so it outlives them.
  bool stillMounted = false;
  util::Undo undo;
  // Relies on the detach step, added later, running before this one and setting the flag. With a
  // mount still in place the directory is left alone, because the exported host directories may be
  // reachable below it.
  undo.Add([&]() -> Error {
    if (stillMounted) return {};
    return util::RemoveAllOneFilesystem(shared_dir);
  });
  // The tmpfs holds only the directories that serve as mount points, so 1 MiB is enough.
  if (::mount("tmpfs", shared_dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700,size=1m") != 0) {
    return undo.Run(Errorf("mount virtio-fs staging tmpfs: %w", virtiofsErrnoError()));
  }
  undo.Add([&]() -> Error {
    Error detach = unmountFirecrackerVirtioFSShared(shared_dir);
    stillMounted = static_cast<bool>(detach);
    return detach;
  });
  // Has to come before the binds: in a shared mount they would spread to other mount namespaces
  // and could outlive the detach here.
  if (::mount("", shared_dir.c_str(), nullptr, MS_PRIVATE | MS_REC, nullptr) != 0) {
    return undo.Run(Errorf("make virtio-fs staging mount private: %w", virtiofsErrnoError()));
  }
  std::vector<std::string> targets;
  for (const auto& e : exports) {
    auto target = firecrackerVirtioFSExportPath(shared_dir, e.RelativePath);
    if (!target) return undo.Run(target.error());
    // Targets are compared after cleaning, so a and ./a count as duplicates. A second bind on the
    // same target would hide the first.
    if (std::find(targets.begin(), targets.end(), *target) != targets.end()) {
      return undo.Run(Errorf("duplicate virtio-fs export path %q", e.RelativePath));
    }
    targets.push_back(*target);
    auto source = validateFirecrackerDirectory(e.Source);
    if (!source) return undo.Run(Errorf("validate virtio-fs export %s: %w", e.Source, source.error()));
    std::error_code ec;
    std::filesystem::create_directories(*target, ec);
    if (!ec) {
      std::filesystem::permissions(*target, std::filesystem::perms::owner_all, ec);
    }
    if (ec) {
      return undo.Run(Errorf("create virtio-fs export target %s: %w", *target,
                             Error::FromErrno(ec.value())));
    }
    // The bind uses the path that the validation returned, not the one in the export.
    if (::mount(source->c_str(), target->c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      return undo.Run(Errorf("bind virtio-fs export %s: %w", *source, virtiofsErrnoError()));
    }
    // The kernel ignores the read-only flag when a bind is first made, so a second call has to set
    // it. If that fails the whole tree is undone, and no writable export is left behind.
    if (::mount("", target->c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NODEV,
                nullptr) != 0) {
      return undo.Run(Errorf("remount virtio-fs export %s read-only: %w", *source, virtiofsErrnoError()));
    }
  }
  // From here on the tree belongs to the caller, and cleanupFirecrackerVirtioFS takes it down.
  undo.Dismiss();
  return {};
}

// ---- virtiofsd ----

std::vector<std::string> firecrackerVirtioFSArgs(const std::string& shared_dir,
                                                 const std::string& socket_path) {
  // firecrackerVirtioFSProcessMatches looks for these same options in the running process. A
  // change here needs the same change there, or a live daemon is taken for a stranger and the
  // tear-down neither signals it nor waits for it.
  return {"--shared-dir", shared_dir, "--socket-path", socket_path, "--readonly",
          "--no-announce-submounts", "--sandbox", "namespace", "--inode-file-handles=never",
          "--migration-mode", "find-paths", "--migration-on-error", "abort"};
}

errord::Result<firecrackerVirtioFSStarted> startFirecrackerVirtioFS(
    const util::Context& ctx, const std::string& program, const std::string& shared_dir,
    const std::string& socket_path, int stdout_fd, int stderr_fd) {
  // A socket left from an earlier run would satisfy the poll below at once, before the new process
  // listens.
  if (auto err = removeFirecrackerSocket(socket_path)) return err;
  std::vector<std::string> args{program};
  for (auto& a : firecrackerVirtioFSArgs(shared_dir, socket_path)) args.push_back(std::move(a));
  // A negative descriptor sends that stream to the null device. The new group makes the PID a
  // group leader, which both the group signals and the cgroup attachment depend on.
  util::Command cmd{.args = args,
                    .stdout_to = stdout_fd >= 0 ? util::Output::Fd(stdout_fd) : util::Output::Null(),
                    .stderr_to = stderr_fd >= 0 ? util::Output::Fd(stderr_fd) : util::Output::Null(),
                    .new_process_group = true};
  // Not bound to the caller's context: virtiofsd outlives the start.
  auto started = util::Start(util::Background(), cmd);
  if (!started) return Errorf("start virtiofsd: %w", started.error());
  const pid_t pid = (*started)->Pid();
  auto process = waitFirecrackerVirtioFSCommand(std::move(*started));
  firecrackerVirtioFSState state{pid, socket_path, shared_dir};

  // Only the wait for the socket is bound to the caller's context and the startup limit.
  auto [wait_ctx, cancel] = util::WithTimeout(ctx, firecrackerVirtioFSStartup);
  pollTicker ticker(5ms);
  for (;;) {
    struct stat st;
    if (::lstat(socket_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      cancel();
      return firecrackerVirtioFSStarted{state, process};
    }
    if (process->done()) {
      cancel();
      // The process has already ended, so this returns at once. A clean exit is a failure here
      // too, only without a cause to report.
      Error err = process->wait();
      if (err) return Errorf("virtiofsd exited before creating its socket: %w", err);
      return Error::New("virtiofsd exited before creating its socket");
    }
    if (auto err = ticker.Wait(wait_ctx)) {
      cancel();
      // The group is killed and the leader waited for before the error goes back, so the caller
      // may take the shared tree down right away.
      signalGroupOrProcess(pid, SIGKILL);
      (void)process->wait();
      return Errorf("wait for virtiofsd socket: %w", err);
    }
  }
}

// ---- cgroups ----

Error attachFirecrackerProcess(const std::string& cgroup_path, int64_t pid,
                               const firecrackerCgroupHost& host) {
  // Writing 0 to cgroup.procs would move the calling process itself, and 1 is init, so both are
  // refused along with negative values.
  if (cgroup_path.empty() || pid <= 1) return Error::New("invalid Firecracker cgroup attachment");
  const std::string text = std::to_string(pid);
  const auto mode = host.mode;
  switch (mode) {
    case cgroupmanager::Legacy:
    case cgroupmanager::Hybrid: {
      auto hierarchies = cgroupmanager::v1Locate(cgroup_path);
      if (!hierarchies) return hierarchies.error();
      if (hierarchies->empty()) {
        return Errorf("cgroup %s: %w", cgroup_path, Error::FromErrno(ENOENT));
      }
      // In version 1 each hierarchy has its own tree, and the process has to join all of those
      // located. The first failure ends the loop, and the hierarchies already written keep the
      // process.
      for (const auto& h : *hierarchies) {
        if (auto err = cgroupmanager::writeCgroupFile(util::Join(h.path, cgroup_path, "cgroup.procs"), text)) {
          return err;
        }
      }
      return {};
    }
    case cgroupmanager::Unified:
      return cgroupmanager::writeCgroupFile(
          util::Join(host.v2Mount, cgroup_path, "cgroup.procs"), text);
    default:
      return Errorf("cgroup mode %d is unavailable", int(mode));
  }
}

errord::Result<int64_t> firecrackerProcessGroupFromStat(std::string_view stat) {
  // The command name stands in parentheses and may itself hold spaces and parentheses, so the last
  // one is the end to look for. In "42 (a) b) S 1 42 42" the fields after it are S, 1 and 42, and
  // the one at index 2 is the group.
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) {
    return Error::New("malformed process stat");
  }
  auto fields = util::Fields(stat.substr(close + 2));
  if (fields.size() < 3) return Error::New("process stat lacks process group");
  const std::string_view f = fields[2];
  int64_t group = 0;
  auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), group);
  // The number must fill the whole field, and groups 0 and 1 are refused.
  if (ec != std::errc() || p != f.data() + f.size() || group <= 1) {
    return Errorf("invalid process group %q", f);
  }
  return group;
}

errord::Result<std::vector<int64_t>> firecrackerProcessGroupPIDs(int64_t leader) {
  if (leader < 2) return Error::New("invalid virtiofsd process group leader");
  const pid_t group = ::getpgid(pid_t(leader));
  if (group < 0) return Errorf("get virtiofsd process group: %w", virtiofsErrnoError());
  // A process that does not lead its group may share it with unrelated processes, and these would
  // be moved along with it.
  if (group != leader) {
    return Errorf("virtiofsd pid %d is not its process group leader (group %d)", leader, group);
  }
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return Errorf("read process table: %w", virtiofsErrnoError());
  std::vector<int64_t> pids;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    int64_t pid = 0;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Skips the entries of /proc that are not processes, such as "self" or "meminfo", and init.
    if (ec != std::errc() || p != name.data() + name.size() || pid <= 1) continue;
    auto stat = util::ReadFile("/proc/" + std::string(name) + "/stat");
    // A process may end between the listing and this read; it is then no longer a member.
    if (!stat) continue;
    auto g = firecrackerProcessGroupFromStat(*stat);
    if (g && *g == group) pids.push_back(pid);
  }
  ::closedir(d);
  // The leader was there before the scan, so its absence means that it ended meanwhile and the
  // list is of no use.
  if (std::find(pids.begin(), pids.end(), leader) == pids.end()) {
    return Errorf("virtiofsd process group leader %d disappeared", leader);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

Error attachFirecrackerVirtioFSProcessGroup(const std::string& cgroup_path, int64_t pid) {
  // The leader goes first: children it forks from now on start in the new cgroup, and the scan
  // that follows has to catch only those forked earlier.
  if (auto err = attachFirecrackerProcess(cgroup_path, pid)) {
    return Errorf("attach virtiofsd leader %d to cgroup: %w", pid, err);
  }
  auto pids = firecrackerProcessGroupPIDs(pid);
  if (!pids) return pids.error();
  for (int64_t member : *pids) {
    if (member == pid) continue;
    if (auto err = attachFirecrackerProcess(cgroup_path, member)) {
      // A member that ended since the scan needs no attachment. For the leader above the same
      // error is a failure.
      if (errord::IsErrno(err, ESRCH)) continue;
      return Errorf("attach virtiofsd process %d to cgroup: %w", member, err);
    }
  }
  return {};
}

// ---- identity, signals and the tear-down ----

bool firecrackerVirtioFSProcessMatches(const firecrackerVirtioFSState* state,
                                       const std::string& program) {
  // The upper bound keeps the cast to pid_t from turning a large number into some other PID.
  // Signal 0 sends nothing and only tests that the process exists and may be signalled.
  if (state == nullptr || state->PID < 2 || state->PID > INT_MAX || ::kill(pid_t(state->PID), 0) != 0) {
    return false;
  }
  const std::string dir = "/proc/" + std::to_string(state->PID);
  bool ok = false;
  const std::string stat = readText(dir + "/stat", &ok);
  const size_t close = stat.rfind(')');
  // The state letter follows the command name. A zombie still answers signal 0 but has ended, so
  // it does not count as running.
  if (!ok || close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') {
    return false;
  }
  char buf[PATH_MAX];
  ssize_t n = ::readlink((dir + "/exe").c_str(), buf, sizeof(buf) - 1);
  if (n < 0) return false;
  std::string exe(buf, size_t(n));
  // The kernel adds these ten characters when the program file has been removed or replaced.
  // Cutting them off keeps a running daemon recognisable after its program was upgraded.
  if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
  std::string want = program;
  // The link in /proc names the resolved file, so the program path is resolved too; if that fails
  // it is compared as given. The buffer can be reused because exe holds its own copy.
  if (::realpath(program.c_str(), buf) != nullptr) want = buf;
  if (util::CleanPath(exe) != util::CleanPath(want)) return false;
  std::string cmdline = readText(dir + "/cmdline", &ok);
  if (!ok || cmdline.empty()) return false;
  while (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
  // The arguments are separated by zero bytes, and those at the end were removed so that no empty
  // argument follows the last one.
  const auto parts = util::Split(cmdline, '\0');
  auto pair = [&](std::string_view a, std::string_view b) {
    for (size_t i = 0; i + 1 < parts.size(); i++) {
      if (parts[i] == a && parts[i + 1] == b) return true;
    }
    return false;
  };
  auto single = [&](std::string_view a) {
    return std::find(parts.begin(), parts.end(), a) != parts.end();
  };
  // The program alone is not enough, since another sandbox may run the same one. The socket and
  // shared directory tie the process to this state, and the other options to the way it was
  // started here.
  return pair("--socket-path", state->SocketPath) && pair("--shared-dir", state->SharedDir) &&
         pair("--sandbox", "namespace") && pair("--migration-mode", "find-paths") &&
         pair("--migration-on-error", "abort") && single("--readonly") &&
         single("--no-announce-submounts") && single("--inode-file-handles=never");
}

Error signalFirecrackerVirtioFS(const firecrackerVirtioFSState* state, const std::string& program,
                                int sig) {
  // The identity is tested anew before each signal because the PID may have been reused. A process
  // that is gone or foreign is not an error: there is nothing left to signal.
  if (!firecrackerVirtioFSProcessMatches(state, program)) return {};
  if (signalGroupOrProcess(pid_t(state->PID), sig) != 0) return virtiofsErrnoError();
  return {};
}

bool waitFirecrackerVirtioFS(const firecrackerVirtioFSState* state, const std::string& program,
                             std::chrono::milliseconds timeout, const util::Context& ctx) {
  // Opened before the identity test, as for the VMM.
  auto pidfd = state != nullptr && state->PID > 1 && state->PID <= INT_MAX
                   ? util::OpenPidfd(pid_t(state->PID))
                   : util::OpenPidfd(0);
  // True means gone, and that includes a PID now held by another process. Had the descriptor been
  // opened after this test, it could refer to a process that took over the PID in between.
  if (!firecrackerVirtioFSProcessMatches(state, program)) return true;
  // The daemon still runs but its end cannot be observed, so it is reported as not gone.
  if (!pidfd) return false;
  return util::WaitPidfd(pidfd->Get(), ctx, timeout);
}

void stopFirecrackerVirtioFS(const firecrackerVirtioFSState* state, const std::string& program) {
  if (!firecrackerVirtioFSProcessMatches(state, program)) return;
  (void)signalFirecrackerVirtioFS(state, program, SIGTERM);
  // The two waits bound the stop at about a second and a half. Nothing is reported if the process
  // outlasts them, and the clean-up goes on.
  if (waitFirecrackerVirtioFS(state, program, 500ms)) return;
  (void)signalFirecrackerVirtioFS(state, program, SIGKILL);
  (void)waitFirecrackerVirtioFS(state, program, 1000ms);
}

Error cleanupFirecrackerVirtioFS(const firecrackerVirtioFSState* state, const std::string& program) {
  if (state == nullptr) return {};
  stopFirecrackerVirtioFS(state, program);
  Error detach = unmountFirecrackerVirtioFSShared(state->SharedDir);
  Error removal;
  // Removal waits for a successful detach, because the exported host directories could otherwise
  // still be reachable below the tree.
  if (!detach) removal = util::RemoveAllOneFilesystem(state->SharedDir);
  // The socket is removed even when the detach failed, and the errors are returned together, so
  // one failed step does not hide another.
  Error socket = removeFirecrackerSocket(state->SocketPath);
  return errord::Join(detach, socket, removal);
}

}  // namespace corvalod::runtime::firecracker
