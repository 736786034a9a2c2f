// The life of one daemon process: start and readiness, the watcher, automatic restart, unmount
// and the mount point.
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/util/path.h"
#include "internal/util/process.h"
#include "internal/util/scope_guard.h"
#include "internal/util/strings.h"
#include "internal/util/unique_fd.h"
#include "pkg/imagemanager/brisvelfs/daemon.h"

namespace corvalod::imagemanager::brisvelfs {
namespace {

using errord::Error;
using errord::Errorf;
using SteadyClock = std::chrono::steady_clock;

int64_t MillisSince(SteadyClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t).count();
}

}  // namespace

// ---- tasks ----------------------------------------------------------------------------------

bool Daemon::sleepFor(std::chrono::nanoseconds d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

bool Daemon::waitProcessGone(const util::Context& ctx, SteadyClock::time_point until) const {
  // Held by a pidfd opened before the identity is checked, so a process that merely took over the
  // pid is never waited for.
  auto pidfd = util::OpenPidfd(getPid());
  if (!pidfd || !IsAlive()) return true;
  auto limit = std::chrono::milliseconds::max();
  if (until != SteadyClock::time_point::max()) {
    limit = std::max(std::chrono::ceil<std::chrono::milliseconds>(until - SteadyClock::now()),
                     std::chrono::milliseconds::zero());
  }
  return util::WaitPidfd(pidfd->Get(), ctx, limit);
}

bool Daemon::spawnTask(std::function<void(std::stop_token)> fn) {
  std::list<Task> done;
  std::lock_guard lock(tasksMu_);
  if (closed_) return false;
  // Tasks that ended are joined here, so the list holds only the few that run.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->finished->load()) {
      auto next = std::next(it);
      done.splice(done.end(), tasks_, it);
      it = next;
    } else {
      ++it;
    }
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{
      std::jthread([fn = std::move(fn), finished](std::stop_token stop) {
        fn(stop);
        finished->store(true);
      }),
      finished});
  return true;
  // `done` is joined as it goes out of scope; those threads have already returned from their body.
}

void Daemon::Close() {
  cancelTasks_();
  std::list<Task> tasks;
  {
    std::lock_guard lock(tasksMu_);
    closed_ = true;
    tasks.swap(tasks_);
  }
  for (Task& t : tasks) t.thread.request_stop();
  for (Task& t : tasks) {
    if (t.thread.joinable() && t.thread.get_id() != std::this_thread::get_id()) t.thread.join();
  }
}

void Daemon::updateExpired() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  expiredAt.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now + timings_.daemonExpiredPeriod).count());
}

// ---- mount ----------------------------------------------------------------------------------

Error Daemon::mount(bool userInitiated) { return mountImpl(userInitiated, {}); }

Error Daemon::mountWithCredentials(const OSSCredentials& creds) { return mountImpl(true, {}, &creds); }

bool Daemon::refusesCredentials(const OSSCredentials& creds) const {
  return !Credentials().SameAs(creds) && (state.load() != DaemonStateStopped || IsAlive());
}

