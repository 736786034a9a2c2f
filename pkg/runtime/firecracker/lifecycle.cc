// Delete, List and Wait of the Firecracker handler, and the re-adoption of VMs that outlived a
// daemon restart (at construction, and on demand one sandbox ID at a time).
#include <dirent.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <functional>
#include <thread>

#include "config/config.h"
#include "internal/firecrackerproto/protocol.h"
#include "internal/logging/logging.h"
#include "internal/util/fileutil.h"
#include "internal/util/path.h"
#include "internal/util/scope_guard.h"
#include "internal/util/timeutil.h"
#include "internal/util/wake_fd.h"
#include "pkg/runtime/firecracker/agent.h"
#include "pkg/runtime/firecracker/handler.h"
#include "pkg/runtime/firecracker/poll_ticker.h"
#include "pkg/runtime/firecracker/storage.h"
#include "pkg/runtime/firecracker/virtiofs.h"

namespace corvalod::runtime::firecracker {

using errord::Error;
using errord::Errorf;
using namespace std::chrono_literals;

namespace {

bool isNotExist(const Error& err) { return errord::IsErrno(err, ENOENT); }

// The exit time of a state file's time text, with its fraction; the current time when the text
// is empty or not a time.
std::chrono::system_clock::time_point exitTime(const std::string& text) {
  if (auto t = util::ParseRFC3339Time(text)) return *t;
  return std::chrono::system_clock::now();
}

// The pids of the process table that `matches` accepts.
std::vector<int64_t> processesMatching(const std::function<bool(int64_t)>& matches) {
  std::vector<int64_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    int64_t pid = 0;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || p != name.data() + name.size() || pid <= 1) continue;
    if (matches(pid)) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

}  // namespace

Error Handler::validatePersistedState(const std::string& id, const std::string& bundle_path,
                                      const firecrackerPersistedState& s) const {
  if (s.ID != id) return Errorf("Firecracker state ID %q does not match sandbox %q", s.ID, id);
  auto storage = util::JoinWithinRoot(storageRoot_, id);
  if (!storage) return storage.error();
  if (s.VirtioFS && s.VirtioFS->PID < 2) return Errorf("Firecracker state has an invalid virtiofsd PID");
  const std::string runtime_dir = firecrackerproto::HostRuntimeDirectory(runtimeRoot_, id);
  std::vector<std::tuple<const char*, std::string, std::string>> checks{
      {"bundle", s.BundlePath, util::CleanPath(bundle_path)},
      {"API socket", s.APIPath, runtime_dir + "/api.sock"},
      {"vsock", s.VsockPath, runtime_dir + "/agent.vsock"},
      {"overlay", s.OverlayPath, *storage + "/overlay.ext4"},
  };
  if (s.VirtioFS) {
    checks.emplace_back("virtio-fs socket", s.VirtioFS->SocketPath, runtime_dir + "/virtiofs.sock");
    checks.emplace_back("virtio-fs shared directory", s.VirtioFS->SharedDir, *storage + "/virtiofs");
  }
  for (const auto& [what, recorded, expected] : checks) {
    const std::string cleaned = util::CleanPath(recorded);
    if (cleaned != util::CleanPath(expected)) {
      return Errorf("Firecracker state %s path %q does not match %q", what, cleaned, expected);
    }
  }
  return {};
}

errord::Result<std::shared_ptr<firecrackerInstance>> Handler::lookupInstance(const std::string& id) {
  if (auto inst = instance(id)) return inst;
  std::shared_ptr<std::mutex> gate;
  {
    std::lock_guard lock(adoptMu_);
    auto& g = adopting_[id];
    if (!g) g = std::make_shared<std::mutex>();
    gate = g;
  }
  // The last caller that holds the gate takes it out again (copies are made only under adoptMu_),
  // so IDs that are looked up and never adopted do not pile up.
  util::ScopeGuard drop_gate([&] {
    std::lock_guard lock(adoptMu_);
    auto it = adopting_.find(id);
    if (it != adopting_.end() && it->second == gate && gate.use_count() == 2) adopting_.erase(it);
  });
  std::lock_guard adopting(*gate);
  if (auto inst = instance(id)) return inst;
  auto bundle = util::JoinWithinRoot(sandboxRoot_, id);
  if (!bundle) return errord::Unexpected(bundle.error());
  auto state = readFirecrackerState(*bundle);
  if (!state) return errord::Unexpected(state.error());
  if (auto err = validatePersistedState(id, *bundle, *state)) return errord::Unexpected(err);
  auto fresh = recoverState(*state);
  std::unique_lock lock(mu_);
  auto [it, inserted] = instances_.emplace(id, fresh);
  return it->second;
}

Error Handler::Delete(const util::Context& ctx, const std::string& id) {
  auto found = lookupInstance(id);
  if (!found) {
    if (isNotExist(found.error())) return deleteWithoutState(id);
    return found.error();
  }
  auto inst = *found;
  std::lock_guard op(inst->operationMu);
  inst->markDeleting();
  const auto s = inst->snapshot();
  if (firecrackerProcessMatches(s.PID, binary_, s.APIPath, s.ID)) {
    auto [sctx, cancel] = util::WithTimeout(util::WithoutCancel(ctx), 500ms);
    if (auto err = requestFirecrackerAgentWaiting(sctx, s.VsockPath, firecrackerproto::MessageShutdown,
                                                  kAgentRequestWait)) {
      logging::Debugf("firecracker: guest shutdown %s: %v", id, err);
    }
    cancel();
  }
  // A VMM still there holds the sandbox's TAP, cgroup and files: the record and the directories
  // stay, and so does the sandbox, until a later Delete finds the VMM gone.
  if (auto err = stopInstance(programs(), *inst, false)) return err;
  {
    std::unique_lock lock(mu_);
    instances_.erase(id);
  }
  return removeVMDirectories(id, s.BundlePath + "/firecracker", s.APIPath);
}

Error Handler::deleteWithoutState(const std::string& id) {
  auto bundle = util::JoinWithinRoot(sandboxRoot_, id);
  if (!bundle) return bundle.error();
  auto storage = util::JoinWithinRoot(storageRoot_, id);
  if (!storage) return storage.error();
  const std::string runtime_dir = firecrackerproto::HostRuntimeDirectory(runtimeRoot_, id);
  const std::string state_dir = *bundle + "/firecracker";
  std::error_code ec;
  if (!std::filesystem::exists(runtime_dir, ec) && !std::filesystem::exists(state_dir, ec) &&
      !std::filesystem::exists(*storage, ec)) {
    return {};
  }
  // The paths the Start gave its programs, as a state file would have recorded them.
  firecrackerPersistedState s;
  s.ID = id;
  s.APIPath = runtime_dir + "/api.sock";
  firecrackerVirtioFSState share{0, runtime_dir + "/virtiofs.sock", *storage + "/virtiofs"};
  std::vector<int64_t> shares;
  const std::vector<int64_t> vmms = processesMatching([&](int64_t pid) {
    if (firecrackerProcessMatches(pid, binary_, s.APIPath, id)) return true;
    share.PID = pid;
    if (!virtiofsdPath_.empty() && firecrackerVirtioFSProcessMatches(&share, virtiofsdPath_)) {
      shares.push_back(pid);
    }
    return false;
  });
  // Its guest was never configured: nothing in it is worth a shutdown.
  for (int64_t pid : vmms) {
    logging::Warnf("firecracker: terminate sandbox %s pid=%d that has no state file", id, pid);
    s.PID = pid;
    if (!killFirecrackerProcess(s, binary_)) {
      return Errorf("Firecracker VMM pid %d of sandbox %s did not exit after SIGKILL", pid, id);
    }
  }
  for (int64_t pid : shares) {
    share.PID = pid;
    stopFirecrackerVirtioFS(&share, virtiofsdPath_);
  }
  share.PID = 0;
  // The share first: the writable layer's directory holds it.
  Error result = cleanupFirecrackerVirtioFS(&share, virtiofsdPath_);
  return errord::Join(result, removeVMDirectories(id, state_dir, s.APIPath));
}

Error Handler::removeVMDirectories(const std::string& id, const std::string& state_dir,
                                   const std::string& api_path) const {
  Error result;
  std::error_code ec;
  std::filesystem::remove_all(state_dir, ec);
  if (ec) {
    result = errord::Join(result, Errorf("remove Firecracker state directory %s: %w", state_dir,
                                         Error::FromErrno(ec.value())));
  }
  result = errord::Join(result, cleanupRuntimeDirectory(runtimeRoot_, id, api_path));
  result = errord::Join(result, cleanupFirecrackerOverlay(storageRoot_, id));
  return result;
}

errord::Result<std::vector<State>> Handler::List(const util::Context&) {
  std::vector<std::shared_ptr<firecrackerInstance>> records;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, inst] : instances_) records.push_back(inst);
  }
  std::vector<State> out;
  for (const auto& inst : records) {
    const auto s = inst->snapshot();
    const bool stopped = s.Exited || !firecrackerProcessMatches(s.PID, binary_, s.APIPath, s.ID);
    out.push_back({.ID = s.ID,
                   .InitProcessPid = s.PID,
                   .Status = std::string(stopped ? kStatusStopped : kStatusRunning),
                   .Created = s.CreatedAt});
  }
  std::sort(out.begin(), out.end(), [](const State& a, const State& b) { return a.ID < b.ID; });
  return out;
}

