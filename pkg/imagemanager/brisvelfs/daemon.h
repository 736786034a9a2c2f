// One brisvel_fs filesystem daemon: the process that serves one object-store object (source type
// "oss") or one Nydus image ("nydus") at a mount point, and the record that stands for it.
//
// On disk a daemon is its meta file (daemon_configs/<ID>.json, rebuilt into a record by
// LoadExisted after a restart), its backend configuration file (credentials included, so 0600),
// and the pid, log and cache paths handed to the process on its command line.
//
// The record is shared by reference (the manager's table, the image service, its own tasks) and
// never copied. Its life:
//   Stopped --mount--> Mounting --zero blocks at the mount point--> Running
//   Mounting --start failed / process ended--> Stopped
//   Running --process died, no unmount since--> remount (Mounting again)
//   any --unmount--> Unmounting --> Stopped
//
// Tasks: per process start one start task; at most one watcher per process (`watcherActive`); a
// remount task when a watcher ends on a Running daemon that was not unmounted. The record keeps
// them; Close() stops and joins them, and so does the end of the record (a task holds no
// reference to it, so the record never ends on a task's own thread).
//
// Starts are numbered. A start task, and the watcher and remount that follow from it, act on the
// record only while their start is still the newest: a start that failed or was given up can end
// long after an unmount and the next request began another one (its launcher waited, its thread
// was not scheduled), and its last step would otherwise settle the newer start as failed, kill the
// newer process through the pid file, or remove that pid file.
//
// Locks: `mu` serialises mount requests (through their whole wait), unmount sequences and
// ResolveImageProcess; the start task, the watcher and remount's own steps never take it, so a
// start never waits for the request that launched it. metaMu_ guards the meta fields that change
// (bootstrap path, environment, process) and is never held across a call; saveMu_ orders meta-file
// writes; chanMu_ guards stopChan_/kickStop_; tasksMu_ the task list; startMu_ the start number
// and every change of `state` a start makes, so a number's check and the change it allows are one
// step. Lock order: mu, saveMu_, metaMu_; mu, startMu_; chanMu_ and tasksMu_ are leaves. State,
// flags and expiry are atomics.
#pragma once

#include <sys/statfs.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/logging/logging.h"
#include "internal/util/context.h"
#include "pkg/errord/errord.h"
#include "pkg/imagemanager/api/worker.h"
#include "pkg/imagemanager/brisvelfs/backend_config.h"
#include "pkg/imagemanager/brisvelfs/nydus_client.h"
#include "pkg/imagemanager/brisvelfs/timed_operation.h"
#include "pkg/imagemanager/imageconfig/process.h"
#include "pkg/imagemanager/imgcgroup/imgcgroup.h"

namespace corvalod::imagemanager::brisvelfs {

using DaemonState = int32_t;
inline constexpr DaemonState DaemonStateStopped = 0;     // no process, its start failed, or it ended
inline constexpr DaemonState DaemonStateMounting = 1;    // a start task runs; the mount is not ready
inline constexpr DaemonState DaemonStateRunning = 2;     // the mount is ready
inline constexpr DaemonState DaemonStateUnmounting = 3;  // an unmount is in progress

inline constexpr const char* kSourceTypeOSS = "oss";
inline constexpr const char* kSourceTypeNydus = "nydus";

// The meta file's content; keys in this order, the last seven left out when empty.
struct DaemonMeta {
  std::string ID;             // "id"
  std::string Name;           // "name"
  std::string CfgPath;        // "cfg_path"
  std::string MountPoint;     // "mount_point"
  std::string DaemonDir;      // "daemon_dir"
  std::string DaemonLogPath;  // "daemon_log_path"
  std::string PidFilePath;    // "pid_file_path"
  std::string CachePath;      // "cache_path" (object-store daemons)
  std::string ImageMetaDir;   // "image_meta_dir"
  std::string ChunkDBDir;     // "chunk_db_dir"
  std::string SourceType;     // "source_type"; empty reads as "oss"
  std::string BootstrapPath;  // "bootstrap_path"
  std::string CacheDir;       // "cache_dir" (Nydus daemons)
  std::string ImageURL;       // "image_url"
  std::vector<std::string> Env;  // "env"
  bool EnvResolved = false;      // "env_resolved": Env and ImageProcess were fetched
  std::optional<imageconfig::Process> ImageProcess;  // "image_process"

