// Fakes of the neighbouring subsystems the service calls: the cgroup pool, the interface pool, the
// NAT backends, the node-resource module, the GPU allocator, network access control and the
// metadata store.
//
// Each fake records its calls as short texts in `calls()` (in call order, safe across threads)
// and fails an operation on demand: set `fail["<Operation>"]` to the error it is to return. The
// fakes keep just enough state to answer consistently (leases, installed rules, reservations).
#pragma once

#include <atomic>
#include <cctype>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "pkg/cgroupmanager/cgroupmanager.h"
#include "pkg/errord/errord.h"
#include "pkg/errord/format.h"
#include "pkg/networkmanager/interface_manager.h"
#include "pkg/networkmanager/nat.h"
#include "pkg/networkmanager/networkacl/manager.h"
#include "pkg/networkmanager/netresource.h"
#include "pkg/resourcemanager/resourcemanager.h"
#include "pkg/store/store.h"
#include "pkg/xpumanager/xpumanager.h"

namespace corvalod::fakes {

// The checked identifier of `id`, for tests that hand a literal to a layer taking the checked type;
// `id` must pass the sandbox-ID rule.
inline config::SandboxID SandboxIDOf(std::string_view id) {
  return config::SandboxID::Parse(id).value();
}

// Call recording and failure injection shared by every fake.
class Recorder {
 public:
  // Returns a copy, so a test can inspect it while other threads go on recording.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void clearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  // The error `op` is to return from now on (an empty Error clears it).
  void failOn(const std::string& op, errord::Error err) {
    std::lock_guard lock(mu_);
    if (err) {
      fail_[op] = std::move(err);
    } else {
      fail_.erase(op);
    }
  }
  // `op` returns `err` for its next `times` calls, then succeeds again.
  void failTimes(const std::string& op, errord::Error err, int times) {
    std::lock_guard lock(mu_);
    fail_[op] = std::move(err);
    failsLeft_[op] = times;
  }

 protected:
  // Records `call` and returns the error injected for `op`, if any.
  errord::Error record(const std::string& op, const std::string& call) {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    auto it = fail_.find(op);
    if (it == fail_.end()) return {};
    // Copied first, because the entry may be erased just below when the count runs out.
    errord::Error err = it->second;
    // An operation without an entry in failsLeft_ has no limit and keeps failing until its error
    // is cleared.
    if (auto left = failsLeft_.find(op); left != failsLeft_.end() && --left->second <= 0) {
      failsLeft_.erase(left);
      fail_.erase(it);
    }
    return err;
  }
  // Shared with the derived fakes, which guard their own state with it; mutable so that const
  // getters can lock.
  mutable std::mutex mu_;

