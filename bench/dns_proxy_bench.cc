// DNS proxy throughput and latency against dnsmasq, all in front of the same resolver of ours, in
// a network namespace of the bench's own.
//
// Runs as root: dns_proxy_bench [rounds, default 30] [seconds per run, default 1]. Each round runs
// dnsperf against every target in an order that rotates from round to round, so slow phases of a
// shared machine fall on every target alike: the proxy as the daemon runs it (its default limits
// and workers, the real enforcement backends) for a sandbox without a domain rule and for one with
// a domain rule under each backend (also with one query outstanding at a time), the proxy with one
// worker, dnsmasq as a forwarder without a cache (one thread) and dnsmasq as users run it (its
// cache on). The sandboxes' queries come from addresses of this namespace, so they are local
// traffic: the iptables hooks (INPUT and OUTPUT, by address) see them, the eBPF programs on the
// sandbox's interface do not, where a real sandbox's queries cross that interface. The
// domain-rule targets ask for one name whose answer never changes and for one whose every answer
// carries another address or a later end, so that each changes the sandbox's grants. Only NOERROR
// answers count; a run in which a target answered nothing, lost queries or got another response
// code is counted as failed for that target (the bench then exits with 1): a domain-rule target's
// run still enters its figures, with its lost queries, and no run is left out for another
// target's failure. Prints the medians over the rounds of the NOERROR answers per second and of
// their latency percentiles, and the medians of the per-round ratios to dnsmasq. Then, for each
// backend, a sandbox behind a veth of its own streams TCP to a peer while it resolves 1,000
// rotating answers through the proxy: the bytes moved and the longest stall of the stream.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/dnsperf_report.h"
#include "internal/util/context.h"
#include "internal/util/process.h"
#include "internal/util/strings.h"
#include "pkg/errord/format.h"
#include "pkg/networkmanager/networkacl/acl_manager.h"
#include "pkg/networkmanager/networkacl/dns_proxy.h"
#include "pkg/store/store.h"
#include "test/fakes/acl_backend_fake.h"
#include "test/support/bridged_net.h"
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
  // Queries that `fresh` picks are answered anew each time, never from the cache.
  FastResolver(const std::string& ip, std::function<std::vector<uint8_t>(std::span<const uint8_t>)> make,
               std::function<bool(std::span<const uint8_t>)> fresh = {})
      : make_(std::move(make)), fresh_(std::move(fresh)) {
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
        const std::span<const uint8_t> query(buf.data(), static_cast<size_t>(n));
        if (fresh_ && fresh_(query)) {
          std::vector<uint8_t> answer = make_(query);
          if (answer.size() >= 2) {
            (void)::sendto(fd_.Get(), answer.data(), answer.size(), 0,
                           reinterpret_cast<sockaddr*>(&from), len);
          }
          continue;
        }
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
  std::function<bool(std::span<const uint8_t>)> fresh_;
  util::UniqueFd fd_;
  util::UniqueFd stop_;
  std::map<std::vector<uint8_t>, std::vector<uint8_t>> cache_;
  std::thread thread_;
};

using Figures = bench::DnsperfFigures;

// At most 16 queries outstanding: no more than the proxy's default per-sandbox limit, so that a
// sandbox's queries are not refused with SERVFAIL by design; every target gets the same load.
constexpr int kOutstanding = 16;
constexpr int kClients = 4;

Figures Perf(const std::string& server, const std::string& source, const std::string& data,
             int seconds, int outstanding) {
  auto r = testsupport::RunCommand({"dnsperf", "-s", server, "-a", source, "-d", data, "-l",
                                    std::to_string(seconds), "-c", std::to_string(kClients), "-q",
                                    std::to_string(outstanding), "-v"});
  return bench::ParseDnsperf(r.output);
}