errord::Result<Exit> Handler::Wait(const util::Context& ctx, const std::string& id) {
  auto found = lookupInstance(id);
  if (!found) return errord::Unexpected(found.error());
  if ((*found)->waitDone(ctx)) return (*found)->result();
  if ((*found)->done()) return (*found)->result();
  return errord::Unexpected(ctx.Err());
}

void Handler::recoverInstances() {
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(sandboxRoot_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code dec;
    if (!it->is_directory(dec) || dec) continue;
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    logging::Warnf("firecracker: scan runtime state: %v", Error::FromErrno(ec.value()));
    return;
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    // Directory names are read back from disk: one the sandbox-ID rule refuses is no sandbox's.
    if (!config::SandboxID::Parse(name)) continue;
    auto bundle = util::JoinWithinRoot(sandboxRoot_, name);
    if (!bundle) continue;
    auto state = readFirecrackerState(*bundle);
    if (!state) {
      if (!isNotExist(state.error())) {
        logging::Warnf("firecracker: read state for %s: %v", name, state.error());
      }
      continue;
    }
    if (auto err = validatePersistedState(name, *bundle, *state)) {
      logging::Warnf("firecracker: ignore inconsistent state for %s: %v", name, err);
      continue;
    }
    instances_[state->ID] = recoverState(*state);
  }
}