  bool operator==(const DaemonMeta&) const = default;
};

nlohmann::ordered_json DaemonMetaToJson(const DaemonMeta& meta);
// Keys the document lacks keep the values `into` had; unknown keys are ignored.
[[nodiscard]] errord::Error DaemonMetaFromJson(const nlohmann::json& doc, DaemonMeta& into);

// A one-shot stop signal: closed once, waited on by any number of tasks.
class Stopper {
 public:
  void Close();
  bool Closed() const;
  // Waits until closed, `timeout` passes or `stop` is requested. True when closed.
  bool WaitFor(std::chrono::nanoseconds timeout, std::stop_token stop = {}) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool closed_ = false;  // guarded by mu_
};
std::shared_ptr<Stopper> NewStopper();

// The package's intervals; tests shorten them.
struct DaemonTimings {
  std::chrono::nanoseconds daemonMountTimeout = std::chrono::seconds(60);
  // The launcher's wait (it forks the daemon and waits for its pid file); zero: daemonMountTimeout.
  std::chrono::nanoseconds launchTimeout = std::chrono::nanoseconds::zero();
  std::chrono::nanoseconds daemonUnmountTimeout = std::chrono::seconds(60);
  std::chrono::nanoseconds killWait = std::chrono::seconds(5);  // after SIGKILL
  std::chrono::nanoseconds watchInterval = std::chrono::seconds(5);
  std::chrono::nanoseconds pollInterval = std::chrono::milliseconds(10);
  std::chrono::nanoseconds daemonExpiredPeriod = std::chrono::minutes(30);
  std::chrono::nanoseconds mountReadinessLogPeriod = std::chrono::seconds(1);
};

// The readiness probe: statfs(2) of a path.
using StatfsFunc = std::function<errord::Result<struct statfs>(const std::string& path)>;
errord::Result<struct statfs> Statfs(const std::string& path);

// What the manager hands a new record.
struct DaemonOptions {
  util::Context ctx;    // parent of the timed operations and of the launched command
  std::string binPath;  // the brisvel_fs program, as ResolveBinPath gave it
  std::shared_ptr<imgcgroup::Controller> cgroupCtrl;  // null: no daemon cgroup
  DaemonMeta meta;
  std::string savedPath;  // the meta file
  BackendConfig config;
  std::shared_ptr<NydusClient> nydusClient;  // Nydus daemons the manager creates
  std::string proxyURL;                      // for the bootstrap download; empty: none
  DaemonTimings timings;
  StatfsFunc statfsFunc;  // empty: Statfs
};

// The object-store key pair a daemon's backend configuration carries: what it reads its object
// with. Equality takes the same time whatever the bytes.
struct OSSCredentials {
  std::string AccessKeyID;
  std::string AccessKeySecret;
  bool SameAs(const OSSCredentials& other) const;
};

// The program path every record gets: `path` with its symbolic links resolved, else as given.
// /proc/<pid>/exe names the resolved file, so a link left in the setting would make every daemon
// look dead.
std::string ResolveBinPath(const std::string& path);

// Whether `path` is a mount point: its device differs from its parent's, or it is its own parent
// (the root). A missing path is not one; a path whose stat fails with ENOTCONN (the mount of a
// dead FUSE daemon) is one.
[[nodiscard]] errord::Result<bool> isMountPoint(const std::string& path);

class Daemon final : public api::Daemon, public std::enable_shared_from_this<Daemon> {
 public:
  ~Daemon() override;
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // ---- read accessors (no mutex) ----
  // The identity and paths are set when the record is made (or by LoadExisted, before the record
  // is shared) and never change, so they are read without a lock.
  const std::string& ID() const { return meta_.ID; }
  const std::string& Name() const { return meta_.Name; }
  const std::string& MountPoint() const { return meta_.MountPoint; }
  // The stored source type ("" before LoadExisted normalised it).
  const std::string& SourceType() const { return meta_.SourceType; }
  const std::string& ImageURL() const { return meta_.ImageURL; }
  const std::string& ArtifactDir() const { return meta_.DaemonDir; }  // the daemon directory
  const std::string& PidFilePath() const { return meta_.PidFilePath; }
  const std::string& DaemonLogPath() const { return meta_.DaemonLogPath; }
  bool isNydus() const { return meta_.SourceType == kSourceTypeNydus; }
  // These change while a start task runs; each returns a consistent copy.
  std::vector<std::string> Env() const;
  std::optional<imageconfig::Process> ImageProcess() const;
  std::string BootstrapPath() const;
  DaemonMeta Meta() const;          // a consistent copy
  BackendConfig Config() const;
  const std::string& binPath() const { return binPath_; }
  std::string savedPath() const;
  void setSavedPath(std::string path);
  const std::shared_ptr<imgcgroup::Controller>& cgroupCtrl() const { return cgroupCtrl_; }
  const DaemonTimings& timings() const { return timings_; }