Error Daemon::mountImpl(bool userInitiated, std::stop_token stop, const OSSCredentials* creds,
                        std::optional<uint64_t> remountOf) {
  auto [op, opCtx] = StartTimedOperation(ctx_, "daemon.Mount", ID());
  const auto log = daemonLogFields();
  log.Infof("daemon mount path started");
  std::lock_guard lock(mu);
  if (remountOf) {
    // Checked under `mu`: a request that started the daemon again since the process died owns the
    // pid file now, and a remount that went on would remove it and start a second process.
    if (!ownsStart(*remountOf)) {
      log.Infof("skip remount: the daemon was started again since its process died");
      return {};
    }
    (void)unlink(PidFilePath().c_str());
  }
  // Checked and taken under `mu`, so no other caller's pair slips in between this check and the
  // start it leads to.
  if (creds && !Credentials().SameAs(*creds)) {
    if (refusesCredentials(*creds)) {
      Error err = Errorf("daemon %s serves its object with other credentials", ID());
      log.WithError(err).Errorf("daemon mount path failed");
      op.Fail(err);
      return err;
    }
    {
      std::lock_guard mlock(metaMu_);
      if (!config_.Oss) config_.Oss.emplace();
      config_.Oss->AccessKeyID = creds->AccessKeyID;
      config_.Oss->AccessKeySecret = creds->AccessKeySecret;
    }
    log.Infof("stopped daemon takes the credentials of its new mount");
  }
  // The caller is served: its mount keeps the record alive (CreateDaemon left a record it
  // expected to refuse as it was).
  if (creds) updateExpired();
  mountFailed.store(false);
  if (userInitiated) {
    userStopped.store(false);
  } else if (userStopped.load()) {
    log.Infof("skip mount: daemon was explicitly unmounted");
    return Errorf("daemon %s was explicitly unmounted, skip auto-remount", ID());
  }
  if (state.load() == DaemonStateRunning && IsAlive()) {
    log.Infof("daemon already mounted");
    return {};
  }
  if (state.load() != DaemonStateMounting) {
    const uint64_t start = beginStart();
    if (!spawnTask([this, start](std::stop_token st) { startDaemonProcess(st, start); })) {
      (void)settleStart(start, DaemonStateStopped);
    }
  }
  const auto begin = SteadyClock::now();
  const auto deadline = begin + timings_.daemonMountTimeout;
  while (true) {
    if (SteadyClock::now() >= deadline) break;
    const DaemonState s = state.load();
    if (s == DaemonStateRunning) {
      op.Stage("wait_daemon_running", SteadyClock::now() - begin);
      log.Infof("daemon mount path completed");
      return {};
    }
    if (s == DaemonStateStopped) {
      Error err = Errorf("daemon %s failed to start", ID());
      log.WithError(err).Errorf("daemon mount path failed");
      op.Fail(err);
      return err;
    }
    if (!sleepFor(timings_.pollInterval, stop)) {
      Error err = Errorf("daemon %s: mount request stopped", ID());
      op.Fail(err);
      return err;
    }
  }
  mountFailed.store(true);
  Error err = Errorf("timeout waiting for daemon %s to start", ID());
  log.WithError(err).Errorf("daemon mount path failed");
  op.Fail(err);
  return err;
}

// ---- start task -----------------------------------------------------------------------------

uint64_t Daemon::beginStart() {
  std::lock_guard lock(startMu_);
  state.store(DaemonStateMounting);
  return ++startSeq_;
}

bool Daemon::ownsStart(uint64_t start) const {
  std::lock_guard lock(startMu_);
  return start == startSeq_;
}

bool Daemon::settleStart(uint64_t start, DaemonState to) {
  std::lock_guard lock(startMu_);
  if (start != startSeq_) return false;
  // Only from Mounting: an unmount that took the record during the start decides its state.
  DaemonState mounting = DaemonStateMounting;
  return state.compare_exchange_strong(mounting, to);
}

errord::Result<std::pair<bool, struct statfs>> Daemon::checkMountReady(const std::string& path) const {
  auto st = statfsFunc_(path);
  if (!st) return errord::Unexpected(Errorf("failed to statfs mountpoint %s: %w", path, st.error()));
  // A brisvel_fs mount reports zero total blocks once it serves.
  const bool reportsZeroSize = st->f_blocks == 0;
  return std::pair<bool, struct statfs>(reportsZeroSize, *st);
}

bool Daemon::shouldLogMountReadiness(SteadyClock::time_point now,
                                     std::optional<SteadyClock::time_point> lastLog) const {
  return !lastLog || now - *lastLog >= timings_.mountReadinessLogPeriod;
}