 private:
  std::vector<std::string> calls_;
  std::map<std::string, errord::Error> fail_;
  std::map<std::string, int> failsLeft_;
};

// Tracks which paths are leased and the memory limit of each, so that limits written by Prepare or
// setMemoryLimit come back from Stats and ReadMemoryLimit.
class FakeCgroupManager : public cgroupmanager::CgroupManager, public Recorder {
 public:
  errord::Result<std::string> Allocate() override {
    // The number is taken before the failure check, so a failed Allocate uses one up: if the first
    // call fails, the next returns "/sandbox/fake000002". Paths are therefore not reused after
    // Recycle either.
    int n = next_.fetch_add(1);
    std::string path = errord::Sprintf("/sandbox/fake%06d", n);
    if (auto err = record("Allocate", "Allocate")) return errord::Unexpected(err);
    std::lock_guard lock(mu_);
    leased_.insert(path);
    return path;
  }
  errord::Error Prepare(const std::string& path, const v1::LinuxSandboxResources& r) override {
    if (auto err = record("Prepare",
                          errord::Sprintf("Prepare %s shares=%d quota=%d period=%d memory=%d", path,
                                          r.cpu_shares(), r.cpu_quota(), r.cpu_period(),
                                          r.memory_limit_in_bytes()))) {
      return err;
    }
    std::lock_guard lock(mu_);
    // A limit of zero or less means no change here: after Prepare with 1024 and then with 0, the
    // stored limit is still 1024.
    if (r.memory_limit_in_bytes() > 0) memory_limit_[path] = r.memory_limit_in_bytes();
    return {};
  }
  // Drops the lease and the limit even when an error is injected, unlike the interface fake, which
  // keeps a lease whose release failed. Recycling an unknown path changes nothing.
  errord::Error Recycle(const std::string& path) override {
    auto err = record("Recycle", "Recycle " + path);
    std::lock_guard lock(mu_);
    leased_.erase(path);
    memory_limit_.erase(path);
    return err;
  }
  errord::Error KillAll(const util::Context&, const std::string& path) override {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(mu_);
      // The hook is copied under the lock and run without it, so it may call back into this fake,
      // for example to read leased() or change the limit. It runs before the call is recorded, so
      // calls() does not show this KillAll yet.
      hook = onKillAll_;
    }
    if (hook) hook(path);
    return record("KillAll", "KillAll " + path);
  }
  errord::Result<cgroupmanager::Stats> Stats(const std::string& path) override {
    if (auto err = record("Stats", "Stats " + path)) return errord::Unexpected(err);
    // The qualified name is needed, since inside this class plain Stats means the method.
    cgroupmanager::Stats s;
    std::lock_guard lock(mu_);
    auto it = memory_limit_.find(path);
    // A path without a stored limit reports 0, as ReadMemoryLimit and memoryLimit do.
    s.MemoryLimitBytes = it == memory_limit_.end() ? 0 : static_cast<uint64_t>(it->second);
    return s;
  }
  errord::Result<int64_t> ReadMemoryLimit(const std::string& path) override {
    if (auto err = record("ReadMemoryLimit", "ReadMemoryLimit " + path)) {
      return errord::Unexpected(err);
    }
    std::lock_guard lock(mu_);
    auto it = memory_limit_.find(path);
    return it == memory_limit_.end() ? int64_t{0} : it->second;
  }
  errord::Result<bool> OOMKilled(const std::string& path) override {
    if (auto err = record("OOMKilled", "OOMKilled " + path)) return errord::Unexpected(err);
    // No out-of-memory kill is simulated; a test can only make the query itself fail.
    return false;
  }
  // Lists the leased paths in sorted order, as they come from a std::set; the second list stays
  // empty. The call is not recorded.
  std::pair<std::vector<std::string>, std::vector<std::string>> Status() override {
    std::lock_guard lock(mu_);
    return {std::vector<std::string>(leased_.begin(), leased_.end()), {}};
  }
  int64_t CacheSizeLimit() const override { return 4; }
  errord::Error ShutDown() override { return record("ShutDown", "ShutDown"); }

  // Test set-up: the live memory limit of `path`.
  void setMemoryLimit(const std::string& path, int64_t bytes) {
    std::lock_guard lock(mu_);
    memory_limit_[path] = bytes;
  }
  int64_t memoryLimit(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = memory_limit_.find(path);
    return it == memory_limit_.end() ? 0 : it->second;
  }
  std::set<std::string> leased() const {
    std::lock_guard lock(mu_);
    return leased_;
  }
  // Called by every KillAll before it answers, outside the fake's lock.
  void onKillAll(std::function<void(const std::string&)> fn) {
    std::lock_guard lock(mu_);
    onKillAll_ = std::move(fn);
  }

 private:
  std::function<void(const std::string&)> onKillAll_;
  std::atomic<int> next_{1};
  std::set<std::string> leased_;
  std::map<std::string, int64_t> memory_limit_;
};

