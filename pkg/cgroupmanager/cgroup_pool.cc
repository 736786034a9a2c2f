#include "pkg/cgroupmanager/cgroup_pool.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/logging/logging.h"
#include "internal/metrics/metrics.h"
#include "internal/util/backoff.h"
#include "internal/util/cgroup_mode.h"
#include "internal/util/id_generator.h"
#include "internal/util/path.h"
#include "internal/util/queue.h"
#include "internal/util/sharded_map.h"
#include "pkg/pool/creator.h"
#include "pkg/pool/lease_set.h"
#include "pkg/pool/slots.h"

namespace corvalod::cgroupmanager {

namespace {

constexpr int kCgroupNameLength = 12;
constexpr const char* kGcQueueType = "cgroup";

errord::Error stoppedError() { return errord::Error::New(errCgroupManagerStopped); }

util::Backoff newGcBackoff(const PoolOptions& opts) {
  return util::Backoff(opts.gcInitialBackoff, 2, opts.gcMaxBackoff);
}

pool::LeaseRecordTexts leaseTexts() {
  return {.key = kCgroupStoreKey,
          .decodeError = "decode cgroup using IDs: %w",
          .costLog = "store cgroup %d using ids cost: %d ms",
          .encodeError = "encode cgroup using IDs: %w",
          .storeError = "store cgroup using IDs: %w",
          .saverWarning = "store cgroup using IDs failed: %v",
          .detailsKey = kBaselinesKey};
}

// A lease's baseline as its detail in the lease record: the non-zero figures only, so a cgroup
// that counts from zero is {}.
std::string encodeBaseline(const CounterBaseline& b) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  const std::pair<const char*, uint64_t> figures[] = {{"cpu_usage_ns", b.cpuUsageNanos},
                                                      {"cpu_user_ns", b.cpuUserNanos},
                                                      {"cpu_kernel_ns", b.cpuKernelNanos},
                                                      {"memory_peak_bytes", b.memoryPeakBytes},
                                                      {"oom_kills", b.oomKills}};
  for (const auto& [key, value] : figures) {
    if (value != 0) doc[key] = value;
  }
  return doc.dump();
}

errord::Result<CounterBaseline> decodeBaseline(const std::string& text) {
  try {
    auto doc = nlohmann::json::parse(text);
    if (!doc.is_object()) return errord::Unexpected(errord::Error::New("baseline is not an object"));
    CounterBaseline b;
    const std::pair<const char*, uint64_t*> figures[] = {{"cpu_usage_ns", &b.cpuUsageNanos},
                                                         {"cpu_user_ns", &b.cpuUserNanos},
                                                         {"cpu_kernel_ns", &b.cpuKernelNanos},
                                                         {"memory_peak_bytes", &b.memoryPeakBytes},
                                                         {"oom_kills", &b.oomKills}};
    for (const auto& [key, value] : figures) {
      if (doc.contains(key)) *value = doc[key].get<uint64_t>();
    }
    return b;
  } catch (const nlohmann::json::exception& e) {
    return errord::Unexpected(errord::Error::New(e.what()));
  }
}

// The count (leased + idle + in creation) and the idle queue live in slots_, the leased set and
// its record in leases_; the creator, the deleter and the saver are the pool's three tasks.
//
// Lock order: lifecycleMu_ is outermost: the calls that lease a cgroup, change one or reach the
// OOM watcher hold it shared for their whole run (a cgroup operation, a wait for the creator and
// a call of the watcher included), ShutDown exclusively, so none of them runs while the watcher
// closes, nor after it. The locks of slots_, leases_, gcMu_ and baselineMu_ are leaves; none is held across a
// cgroup operation, a creation, a wait for the creator, or a call of the OOM watcher. The watcher
// takes its own locks inside. An Allocate at the limit waits inside slots_ for the start-up fill's
// creation under way, holding lifecycleMu_ shared only; the fill takes neither.
class cgroupManager final : public CgroupManager {
 public:
  cgroupManager(std::shared_ptr<store::DbStore> db, int64_t max, int64_t cacheSize,
                std::string rootName, int64_t pidsMax, std::unique_ptr<cgroupOps> ops,
                std::unique_ptr<oomWatcher> oom, PoolOptions opts)
      : rootName_(std::move(rootName)),
        pidsMax_(pidsMax),
        slots_(max, cacheSize),
        leases_(std::move(db), leaseTexts()),
        ops_(std::move(ops)),
        oom_(std::move(oom)),
        opts_(opts) {}

