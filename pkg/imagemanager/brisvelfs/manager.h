// The lazy-image daemon manager: owns every brisvel_fs daemon of the process, one per mounted Nydus
// image and one per mounted object-store object, with their directories under the image root:
//
//   chunk_db/               the chunk database shared by all daemons
//   image_metas/<ID>/       per daemon
//   daemons/<ID>/           per daemon: backend.cfg (0600), daemon.log, pid, cache or cache_dir
//   daemon_configs/<ID>.json  each daemon's meta file, from which recovery rebuilds it
//   daemon_log_staging/     <ID>.log while a removed daemon's log is rescued
//   mnt/<ID>/               the default mount point
//
// At start it lays the root out, loads the two backend templates and the two credentials files,
// and rebuilds a record for every meta file; recovered records stay "not referenced" until the
// image service mounts them again, and ReconcileRecoveredDaemons removes the rest. Garbage
// collection does nothing until then.
//
// Locks: `mu_` (reader/writer) guards `daemons_` and `recovered_`. It is never held while a
// daemon's own mutex is taken: reconciliation and garbage collection release it before they
// unmount. A record's expiry and mount-failure flag are atomics of the record.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/util/context.h"
#include "pkg/errord/errord.h"
#include "pkg/imagemanager/api/worker.h"
#include "pkg/imagemanager/brisvelfs/backend_config.h"
#include "pkg/imagemanager/brisvelfs/daemon.h"
#include "pkg/imagemanager/brisvelfs/gc.h"
#include "pkg/imagemanager/brisvelfs/log_rescue.h"
#include "pkg/imagemanager/brisvelfs/nydus_client.h"
#include "pkg/imagemanager/imgcgroup/imgcgroup.h"
#include "pkg/imagemanager/registryauth/registryauth.h"

namespace corvalod::imagemanager::brisvelfs {

struct ManagerConfig {
  util::Context Context;  // handed to every daemon
  std::string Root;
  std::string OSSCfgPath;    // the object-store backend template (required)
  std::string NydusCfgPath;  // the Nydus backend template (required)
  std::string BinPath;
  std::shared_ptr<brisvelfs::NydusClient> NydusClient;
  std::string OSSAuthsPath;       // required
  std::string RegistryAuthsPath;  // required
  int64_t CgroupMemoryLimit = 0;  // 0 or less: none
  bool DisableCgroup = false;

  // Knobs for tests; the defaults are the production ones.
  imgcgroup::Locations CgroupLocations;
  std::chrono::nanoseconds GCInterval = kGCInterval;
  std::chrono::nanoseconds ChunkDBInterval = kChunkDBCheckInterval;
  usageFunc Usage;  // empty: the image root's used share by free blocks
  DaemonTimings Timings;
  StatfsFunc Statfs;  // empty: statfs(2)
};

// The object-store credentials: "endpoint/bucket" to its key pair.
struct OSSAuthEntry {
  std::string access_key_id;
  std::string access_key_secret;
};
using OSSAuthsConfig = std::map<std::string, OSSAuthEntry>;
// The first JSON value of the text: an object of such entries; other keys are ignored. Errors name
// a position only, never content (the file holds secrets).
[[nodiscard]] errord::Result<OSSAuthsConfig> parseOSSAuths(std::string_view text);

struct DaemonCreateOpt {
  std::string ID;
  std::string Name;
  std::string MountPoint;  // empty: <root>/mnt/<ID>, written back
  std::string ObjectPrefix;
  std::string Endpoint;
  std::string Bucket;
  std::string AccessKeyID;
  std::string AccessKeySecret;
  std::string SourceType;  // "nydus" makes a Nydus daemon, anything else an object-store one
  std::string RegistryAuth;  // not read
  std::string ImageURL;
};

class Manager : public api::DaemonManager {
 public:
  // Makes the record for opts.ID, or refreshes the existing one and ignores the options; a record
  // of that ID that serves another object fails with "daemon %s serves another object". For an
  // object-store daemon it writes back into opts the key pair the request resolves to (the
  // request's, else the template's, else the credentials file's): the pair the caller mounts with
  // (Daemon::mountWithCredentials), which an existing record serves only when it is its own. An
  // existing record that mount would refuse that pair is left as it is, unrefreshed.
  [[nodiscard]] virtual errord::Error CreateDaemon(DaemonCreateOpt& opts) = 0;
  // GetDaemon with the record's own type.
  virtual std::shared_ptr<Daemon> GetDaemonRecord(const std::string& id) = 0;
  // The record, or none, as it is: neither its expiry nor its mount-failure flag is touched.
  virtual std::shared_ptr<Daemon> FindDaemonRecord(const std::string& id) = 0;
  // Whether the record serves this object: its source type, endpoint, bucket, prefix and name.
  virtual bool ServesObject(const Daemon& d, const std::string& endpoint, const std::string& bucket,
                            const std::string& prefix, const std::string& name) = 0;
};

class manager final : public Manager {
 public:
  ~manager() override;