// Hands out leases as serialized NetResource texts and uses the whole text as the key. A caller
// must give back exactly the string it received for the lease to be found.
class FakeInterfaceManager : public networkmanager::InterfaceManager, public Recorder {
 public:
  errord::Result<std::string> Allocate() override {
    if (auto err = record("Allocate", "Allocate")) return errord::Unexpected(err);
    return lease("tap", "");
  }
  errord::Result<std::string> AllocateEphemeral(const config::SandboxID& id) override {
    if (auto err = record("AllocateEphemeral", "AllocateEphemeral " + id.str())) {
      return errord::Unexpected(err);
    }
    // Differs from Allocate in the endpoint type and the lifecycle mark; both draw on the same
    // counter, so their addresses do not clash.
    return lease("veth", std::string(networkmanager::kLifecycleEphemeral));
  }
  // Records the call but keeps the lease, which stays in leased() until Recycle, Release or
  // Discard succeeds.
  errord::Error Deactivate(const std::string& l) override { return record("Deactivate", "Deactivate " + l); }
  errord::Error Recycle(const std::string& l) override { return end("Recycle", l); }
  errord::Error Release(const std::string& l) override { return end("Release", l); }
  errord::Error Discard(const std::string& l) override { return end("Discard", l); }
  std::pair<std::vector<std::string>, std::vector<std::string>> Status() override {
    std::lock_guard lock(mu_);
    return {std::vector<std::string>(leased_.begin(), leased_.end()), {}};
  }
  int64_t CacheSizeLimit() const override { return 4; }
  std::string BridgeIp() const override { return "10.0.0.1"; }
  errord::Error ShutDown() override { return record("ShutDown", "ShutDown"); }

  // The next lease handed out is this text instead of a well-formed one.
  void nextLeaseText(std::string text) {
    std::lock_guard lock(mu_);
    next_text_ = std::move(text);
  }
  std::set<std::string> leased() const {
    std::lock_guard lock(mu_);
    return leased_;
  }

 private:
  // Callers run record() first, because this takes mu_ itself. A failed allocation therefore never
  // gets here and uses up no number.
  std::string lease(const std::string& type, const std::string& lifecycle) {
    std::lock_guard lock(mu_);
    std::string text;
    if (next_text_) {
      text = std::move(*next_text_);
      // Moving the string out leaves the optional engaged, so it has to be reset or the following
      // lease would take the moved-from text.
      next_text_.reset();
    } else {
      int n = ++count_;
      networkmanager::NetResource r;
      r.SchemaVersion = networkmanager::NetResourceSchemaVersion;
      r.EndpointType = type;
      networkmanager::HostInterface host;
      host.Index = n;
      host.Name = errord::Sprintf("%s.10.0.0.%d", type, n + 1);
      r.Interface = host;
      r.Ip = errord::Sprintf("10.0.0.%d", n + 1);
      r.Gateway = "10.0.0.1";
      r.Lifecycle = lifecycle;
      text = r.ToString();
    }
    // The injected text is registered as well, so it can be released like a well-formed lease.
    leased_.insert(text);
    return text;
  }
  // Common end of a lease for Recycle, Release and Discard, which differ just in the recorded
  // name. An injected error keeps the lease, as if the operation had not happened; a text that was
  // never leased still succeeds.
  errord::Error end(const std::string& op, const std::string& l) {
    auto err = record(op, op + " " + l);
    if (!err) {
      std::lock_guard lock(mu_);
      leased_.erase(l);
    }
    return err;
  }
  int count_ = 0;
  std::optional<std::string> next_text_;
  std::set<std::string> leased_;
};

// A NAT backend without local forwarding.
class FakeNATBackendBase : public networkmanager::NatBackend, public Recorder {
 public:
  static std::string ruleText(const std::string& protocol, uint16_t dst, const std::string& ip,
                              uint16_t target) {
    return errord::Sprintf("%s:%d->%s:%d", protocol, dst, ip, target);
  }
  errord::Error SetupDNATRule(const std::string& p, uint16_t d, const std::string& ip,
                              uint16_t t) override {
    return install("SetupDNATRule", dnat_, ruleText(p, d, ip, t));
  }
  errord::Error CleanupDNATRule(const std::string& p, uint16_t d, const std::string& ip,
                                uint16_t t) override {
    return remove("CleanupDNATRule", dnat_, ruleText(p, d, ip, t));
  }
  // Neither this nor its setup counterpart is recorded, so they do not appear in calls() and
  // cannot be made to fail.
  errord::Error CleanupNetworkRulesForActivating(const std::string&) override { return {}; }
  errord::Error CleanupSNATRules(const std::string& r) override {
    return record("CleanupSNATRules", "CleanupSNATRules " + r);
  }
  errord::Error SetupNetworkRulesForActivating(const std::string&, const std::string&) override {
    return {};
  }
  errord::Error SetupSNATRules(const std::string& r) override {
    return record("SetupSNATRules", "SetupSNATRules " + r);
  }