  ~cgroupManager() override {
    if (started_) (void)ShutDown();
  }

  errord::Error recover();
  void start();

  errord::Result<std::string> Allocate() override { return allocate(/*deferred=*/false); }
  errord::Result<std::string> AllocateDeferred() override { return allocate(/*deferred=*/true); }
  errord::Error FlushLeases() override { return leases_.Flush(); }
  errord::Error Prepare(const std::string& name,
                        const v1::LinuxSandboxResources& resources) override;
  errord::Error Recycle(const std::string& name) override;
  errord::Error KillAll(const util::Context& ctx, const std::string& name) override;
  errord::Result<cgroupmanager::Stats> Stats(const std::string& name) override;
  errord::Result<int64_t> ReadMemoryLimit(const std::string& name) override;
  errord::Result<bool> OOMKilled(const std::string& name) override;
  std::pair<std::vector<std::string>, std::vector<std::string>> Status() override;
  int64_t CacheSizeLimit() const override { return slots_.CacheSize(); }
  int64_t LeaseHeadroom() const override { return slots_.Available(); }
  errord::Error ShutDown() override;

 private:
  errord::Result<std::string> doCreate();
  errord::Error cleanForReuse(const std::string& name);
  // Removes the children of the root that some hierarchy holds but the pool does not own (left
  // by a crash amid a creation or a removal, or by runc beside a removed cgroup); returns those
  // that stay because they are not empty.
  std::vector<std::string> sweepLeftovers(const std::vector<std::string>& onDisk);
  void deleteCgroup(const std::string& name);
  errord::Error removeCgroupFromSystem(const std::string& name);
  errord::Result<std::string> allocate(bool deferred);
  // Records a new lease before it is handed out (deferred: hands the record to the store); on
  // failure the cgroup goes back to the pool.
  errord::Result<std::string> commitLease(const std::string& name, pool::Slot slot, bool deferred);
  // Keeps an unleased cgroup idle when the queue has room, and deletes it otherwise.
  void returnUnusedToPool(const std::string& name, pool::Slot slot);
  void recordGcQueue() { metrics::RecordGcQueueLength(kGcQueueType, gcQueue_.Length()); }
  void setBaseline(const std::string& name, const CounterBaseline& b) {
    std::lock_guard lock(baselineMu_);
    baselines_[name] = b;
  }
  std::optional<CounterBaseline> baselineOf(const std::string& name) {
    std::lock_guard lock(baselineMu_);
    auto it = baselines_.find(name);
    if (it == baselines_.end()) return std::nullopt;
    return it->second;
  }

  void fillToCacheSize(const std::stop_token& stop);
  void gc(const std::stop_token& stop);

