// A recording access-control backend: every call is logged as one line naming the entries it was
// given, and any call can be made to fail.
//
// Lines: "apply <old> -> <next>", "rollback <old> <- <attempted>", "cleanup <id> <entry>",
// "close entriesLeft=<bool>", "forget #<ifindex>", "begin", "commit", "abort" (batches, with
// batches set), "grants <previous> [<grants>] -> <next> [<grants>]", "expiries <entry>
// [<address>/<rule>=<end in whole seconds>,...]", where an entry reads "<ip>/<host_veth>#<ifindex>@<generation>"
// (with "!" when orphaned) and the zero entry reads "-"; grants read "<question>=<ip>/<rule>",
// comma-separated. Set failOn("apply") (or "rollback",
// "cleanup", "close", "forget") to the error the next such calls return; failOnceAt(op, n) fails only the
// n-th call of that kind (counted from 1).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "pkg/errord/errord.h"
#include "pkg/errord/format.h"
#include "pkg/networkmanager/networkacl/acl_manager.h"
#include "pkg/networkmanager/networkacl/backend.h"
#include "pkg/networkmanager/networkacl/ipv4.h"
#include "pkg/store/store.h"

namespace corvalod::fakes {

class RecordingACLBackend final : public networkacl::Backend {
 public:
  // What the test keeps after the manager took ownership of the backend.
  struct Log {
    std::mutex mu;
    std::vector<std::string> calls;
    std::map<std::string, errord::Error> fail;
    std::map<std::string, int> count;
    std::map<std::string, int> failAt;  // op -> the call number that fails
    bool restoreFromStored = false;     // the iptables flavour when true
    bool batches = false;               // a backend that batches: "begin", "commit", "abort"

    std::vector<std::string> take() {
      std::lock_guard lock(mu);
      return std::exchange(calls, {});
    }
    void failOn(const std::string& op, errord::Error err) {
      std::lock_guard lock(mu);
      fail[op] = std::move(err);
    }
    void failOnceAt(const std::string& op, int n, errord::Error err) {
      std::lock_guard lock(mu);
      fail[op] = std::move(err);
      failAt[op] = n;
      count[op] = 0;
    }
    void clearFailures() {
      std::lock_guard lock(mu);
      fail.clear();
      failAt.clear();
    }
  };

  explicit RecordingACLBackend(std::shared_ptr<Log> log) : log_(std::move(log)) {}

  static std::string describe(const networkacl::persistedEntry& e) {
    if (e == networkacl::persistedEntry{}) return "-";
    return errord::Sprintf("%s/%s#%d@%d%s", e.IP, e.HostVeth, e.IfIndex, e.Generation,
                           e.Orphaned ? "!" : "");
  }