  // The rules installed now, as "proto:dst->ip:target".
  std::set<std::string> installed() const {
    std::lock_guard lock(mu_);
    return dnat_;
  }
  // Filled by the derived backend; with this base alone it stays empty.
  std::set<std::string> installedLocal() const {
    std::lock_guard lock(mu_);
    return local_;
  }

 protected:
  // The set is passed by reference without the lock, and its contents are touched only after
  // record() has released mu_ and it is taken again here. A failed setup is logged but installs
  // nothing.
  errord::Error install(const std::string& op, std::set<std::string>& set, const std::string& rule) {
    auto err = record(op, op + " " + rule);
    if (!err) {
      std::lock_guard lock(mu_);
      set.insert(rule);
    }
    return err;
  }
  // An injected error leaves the rule in place, so a test can see that a failed cleanup has to be
  // repeated. Removing a rule that is not there succeeds.
  errord::Error remove(const std::string& op, std::set<std::string>& set, const std::string& rule) {
    auto err = record(op, op + " " + rule);
    if (!err) {
      std::lock_guard lock(mu_);
      set.erase(rule);
    }
    return err;
  }
  std::set<std::string> dnat_;
  std::set<std::string> local_;
};

// A NAT backend with local forwarding, settings and a protocol check, like both real ones: it
// forwards tcp and udp (by name in any case, or as 6 and 17).
class FakeNATBackend : public FakeNATBackendBase,
                       public networkmanager::LocalDNATManager,
                       public networkmanager::ConfigurableNatBackend,
                       public networkmanager::DNATProtocolChecker {
 public:
  // A const method, so it does not go through record(): the check is neither logged nor open to
  // injected errors. The setup methods do not call it, so they accept other protocols as well.
  errord::Error CheckDNATProtocol(const std::string& p) const override {
    std::string lower;
    // The cast to unsigned char is required, as std::tolower is undefined for negative char
    // values.
    for (char ch : p) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower == "tcp" || lower == "udp" || lower == "6" || lower == "17") return {};
    return errord::Errorf("fake NAT cannot forward protocol %q: %w", p,
                          errord::ErrInvalidArgument);
  }
  // Works as SetupDNATRule does but on local_, so the same rule can be installed in both sets and
  // is removed from each separately.
  errord::Error SetupLocalDNATRule(const std::string& p, uint16_t d, const std::string& ip,
                                   uint16_t t) override {
    return install("SetupLocalDNATRule", local_, ruleText(p, d, ip, t));
  }
  errord::Error CleanupLocalDNATRule(const std::string& p, uint16_t d, const std::string& ip,
                                     uint16_t t) override {
    return remove("CleanupLocalDNATRule", local_, ruleText(p, d, ip, t));
  }
  errord::Error Configure(const networkmanager::BackendConfig& c) override {
    return record("Configure", errord::Sprintf("Configure %s %t", c.Device, c.EnableLocalDNAT));
  }
};

// Records the set-up calls without keeping the providers, and does real bookkeeping just for
// transient memory, whose total stays within the capacity.
class FakeResourceModule : public resourcemanager::Module, public Recorder {
 public:
  // The default capacity is 64 shifted left by 30 bits, which is 64 GiB.
  explicit FakeResourceModule(int64_t capacity = int64_t{64} << 30) : capacity_(capacity) {}

