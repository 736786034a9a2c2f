#include "pkg/cgroupmanager/cgroup_pool.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/logging/logging.h"
#include "internal/metrics/metrics.h"
#include "internal/util/channel.h"
#include "internal/util/context.h"
#include "internal/util/fileutil.h"
#include "internal/util/id_generator.h"
#include "internal/util/queue.h"
#include "internal/util/sharded_map.h"

namespace corvalod::cgroupmanager {

namespace {

constexpr int kCgroupNameLength = 12;
constexpr const char* kGcQueueType = "cgroup";

errord::Error stoppedError() { return errord::Error::New(errCgroupManagerStopped); }

std::string parentDir(const std::string& clean) {
  size_t slash = clean.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

struct createResult {
  std::string id;
  errord::Error err;
};

struct createRequest {
  util::Channel<createResult> result{1};
};

// Lock order: mu_ and storeMu_ are leaves; neither is held across a cgroup operation, a creation,
// a wait on a channel, or a call of the OOM watcher. The watcher takes its own locks inside.
class cgroupManager final : public CgroupManager {
 public:
  cgroupManager(std::shared_ptr<store::DbStore> db, int64_t max, int64_t cacheSize,
                std::string rootName, int64_t pidsMax, std::unique_ptr<cgroupOps> ops,
                std::unique_ptr<oomWatcher> oom, PoolOptions opts)
      : max_(max),
        cacheSize_(cacheSize),
        rootName_(std::move(rootName)),
        pidsMax_(pidsMax),
        createReqs_(max > 0 ? static_cast<size_t>(max) : 1),
        db_(std::move(db)),
        ops_(std::move(ops)),
        oom_(std::move(oom)),
        opts_(opts) {
    std::tie(stopCtx_, stop_) = util::WithCancel(util::Background());
  }

  ~cgroupManager() override {
    if (started_) {
      (void)ShutDown();
    } else {
      stop_();
    }
  }

  errord::Error recover();
  void start();

  errord::Result<std::string> Allocate() override;
  errord::Error Prepare(const std::string& name,
                        const v1::LinuxSandboxResources& resources) override;
  errord::Error Recycle(const std::string& name) override;
  errord::Result<cgroupmanager::Stats> Stats(const std::string& name) override;
  errord::Result<int64_t> ReadMemoryLimit(const std::string& name) override;
  errord::Result<bool> OOMKilled(const std::string& name) override;
  std::pair<std::vector<std::string>, std::vector<std::string>> Status() override;
  int64_t CacheSizeLimit() const override { return cacheSize_; }
  errord::Error ShutDown() override;

 private:
  errord::Result<std::string> doCreate();
  errord::Error cleanForReuse(const std::string& name);
  void deleteCgroup(const std::string& name);
  errord::Error removeCgroupFromSystem(const std::string& name);
  // Writes the leased set; with onlyIfDirty, only when it changed since the last write.
  errord::Error store(bool onlyIfDirty);
  // Records a new lease before it is handed out; on failure the cgroup goes back to the pool.
  errord::Result<std::string> commitLease(const std::string& name);
  void returnUnusedToPool(const std::string& name);
  void recordGcQueue() { metrics::RecordGcQueueLength(kGcQueueType, gcQueue_.Length()); }

  void fillToCacheSize();
  void run();
  void gc();
  void keepStoring();

  const int64_t max_;
  const int64_t cacheSize_;
  const std::string rootName_;
  const int64_t pidsMax_;
  util::ShardedMap<std::string, bool> usingID_;
  util::Queue<std::string> idleID_{""};
  util::ShardedMap<std::string, bool> cgroups_;
  std::unique_ptr<util::UniqueIDGenerator> generator_;
  std::mutex mu_;
  int64_t total_ = 0;  // guarded by mu_
  util::Channel<std::shared_ptr<createRequest>> createReqs_;
  std::shared_ptr<store::DbStore> db_;
  std::atomic<bool> storeDirty_{false};
  // Serialises the writes of the lease record, so that the last write holds the newest set.
  std::mutex storeMu_;
  util::Queue<std::string> gcQueue_{""};
  util::Channel<char> gcWake_{1};
  std::unique_ptr<cgroupOps> ops_;
  std::unique_ptr<oomWatcher> oom_;
  util::Context stopCtx_;
  util::CancelFunc stop_;
  std::atomic<bool> stopped_{false};
  std::once_flag shutdownOnce_;
  errord::Error shutdownErr_;
  const PoolOptions opts_;
  bool started_ = false;
  std::jthread run_;
  std::jthread gc_;
  std::jthread keepStoring_;
};

errord::Error cgroupManager::recover() {
  std::vector<std::string> recorded;
  auto raw = db_->LoadRaw(kCgroupStoreKey);
  if (!raw) {
    if (!errord::IsNotFound(raw.error())) return raw.error();
  } else {
    try {
      auto j = nlohmann::json::parse(*raw);
      if (j.contains("items") && !j["items"].is_null()) {
        recorded = j["items"].get<std::vector<std::string>>();
      }
    } catch (const std::exception& e) {
      return errord::Errorf("decode cgroup using IDs: %w", errord::Error::New(e.what()));
    }
    logging::Infof("load cgroup using id num: %d", recorded.size());
  }

  auto listed = ops_->list(rootName_);
  if (!listed) return listed.error();
  std::vector<std::string> onDisk;
  for (const std::string& name : *listed) {
    if (belongsToRoot(name, rootName_)) onDisk.push_back(name);
  }
  if (!onDisk.empty()) logging::Infof("load existing cgroup num: %d", onDisk.size());

  std::unordered_map<std::string, bool> present;
  for (const std::string& name : onDisk) present[name] = true;
  bool dropped = false;
  for (const std::string& item : recorded) {
    if (belongsToRoot(item, rootName_) && present.contains(item)) {
      usingID_.Set(item, true);
    } else {
      logging::Warnf("drop stale persisted cgroup id %s during recovery", item);
      dropped = true;
    }
  }

  generator_ = util::NewFixedLengthIDGenerator(kCgroupNameLength, onDisk,
                                               util::PrefixID(rootName_ + "/"));

  for (const std::string& name : onDisk) {
    if (errord::Error err = ops_->setPidsLimit(name, pidsMax_)) {
      return errord::Errorf("restore pids limit for cgroup %s: %w", name, err);
    }
    if (errord::Error err = oom_->Add(name)) {
      return errord::Errorf("restore OOM watcher for cgroup %s: %w", name, err);
    }
    cgroups_.Set(name, true);
  }

  for (const std::string& name : onDisk) {
    if (usingID_.Has(name)) continue;
    if (idleID_.Length() < cacheSize_) {
      if (errord::Error err = cleanForReuse(name)) {
        logging::Warnf("clean recovered cgroup %s failed; destroy it: %v", name, err);
        deleteCgroup(name);
      } else {
        idleID_.Push(name);
      }
    } else {
      deleteCgroup(name);
    }
  }

  {
    std::lock_guard lock(mu_);
    total_ = static_cast<int64_t>(usingID_.Len()) + idleID_.Length();
  }
  storeDirty_.store(dropped);
  return {};
}

void cgroupManager::start() {
  started_ = true;
  run_ = std::jthread([this] { run(); });
  gc_ = std::jthread([this] { gc(); });
  keepStoring_ = std::jthread([this] { keepStoring(); });
}

errord::Result<std::string> cgroupManager::doCreate() {
  auto id = generator_->Next();
  if (!id) return id;
  CgroupResources resources;
  if (pidsMax_ > 0) resources.pidsLimit = pidsMax_;
  if (errord::Error err = ops_->create(*id, resources)) {
    generator_->Release(*id);
    return errord::Unexpected(err);
  }
  if (errord::Error err = oom_->Add(*id)) {
    if (errord::Error derr = ops_->remove(*id)) {
      logging::Warnf("delete cgroup %s after OOM watcher setup failed: %v", *id, derr);
    }
    generator_->Release(*id);
    return errord::Unexpected(errord::Errorf("register OOM watcher for cgroup %s: %w", *id, err));
  }
  cgroups_.Set(*id, true);
  return id;
}

errord::Error cgroupManager::cleanForReuse(const std::string& name) {
  if (errord::Error err = ops_->kill(name)) return errord::Errorf("drain cgroup: %w", err);
  if (errord::Error err = ops_->reset(name)) return errord::Errorf("reset managed controls: %w", err);
  if (errord::Error err = oom_->Reset(name)) return errord::Errorf("reset OOM state: %w", err);
  return {};
}

void cgroupManager::deleteCgroup(const std::string& name) {
  if (!belongsToRoot(name, rootName_)) {
    logging::Warnf("refusing to delete cgroup %s outside owned root %s", name, rootName_);
    return;
  }
  if (!cgroups_.Remove(name)) return;
  oom_->Remove(name);
  gcQueue_.Push(name);
  recordGcQueue();
  gcWake_.TrySend(1);
}

errord::Error cgroupManager::removeCgroupFromSystem(const std::string& name) {
  if (!belongsToRoot(name, rootName_)) {
    return errord::Errorf("refusing to remove cgroup %s outside owned root %s", name, rootName_);
  }
  return ops_->remove(name);
}

errord::Error cgroupManager::store(bool onlyIfDirty) {
  std::lock_guard lock(storeMu_);
  const bool wasDirty = storeDirty_.exchange(false);
  if (onlyIfDirty && !wasDirty) return {};
  const auto begin = std::chrono::steady_clock::now();
  std::vector<std::string> ids = usingID_.Keys();
  errord::Error err;
  std::string data;
  try {
    nlohmann::ordered_json j;
    j["items"] = nlohmann::ordered_json::array();
    for (const std::string& id : ids) j["items"].push_back(id);
    data = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    err = errord::Errorf("encode cgroup using IDs: %w", errord::Error::New(e.what()));
  }
  if (!err) {
    if (errord::Error serr = db_->StoreRaw(kCgroupStoreKey, data)) {
      err = errord::Errorf("store cgroup using IDs: %w", serr);
    }
  }
  if (err) storeDirty_.store(true);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - begin)
                      .count();
  logging::Debugf("store cgroup %d using ids cost: %d ms", ids.size(), ms);
  return err;
}

errord::Result<std::string> cgroupManager::commitLease(const std::string& name) {
  usingID_.Set(name, true);
  storeDirty_.store(true);
  // Saved before the caller sees the name: a daemon that crashed right after a start would
  // otherwise find the sandbox's cgroup unrecorded at the next start and clean it as idle,
  // killing the sandbox.
  if (errord::Error err = store(false)) {
    usingID_.Remove(name);
    storeDirty_.store(true);
    returnUnusedToPool(name);
    return errord::Unexpected(err);
  }
  return name;
}

void cgroupManager::returnUnusedToPool(const std::string& name) {
  bool drop = false;
  {
    std::lock_guard lock(mu_);
    if (idleID_.Length() < cacheSize_) {
      idleID_.Push(name);
    } else {
      --total_;
      drop = true;
    }
  }
  if (drop) deleteCgroup(name);
}

errord::Result<std::string> cgroupManager::Allocate() {
  if (stopped_.load()) return errord::Unexpected(stoppedError());
  std::string id = idleID_.Pop();
  if (!id.empty()) return commitLease(id);
  {
    std::lock_guard lock(mu_);
    if (total_ >= max_) return errord::Unexpected(errord::ErrResourceExhausted);
    ++total_;
  }
  auto req = std::make_shared<createRequest>();
  if (stopped_.load() || createReqs_.Send(stopCtx_, req)) {
    std::lock_guard lock(mu_);
    --total_;
    return errord::Unexpected(stoppedError());
  }
  auto res = req->result.Receive(stopCtx_);
  if (!res) return errord::Unexpected(stoppedError());
  if (res->err) return errord::Unexpected(res->err);
  return commitLease(res->id);
}

errord::Error cgroupManager::Recycle(const std::string& name) {
  if (!usingID_.Remove(name)) return {};
  storeDirty_.store(true);
  if (!cgroups_.Has(name)) {
    std::lock_guard lock(mu_);
    --total_;
    return {};
  }
  if (errord::Error err = cleanForReuse(name)) {
    logging::Warnf("clean cgroup %s for reuse failed; destroy it: %v", name, err);
    {
      std::lock_guard lock(mu_);
      --total_;
    }
    deleteCgroup(name);
    return {};
  }
  returnUnusedToPool(name);
  return {};
}

errord::Error cgroupManager::Prepare(const std::string& name,
                                     const v1::LinuxSandboxResources& resources) {
  if (!belongsToRoot(name, rootName_) || !usingID_.Has(name)) {
    return errord::Errorf("cgroup %s is not an allocated child of %s", name, rootName_);
  }
  CgroupResources r;
  if (resources.cpu_shares() != 0) r.cpuShares = resources.cpu_shares();
  if (resources.cpu_quota() > 0) r.cpuQuota = resources.cpu_quota();
  if (resources.cpu_period() != 0) r.cpuPeriod = resources.cpu_period();
  if (resources.memory_limit_in_bytes() > 0) r.memoryLimit = resources.memory_limit_in_bytes();
  if (errord::Error err = ops_->update(name, r)) {
    return errord::Errorf("update cgroup %s: %w", name, err);
  }
  return {};
}

errord::Result<bool> cgroupManager::OOMKilled(const std::string& name) {
  if (!belongsToRoot(name, rootName_) || !cgroups_.Has(name) || !usingID_.Has(name)) {
    return errord::Unexpected(
        errord::Errorf("cgroup %s is not an active child of %s", name, rootName_));
  }
  return oom_->OOMKilled(name);
}

errord::Result<cgroupmanager::Stats> cgroupManager::Stats(const std::string& name) {
  if (name != "/" && !belongsToRoot(name, rootName_)) {
    return errord::Unexpected(
        errord::Errorf("cgroup %s is outside owned root %s", name, rootName_));
  }
  return ops_->stat(name);
}

errord::Result<int64_t> cgroupManager::ReadMemoryLimit(const std::string& name) {
  auto s = Stats(name);
  if (!s) return errord::Unexpected(s.error());
  return static_cast<int64_t>(s->MemoryLimitBytes);
}

std::pair<std::vector<std::string>, std::vector<std::string>> cgroupManager::Status() {
  std::lock_guard lock(mu_);
  return {usingID_.Keys(), idleID_.List()};
}

errord::Error cgroupManager::ShutDown() {
  std::call_once(shutdownOnce_, [this] {
    stopped_.store(true);
    stop_();
    for (std::jthread* t : {&run_, &gc_, &keepStoring_}) {
      if (t->joinable()) t->join();
    }
    errord::Error err = oom_->Close();
    if (errord::Error serr = store(true)) err = errord::Join(err, serr);
    shutdownErr_ = err;
  });
  return shutdownErr_;
}

void cgroupManager::fillToCacheSize() {
  while (!stopped_.load()) {
    {
      std::lock_guard lock(mu_);
      if (idleID_.Length() >= cacheSize_ || total_ >= max_) return;
      ++total_;
    }
    auto id = doCreate();
    if (!id) {
      logging::Errorf("fill cgroup pool failed: %v", id.error());
      std::lock_guard lock(mu_);
      --total_;
      return;
    }
    idleID_.Push(*id);
  }
}

void cgroupManager::run() {
  fillToCacheSize();
  for (;;) {
    auto req = createReqs_.Receive(stopCtx_);
    if (!req) return;
    auto id = doCreate();
    if (!id) {
      logging::Errorf("create cgroup on demand failed: %v", id.error());
      {
        std::lock_guard lock(mu_);
        --total_;
      }
      (*req)->result.TrySend(createResult{"", id.error()});
      continue;
    }
    (*req)->result.TrySend(createResult{*id, {}});
  }
}

void cgroupManager::gc() {
  std::unordered_map<std::string, int> failures;
  for (;;) {
    if (!gcWake_.Receive(stopCtx_)) return;
    for (;;) {
      std::string name = gcQueue_.Pop();
      recordGcQueue();
      if (name.empty()) break;
      errord::Error err = removeCgroupFromSystem(name);
      if (!err) {
        failures.erase(name);
        generator_->Release(name);
        logging::Debugf("delete cgroup %s from gc queue success", name);
        continue;
      }
      const int attempt = ++failures[name];
      const auto delay = gcBackoff(attempt, opts_);
      logging::Warnf("delete cgroup %s failed (attempt %d), retry in %s: %v", name, attempt,
                     errord::FormatDuration(delay), err);
      if (errord::Error kerr = ops_->kill(name)) {
        logging::Warnf("kill processes in cgroup %s before retry failed: %v", name, kerr);
      }
      if (stopCtx_.Sleep(delay)) return;
      gcQueue_.Push(name);
      recordGcQueue();
    }
  }
}

void cgroupManager::keepStoring() {
  for (;;) {
    if (stopCtx_.Sleep(opts_.storeInterval)) return;
    if (errord::Error err = store(true)) {
      logging::Warnf("store cgroup using IDs failed: %v", err);
    }
  }
}

}  // namespace

errord::Result<std::string> normalizeCgroupRoot(const std::string& configured) {
  std::string value = configured.empty() ? std::string("/sandbox") : configured;
  std::string_view v = value;
  if (!v.empty() && v.front() == '/') v.remove_prefix(1);
  const std::string clean = util::CleanPath("/" + std::string(v));
  if (clean == "/") return errord::Unexpected(errord::Error::New("cgroup_root_name must name a non-root cgroup"));
  if (clean.find("..") != std::string::npos) {
    return errord::Unexpected(errord::Errorf("invalid cgroup root %q", configured));
  }
  return clean;
}

bool belongsToRoot(const std::string& name, const std::string& root) {
  const std::string clean = util::CleanPath(name);
  return clean != root && parentDir(clean) == root;
}

std::chrono::milliseconds gcBackoff(int attempt, const PoolOptions& opts) {
  auto delay = opts.gcInitialBackoff;
  for (int i = 1; i < attempt && delay < opts.gcMaxBackoff; ++i) delay *= 2;
  return std::min(delay, opts.gcMaxBackoff);
}

errord::Result<std::shared_ptr<CgroupManager>> newCgroupManagerWithOps(
    std::shared_ptr<store::DbStore> db, int max, const config::ResourceConfig& cfg,
    std::unique_ptr<cgroupOps> ops, PoolOptions opts) {
  if (cfg.PidsMax < 0) return errord::Unexpected(errord::Error::New("pids_max must be non-negative"));
  auto root = normalizeCgroupRoot(cfg.CgroupRootName);
  if (!root) return errord::Unexpected(root.error());
  if (!ops) {
    auto made = newCgroupOps();
    if (!made) return errord::Unexpected(made.error());
    ops = std::move(*made);
  }
  if (errord::Error err = ops->prepareRoot(*root, cfg.PidsMax)) return errord::Unexpected(err);
  auto oom = ops->newOOMWatcher();
  if (!oom) return errord::Unexpected(oom.error());
  const CgroupMode mode = ops->mode();
  logging::Infof("detected cgroup mode %s; using transparent cgroup v%d operations under %s",
                 CgroupModeName(mode), mode == Unified ? 2 : 1, *root);
  auto m = std::make_shared<cgroupManager>(std::move(db), max, cfg.CgroupCacheSize, *root,
                                           cfg.PidsMax, std::move(ops), std::move(*oom), opts);
  if (errord::Error err = m->recover()) {
    // The watcher is closed as the half-built pool goes; the cgroups stay where they are.
    return errord::Unexpected(err);
  }
  m->start();
  return std::shared_ptr<CgroupManager>(std::move(m));
}

errord::Result<std::shared_ptr<CgroupManager>> NewCgroupManager(
    std::shared_ptr<store::DbStore> db, int max, const config::ResourceConfig& cfg) {
  return newCgroupManagerWithOps(std::move(db), max, cfg, nullptr, PoolOptions{});
}

}  // namespace corvalod::cgroupmanager