void Daemon::startDaemonProcess(std::stop_token stop, uint64_t start) {
  auto [op, ctx] = StartTimedOperation(taskCtx_, "daemon.startDaemonProcess", ID());
  // Whatever way this task ends, its own start ends with it, and only its own: by the time this
  // runs a request may have begun the next start.
  util::ScopeGuard stopped([this, start] { (void)settleStart(start, DaemonStateStopped); });
  const auto log = daemonLogFields();
  // A process of an earlier start that is still watched is waited for instead of started again.
  if (!watcherActive.load()) {
    if (initializeDaemon(ctx, op, start)) return;
  }
  log.Infof("waiting for mount readiness via statfs zero blocks");
  const auto begin = SteadyClock::now();
  std::optional<SteadyClock::time_point> lastProbeLog, lastProgressLog;
  const std::string mountPoint = MountPoint();
  while (true) {
    // Every process start replaces the signal, so it is read afresh.
    auto current = stopChan();
    if (!current || current->Closed()) break;
    if (stop.stop_requested()) {
      op.Fail(Errorf("daemon %s: start task stopped", ID()));
      return;
    }
    // An unmount and a newer start took over; the signals read above may be the newer process's.
    if (!ownsStart(start)) {
      log.Infof("start superseded by a newer one, stop waiting for mount readiness");
      op.Fail(Errorf("daemon %s: start superseded", ID()));
      return;
    }
    auto ready = checkMountReady(mountPoint);
    const auto now = SteadyClock::now();
    if (!ready) {
      if (shouldLogMountReadiness(now, lastProbeLog)) {
        lastProbeLog = now;
        log.WithField("wait_elapsed_ms", MillisSince(begin))
            .WithError(ready.error())
            .Warnf("mount readiness statfs failed, keep waiting");
      }
    } else if (ready->first) {
      if (!settleStart(start, DaemonStateRunning)) {
        log.Infof("mount is ready, but an unmount or a newer start has the daemon");
        op.Fail(Errorf("daemon %s: start superseded", ID()));
        return;
      }
      op.Stage("wait_mount_ready", SteadyClock::now() - begin);
      log.WithField("wait_elapsed_ms", MillisSince(begin)).Infof("mount daemon successfully");
      return;
    } else if (shouldLogMountReadiness(now, lastProgressLog)) {
      lastProgressLog = now;
      log.WithField("wait_elapsed_ms", MillisSince(begin))
          .WithField("statfs_blocks", static_cast<uint64_t>(ready->second.f_blocks))
          .WithField("statfs_bsize", static_cast<int64_t>(ready->second.f_bsize))
          .Infof("mount not ready yet, waiting for statfs zero blocks");
    }
    if (!sleepFor(timings_.pollInterval, stop)) {
      op.Fail(Errorf("daemon %s: start task stopped", ID()));
      return;
    }
  }
  (void)settleStart(start, DaemonStateStopped);
  log.Errorf("daemon exited abnormally");
  op.Fail(Error::New("daemon exited"));
}

