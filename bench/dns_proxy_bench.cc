// DNS proxy throughput and latency against dnsmasq as a forwarder without a cache, both in front
// of the same resolver of ours, in a network namespace of the bench's own.
//
// Runs as root: dns_proxy_bench [rounds, default 30] [seconds per run, default 1]. Each round runs
// dnsperf against the three targets (the proxy for a sandbox without a domain rule, the proxy for
// one with a domain rule, dnsmasq) in an order that rotates from round to round, so slow phases of
// a shared machine fall on every target alike. Prints the medians over the rounds of the queries
// per second and the latency percentiles, and the medians of the per-round ratios to dnsmasq.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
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

// The upstream both forwarders ask: one thread answering UDP from a cache of answers per query
// (the bytes after the message ID), so that the resolver is never what the figures measure.
class FastResolver {
 public:
  FastResolver(const std::string& ip, std::function<std::vector<uint8_t>(std::span<const uint8_t>)> make)
      : make_(std::move(make)) {
    fd_.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    int size = 4 << 20;
    (void)::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    if (::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      std::fprintf(stderr, "bind resolver %s: %s\n", ip.c_str(), strerror(errno));
    }
    stop_.Reset(::eventfd(0, EFD_CLOEXEC));
    thread_ = std::thread([this] { serve(); });
  }
  ~FastResolver() {
    const uint64_t one = 1;
    (void)!::write(stop_.Get(), &one, sizeof(one));
    thread_.join();
  }

 private:
  void serve() {
    std::vector<uint8_t> buf(65535);
    while (true) {
      pollfd fds[2] = {{fd_.Get(), POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      for (int i = 0; i < 64; ++i) {
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        ssize_t n = ::recvfrom(fd_.Get(), buf.data(), buf.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 12) break;
        std::vector<uint8_t> rest(buf.begin() + 2, buf.begin() + n);
        auto it = cache_.find(rest);
        if (it == cache_.end()) {
          it = cache_.emplace(rest, make_(std::span<const uint8_t>(buf.data(), n))).first;
        }
        std::vector<uint8_t>& answer = it->second;
        if (answer.size() < 2) continue;
        answer[0] = buf[0];
        answer[1] = buf[1];
        (void)::sendto(fd_.Get(), answer.data(), answer.size(), 0,
                       reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  std::function<std::vector<uint8_t>(std::span<const uint8_t>)> make_;
  util::UniqueFd fd_;
  util::UniqueFd stop_;
  std::map<std::vector<uint8_t>, std::vector<uint8_t>> cache_;
  std::thread thread_;
};

struct Figures {
  double qps = 0;
  double lost = 0;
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
    } else if (line.find("Queries lost:") != std::string_view::npos && fields.size() >= 3) {
      f.lost = std::stod(std::string(fields[2]));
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

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Series {
  std::vector<double> qps, p50, p90, p99, min, lost;
  void add(const Figures& f) {
    qps.push_back(f.qps);
    p50.push_back(f.pct(0.5) * 1e3);
    p90.push_back(f.pct(0.9) * 1e3);
    p99.push_back(f.pct(0.99) * 1e3);
    min.push_back(f.latencies.empty() ? 0 : f.latencies.front() * 1e3);
    lost.push_back(f.lost);
  }
};

void Print(const char* name, const Series& s) {
  std::printf("%-36s %9.0f q/s  min %7.3f  p50 %7.3f  p90 %7.3f  p99 %7.3f ms  lost %.0f\n", name,
              Median(s.qps), Median(s.min), Median(s.p50), Median(s.p90), Median(s.p99),
              Median(s.lost));
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

void Bench(int rounds, int seconds) {
  testsupport::TempDir dir;
  Link("acl-br", "10.77.0.1/24");
  Link("acl-b", "10.77.0.3/32");  // a sandbox with a domain rule
  Link("acl-c", "10.77.0.4/32");  // a sandbox without one
  Link("acl-m", "10.77.0.5/32");  // dnsmasq
  FastResolver upstream("127.0.0.2", [](std::span<const uint8_t> q) {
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

  std::printf("%d rounds of %d s per target; load average before: %s\n", rounds, seconds,
              LoadAverage().c_str());
  Series plain, granted, peer;
  std::vector<double> plainRatio, grantedRatio, plainP99Ratio, grantedP99Ratio;
  for (int round = 0; round < rounds; ++round) {
    Figures f[3];
    for (int k = 0; k < 3; ++k) {
      const int target = (round + k) % 3;
      if (target == 0) f[0] = Perf("10.77.0.1", "10.77.0.4", dir.Sub("queries"), seconds);
      if (target == 1) f[1] = Perf("10.77.0.1", "10.77.0.3", dir.Sub("queries"), seconds);
      if (target == 2) f[2] = Perf("10.77.0.5", "10.77.0.5", dir.Sub("queries"), seconds);
    }
    plain.add(f[0]);
    granted.add(f[1]);
    peer.add(f[2]);
    if (f[2].qps > 0) {
      plainRatio.push_back(f[0].qps / f[2].qps);
      grantedRatio.push_back(f[1].qps / f[2].qps);
    }
    if (f[2].pct(0.99) > 0) {
      plainP99Ratio.push_back(f[0].pct(0.99) / f[2].pct(0.99));
      grantedP99Ratio.push_back(f[1].pct(0.99) / f[2].pct(0.99));
    }
  }
  std::printf("medians over the rounds; load average after: %s\n", LoadAverage().c_str());
  Print("proxy, sandbox without domain rule", plain);
  Print("proxy, sandbox with domain rule", granted);
  Print("dnsmasq --cache-size=0", peer);
  std::printf("per-round ratios to dnsmasq, median [min..max]:\n");
  const auto ratio = [](const char* name, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return;
    std::printf("  %-28s %.2f [%.2f..%.2f]\n", name, Median(v), v.front(), v.back());
  };
  ratio("q/s without rule", plainRatio);
  ratio("q/s with rule", grantedRatio);
  ratio("p99 without rule", plainP99Ratio);
  ratio("p99 with rule", grantedP99Ratio);
  (void)(*m)->Close();
}

}  // namespace
}  // namespace corvalod

int main(int argc, char** argv) {
  if (!corvalod::testsupport::IsRoot()) {
    std::fprintf(stderr, "dns_proxy_bench needs root (it works in a network namespace of its own)\n");
    return 2;
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 1;
  auto status = corvalod::testsupport::RunIsolatedStatus(
      [rounds, seconds] { corvalod::Bench(rounds, seconds); });
  return status.ok() ? 0 : 1;
}