  errord::Error applyLocked(const networkacl::persistedEntry& old,
                            const networkacl::persistedEntry& next) override {
    return record("apply", "apply " + describe(old) + " -> " + describe(next));
  }
  errord::Error rollbackApplyLocked(const networkacl::persistedEntry& old,
                                    const networkacl::persistedEntry& attempted) override {
    return record("rollback", "rollback " + describe(old) + " <- " + describe(attempted));
  }
  errord::Error cleanupLocked(const std::string& id,
                              const networkacl::persistedEntry& entry) override {
    return record("cleanup", "cleanup " + id + " " + describe(entry));
  }
  static std::string describeGrants(const networkacl::persistedEntry& e) {
    std::string out;
    for (const auto& g : e.DomainGrants) {
      if (!out.empty()) out += ",";
      out += errord::Sprintf("%s=%s/%d", g.Question, g.IP, g.RuleIndex);
    }
    return "[" + out + "]";
  }
  errord::Error applyDomainGrantsLocked(const networkacl::persistedEntry& previous,
                                        const networkacl::persistedEntry& next) override {
    return record("grants", "grants " + describe(previous) + " " + describeGrants(previous) +
                                " -> " + describe(next) + " " + describeGrants(next));
  }
  errord::Error setDomainGrantExpiriesLocked(
      const networkacl::persistedEntry& entry,
      std::span<const networkacl::domainGrantExpiry> expiries) override {
    std::string out;
    for (const auto& e : expiries) {
      if (!out.empty()) out += ",";
      out += errord::Sprintf("%s/%d=%d", networkacl::ipv4Text(e.peer), e.ruleIndex,
                             e.expiresAt / 1'000'000'000);
    }
    return record("expiries", "expiries " + describe(entry) + " [" + out + "]");
  }
  errord::Error forgetInterfaceIndexLocked(int64_t ifindex) override {
    return record("forget", errord::Sprintf("forget #%d", ifindex));
  }
  bool restoreFromStoredEntry() const override {
    std::lock_guard lock(log_->mu);
    return log_->restoreFromStored;
  }
  bool beginBatchLocked() override {
    std::lock_guard lock(log_->mu);
    if (!log_->batches) return false;
    log_->calls.push_back("begin");
    return true;
  }
  errord::Error commitBatchLocked() override { return record("commit", "commit"); }
  void abortBatchLocked() override { (void)record("abort", "abort"); }
  errord::Error close(bool entriesLeft) override {
    return record("close", errord::Sprintf("close entriesLeft=%t", entriesLeft));
  }

 private:
  errord::Error record(const std::string& op, std::string line) {
    std::lock_guard lock(log_->mu);
    log_->calls.push_back(std::move(line));
    auto it = log_->fail.find(op);
    if (it == log_->fail.end()) return {};
    auto at = log_->failAt.find(op);
    if (at == log_->failAt.end()) return it->second;
    return ++log_->count[op] == at->second ? it->second : errord::Error();
  }

  std::shared_ptr<Log> log_;
};

// A DNS proxy that serves nothing.
class NoDNSProxy : public networkacl::DNSProxy {
 public:
  errord::Error close() override { return {}; }
};

// The real access-control manager for service tests: on the service's metadata store, with this
// recording backend, no DNS proxy, and interface indexes handed out by name.
struct RecordedACL {
  std::shared_ptr<RecordingACLBackend::Log> log =
      std::make_shared<RecordingACLBackend::Log>();
  std::shared_ptr<store::DbStore> store;
  std::mutex mu;
  std::map<std::string, int64_t> links;

  std::function<errord::Result<std::shared_ptr<networkacl::Manager>>(const networkacl::Config&)>
  factory() {
    return [this](const networkacl::Config& c)
               -> errord::Result<std::shared_ptr<networkacl::Manager>> {
      store = c.Store;
      networkacl::Options o;
      o.newBackend = [this](const std::string&, const std::array<uint8_t, 4>&)
          -> errord::Result<std::unique_ptr<networkacl::Backend>> {
        return std::unique_ptr<networkacl::Backend>(new RecordingACLBackend(log));
      };
      o.newDNSProxy = [](const networkacl::DNSProxyArgs&)
          -> errord::Result<std::unique_ptr<networkacl::DNSProxy>> {
        return std::unique_ptr<networkacl::DNSProxy>(new NoDNSProxy());
      };
      o.linkIndex = [this](const std::string& name) -> errord::Result<int64_t> {
        std::lock_guard lock(mu);
        auto [it, added] = links.emplace(name, static_cast<int64_t>(links.size()) + 100);
        return it->second;
      };
      o.pinDir = "/nonexistent/corvalod-test-pins";
      auto m = networkacl::New(c, std::move(o));
      if (!m) return errord::Unexpected(m.error());
      return std::shared_ptr<networkacl::Manager>(*m);
    };
  }

  std::map<std::string, networkacl::persistedEntry> stored() {
    auto raw = store->LoadRaw(networkacl::kStateKey);
    if (!raw) return {};
    auto decoded = networkacl::decodeState(*raw);
    EXPECT_TRUE(decoded.has_value());
    return decoded ? *decoded : std::map<std::string, networkacl::persistedEntry>{};
  }
};

}  // namespace corvalod::fakes