Error Daemon::initializeDaemon(const util::Context& ctx, TimedOperation& timing, uint64_t start) {
  const auto log = daemonLogFields();
  auto fail = [&](const Error& err, std::string_view line) {
    log.WithError(err).Errorf("%s", line);
    timing.Fail(err);
    return err;
  };
  auto stageStart = SteadyClock::now();
  auto stage = [&](std::string_view name) {
    const auto now = SteadyClock::now();
    timing.Stage(name, now - stageStart);
    stageStart = now;
  };

  const bool nydus = isNydus();
  const bool envResolved = [&] {
    std::lock_guard lock(metaMu_);
    return meta_.EnvResolved;
  }();
  if (nydus && BootstrapPath().empty()) {
    if (ImageURL().empty() || !nydusClient_) {
      return fail(Error::New("ImageURL and nydusClient required for Nydus daemon"), "failed to start daemon");
    }
    log.Infof("fetching Nydus bootstrap");
    auto got = nydusClient_->FetchAndExtractBootstrapWithImageConfig(ctx, ImageURL(), ArtifactDir(), proxyURL_);
    if (!got) return fail(got.error(), "failed to fetch and extract bootstrap");
    {
      std::lock_guard lock(metaMu_);
      meta_.BootstrapPath = got->BootstrapPath;
      meta_.Env = got->Env;
      meta_.EnvResolved = true;
      meta_.ImageProcess = got->Process;
    }
    log.WithField("bootstrap_path", got->BootstrapPath).Infof("extracted bootstrap");
    stage("fetch_bootstrap");
    if (auto err = saveMeta()) return fail(err, "failed to save daemon meta after bootstrap download");
  } else if (nydus && !envResolved && nydusClient_ && !ImageURL().empty()) {
    auto got = nydusClient_->FetchAndExtractBootstrapWithImageConfig(ctx, ImageURL(), ArtifactDir(), proxyURL_);
    if (!got) {
      log.WithError(got.error()).Debugf("failed to fetch env for existing daemon");
    } else {
      {
        std::lock_guard lock(metaMu_);
        meta_.Env = got->Env;
        meta_.EnvResolved = true;
        meta_.ImageProcess = got->Process;
      }
      if (auto err = saveMeta()) log.WithError(err).Warnf("failed to persist env to daemon meta");
    }
    stage("fetch_env_for_existing_daemon");
  }

  if (auto err = cleanMountPoint()) return fail(err, "failed to clean mountpoint");
  stage("clean_mount_point");
  if (auto err = applyConfig()) return fail(err, "failed to apply config");
  stage("apply_config");

  const std::vector<std::string> args = buildMountArgs();
  util::Command cmd{.stdout_to = util::Output::Null(), .stderr_to = util::Output::Null()};
  cmd.args.push_back(binPath_);
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  log.WithField("command", binPath_ + " " + util::JoinStrings(args, " ")).Infof("mounting daemon");
  if (cgroupCtrl_) cgroupCtrl_->Apply(cmd);
  // The launcher detaches the daemon (--daemon) and exits. Its wait is bounded (by default like a
  // mount request's): a start that never ends keeps the record Mounting, which garbage collection
  // leaves alone, so the record would stay for good. A launcher that times out is killed, and so
  // is a daemon it left behind: no record would own that process.
  const auto launchTimeout =
      timings_.launchTimeout > std::chrono::nanoseconds::zero() ? timings_.launchTimeout : timings_.daemonMountTimeout;
  auto [launchCtx, cancelLaunch] = util::WithTimeout(ctx, launchTimeout);
  util::ProcessResult res = util::Run(launchCtx, cmd);
  cancelLaunch();
  if (!res.started) return fail(res.err, "failed to start brisvel daemon");
  if (res.err) {
    // The pid file is the newest start's once an unmount and a new request came during this
    // launch: its process and its file are left alone. Checked and acted on under startMu_, so no
    // start begins between the check and the kill.
    std::lock_guard startLock(startMu_);
    if (start != startSeq_) {
      log.Warnf("a newer start has the daemon, the failed launcher's start leaves its pid file alone");
    } else {
      if (IsAlive()) {
        const int left = getPid();
        auto pidfd = util::OpenPidfd(left);
        if (pidfd && IsAlive()) (void)util::SignalPidfd(pidfd->Get(), SIGKILL);
        log.WithField("pid", left).Warnf("killed the daemon a failed launcher left");
      }
      (void)unlink(PidFilePath().c_str());
    }
    return fail(res.err, "brisvel daemon exited abnormal");
  }
  stage("start_daemon_process");
  // An unmount and a newer request came while the launcher waited: the signals, the watcher and
  // the meta file are the newer start's. (Both daemons were handed the one pid file; the newer
  // start's unmount ends the process it names.)
  auto superseded = [&] {
    return fail(Errorf("daemon %s: start superseded while its launcher ran", ID()),
                "a newer start has the daemon, the launched daemon is left to it");
  };
  if (!ownsStart(start)) return superseded();

  const int pid = getPid();
  if (pid > 0 && cgroupCtrl_) {
    if (auto err = cgroupCtrl_->AddPID(pid)) log.Warnf("cgroup: failed to add pid %d: %v", pid, err);
  }
  if (auto err = saveMeta()) return fail(err, "failed to save daemon meta");
  stage("save_metadata");

  {
    // Under startMu_, so no newer start begins between the check and the swap of the signals it
    // would wait on.
    std::lock_guard startLock(startMu_);
    if (start == startSeq_) {
      newProcessSignals();
      startWatch(start);
      return {};
    }
  }
  return superseded();
}