std::shared_ptr<firecrackerInstance> Handler::recoverState(const firecrackerPersistedState& s) {
  auto inst = std::make_shared<firecrackerInstance>(s);
  const auto progs = programs();
  const bool alive = firecrackerProcessMatches(s.PID, binary_, s.APIPath, s.ID);
  const auto now = [] { return std::chrono::system_clock::now(); };
  if (s.Exited) {
    inst->finish({exitTime(s.ExitedAt), int(s.ExitCode)});
    if (alive) {
      spawnWatcher([progs, inst](const util::Context&) { (void)stopInstance(progs, *inst, true); });
    } else if (auto err = cleanupFirecrackerVirtioFS(s.VirtioFS.get(), virtiofsdPath_)) {
      logging::Warnf("firecracker: clean exited virtio-fs for %s: %v", s.ID, err);
    }
    return inst;
  }
  if (!alive) {
    if (auto err = cleanupFirecrackerVirtioFS(s.VirtioFS.get(), virtiofsdPath_)) {
      logging::Warnf("firecracker: clean orphaned virtio-fs for %s: %v", s.ID, err);
    }
    inst->finish({exitTime(s.ExitedAt), 255});
    return inst;
  }
  if (s.VirtioFS && !firecrackerVirtioFSProcessMatches(s.VirtioFS.get(), virtiofsdPath_)) {
    logging::Warnf("firecracker: terminate sandbox %s because virtiofsd is unavailable", s.ID);
    (void)signalFirecrackerProcess(s, binary_, SIGKILL);
    if (auto err = cleanupFirecrackerVirtioFS(s.VirtioFS.get(), virtiofsdPath_)) {
      logging::Warnf("firecracker: clean missing virtio-fs for %s: %v", s.ID, err);
    }
    inst->finish({now(), 255});
    if (auto err = persistInstance(*inst)) {
      logging::Warnf("firecracker: persist missing virtiofsd state: %v", err);
    }
    return inst;
  }
  if (s.Configured) {
    inst->markBaseMemoryLineageLost();
    if (auto err = persistInstance(*inst)) {
      logging::Warnf("firecracker: persist lineage reset for recovered sandbox %s: %v", s.ID, err);
    }
    startWaitGuest(progs, inst);
    spawnWatcher([progs, inst](util::Context ctx) { monitorRecovered(progs, inst, std::move(ctx)); });
    logging::Infof("firecracker: recovered sandbox %s pid=%d", s.ID, s.PID);
    return inst;
  }
  logging::Warnf("firecracker: terminate incomplete sandbox %s pid=%d", s.ID, s.PID);
  (void)signalFirecrackerProcess(s, binary_, SIGKILL);
  if (auto err = cleanupFirecrackerVirtioFS(s.VirtioFS.get(), virtiofsdPath_)) {
    logging::Warnf("firecracker: clean incomplete virtio-fs for %s: %v", s.ID, err);
  }
  inst->finish({now(), 255});
  if (auto err = persistInstance(*inst)) logging::Warnf("firecracker: persist incomplete state: %v", err);
  return inst;
}