  // The common log fields: daemon_id, daemon_name, mount_point, source_type ("oss" when empty)
  // and image_url when set.
  logging::Entry daemonLogFields() const;

  // ---- records, files and command line ----
  // Writes the meta file: a temporary file in the daemon directory, synced and renamed onto
  // savedPath (0644), so a crash never leaves a cut-short meta file for recovery to drop.
  [[nodiscard]] errord::Error saveMeta();
  [[nodiscard]] errord::Error loadBackendConfig();
  // Writes the backend configuration to CfgPath with mode 0600, narrowing an existing file.
  [[nodiscard]] errord::Error applyConfig();
  std::vector<std::string> buildMountArgs() const;
  // The pid from the pid file, or -1.
  int getPid() const;
  // The pid file names a process whose /proc/<pid>/exe is exactly binPath.
  bool IsAlive() const;
  // Rebuilds the record from a meta file; a live process comes back Running and watched.
  [[nodiscard]] errord::Error LoadExisted(const std::string& metaFilePath);
  [[nodiscard]] errord::Result<std::optional<imageconfig::Process>> ResolveImageProcess(
      const util::Context& ctx) override;

  // ---- lifecycle ----
  [[nodiscard]] errord::Error Mount() { return mount(true); }
  // Starts the process if needed and waits (daemonMountTimeout) for the running state.
  [[nodiscard]] errord::Error mount(bool userInitiated);
  // A user's mount of an object-store daemon for a caller holding `creds`. A daemon reads its
  // object with one key pair, so it is shared only by callers of that pair: while its process
  // lives, or is being started or stopped, or it died without an unmount (its remount would read
  // with the old pair), another pair is refused with "daemon %s serves its object with other
  // credentials". A stopped daemon whose process is gone takes `creds` into its backend
  // configuration before it starts, so the new process reads with the caller's own pair.
  [[nodiscard]] errord::Error mountWithCredentials(const OSSCredentials& creds);
  // Whether mountWithCredentials would refuse `creds` now: another pair while the daemon is not
  // stopped with its process gone. Takes no lock of the record's but the meta lock.
  bool refusesCredentials(const OSSCredentials& creds) const;
  // The key pair of the backend configuration (empty without an oss section).
  OSSCredentials Credentials() const;
  [[nodiscard]] errord::Error Unmount() override;
  // Unmounts only while mountFailed is still set; true when it did.
  bool unmountForGC();
  // Unmounts whatever is mounted at the mount point.
  [[nodiscard]] errord::Error cleanMountPoint() const;
  void updateExpired();

  // Ends the record's own tasks (start task, watcher, remount) and joins them; the process and
  // its mount are left as they are. No task starts afterwards. For the owner that drops the record.
  void Close();

  // ---- state (atomic) ----
  std::atomic<DaemonState> state{DaemonStateStopped};
  std::atomic<int64_t> expiredAt{0};  // nanoseconds since the Unix epoch
  std::atomic<bool> watcherActive{false};
  std::atomic<bool> userStopped{false};
  std::atomic<bool> mountFailed{false};