  errord::Error Start() override { return record("Start", "Start"); }
  bool Healthy() const override { return true; }
  // The interface returns nothing here, so an error injected for this operation is dropped; the
  // same holds for the other void methods of this class.
  void Stop() override { (void)record("Stop", "Stop"); }
  void SetXPUProvider(std::shared_ptr<xpumanager::Manager>) override {
    (void)record("SetXPUProvider", "SetXPUProvider");
  }
  void SetEphemeralStorageProvider(
      std::shared_ptr<resourcemanager::EphemeralStorageProvider>) override {
    (void)record("SetEphemeralStorageProvider", "SetEphemeralStorageProvider");
  }
  void SetCgroupStatsReader(resourcemanager::CgroupStatsReader) override {
    (void)record("SetCgroupStatsReader", "SetCgroupStatsReader");
  }
  void SetSandboxMetricsSource(std::shared_ptr<sandbox::SandboxMetricsSource>) override {
    (void)record("SetSandboxMetricsSource", "SetSandboxMetricsSource");
  }
  void MarkSandboxStopped(const sandbox::MetricsTarget& target) override {
    (void)record("MarkSandboxStopped", "MarkSandboxStopped " + target.SandboxID);
  }

  resourcemanager::TransientMemoryReservation ReserveTransientMemory(const std::string& owner,
                                                                     int64_t bytes) override {
    (void)record("ReserveTransientMemory",
                 errord::Sprintf("ReserveTransientMemory %s %d", owner, bytes));
    std::lock_guard lock(mu_);
    int64_t used = 0;
    for (const auto& [o, b] : reservations_) used += b;
    // An owner holds at most one reservation, so a second request is refused and not added to the
    // first. Comparing what is left avoids overflow in a sum: with capacity 100 and 70 used, 30
    // fits and 31 is refused.
    if (owner.empty() || bytes <= 0 || reservations_.count(owner) || capacity_ - used < bytes) {
      // A refusal carries a release function that does nothing, so a caller that runs it
      // regardless does not free the reservation the owner already holds.
      return {[] {}, false};
    }
    reservations_[owner] = bytes;
    // The callback captures this, so the fake must outlive the reservation. It takes mu_ when run
    // and shows up in calls() as a ReleaseTransientMemory.
    return {[this, owner] { ReleaseTransientMemory(owner); }, true};
  }
  void ReleaseTransientMemory(const std::string& owner) override {
    (void)record("ReleaseTransientMemory", "ReleaseTransientMemory " + owner);
    std::lock_guard lock(mu_);
    // Erasing an unknown owner does nothing, so releasing by callback and then by name is
    // harmless, though both are recorded.
    reservations_.erase(owner);
  }

  std::map<std::string, int64_t> reservations() const {
    std::lock_guard lock(mu_);
    return reservations_;
  }

 private:
  int64_t capacity_;
  std::map<std::string, int64_t> reservations_;
};

// Stateless apart from the recorded calls: it does not track which id holds what, so repeated
// acquisitions succeed and Release frees nothing.
class FakeXPUManager : public xpumanager::Manager, public Recorder {
 public:
  std::vector<xpumanager::Resource> Resources() const override { return {}; }
  errord::Result<std::optional<runtime::SpecUpdates>> Acquire(
      const std::string& id, const std::vector<v1::XpuAllocation>& allocations) override {
    if (auto err = record("Acquire", errord::Sprintf("Acquire %s %d", id, allocations.size()))) {
      return errord::Unexpected(err);
    }
    // Success with an empty optional means there is nothing to change in the spec, which callers
    // must tell apart from an error.
    if (allocations.empty()) return std::optional<runtime::SpecUpdates>();
    runtime::SpecUpdates updates;
    updates.Envs.emplace_back();
    updates.Envs.back().set_key("NVIDIA_VISIBLE_DEVICES");
    // The value is the same for every non-empty request, whatever devices the allocations name;
    // the recorded call shows just their number.
    updates.Envs.back().set_value("0");
    return std::optional<runtime::SpecUpdates>(std::move(updates));
  }
  void Release(const std::string& id) override { (void)record("Release", "Release " + id); }
};

