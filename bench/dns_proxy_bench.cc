// DNS proxy throughput and latency against dnsmasq as a forwarder without a cache, both in front
// of the same scripted resolver of ours, in a network namespace of the bench's own.
//
// Runs as root: dns_proxy_bench [seconds per run, default 5]. Prints, per target, the queries per
// second, the 50th, 90th and 99th latency percentiles, and the proxy's ratios to dnsmasq.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "internal/util/context.h"
#include "internal/util/process.h"
#include "internal/util/strings.h"
#include "pkg/errord/format.h"
#include "pkg/networkmanager/networkacl/acl_manager.h"
#include "pkg/store/store.h"
#include "test/fakes/acl_backend_fake.h"
#include "test/support/command.h"
#include "test/support/dns_ldns.h"
#include "test/support/dns_server.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod {
namespace {

using namespace networkacl;

void Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testsupport::RunCommand(argv);
  if (!r.ok()) std::fprintf(stderr, "ip: %s\n", r.output.c_str());
}

void Link(const std::string& name, const std::string& cidr) {
  Ip({"link", "add", name, "type", "bridge"});
  Ip({"addr", "add", cidr, "dev", name});
  Ip({"link", "set", name, "up"});
}

struct Figures {
  double qps = 0;
  std::vector<double> latencies;  // seconds
  double pct(double p) const {
    if (latencies.empty()) return 0;
    return latencies[std::min(latencies.size() - 1, static_cast<size_t>(p * latencies.size()))];
  }
};

Figures Perf(const std::string& server, const std::string& source, const std::string& data,
             int seconds) {
  auto r = testsupport::RunCommand({"dnsperf", "-s", server, "-a", source, "-d", data, "-l",
                                    std::to_string(seconds), "-c", "4", "-q", "64", "-v"});
  Figures f;
  for (auto line : util::Split(r.output, '\n')) {
    auto fields = util::Fields(line);
    if (line.find("Queries per second:") != std::string_view::npos && !fields.empty()) {
      f.qps = std::stod(std::string(fields.back()));
    } else if (!fields.empty() && fields[0] == ">" && fields.size() > 2) {
      try {
        f.latencies.push_back(std::stod(std::string(fields.back())));
      } catch (...) {
      }
    }
  }
  std::sort(f.latencies.begin(), f.latencies.end());
  return f;
}

void Print(const char* name, const Figures& f) {
  std::printf("%-36s %10.0f q/s   p50 %8.3f ms   p90 %8.3f ms   p99 %8.3f ms\n", name, f.qps,
              f.pct(0.5) * 1e3, f.pct(0.9) * 1e3, f.pct(0.99) * 1e3);
}

void Bench(int seconds) {
  testsupport::TempDir dir;
  Link("acl-br", "10.77.0.1/24");
  Link("acl-b", "10.77.0.3/32");  // a sandbox with a domain rule
  Link("acl-c", "10.77.0.4/32");  // a sandbox without one
  Link("acl-m", "10.77.0.5/32");  // dnsmasq
  testsupport::ScriptedDNSServer upstream(
      "127.0.0.2", 53, [](std::span<const uint8_t> q, bool) -> std::optional<std::vector<uint8_t>> {
        return testsupport::dns::Answer(q, {.answer = {"bench.example. 60 IN A 192.0.2.1"}});
      });
  std::ofstream(dir.Sub("resolv.conf")) << "nameserver 127.0.0.2\n";
  std::ofstream(dir.Sub("queries")) << "bench.example A\n";

  auto log = std::make_shared<fakes::RecordingACLBackend::Log>();
  Config c;
  c.Backend = "iptables";
  c.BridgeIP = "10.77.0.1";
  c.ResolverPath = dir.Sub("resolv.conf");
  c.Store = store::NewStoreImp(dir.Sub("metadata.db"));
  c.DNSProxyConcurrencyLimit = 256;
  c.DNSProxyPerSandboxConcurrencyLimit = 256;
  Options o;
  o.newBackend = [log](const std::string&, const std::array<uint8_t, 4>&)
      -> errord::Result<std::unique_ptr<Backend>> {
    return std::unique_ptr<Backend>(new fakes::RecordingACLBackend(log));
  };
  o.pinDir = dir.Sub("pins");
  auto m = New(c, std::move(o));
  if (!m) {
    std::fprintf(stderr, "manager: %s\n", m.error().Message().c_str());
    return;
  }
  Policy domain;
  domain.SchemaVersion = networkPolicySchemaV2;
  TrafficPolicy t;
  t.DefaultAction = t.IngressDefaultAction = t.EgressDefaultAction = actionAllow;
  t.Mode = policyModeStateful;
  TrafficRule r;
  r.Action = actionAllow;
  r.Directions = {directionEgress};
  r.PeerDomain = "bench.example";
  r.Priority = defaultRulePriority;
  t.Rules.push_back(r);
  domain.Traffic = t;
  (void)(*m)->Register({"b", "10.77.0.3", "acl-b"}, domain);
  (void)(*m)->Register({"c", "10.77.0.4", "acl-c"}, Policy{});

  util::Command dnsmasq;
  dnsmasq.args = {"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                  "--server=127.0.0.2", "--cache-size=0", "--listen-address=10.77.0.5",
                  "--bind-interfaces", "--port=53", "--user=root", "--pid-file="};
  dnsmasq.stdout_to = util::Output::Null();
  dnsmasq.stderr_to = util::Output::Null();
  auto forwarder = util::Start(util::Background(), dnsmasq);
  ::usleep(300'000);

  const Figures plain = Perf("10.77.0.1", "10.77.0.4", dir.Sub("queries"), seconds);
  const Figures granted = Perf("10.77.0.1", "10.77.0.3", dir.Sub("queries"), seconds);
  const Figures peer = Perf("10.77.0.5", "10.77.0.5", dir.Sub("queries"), seconds);
  Print("proxy, sandbox without domain rule", plain);
  Print("proxy, sandbox with domain rule", granted);
  Print("dnsmasq --cache-size=0", peer);
  if (peer.qps > 0) {
    std::printf("ratios to dnsmasq (q/s): without rule %.2f, with rule %.2f\n", plain.qps / peer.qps,
                granted.qps / peer.qps);
  }
  (void)(*m)->Close();
}

}  // namespace
}  // namespace corvalod

int main(int argc, char** argv) {
  if (!corvalod::testsupport::IsRoot()) {
    std::fprintf(stderr, "dns_proxy_bench needs root (it works in a network namespace of its own)\n");
    return 2;
  }
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  auto status = corvalod::testsupport::RunIsolatedStatus([seconds] { corvalod::Bench(seconds); });
  return status.ok() ? 0 : 1;
}