// Waits until a single query from `source` is answered: the answers a run left in the proxy, each
// an update of the enforcement under the manager's write lock, are then done and do not hold up
// (or, behind the drop barrier of their updates, lose) the next run's queries. Not measured.
void Drain(const std::string& server, const std::string& source, const std::string& data) {
  for (int attempt = 0; attempt < 60; ++attempt) {
    auto r = testsupport::RunCommand({"dnsperf", "-s", server, "-a", source, "-d", data, "-n", "1",
                                      "-q", "1", "-t", "5"});
    for (auto line : util::Split(r.output, '\n')) {
      auto fields = util::Fields(line);
      if (line.find("Queries completed:") != std::string_view::npos && fields.size() >= 3 &&
          fields[2] != "0") {
        return;
      }
    }
  }
  std::fprintf(stderr, "%s from %s: no answer after 60 tries\n", server.c_str(), source.c_str());
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Series {
  std::vector<double> qps, p50, p90, p99, min, lost;
  int failed = 0;  // runs that answered nothing, lost queries or gave another code
  void add(const Figures& f) {
    qps.push_back(f.qps);
    p50.push_back(f.pct(0.5) * 1e3);
    p90.push_back(f.pct(0.9) * 1e3);
    p99.push_back(f.pct(0.99) * 1e3);
    min.push_back(f.latencies.empty() ? 0 : f.latencies.front() * 1e3);
    lost.push_back(f.lost);
  }
};

void Print(const std::string& name, const Series& s) {
  std::printf("%-50s %9.0f q/s  min %7.3f  p50 %7.3f  p90 %7.3f  p99 %7.3f ms  lost %.0f"
              "  failed runs %d\n",
              name.c_str(), Median(s.qps), Median(s.min), Median(s.p50), Median(s.p90),
              Median(s.p99), Median(s.lost), s.failed);
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The proxy's workers when none are asked for: half the processors, between 1 and 4 (as the
// daemon starts it).
unsigned DaemonWorkers() { return std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u); }

Policy DomainPolicy() {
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
  r.PeerDomain = "rotate.example";
  t.Rules.push_back(r);
  domain.Traffic = t;
  return domain;
}

// One access-control manager with its proxy on `bridge`, its own metadata store, the default
// limits and `workers` proxy workers; `backend` empty takes the recording fake.
struct Proxy {
  std::shared_ptr<ManagerImp> m;
  DNSProxyArgs args;
  unsigned workers = 0;
};

Proxy StartProxy(const std::string& backend, const std::string& bridge, const std::string& dir,
                 const std::string& resolver, unsigned workers, const std::string& pinDir = "") {
  Proxy p;
  p.workers = workers;
  Config c;
  c.Backend = backend.empty() ? "iptables" : backend;
  c.BridgeIP = bridge;
  c.ResolverPath = resolver;
  c.Store = store::NewStoreImp(dir + "/metadata.db");
  // As the daemon runs it: grant changes go to the journal beside the store.
  c.GrantJournalPath = dir + "/network-acl-grants.journal";
  Options o;
  if (backend.empty()) {
    auto log = std::make_shared<fakes::RecordingACLBackend::Log>();
    o.newBackend = [log](const std::string&, const std::array<uint8_t, 4>&)
        -> errord::Result<std::unique_ptr<Backend>> {
      return std::unique_ptr<Backend>(new fakes::RecordingACLBackend(log));
    };
  }
  o.newDNSProxy = [&p](const DNSProxyArgs& a) -> errord::Result<std::unique_ptr<DNSProxy>> {
    p.args = a;
    dnsProxyOptions opts;
    opts.workers = p.workers;
    opts.observeDeferred = a.observeDeferred;
    auto proxy = newDNSProxy(a.bridgeIP, a.resolverPath, a.globalLimit, a.perSandboxLimit,
                             a.authorize, a.observe, opts);
    if (!proxy) return errord::Unexpected(proxy.error());
    return std::unique_ptr<DNSProxy>(std::move(*proxy));
  };
  if (backend != "bpfnat") o.pinDir = dir + "/pins";
  if (!pinDir.empty()) o.pinDir = pinDir;
  auto m = New(c, std::move(o));
  if (!m) {
    std::fprintf(stderr, "manager %s on %s: %s\n", c.Backend.c_str(), bridge.c_str(),
                 m.error().Message().c_str());
    return p;
  }
  p.m = *m;
  return p;
}

std::unique_ptr<util::Process> StartDnsmasq(const std::string& listen, bool cache) {
  util::Command dnsmasq;
  dnsmasq.args = {"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                  "--server=127.0.0.2", "--listen-address=" + listen, "--bind-interfaces",
                  "--port=53", "--user=root", "--pid-file="};
  if (!cache) dnsmasq.args.push_back("--cache-size=0");
  dnsmasq.stdout_to = util::Output::Null();
  dnsmasq.stderr_to = util::Output::Null();
  auto p = util::Start(util::Background(), dnsmasq);
  if (!p) std::fprintf(stderr, "dnsmasq: %s\n", p.error().Message().c_str());
  return p ? std::move(*p) : nullptr;
}

struct Target {
  std::string name, server, source;
  int outstanding = kOutstanding;
  bool drain = false;  // its answers update the enforcement: wait for them after each run
  std::string queries = "queries";  // the dnsperf input file
  Series series;
  std::vector<double> ratioNoCache, ratioCache, p99RatioNoCache, p99RatioCache;
};

// The upstream's answers: "rotate.example" gets another of 256 addresses each time, with a TTL
// one second longer on each pass over them, so that every answer adds a grant or moves one
// later; every other name gets the one address it always has.
std::atomic<uint64_t> rotations{0};

bool AsksRotating(std::span<const uint8_t> query) {
  static const std::string label = "rotate";
  return std::search(query.begin(), query.end(), label.begin(), label.end()) != query.end();
}

std::vector<uint8_t> RotatingAnswers(std::span<const uint8_t> q) {
  if (!AsksRotating(q)) {
    return testsupport::dns::Answer(q, {.answer = {"bench.example. 60 IN A 192.0.2.1"}});
  }
  const uint64_t n = rotations++;
  const uint64_t ttl = std::min<uint64_t>(3600, 60 + n / 256);
  return testsupport::dns::Answer(
      q, {.answer = {errord::Sprintf("rotate.example. %d IN A 198.18.0.%d", ttl, n % 256)}});
}

// A sandbox behind veth "vh0" (namespace "sb", 10.0.0.2) on bridge br0 (10.0.0.1) with a peer
// namespace (10.0.0.9): a TCP stream from the sandbox to the peer, paced at 4 KiB every 2 ms,
// while dnsperf in the sandbox resolves 1,000 changing answers through the proxy on br0 (16
// outstanding). Prints the answers, the queries lost, the bytes the peer received and the longest
// gap between two of its reads.
bool StreamDuringAnswers(const std::string& backend, testsupport::BridgedNamespaces& net,
                         const testsupport::TempDir& dir, const std::string& resolver) {
  const std::string sub = dir.Sub("stream-" + backend);
  ::mkdir(sub.c_str(), 0700);
  Proxy p = StartProxy(backend, "10.0.0.1", sub, resolver, DaemonWorkers(),
                       backend == "bpfnat" ? "/sys/fs/bpf/corvalod-stream" : "");
  if (!p.m) return false;
  Policy policy;
  policy.SchemaVersion = networkPolicySchemaV2;
  TrafficPolicy t;
  t.DefaultAction = t.IngressDefaultAction = t.EgressDefaultAction = actionDeny;
  t.Mode = policyModeStateful;
  TrafficRule stream;
  stream.Action = actionAllow;
  stream.Directions = {directionEgress};
  stream.Protocol = kProtocolTCP;
  stream.PeerIP = {10, 0, 0, 9};
  stream.PeerPrefix = 32;
  stream.PeerPortFirst = stream.PeerPortLast = 5001;
  stream.Priority = defaultRulePriority;
  TrafficRule rotating = stream;
  rotating.PeerIP = {};
  rotating.PeerPrefix = 0;
  rotating.PeerPortFirst = rotating.PeerPortLast = 443;
  rotating.PeerDomain = "rotate.example";
  t.Rules = {stream, rotating};
  policy.Traffic = t;
  if (auto err = p.m->Register({"s", "10.0.0.2", "vh0"}, policy)) {
    std::fprintf(stderr, "register stream sandbox: %s\n", err.Message().c_str());
    return false;
  }
  const std::string received = sub + "/received";
  net.serve("peer",
            "import socket,sys,time\n"
            "s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
            "s.bind(('10.0.0.9',5001));s.listen(1)\n"
            "c,_=s.accept();n=0;gap=0;last=None\n"
            "while True:\n"
            "  b=c.recv(65536)\n"
            "  if not b: break\n"
            "  now=time.time()\n"
            "  if last is not None: gap=max(gap,now-last)\n"
            "  last=now;n+=len(b)\n"
            "open(sys.argv[1],'w').write('%d %.1f'%(n,gap*1000))\n",
            received);
  ::usleep(300'000);
  const std::string stop = sub + "/stop";
  net.serve("sb",
            "import socket,sys,time,os\n"
            "c=socket.create_connection(('10.0.0.9',5001),timeout=10)\n"
            "chunk=b'x'*4096\n"
            "while not os.path.exists(sys.argv[1]):\n"
            "  c.sendall(chunk);time.sleep(0.002)\n"
            "c.close()\n",
            stop);
  ::usleep(500'000);
  std::ofstream(sub + "/rotating") << "rotate.example A\n";
  auto r = testsupport::RunCommand({"ip", "netns", "exec", "sb", "dnsperf", "-s", "10.0.0.1", "-d",
                                    sub + "/rotating", "-n", "1000", "-q", "16", "-t", "5"});
  const Figures f = bench::ParseDnsperf(r.output);
  ::usleep(500'000);
  std::ofstream(stop) << "1";
  std::string result;
  for (int i = 0; i < 100 && result.empty(); ++i) {
    ::usleep(100'000);
    std::ifstream in(received);
    std::getline(in, result);
  }
  (void)p.m->Remove("s");
  (void)p.m->Close();
  const auto fields = util::Fields(result);
  std::printf("TCP stream of a sandbox during 1,000 changing answers, %s: %.0f answered, %.0f lost, "
              "%s bytes, longest stall %s ms; load average %s\n",
              backend == "bpfnat" ? "eBPF" : "iptables", f.completed, f.lost,
              fields.size() == 2 ? std::string(fields[0]).c_str() : "?",
              fields.size() == 2 ? std::string(fields[1]).c_str() : "?", LoadAverage().c_str());
  return fields.size() == 2 && f.lost == 0 && f.completed > 0;
}

bool Bench(int rounds, int seconds) {
  testsupport::TempDir dir;
  Link("acl-br", "10.77.0.1/24");  // bridge of the eBPF manager: the daemon's default backend
  Link("acl-b", "10.77.0.3/32");   // a sandbox with a domain rule
  Link("acl-c", "10.77.0.4/32");   // a sandbox without one
  Link("acl-m", "10.77.0.5/32");   // dnsmasq without its cache
  Link("acl-n", "10.77.0.6/32");   // dnsmasq with its cache
  Link("acl-br2", "10.78.0.1/24");  // bridge of the iptables manager
  Link("acl-d", "10.78.0.3/32");    // a sandbox with a domain rule
  Link("acl-br3", "10.79.0.1/24");  // bridge of the one-worker proxy
  Link("acl-e", "10.79.0.4/32");    // a sandbox without a domain rule
  FastResolver upstream("127.0.0.2", RotatingAnswers, AsksRotating);
  std::ofstream(dir.Sub("resolv.conf")) << "nameserver 127.0.0.2\n";
  std::ofstream(dir.Sub("queries")) << "bench.example A\n";
  std::ofstream(dir.Sub("rotating")) << "rotate.example A\n";
  for (const char* sub : {"bpf", "ipt", "one"}) ::mkdir(dir.Sub(sub).c_str(), 0700);

  const unsigned workers = DaemonWorkers();
  Proxy bpf = StartProxy("bpfnat", "10.77.0.1", dir.Sub("bpf"), dir.Sub("resolv.conf"), workers);
  Proxy ipt = StartProxy("iptables", "10.78.0.1", dir.Sub("ipt"), dir.Sub("resolv.conf"), workers);
  // Answers for a sandbox without a domain rule never reach the backend: the fake stands in.
  Proxy one = StartProxy("", "10.79.0.1", dir.Sub("one"), dir.Sub("resolv.conf"), 1);
  if (!bpf.m || !ipt.m || !one.m) return false;
  const Policy domain = DomainPolicy();
  for (auto err : {bpf.m->Register({"b", "10.77.0.3", "acl-b"}, domain),
                   bpf.m->Register({"c", "10.77.0.4", "acl-c"}, Policy{}),
                   ipt.m->Register({"d", "10.78.0.3", "acl-d"}, domain),
                   one.m->Register({"e", "10.79.0.4", "acl-e"}, Policy{})}) {
    if (err) {
      std::fprintf(stderr, "register: %s\n", err.Message().c_str());
      return false;
    }
  }

  auto plainDnsmasq = StartDnsmasq("10.77.0.5", false);
  auto cachedDnsmasq = StartDnsmasq("10.77.0.6", true);
  ::usleep(300'000);

  std::vector<Target> targets = {
      {"proxy, sandbox without domain rule", "10.77.0.1", "10.77.0.4"},
      {"proxy, sandbox with domain rule, eBPF", "10.77.0.1", "10.77.0.3", kOutstanding, true},
      {"proxy, sandbox with domain rule, iptables", "10.78.0.1", "10.78.0.3", kOutstanding, true},
      // One query at a time: each is sent once the answer before it, and with it the update of
      // the enforcement, is done, so none meets the drop barrier of an update.
      {"proxy, domain rule, eBPF, 1 outstanding", "10.77.0.1", "10.77.0.3", 1, true},
      {"proxy, domain rule, iptables, 1 outstanding", "10.78.0.1", "10.78.0.3", 1, true},
      // Every answer another address or a later end: each one changes the grants.
      {"proxy, domain rule, eBPF, changing answers", "10.77.0.1", "10.77.0.3", kOutstanding, true,
       "rotating"},
      {"proxy, domain rule, iptables, changing answers", "10.78.0.1", "10.78.0.3", kOutstanding,
       true, "rotating"},
      {"proxy, eBPF, changing answers, 1 outstanding", "10.77.0.1", "10.77.0.3", 1, true,
       "rotating"},
      {"proxy, iptables, changing answers, 1 outstanding", "10.78.0.1", "10.78.0.3", 1, true,
       "rotating"},
      {"proxy, 1 worker, without domain rule", "10.79.0.1", "10.79.0.4"},
      {"dnsmasq --cache-size=0", "10.77.0.5", "10.77.0.5"},
      {"dnsmasq, its cache on (150 names)", "10.77.0.6", "10.77.0.6"},
  };
  const size_t kNoCache = 10, kCache = 11;

  std::printf("%d rounds of %d s per target; dnsperf with %d clients, %d queries outstanding "
              "(unless the target says otherwise)\n",
              rounds, seconds, kClients, kOutstanding);
  std::printf("proxy: %u workers (%u with 1 worker), limits %lld in flight in all and %lld per "
              "sandbox (the defaults); dnsmasq: one thread, --dns-forward-max 150 (its default)\n",
              workers, 1u, static_cast<long long>(bpf.args.globalLimit),
              static_cast<long long>(bpf.args.perSandboxLimit));
  std::printf("load average before: %s\n", LoadAverage().c_str());
  int failedRuns = 0;
  for (int round = 0; round < rounds; ++round) {
    std::vector<Figures> f(targets.size());
    for (size_t k = 0; k < targets.size(); ++k) {
      const size_t t = (round + k) % targets.size();
      f[t] = Perf(targets[t].server, targets[t].source, dir.Sub(targets[t].queries), seconds,
                  targets[t].outstanding);
      if (targets[t].drain) Drain(targets[t].server, targets[t].source, dir.Sub(targets[t].queries));
    }
    std::vector<bool> ok(targets.size());
    for (size_t t = 0; t < targets.size(); ++t) {
      const std::string why = f[t].failure();
      ok[t] = why.empty();
      if (ok[t]) continue;
      ++failedRuns;
      ++targets[t].series.failed;
      std::printf("round %d: %s did not answer every query with NOERROR: %s\n", round + 1,
                  targets[t].name.c_str(), why.c_str());
    }
    for (size_t t = 0; t < targets.size(); ++t) {
      Target& target = targets[t];
      // A domain-rule target's failed run counts with what it answered and what it lost.
      if (!ok[t] && !(target.drain && f[t].reported)) continue;
      target.series.add(f[t]);
      if (!ok[t]) continue;
      if (ok[kNoCache] && f[kNoCache].qps > 0) target.ratioNoCache.push_back(f[t].qps / f[kNoCache].qps);
      if (ok[kCache] && f[kCache].qps > 0) target.ratioCache.push_back(f[t].qps / f[kCache].qps);
      if (ok[kNoCache] && f[kNoCache].pct(0.99) > 0) {
        target.p99RatioNoCache.push_back(f[t].pct(0.99) / f[kNoCache].pct(0.99));
      }
      if (ok[kCache] && f[kCache].pct(0.99) > 0) {
        target.p99RatioCache.push_back(f[t].pct(0.99) / f[kCache].pct(0.99));
      }
    }
  }
  std::printf("medians over %d rounds (NOERROR answers; %d failed runs); load average after: %s\n",
              rounds, failedRuns, LoadAverage().c_str());
  for (const auto& t : targets) Print(t.name, t.series);
  std::printf("per-round ratios, median [min..max], to dnsmasq without cache | with its cache:\n");
  const auto range = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return std::string("-");
    return errord::Sprintf("%.2f [%.2f..%.2f]", Median(v), v.front(), v.back());
  };
  for (size_t t = 0; t < kNoCache; ++t) {
    const Target& x = targets[t];
    std::printf("  %-44s q/s %s | %s   p99 %s | %s\n", x.name.c_str(), range(x.ratioNoCache).c_str(),
                range(x.ratioCache).c_str(), range(x.p99RatioNoCache).c_str(),
                range(x.p99RatioCache).c_str());
  }
  (void)bpf.m->Close();
  (void)ipt.m->Close();
  (void)one.m->Close();
  plainDnsmasq.reset();
  cachedDnsmasq.reset();
  bool streamsOk = true;
  testsupport::BridgedNamespaces net;
  for (const char* backend : {"bpfnat", "iptables"}) {
    streamsOk = StreamDuringAnswers(backend, net, dir, dir.Sub("resolv.conf")) && streamsOk;
  }
  return failedRuns == 0 && streamsOk;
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
      [rounds, seconds] { std::exit(corvalod::Bench(rounds, seconds) ? 0 : 1); });
  return status.ok() ? 0 : 1;
}