Handler::~Handler() {
  stop_.second();
  std::lock_guard lock(watchersMu_);
  watchers_.clear();  // joins
}

void Handler::spawnWatcher(std::function<void(util::Context)> fn) {
  std::lock_guard lock(watchersMu_);
  // The finished ones go first (joining them does not wait), so the list stays short.
  std::erase_if(watchers_, [](const watcher& w) { return w.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  watchers_.push_back({done, std::jthread([fn = std::move(fn), ctx = stop_.first, done] {
                         fn(ctx);
                         done->store(true);
                       })});
}

void Handler::startWaitCommand(firecrackerPrograms programs, std::shared_ptr<firecrackerInstance> instance,
                               std::unique_ptr<util::Process> command) {
  // std::function wants a copyable callable: the process handle travels in a shared_ptr.
  auto cmd = std::make_shared<std::unique_ptr<util::Process>>(std::move(command));
  spawnWatcher([programs = std::move(programs), instance = std::move(instance), cmd](util::Context ctx) {
    waitCommand(programs, instance, std::move(*cmd), ctx);
  });
}

void Handler::startWaitGuest(firecrackerPrograms programs, std::shared_ptr<firecrackerInstance> instance) {
  spawnWatcher([programs = std::move(programs), instance = std::move(instance)](util::Context ctx) {
    waitGuest(programs, instance, std::move(ctx));
  });
}

void Handler::startWaitVirtioFS(firecrackerPrograms programs, std::shared_ptr<firecrackerInstance> instance,
                                std::shared_ptr<firecrackerVirtioFSProcess> process) {
  spawnWatcher([programs = std::move(programs), instance = std::move(instance),
                process = std::move(process)](util::Context ctx) {
    waitVirtioFS(programs, instance, process, ctx);
  });
}

namespace {

// A pidfd for `pid` when it is a plausible process ID; invalid otherwise or once it is gone
// (ESRCH). Any other failure (too many open files, no memory) says nothing of the process: it is
// kept in `unwatchable`, and the caller watches the process some other way.
util::UniqueFd pidfdOf(int64_t pid, Error& unwatchable) {
  if (pid < 2 || pid > INT_MAX) return {};
  auto fd = recoveredWatchPidfd.load()(pid_t(pid));
  if (fd) return std::move(*fd);
  if (!errord::IsErrno(fd.error(), ESRCH) && !unwatchable) unwatchable = fd.error();
  return {};
}

// Looks at a re-adopted VM every 100 ms until its VMM fails the identity test (true) or `ctx`
// ends (false); a virtiofsd that fails its own test has the VMM killed.
bool lookUntilGone(const firecrackerPrograms& progs, const firecrackerInstance& inst,
                   const util::Context& ctx) {
  pollTicker ticker(100ms);
  for (;;) {
    const auto s = inst.snapshot();
    if (s.VirtioFS && !firecrackerVirtioFSProcessMatches(s.VirtioFS.get(), progs.virtiofsdPath)) {
      (void)signalFirecrackerProcess(s, progs.firecrackerPath, SIGKILL);
    }
    if (!firecrackerProcessMatches(s.PID, progs.firecrackerPath, s.APIPath, s.ID)) return true;
    if (ticker.Wait(ctx)) return false;
  }
}

}  // namespace

std::atomic<recoveredWatchPollFunc> recoveredWatchPoll{::poll};
std::atomic<recoveredWatchPidfdFunc> recoveredWatchPidfd{util::OpenPidfd};

void Handler::monitorRecovered(firecrackerPrograms progs, std::shared_ptr<firecrackerInstance> inst,
                               util::Context ctx) {
  const auto s = inst->snapshot();
  // Both pidfds are opened before the identity tests, so a reused pid is never watched.
  Error unwatchable;
  util::UniqueFd vmm = pidfdOf(s.PID, unwatchable);
  util::UniqueFd vfs = s.VirtioFS ? pidfdOf(s.VirtioFS->PID, unwatchable) : util::UniqueFd();
  if (s.VirtioFS && !firecrackerVirtioFSProcessMatches(s.VirtioFS.get(), progs.virtiofsdPath)) {
    (void)signalFirecrackerProcess(s, progs.firecrackerPath, SIGKILL);
    vfs.Reset();
  }
  if (unwatchable) {
    // Only a process that is gone has no pidfd to be had: this one may well run on, with the
    // share it needs, so it is looked at instead.
    logging::Warnf("firecracker: watch recovered sandbox %s: open pidfd: %v; looking every 100 ms",
                   s.ID, unwatchable);
    if (!lookUntilGone(progs, *inst, ctx)) return;
  } else if (vmm && firecrackerProcessMatches(s.PID, progs.firecrackerPath, s.APIPath, s.ID)) {
    util::WakeFd stop;
    stop.WakeOn(ctx);
    for (;;) {
      pollfd fds[3] = {{vmm.Get(), POLLIN, 0}, {stop.Get(), POLLIN, 0}, {vfs.Get(), POLLIN, 0}};
      // Without an eventfd the Context is looked at between short polls.
      const int rc = recoveredWatchPoll.load()(fds, 3, stop.Valid() ? -1 : 100);
      if (rc < 0 && errno != EINTR) {
        // The pidfds cannot be waited on: the VMM is looked at instead, so its end is still
        // recorded and the sandbox's Wait returns.
        logging::Warnf("firecracker: watch recovered sandbox %s: poll: %v; looking every 100 ms", s.ID,
                       Error::FromErrno(errno));
        if (!lookUntilGone(progs, *inst, ctx)) return;
        break;
      }
      if (fds[0].revents != 0) break;
      if (ctx.Done()) return;
      if (fds[2].revents != 0) {  // virtiofsd is gone: the VM cannot go on without its share
        (void)signalFirecrackerProcess(s, progs.firecrackerPath, SIGKILL);
        vfs.Reset();
      }
    }
  }
  if (inst->finish({std::chrono::system_clock::now(), 255}) && inst->shouldPersist()) {
    if (auto err = persistInstance(*inst)) {
      logging::Warnf("firecracker: persist recovered exit state: %v", err);
    }
  }
  if (auto err = cleanupFirecrackerVirtioFS(s.VirtioFS.get(), progs.virtiofsdPath)) {
    logging::Warnf("firecracker: clean recovered virtio-fs for %s: %v", s.ID, err);
  }
}

}  // namespace corvalod::runtime::firecracker