  // The signals of the current process (tests and the manager look at them).
  std::shared_ptr<Stopper> stopChan() const;
  std::shared_ptr<Stopper> kickStop() const;

 private:
  friend std::shared_ptr<Daemon> NewDaemon(DaemonOptions opts);
  explicit Daemon(DaemonOptions opts);

  // `remountOf`: the start whose process died, for a remount; the remount is skipped once another
  // start followed it.
  errord::Error mountImpl(bool userInitiated, std::stop_token stop, const OSSCredentials* creds = nullptr,
                          std::optional<uint64_t> remountOf = std::nullopt);
  errord::Error unmountLocked();
  // Takes the next start number and makes the record Mounting.
  uint64_t beginStart();
  // Whether `start` is the newest start.
  bool ownsStart(uint64_t start) const;
  // Moves the record from Mounting to `to` if `start` is still the newest start; false otherwise
  // (a newer start, or an unmount, has the record).
  bool settleStart(uint64_t start, DaemonState to);
  void startDaemonProcess(std::stop_token stop, uint64_t start);
  errord::Error initializeDaemon(const util::Context& ctx, TimedOperation& timing, uint64_t start);
  errord::Result<std::pair<bool, struct statfs>> checkMountReady(const std::string& path) const;
  bool shouldLogMountReadiness(std::chrono::steady_clock::time_point now,
                               std::optional<std::chrono::steady_clock::time_point> lastLog) const;
  // Watches the current process, which start `start` launched or found.
  void startWatch(uint64_t start);
  void watch(std::stop_token stop, std::shared_ptr<Stopper> stopChan,
             std::shared_ptr<Stopper> kickStop, uint64_t start);
  bool tick();
  bool shouldRemount(uint64_t start) const;
  void remount(std::stop_token stop, uint64_t start);
  // Makes a new stopChan and kickStop for a process start (or one found alive).
  void newProcessSignals();
  // Runs `fn` in a task of the record's own; false when the record is closed.
  bool spawnTask(std::function<void(std::stop_token)> fn);
  // Sleeps `d`; false when `stop` was requested.
  static bool sleepFor(std::chrono::nanoseconds d, std::stop_token stop);
  // Waits until the daemon process alive now has ended, `ctx` ends or `until` passes; true once
  // it is gone (or none was alive).
  bool waitProcessGone(const util::Context& ctx, std::chrono::steady_clock::time_point until) const;

  std::mutex mu;  // mount, unmount, image-process resolution
  const util::Context ctx_;
  util::Context taskCtx_;  // ctx_, also ended by Close
  util::CancelFunc cancelTasks_;
  const std::string binPath_;
  const std::shared_ptr<imgcgroup::Controller> cgroupCtrl_;
  const std::shared_ptr<NydusClient> nydusClient_;
  const std::string proxyURL_;
  const DaemonTimings timings_;
  const StatfsFunc statfsFunc_;

  mutable std::mutex saveMu_;
  mutable std::mutex metaMu_;
  // Guarded by metaMu_ for BootstrapPath, Env, EnvResolved and ImageProcess, the fields that
  // change after the record is shared; the rest is fixed by then.
  DaemonMeta meta_;
  BackendConfig config_;  // guarded by metaMu_
  std::string savedPath_;  // guarded by metaMu_

  mutable std::mutex startMu_;
  uint64_t startSeq_ = 0;  // guarded by startMu_; the newest start's number, 0 before any

  mutable std::mutex chanMu_;
  std::shared_ptr<Stopper> stopChan_;  // guarded by chanMu_
  std::shared_ptr<Stopper> kickStop_;  // guarded by chanMu_

  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex tasksMu_;
  std::list<Task> tasks_;  // guarded by tasksMu_
  bool closed_ = false;    // guarded by tasksMu_
};

std::shared_ptr<Daemon> NewDaemon(DaemonOptions opts);

}  // namespace corvalod::imagemanager::brisvelfs