  [[nodiscard]] errord::Error CleanupDaemon(const std::string& id) override;
  [[nodiscard]] errord::Error CreateDaemon(DaemonCreateOpt& opts) override;
  std::shared_ptr<api::Daemon> GetDaemon(const std::string& id) override { return GetDaemonRecord(id); }
  std::shared_ptr<Daemon> GetDaemonRecord(const std::string& id) override;
  std::shared_ptr<Daemon> FindDaemonRecord(const std::string& id) override;
  std::vector<api::DaemonInfo> ListDaemons() override;
  [[nodiscard]] errord::Error ReconcileRecoveredDaemons() override;
  void SetDaemonReferenced(const std::string& id, bool referenced) override;
  bool ServesObject(const Daemon& d, const std::string& endpoint, const std::string& bucket,
                    const std::string& prefix, const std::string& name) override;

  // Waits for the log rescues started so far (tests).
  void waitRescues() { rescues_.Wait(); }
  // One cycle of each worker, as the workers run them (tests).
  void gcCycleNow();
  void chunkDBCycleNow();
  const std::string& root() const { return root_; }

 private:
  friend errord::Result<std::shared_ptr<manager>> NewManager(ManagerConfig config);
  manager() = default;

  errord::Error prepare(const ManagerConfig& config);
  errord::Error loadExistedDaemons();
  void addExistingDaemonsToCgroup();
  void startWorkers(std::chrono::nanoseconds gcInterval, std::chrono::nanoseconds chunkInterval);
  errord::Result<std::shared_ptr<Daemon>> setupOSSDaemon(DaemonCreateOpt& opts);
  // The template filled from the request: endpoint, bucket, prefix and the resolved key pair.
  BackendConfig ossConfigFor(const DaemonCreateOpt& opts, bool quiet) const;
  static void resolveCredentials(DaemonCreateOpt& opts, const BackendConfig& cfg);
  errord::Result<std::shared_ptr<Daemon>> setupNydusDaemon(DaemonCreateOpt& opts);
  errord::Error makeMountPoint(DaemonCreateOpt& opts);
  DaemonMeta baseMeta(const DaemonCreateOpt& opts, const std::string& sourceType) const;
  DaemonOptions baseOptions() const;
  bool serves(const Daemon& d, const DaemonCreateOpt& opts) const;
  // The removal sequence; with mu_ held for writing.
  void cleanupDaemonResources(Daemon& d);
  gcTable<Daemon> table();

  std::shared_mutex mu_;
  util::Context ctx_;
  std::string binPath_;
  std::string root_;
  BackendConfig ossCfgTemplate_;
  BackendConfig nydusCfgTemplate_;
  std::map<std::string, std::shared_ptr<Daemon>> daemons_;  // guarded by mu_
  std::shared_ptr<brisvelfs::NydusClient> nydusClient_;
  OSSAuthsConfig ossAuths_;
  registryauth::Config registryAuths_;
  std::shared_ptr<imgcgroup::Controller> cgroupCtrl_;
  // ID to "referenced", from start until reconciliation has finished; guarded by mu_.
  std::optional<std::map<std::string, bool>> recovered_;
  usageFunc usage_;
  DaemonTimings timings_;
  StatfsFunc statfs_;

  rescueTasks rescues_;
  std::mutex workerMu_;
  std::condition_variable_any workerWake_;
  std::jthread gcWorker_;
  std::jthread chunkWorker_;
};

// Builds the manager: the daemon cgroup (unless disabled), the layout, templates and credentials,
// the recovered daemons, then the two workers. Errors read "config cannot be nil"-style texts of
// each step ("failed to prepare brisvelfs manager: %w", "failed to load existed daemons: %w").
[[nodiscard]] errord::Result<std::shared_ptr<manager>> NewManager(ManagerConfig config);

// What garbage collection reads of a record.
bool gcAlive(const Daemon& d);
bool gcMounting(const Daemon& d);
bool gcMountFailed(const Daemon& d);
int64_t gcExpiredAt(const Daemon& d);
bool gcUnmountForGC(Daemon& d);
logging::Entry gcLogFields(const Daemon& d);

}  // namespace corvalod::imagemanager::brisvelfs