  const std::string rootName_;
  const int64_t pidsMax_;
  pool::IdleSlots<std::string> slots_;
  pool::LeaseSet leases_;
  util::ShardedMap<std::string, bool> cgroups_;
  std::unique_ptr<util::UniqueIDGenerator> generator_;
  util::Queue<std::string> gcQueue_{""};
  std::mutex gcMu_;
  std::condition_variable_any gcWake_;
  bool gcPending_ = false;  // guarded by gcMu_; one pending wake-up is enough
  std::unique_ptr<cgroupOps> ops_;
  std::unique_ptr<oomWatcher> oom_;
  // What each owned cgroup counted before its current (or next) lease, set when it is made or
  // cleaned for reuse, and for a lease taken back at start-up from its record; Stats counts from
  // it. A lease taken back from a record without one has none, and reads as the kernel counts.
  std::mutex baselineMu_;  // a leaf
  std::unordered_map<std::string, CounterBaseline> baselines_;  // guarded by baselineMu_
  std::shared_mutex lifecycleMu_;
  // Set first thing at ShutDown; every call holding lifecycleMu_ shared looks at it once it holds
  // the lock and then refuses.
  std::atomic<bool> stopped_{false};
  std::once_flag shutdownOnce_;
  errord::Error shutdownErr_;
  const PoolOptions opts_;
  bool started_ = false;
  pool::Creator<std::string> creator_;
  std::jthread gc_;
};

errord::Error cgroupManager::recover() {
  std::vector<std::string> recorded;
  auto record = leases_.LoadRecord();
  if (!record) return record.error();
  if (*record) {
    recorded = std::move(**record);
    logging::Infof("load cgroup using id num: %d", recorded.size());
  }

  auto listed = ops_->list(rootName_);
  if (!listed) return listed.error();
  std::vector<std::string> onDisk;
  for (const std::string& name : *listed) {
    if (belongsToRoot(name, rootName_)) onDisk.push_back(name);
  }
  if (!onDisk.empty()) logging::Infof("load existing cgroup num: %d", onDisk.size());
  std::vector<std::string> leftovers = sweepLeftovers(onDisk);

  // A record written before leases kept a baseline has none: those leases read as the kernel
  // counts, as they did.
  std::map<std::string, std::string> details;
  if (auto loaded = leases_.LoadDetails()) {
    details = std::move(*loaded);
  } else {
    logging::Warnf("ignore the counter baselines of the cgroup lease record: %v", loaded.error());
  }
  std::unordered_map<std::string, bool> present;
  for (const std::string& name : onDisk) present[name] = true;
  bool dropped = false;
  for (const std::string& item : recorded) {
    if (belongsToRoot(item, rootName_) && present.contains(item)) {
      std::string detail;
      if (auto it = details.find(item); it != details.end()) {
        if (auto b = decodeBaseline(it->second)) {
          detail = it->second;
          setBaseline(item, *b);
        } else {
          logging::Warnf("ignore the counter baseline of cgroup %s: %v", item, b.error());
        }
      }
      leases_.Adopt(item, std::move(detail));
    } else {
      logging::Warnf("drop stale persisted cgroup id %s during recovery", item);
      dropped = true;
    }
  }

  std::vector<std::string> reserved = onDisk;
  reserved.insert(reserved.end(), leftovers.begin(), leftovers.end());
  generator_ = util::NewFixedLengthIDGenerator(kCgroupNameLength, reserved,
                                               util::PrefixID(rootName_ + "/"));

  for (const std::string& name : onDisk) {
    if (errord::Error err = ops_->setPidsLimit(name, pidsMax_)) {
      return errord::Errorf("restore pids limit for cgroup %s: %w", name, err);
    }
    if (errord::Error err = oom_->Add(name)) {
      return errord::Errorf("restore OOM watcher for cgroup %s: %w", name, err);
    }
    cgroups_.Set(name, true);
    // The kills its sandbox had before the restart stay its own.
    if (std::optional<CounterBaseline> b = baselineOf(name); b && leases_.Has(name)) {
      if (errord::Error err = oom_->Rebase(name, b->oomKills)) {
        logging::Warnf("restore the OOM baseline of cgroup %s: %v", name, err);
      }
    }
  }

  for (const std::string& name : onDisk) {
    if (leases_.Has(name)) continue;
    if (slots_.IdleLength() < slots_.CacheSize()) {
      if (errord::Error err = cleanForReuse(name)) {
        logging::Warnf("clean recovered cgroup %s failed; destroy it: %v", name, err);
        deleteCgroup(name);
      } else {
        slots_.PushIdle(name);
      }
    } else {
      deleteCgroup(name);
    }
  }

  slots_.SetTotal(static_cast<int64_t>(leases_.Size()) + slots_.IdleLength());
  if (dropped) leases_.MarkDirty();
  return {};
}

std::vector<std::string> cgroupManager::sweepLeftovers(const std::vector<std::string>& onDisk) {
  std::vector<std::string> kept;
  auto everywhere = ops_->listEverywhere(rootName_);
  if (!everywhere) {
    logging::Warnf("look for leftover cgroups under %s failed: %v", rootName_, everywhere.error());
    return kept;
  }
  std::unordered_map<std::string, bool> adopted;
  for (const std::string& name : onDisk) adopted[name] = true;
  for (const std::string& name : *everywhere) {
    if (!belongsToRoot(name, rootName_) || adopted.contains(name)) continue;
    // Only directories without processes go (a live one keeps its name reserved).
    if (errord::Error err = removeCgroupFromSystem(name)) {
      logging::Warnf("remove leftover cgroup %s failed; leave it: %v", name, err);
      kept.push_back(name);
      continue;
    }
    logging::Infof("removed leftover cgroup %s", name);
  }
  return kept;
}

void cgroupManager::start() {
  started_ = true;
  creator_.Start({.fill =
                      [this](const std::stop_token& stop) {
                        fillToCacheSize(stop);
                        if (opts_.fillEnded) opts_.fillEnded();
                      },
                  .create = [this] {
                    auto id = doCreate();
                    if (!id) logging::Errorf("create cgroup on demand failed: %v", id.error());
                    return id;
                  }});
  gc_ = std::jthread([this](std::stop_token stop) { gc(stop); });
  leases_.StartSaver(opts_.storeInterval);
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
  // A new cgroup counts from zero.
  setBaseline(*id, CounterBaseline{});
  cgroups_.Set(*id, true);
  return id;
}

errord::Error cgroupManager::cleanForReuse(const std::string& name) {
  if (errord::Error err = ops_->kill(name)) return errord::Errorf("drain cgroup: %w", err);
  if (errord::Error err = ops_->reset(name)) return errord::Errorf("reset managed controls: %w", err);
  // The next sandbox's figures are its own: what the kernel does not set back is its baseline.
  auto baseline = ops_->zeroCounters(name);
  if (!baseline) return errord::Errorf("reset counters: %w", baseline.error());
  if (errord::Error err = oom_->Reset(name)) return errord::Errorf("reset OOM state: %w", err);
  auto kills = oom_->Kills(name);
  if (!kills) return errord::Errorf("reset OOM state: %w", kills.error());
  baseline->oomKills = *kills;
  setBaseline(name, *baseline);
  // What runc made of it beside the pool's own hierarchies; the next sandbox's runc makes it again.
  if (errord::Error err = ops_->removeExtra(name)) {
    return errord::Errorf("remove runtime directories: %w", err);
  }
  return {};
}

void cgroupManager::deleteCgroup(const std::string& name) {
  if (!belongsToRoot(name, rootName_)) {
    logging::Warnf("refusing to delete cgroup %s outside owned root %s", name, rootName_);
    return;
  }
  if (!cgroups_.Remove(name)) return;
  {
    std::lock_guard lock(baselineMu_);
    baselines_.erase(name);
  }
  oom_->Remove(name);
  gcQueue_.Push(name);
  recordGcQueue();
  {
    std::lock_guard lock(gcMu_);
    gcPending_ = true;
  }
  gcWake_.notify_one();
}

errord::Error cgroupManager::removeCgroupFromSystem(const std::string& name) {
  if (!belongsToRoot(name, rootName_)) {
    return errord::Errorf("refusing to remove cgroup %s outside owned root %s", name, rootName_);
  }
  return ops_->remove(name);
}

errord::Result<std::string> cgroupManager::commitLease(const std::string& name, pool::Slot slot,
                                                       bool deferred) {
  // The baseline goes into the same write as the lease: a restart counts the sandbox from it.
  std::optional<CounterBaseline> baseline = baselineOf(name);
  leases_.Add(name, baseline ? encodeBaseline(*baseline) : std::string());
  // Durable before the sandbox is recorded: a daemon that crashed right after a start would
  // otherwise find the sandbox's cgroup unrecorded at the next start and clean it as idle,
  // killing the sandbox. A deferred lease is made durable by the caller's FlushLeases; until then
  // a crash finds it unrecorded and held by no recorded sandbox, and cleans it as idle.
  if (deferred) {
    leases_.SaveDeferred();
    slot.Keep();
    return name;
  }
  if (errord::Error err = leases_.Save()) {
    leases_.Remove(name);
    returnUnusedToPool(name, std::move(slot));
    return errord::Unexpected(err);
  }
  slot.Keep();
  return name;
}

void cgroupManager::returnUnusedToPool(const std::string& name, pool::Slot slot) {
  if (!slots_.KeepIdle(name, std::move(slot))) deleteCgroup(name);
}

errord::Result<std::string> cgroupManager::allocate(bool deferred) {
  std::shared_lock lifecycle(lifecycleMu_);
  if (stopped_.load()) return errord::Unexpected(stoppedError());
  // An idle cgroup already holds its slot. At the limit, a cgroup the start-up fill is making is
  // waited for: it is then idle, or its slot free.
  std::optional<std::string> idle;
  std::optional<pool::Slot> slot;
  {
    pool::SlotCounter::Search search(slots_);
    for (;;) {
      if ((idle = slots_.PopIdle())) break;
      if ((slot = slots_.Reserve())) break;
      if (!search.Retry()) return errord::Unexpected(errord::ErrResourceExhausted);
      if (stopped_.load()) return errord::Unexpected(stoppedError());
    }
  }
  if (idle) return commitLease(*idle, slots_.Claim(), deferred);
  if (stopped_.load()) return errord::Unexpected(stoppedError());
  auto created = creator_.Create(std::move(*slot));
  if (!created) return errord::Unexpected(stoppedError());
  if (!*created) return errord::Unexpected(created->error());
  return commitLease((*created)->value, std::move((*created)->slot), deferred);
}

errord::Error cgroupManager::Recycle(const std::string& name) {
  std::shared_lock lifecycle(lifecycleMu_);
  // The lease stays, as the lease record saved at the shutdown has it: the next start gives it
  // back when no sandbox holds it.
  if (stopped_.load()) return stoppedError();
  if (!leases_.Remove(name)) return {};
  pool::Slot slot = slots_.Claim();
  // Not owned (handed to deletion meanwhile): only its slot is given back.
  if (!cgroups_.Has(name)) return {};
  if (errord::Error err = cleanForReuse(name)) {
    logging::Warnf("clean cgroup %s for reuse failed; destroy it: %v", name, err);
    slot.GiveBack();
    deleteCgroup(name);
    return {};
  }
  returnUnusedToPool(name, std::move(slot));
  return {};
}

errord::Error cgroupManager::KillAll(const util::Context& ctx, const std::string& name) {
  std::shared_lock lifecycle(lifecycleMu_);
  if (stopped_.load()) return stoppedError();
  // Only a leased cgroup holds a sandbox; killing in any other would reach what is not the
  // caller's (an idle cgroup has nothing in it, a name outside the root is not the pool's).
  if (!belongsToRoot(name, rootName_) || !leases_.Has(name) || !cgroups_.Has(name)) {
    logging::Debugf("kill processes of cgroup %s: not leased, nothing to do", name);
    return {};
  }
  errord::Error err = ops_->killAll(ctx, name);
  if (err && errord::IsErrno(err, ENOENT)) {
    logging::Warnf("kill processes of cgroup %s: it is gone: %v", name, err);
    return {};
  }
  return err;
}

errord::Error cgroupManager::Prepare(const std::string& name,
                                     const v1::LinuxSandboxResources& resources) {
  std::shared_lock lifecycle(lifecycleMu_);
  if (stopped_.load()) return stoppedError();
  if (!belongsToRoot(name, rootName_) || !leases_.Has(name)) {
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
  std::shared_lock lifecycle(lifecycleMu_);
  if (stopped_.load()) return errord::Unexpected(stoppedError());
  if (!belongsToRoot(name, rootName_) || !cgroups_.Has(name) || !leases_.Has(name)) {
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
  auto raw = ops_->stat(name);
  if (!raw || name == "/") return raw;
  std::optional<CounterBaseline> baseline = baselineOf(util::CleanPath(name));
  if (!baseline) return raw;
  return applyBaseline(*raw, *baseline);
}

errord::Result<int64_t> cgroupManager::ReadMemoryLimit(const std::string& name) {
  auto s = Stats(name);
  if (!s) return errord::Unexpected(s.error());
  return static_cast<int64_t>(s->MemoryLimitBytes);
}

std::pair<std::vector<std::string>, std::vector<std::string>> cgroupManager::Status() {
  return slots_.Locked([this] {
    return std::pair<std::vector<std::string>, std::vector<std::string>>(leases_.List(),
                                                                         slots_.IdleList());
  });
}

errord::Error cgroupManager::ShutDown() {
  std::call_once(shutdownOnce_, [this] {
    stopped_.store(true);
    // Wakes an Allocate waiting for the creator, which then gives up its hold of lifecycleMu_.
    creator_.RequestStop();
    // Waits for the calls under way; every later one sees stopped_ and refuses.
    std::unique_lock lifecycle(lifecycleMu_);
    gc_.request_stop();
    leases_.RequestStopSaver();
    creator_.Stop();
    if (gc_.joinable()) gc_.join();
    // What is still queued for removal goes now, one attempt each, rather than waiting for the
    // next start's recovery to find it again.
    while (std::optional<std::string> name = gcQueue_.TryPop()) {
      if (errord::Error rerr = removeCgroupFromSystem(*name)) {
        logging::Warnf("delete cgroup %s at shutdown failed: %v", *name, rerr);
      } else {
        generator_->Release(*name);
      }
    }
    recordGcQueue();
    leases_.StopSaver();
    errord::Error err = oom_->Close();
    if (errord::Error serr = leases_.SaveIfDirty()) err = errord::Join(err, serr);
    shutdownErr_ = err;
  });
  return shutdownErr_;
}

void cgroupManager::fillToCacheSize(const std::stop_token& stop) {
  while (!stopped_.load() && !stop.stop_requested()) {
    std::optional<pool::UpkeepSlot> fill = slots_.ReserveToFill();
    if (!fill) return;
    auto id = doCreate();
    if (!id) {
      logging::Errorf("fill cgroup pool failed: %v", id.error());
      return;
    }
    slots_.PushIdle(*id);
    fill->slot.Keep();
  }
}

void cgroupManager::gc(const std::stop_token& stop) {
  // Failures per name: how many so far, and the delay before the next attempt.
  struct retry {
    int attempts = 0;
    util::Backoff backoff;
  };
  std::unordered_map<std::string, retry> failures;
  for (;;) {
    {
      std::unique_lock lock(gcMu_);
      if (!gcWake_.wait(lock, stop, [this] { return gcPending_; })) return;
      gcPending_ = false;
    }
    for (;;) {
      std::optional<std::string> name = gcQueue_.TryPop();
      recordGcQueue();
      if (!name) break;
      errord::Error err = removeCgroupFromSystem(*name);
      if (!err) {
        failures.erase(*name);
        generator_->Release(*name);
        logging::Debugf("delete cgroup %s from gc queue success", *name);
        continue;
      }
      retry& r = failures.try_emplace(*name, retry{0, newGcBackoff(opts_)}).first->second;
      const int attempt = ++r.attempts;
      const auto delay = r.backoff.Next();
      logging::Warnf("delete cgroup %s failed (attempt %d), retry in %s: %v", *name, attempt,
                     errord::FormatDuration(delay), err);
      if (errord::Error kerr = ops_->kill(*name)) {
        logging::Warnf("kill processes in cgroup %s before retry failed: %v", *name, kerr);
      }
      {
        // Only the stop ends this wait early; new names wait their turn behind this one.
        std::unique_lock lock(gcMu_);
        gcWake_.wait_for(lock, stop, delay, [] { return false; });
        if (stop.stop_requested()) return;
      }
      gcQueue_.Push(*name);
      recordGcQueue();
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
  return clean != root && util::Dir(clean) == root;
}

std::chrono::milliseconds gcBackoff(int attempt, const PoolOptions& opts) {
  util::Backoff backoff = newGcBackoff(opts);
  util::Backoff::Duration delay = backoff.Next();
  for (int i = 1; i < attempt; ++i) delay = backoff.Next();
  return std::chrono::duration_cast<std::chrono::milliseconds>(delay);
}

errord::Result<std::shared_ptr<CgroupManager>> newCgroupManagerWithOps(
    std::shared_ptr<store::DbStore> db, int max, const config::ResourceConfig& cfg,
    std::unique_ptr<cgroupOps> ops, PoolOptions opts) {
  if (cfg.PidsMax < 0) return errord::Unexpected(errord::Error::New("pids_max must be non-negative"));
  auto root = normalizeCgroupRoot(cfg.CgroupRootName);
  if (!root) return errord::Unexpected(root.error());
  if (!ops) {
    auto made = newCgroupOps(util::HostCgroupLayout().mode);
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
