// How long the access-control restore of a daemon start takes with many sandboxes under policies,
// through the real manager with each enforcement backend, in a network namespace of the bench's
// own (veth pairs, its own bpffs and firewall).
//
// Runs as root: acl_restore_bench [sandboxes, default 100] [restarts, default 5]. For each backend
// it registers the sandboxes, closes the manager with their enforcement in place (as a shutdown
// of the daemon leaves it), then builds a new manager over the same store and restores every
// sandbox, as many times as asked; it prints the median and the slowest of New and of Restore.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "pkg/networkmanager/netlink/netlink.h"
#include "pkg/networkmanager/networkacl/acl_manager.h"
#include "pkg/store/store.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod {
namespace {

using namespace networkacl;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A policy as a sandbox under a policy typically carries: stateful, deny by default, a few
// address rules and one domain rule (with its DNS part).
Policy SandboxPolicy() {
  TrafficPolicy t;
  t.DefaultAction = t.IngressDefaultAction = t.EgressDefaultAction = actionDeny;
  t.Mode = policyModeStateful;
  TrafficRule https;
  https.Action = actionAllow;
  https.Directions = {directionEgress};
  https.Protocol = kProtocolTCP;
  https.PeerAny = true;
  https.PeerPortFirst = https.PeerPortLast = 443;
  https.Priority = 10;
  TrafficRule internal = https;
  internal.Action = actionDeny;
  internal.Protocol = kProtocolAny;
  internal.PeerAny = false;
  internal.PeerIP = {10, 0, 0, 0};
  internal.PeerPrefix = 8;
  internal.PeerPortFirst = internal.PeerPortLast = 0;
  internal.Priority = 20;
  TrafficRule ingress = https;
  ingress.Directions = {directionIngress};
  ingress.PeerAny = false;
  ingress.PeerIP = {192, 168, 7, 0};
  ingress.PeerPrefix = 24;
  ingress.PeerPortFirst = ingress.PeerPortLast = 0;
  ingress.SandboxPortFirst = ingress.SandboxPortLast = 8080;
  TrafficRule domain = https;
  domain.PeerAny = false;
  domain.PeerDomain = "example.com";
  t.Rules = {https, internal, ingress, domain};
  Policy p;
  p.SchemaVersion = networkPolicySchemaV2;
  p.Traffic = t;
  DNSPolicy dns;
  dns.DefaultAction = actionAllow;
  p.DNS = dns;
  return p;
}

struct Stats {
  std::vector<double> ms;
  double median() const {
    auto v = ms;
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }
  double max() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

bool RunBackend(const std::string& backend, int sandboxes, int restarts) {
  auto h = netlink::Handle::Open();
  if (!h) {
    std::fprintf(stderr, "netlink: %s\n", h.error().Message().c_str());
    return false;
  }
  auto& nl = **h;
  std::map<std::string, Binding> active;
  for (int i = 0; i < sandboxes; ++i) {
    const std::string host = "aclb" + std::to_string(i), peer = "aclp" + std::to_string(i);
    if (auto err = nl.LinkAddVeth(host, peer)) {
      std::fprintf(stderr, "veth %s: %s\n", host.c_str(), err.Message().c_str());
      return false;
    }
    auto link = nl.LinkByName(host);
    if (!link || nl.LinkSetUp(link->index)) {
      std::fprintf(stderr, "set %s up failed\n", host.c_str());
      return false;
    }
    const std::string id = "sandbox-" + std::to_string(i);
    active[id] = {id, "10.0." + std::to_string(1 + i / 250) + "." + std::to_string(2 + i % 250),
                  host};
  }

  testsupport::TempDir dir;
  auto db = store::NewStoreImp(dir.Sub("metadata.db"));
  auto build = [&]() -> std::shared_ptr<ManagerImp> {
    Config c;
    c.Backend = backend;
    c.BridgeIP = "10.0.0.1";
    c.Store = db;
    c.DisableProxy = true;
    auto m = New(c);
    if (!m) {
      std::fprintf(stderr, "%s: New: %s\n", backend.c_str(), m.error().Message().c_str());
      return nullptr;
    }
    return *m;
  };

  const Policy policy = SandboxPolicy();
  auto m = build();
  if (!m) return false;
  const auto registerStart = Clock::now();
  for (const auto& [id, binding] : active) {
    if (auto err = m->Register(binding, policy)) {
      std::fprintf(stderr, "%s: Register %s: %s\n", backend.c_str(), id.c_str(),
                   err.Message().c_str());
      return false;
    }
  }
  const double registerMs = Ms(Clock::now() - registerStart);
  if (auto err = m->Close()) {
    std::fprintf(stderr, "%s: Close: %s\n", backend.c_str(), err.Message().c_str());
    return false;
  }
  m.reset();

  Stats newStats, restoreStats;
  for (int r = 0; r < restarts; ++r) {
    const auto t0 = Clock::now();
    m = build();
    if (!m) return false;
    const auto t1 = Clock::now();
    if (auto err = m->Restore(active)) {
      std::fprintf(stderr, "%s: Restore: %s\n", backend.c_str(), err.Message().c_str());
      return false;
    }
    const auto t2 = Clock::now();
    newStats.ms.push_back(Ms(t1 - t0));
    restoreStats.ms.push_back(Ms(t2 - t1));
    for (const auto& [id, e] : m->entriesForTest()) {
      if (e.Orphaned || e.Generation != static_cast<uint64_t>(r) + 2) {
        std::fprintf(stderr, "%s: %s restored as generation %llu (orphaned %d)\n", backend.c_str(),
                     id.c_str(), static_cast<unsigned long long>(e.Generation), e.Orphaned);
        return false;
      }
    }
    if (auto err = m->Close()) {
      std::fprintf(stderr, "%s: Close: %s\n", backend.c_str(), err.Message().c_str());
      return false;
    }
    m.reset();
  }
  std::printf("%-9s %4d sandboxes: Register all %8.1f ms | New median %7.1f ms (max %7.1f) | "
              "Restore median %8.1f ms (max %8.1f) over %d restarts\n",
              backend.c_str(), sandboxes, registerMs, newStats.median(), newStats.max(),
              restoreStats.median(), restoreStats.max(), restarts);
  std::fflush(stdout);
  return true;
}

}  // namespace
}  // namespace corvalod

int main(int argc, char** argv) {
  const int sandboxes = argc > 1 ? std::atoi(argv[1]) : 100;
  const int restarts = argc > 2 ? std::atoi(argv[2]) : 5;
  const char* only = std::getenv("ACL_RESTORE_BENCH_BACKEND");
  if (::geteuid() != 0) {
    std::fprintf(stderr, "acl_restore_bench needs root\n");
    return 2;
  }
  int rc = 0;
  for (const std::string backend : {"bpfnat", "iptables"}) {
    if (only != nullptr && backend != only) continue;
    auto status = corvalod::testsupport::RunIsolatedStatus([&] {
      std::exit(corvalod::RunBackend(backend, sandboxes, restarts) ? 0 : 1);
    });
    if (!status.ok()) {
      std::fprintf(stderr, "%s: %s\n", backend.c_str(), status.Describe().c_str());
      rc = 1;
    }
  }
  return rc;
}