// Remembers which sandbox IDs are registered but not their policies, so a test can check the order
// of Register, SetPolicy and Remove.
class FakeACLManager : public networkacl::Manager, public Recorder {
 public:
  // Logs how many bindings were passed but does not add them to registered_, so a SetPolicy for a
  // restored sandbox returns not found until Register is called.
  errord::Error Restore(const std::map<std::string, networkacl::Binding>& active) override {
    return record("Restore", errord::Sprintf("Restore %d", active.size()));
  }
  errord::Error Register(const networkacl::Binding& b, const networkacl::Policy&) override {
    auto err = record("Register", errord::Sprintf("Register %s %s %s", b.SandboxID, b.IP, b.HostVeth));
    if (!err) {
      std::lock_guard lock(mu_);
      registered_.insert(b.SandboxID);
    }
    return err;
  }
  errord::Error SetPolicy(const std::string& id, const networkacl::Policy&) override {
    if (auto err = record("SetPolicy", "SetPolicy " + id)) return err;
    std::lock_guard lock(mu_);
    // An ID that was not registered, or was removed since, gets ErrNotFound. An injected error
    // takes precedence, as it is returned before this check.
    return registered_.count(id) ? errord::Error() : errord::Error(errord::ErrNotFound);
  }
  // Removing an unknown ID succeeds; with an injected error the ID stays registered.
  errord::Error Remove(const std::string& id) override {
    auto err = record("Remove", "Remove " + id);
    if (!err) {
      std::lock_guard lock(mu_);
      registered_.erase(id);
    }
    return err;
  }
  errord::Error Close() override { return record("Close", "Close"); }

  std::set<std::string> registered() const {
    std::lock_guard lock(mu_);
    return registered_;
  }

 private:
  std::set<std::string> registered_;
};

// The metadata store in memory.
class MemoryStore : public store::DbStore, public Recorder {
 public:
  errord::Result<google::protobuf::Any> Load(const std::string& key) override {
    // Goes through LoadRaw, so the call is recorded under that name and errors have to be injected
    // for "LoadRaw", not "Load".
    auto raw = LoadRaw(key);
    if (!raw) return errord::Unexpected(raw.error());
    google::protobuf::Any any;
    // Reached when the stored bytes are no valid Any, which a test can bring about with StoreRaw
    // or setRaw.
    if (!any.ParseFromString(*raw)) return errord::Unexpected(errord::Error::New("bad any"));
    return any;
  }
  errord::Result<std::string> LoadRaw(const std::string& key) override {
    if (auto err = record("LoadRaw", "LoadRaw " + key)) return errord::Unexpected(err);
    std::lock_guard lock(mu_);
    auto it = data_.find(key);
    if (it == data_.end()) {
      // Wraps ErrNotFound with the key, so callers can still match the cause while the message
      // names what was missing.
      return errord::Unexpected(errord::Errorf("key %s: %w", key, errord::Error(errord::ErrNotFound)));
    }
    return it->second;
  }
  errord::Error Store(const std::string& key, const google::protobuf::Message& value) override {
    // The message is wrapped in an Any, the form Load parses. If that fails, nothing is recorded
    // or stored, since StoreRaw has not run yet.
    auto any = store::MarshalAnyToProto(value);
    if (!any) return any.error();
    return StoreRaw(key, any->SerializeAsString());
  }
  errord::Error StoreRaw(const std::string& key, std::string_view data) override {
    // An injected error returns before the write, so the previous value under the key survives.
    if (auto err = record("StoreRaw", "StoreRaw " + key)) return err;
    std::lock_guard lock(mu_);
    data_[key] = std::string(data);
    return {};
  }

  // Reads past the recorder, so a test can inspect the data without adding to calls() or using up
  // an injected failure. A missing key gives nullopt, distinct from a stored empty string.
  std::optional<std::string> raw(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = data_.find(key);
    if (it == data_.end()) return std::nullopt;
    return it->second;
  }
  // Plants data the same way, unrecorded and immune to injected errors, and overwrites what the
  // key held.
  void setRaw(const std::string& key, std::string data) {
    std::lock_guard lock(mu_);
    data_[key] = std::move(data);
  }

 private:
  std::map<std::string, std::string> data_;
};

}  // namespace corvalod::fakes