// ---- watcher and restart --------------------------------------------------------------------

void Daemon::startWatch(uint64_t start) {
  bool idle = false;
  if (!watcherActive.compare_exchange_strong(idle, true)) return;
  auto signal = stopChan();
  auto kick = kickStop();
  if (!spawnTask([this, signal, kick, start](std::stop_token st) { watch(st, signal, kick, start); })) {
    watcherActive.store(false);
  }
}

bool Daemon::tick() {
  if (!IsAlive()) return false;
  updateExpired();
  return true;
}

bool Daemon::shouldRemount(uint64_t start) const {
  // A request that came after the process died began a start of its own: it decides, not this.
  return !userStopped.load() && state.load() == DaemonStateRunning && ownsStart(start);
}

void Daemon::watch(std::stop_token stop, std::shared_ptr<Stopper> signal, std::shared_ptr<Stopper> kick,
                   uint64_t start) {
  while (!stop.stop_requested()) {
    if (kick && kick->WaitFor(timings_.watchInterval, stop)) {
      // An unmount asked: it signals the process, and this waits for it to be gone.
      auto [gone, cancel] = util::WithCancel(util::Background());
      std::stop_callback onStop(stop, cancel);
      (void)waitProcessGone(gone, SteadyClock::time_point::max());
      break;
    }
    if (!kick && !sleepFor(timings_.watchInterval, stop)) break;
    if (stop.stop_requested()) break;
    if (!tick()) break;
  }
  if (stop.stop_requested()) {
    // The record is being closed: the process is not gone, so its signal stays open and nothing
    // is restarted.
    watcherActive.store(false);
    return;
  }
  daemonLogFields().Infof("daemon exited");
  // Cleared before the signal closes: an unmount returns once it is closed, and a mount right
  // after it must start a new process instead of waiting on this ended one.
  watcherActive.store(false);
  if (signal) signal->Close();
  if (shouldRemount(start)) spawnTask([this, start](std::stop_token st) { remount(st, start); });
}

void Daemon::remount(std::stop_token stop, uint64_t start) {
  const auto log = daemonLogFields();
  if (userStopped.load()) {
    log.Infof("skip remount: daemon was explicitly unmounted");
    return;
  }
  log.Infof("try remount daemon");
  if (auto err = mountImpl(false, stop, nullptr, start)) log.WithError(err).Errorf("failed to remount daemon");
}

// ---- unmount --------------------------------------------------------------------------------

Error Daemon::Unmount() {
  std::lock_guard lock(mu);
  return unmountLocked();
}

bool Daemon::unmountForGC() {
  std::lock_guard lock(mu);
  if (mountFailed.load()) {
    (void)unmountLocked();
    return true;
  }
  daemonLogFields().Infof("gc: abort unmount, new mount cleared mountFailed");
  return false;
}

Error Daemon::unmountLocked() {
  auto [op, opCtx] = StartTimedOperation(ctx_, "daemon.Unmount", ID());
  const auto log = daemonLogFields();
  log.Infof("daemon unmount path started");
  auto deadline = SteadyClock::now() + timings_.daemonUnmountTimeout;
  auto stageStart = SteadyClock::now();
  auto stage = [&](std::string_view name) {
    const auto now = SteadyClock::now();
    op.Stage(name, now - stageStart);
    stageStart = now;
  };
  util::ScopeGuard cleanup([&] {
    if (auto err = cleanMountPoint()) log.WithError(err).Warnf("failed to clean mount point");
    stage("clean_mount_point");
    if (unlink(PidFilePath().c_str()) != 0) {
      log.WithError(Errorf("remove %s: %w", PidFilePath(), Error::FromErrno(errno)))
          .Warnf("failed to clean daemon pid file");
    }
    state.store(DaemonStateStopped);
    updateExpired();
  });
  auto failed = [&](const Error& err) {
    log.WithError(err).Errorf("daemon unmount path failed");
    op.Fail(err);
    return err;
  };

  userStopped.store(true);
  state.store(DaemonStateUnmounting);
  if (auto kick = kickStop()) kick->Close();
  stage("signal_stop");

  const auto signal = stopChan();
  // The watcher closes the signal once the process is gone; without one the process is waited
  // for here.
  auto waitGone = [&] {
    if (signal) {
      const auto left = deadline - SteadyClock::now();
      return signal->WaitFor(std::max<std::chrono::nanoseconds>(left, std::chrono::nanoseconds::zero()));
    }
    return waitProcessGone(util::Background(), deadline);
  };

  const int pid = getPid();
  // The signals go through a pidfd opened before the liveness test, so they reach the process that
  // was found to be the daemon even if the pid is reused at that moment.
  util::UniqueFd pidfd;
  if (auto opened = util::OpenPidfd(pid)) pidfd = std::move(*opened);
  auto sendSignal = [&](int sig) -> int {
    if (!pidfd) return -1;
    return util::SignalPidfd(pidfd.Get(), sig);
  };
  if (pidfd && IsAlive() && pid > 0) {
    log.WithField("pid", pid).Infof("send termination signal to daemon");
    if (sendSignal(SIGTERM) != 0) {
      return failed(Errorf("failed to send terminal signal to daemon %s, err = %w", ID(), Error::FromErrno(errno)));
    }
    stage("send_sigterm");
    if (waitGone()) {
      stage("wait_graceful_exit");
      log.Infof("daemon unmount path completed");
      return {};
    }
    stage("wait_graceful_exit_timeout");
    log.Warnf("wait daemon exited timeout, force kill it");
    if (sendSignal(SIGKILL) != 0) {
      log.WithError(Error::FromErrno(errno)).Warnf("failed to send kill signal to daemon");
    }
    stage("send_sigkill");
    deadline = SteadyClock::now() + timings_.killWait;
    if (waitGone()) {
      stage("wait_forced_exit");
      log.Infof("daemon unmount path completed");
      return {};
    }
    stage("wait_forced_exit_timeout");
    return failed(Errorf("daemon %s is not exited", ID()));
  }

  log.Infof("daemon is not alive, unmount sends no signal and waits for its watcher to end");
  if (signal) {
    if (waitGone()) {
      log.Infof("daemon watcher ended");
    } else {
      log.Warnf("timed out waiting for the daemon watcher to end");
    }
  }
  log.Infof("daemon unmount path completed");
  return {};
}

// ---- mount point ----------------------------------------------------------------------------

Error Daemon::cleanMountPoint() const {
  const std::string& mp = MountPoint();
  auto is = isMountPoint(mp);
  if (!is) return Errorf("could not determine if '%s' is a mount point: %w", mp, is.error());
  if (!*is) return {};
  if (umount2(mp.c_str(), 0) != 0) {
    const int e = errno;
    Error cause = Error::FromErrno(e);
    if (e == EPERM) {
      return Errorf("failed to unmount '%s' due to permission denied. Did you run as root? Error: %w", mp, cause);
    }
    if (e == EBUSY) return Errorf("failed to unmount '%s' because it is busy. Error: %w", mp, cause);
    return Errorf("unmount syscall failed for '%s': %w", mp, cause);
  }
  daemonLogFields().Infof("successfully unmount using syscall");
  return {};
}

}  // namespace corvalod::imagemanager::brisvelfs
