// The DNS proxy and DNS admission through real sockets, in a namespace of the test's own: the
// bridge address and one address per sandbox on bridges without ports, two scripted resolvers on
// 127.0.0.2 and 127.0.0.3, the manager with the recording backend and a real store file.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>

#include "pkg/networkmanager/networkacl/acl_manager.h"
#include "pkg/networkmanager/networkacl/dns_proxy.h"
#include "test/fakes/acl_backend_fake.h"
#include "test/support/command.h"
#include "test/support/dns_ldns.h"
#include "test/support/dns_server.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod::networkacl {
namespace {

namespace dns = testsupport::dns;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kBridge = "10.77.0.1";
constexpr const char* kSandboxA = "10.77.0.2";  // a DNS policy: only allowed.example
constexpr const char* kSandboxB = "10.77.0.3";  // domain rules, no DNS policy
constexpr const char* kSandboxC = "10.77.0.4";  // no policy
constexpr const char* kStranger = "10.77.0.9";  // no sandbox

void Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testsupport::RunCommand(argv);
  ASSERT_TRUE(r.ok()) << r.output;
}

void Link(const std::string& name, const std::string& cidr) {
  Ip({"link", "add", name, "type", "bridge"});
  Ip({"addr", "add", cidr, "dev", name});
  Ip({"link", "set", name, "up"});
}

sockaddr_in Addr(const std::string& ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  return sa;
}

// One UDP query from `source` to the proxy; nothing when no answer came within `wait`.
std::optional<std::vector<uint8_t>> Udp(const std::string& source, const std::vector<uint8_t>& q,
                                        milliseconds wait = milliseconds(8000)) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto src = Addr(source, 0);
  EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&src), sizeof(src)), 0);
  auto dst = Addr(kBridge, 53);
  EXPECT_EQ(::sendto(fd.Get(), q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)),
            static_cast<ssize_t>(q.size()));
  pollfd p{fd.Get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
  std::vector<uint8_t> buf(65535);
  ssize_t n = ::recv(fd.Get(), buf.data(), buf.size(), 0);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

util::UniqueFd TcpConnect(const std::string& source) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto src = Addr(source, 0);
  EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&src), sizeof(src)), 0);
  auto dst = Addr(kBridge, 53);
  EXPECT_EQ(::connect(fd.Get(), reinterpret_cast<sockaddr*>(&dst), sizeof(dst)), 0);
  return fd;
}

void SendAll(int fd, const std::vector<uint8_t>& data) {
  ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
}

std::vector<uint8_t> Frame(const std::vector<uint8_t>& msg) {
  std::vector<uint8_t> out(msg.size() + 2);
  out[0] = static_cast<uint8_t>(msg.size() >> 8);
  out[1] = static_cast<uint8_t>(msg.size());
  std::copy(msg.begin(), msg.end(), out.begin() + 2);
  return out;
}

// One framed answer, or nothing when the proxy closed the connection.
std::optional<std::vector<uint8_t>> ReadFrame(int fd) {
  auto full = [fd](uint8_t* b, size_t n) {
    size_t got = 0;
    while (got < n) {
      ssize_t rc = ::recv(fd, b + got, n - got, 0);
      if (rc <= 0) return false;
      got += static_cast<size_t>(rc);
    }
    return true;
  };
  uint8_t len[2];
  if (!full(len, 2)) return std::nullopt;
  std::vector<uint8_t> msg((len[0] << 8) | len[1]);
  if (!full(msg.data(), msg.size())) return std::nullopt;
  return msg;
}

// True when the peer closed (or reset) the connection.
bool Closed(int fd) {
  char c;
  return ::recv(fd, &c, 1, 0) <= 0;
}

std::string FirstName(std::span<const uint8_t> query) {
  auto pkt = dns::Parse(query);
  if (!pkt || ldns_pkt_qdcount(pkt.get()) == 0) return "";
  char* s = ldns_rdf2str(ldns_rr_owner(ldns_rr_list_rr(ldns_pkt_question(pkt.get()), 0)));
  std::string name = canonicalDNSName(s);
  std::free(s);
  return name;
}

uint8_t Rcode(const std::vector<uint8_t>& msg) { return msg.size() > 3 ? msg[3] & 0xF : 0xFF; }

Policy DomainPolicy(const std::vector<std::pair<std::string, bool>>& domains) {
  Policy p;
  p.SchemaVersion = networkPolicySchemaV2;
  TrafficPolicy t;
  t.DefaultAction = t.IngressDefaultAction = actionAllow;
  t.EgressDefaultAction = actionDeny;
  t.Mode = policyModeStateful;
  for (const auto& [domain, wildcard] : domains) {
    TrafficRule r;
    r.Action = actionAllow;
    r.Directions = {directionEgress};
    r.Protocol = kProtocolTCP;
    r.PeerDomain = domain;
    r.PeerWildcard = wildcard;
    r.Priority = defaultRulePriority;
    t.Rules.push_back(r);
  }
  p.Traffic = t;
  return p;
}

Policy DNSOnly(const std::string& allowed) {
  Policy p;
  p.SchemaVersion = networkPolicySchemaV2;
  p.DNS = DNSPolicy{actionDeny, {DNSRule{actionAllow, allowed, false}}};
  return p;
}

// The world of one test: links, resolvers, store, manager.
struct World {
  testsupport::TempDir dir;
  std::shared_ptr<fakes::RecordingACLBackend::Log> log =
      std::make_shared<fakes::RecordingACLBackend::Log>();
  std::shared_ptr<store::DbStore> db;
  std::mutex mu;
  std::map<std::string, dns::AnswerSpec> script;  // canonical name -> answer, for both resolvers
  std::atomic<int64_t> nowSeconds{1'700'000'000};
  std::atomic<int> resolved{0};
  std::atomic<bool> changePolicyOnResolve{false};
  milliseconds proxyTimeout{0};  // 0: the proxy's own
  std::unique_ptr<testsupport::ScriptedDNSServer> up1, up2;
  std::shared_ptr<ManagerImp> m;

  World() {
    Link("acl-br", std::string(kBridge) + "/24");
    Link("acl-a", std::string(kSandboxA) + "/32");
    Link("acl-b", std::string(kSandboxB) + "/32");
    Link("acl-c", std::string(kSandboxC) + "/32");
    Link("acl-x", std::string(kStranger) + "/32");
    std::ofstream(dir.Sub("resolv.conf")) << "nameserver 127.0.0.2\nnameserver 127.0.0.3\n";
    db = store::NewStoreImp(dir.Sub("metadata.db"));
    auto scripted = [this](std::span<const uint8_t> q, bool) -> std::optional<std::vector<uint8_t>> {
      dns::AnswerSpec spec;
      {
        std::lock_guard lock(mu);
        auto it = script.find(FirstName(q));
        if (it == script.end()) {
          spec.rcode = dnsRcodeNXDomain;
        } else {
          spec = it->second;
        }
      }
      return dns::Answer(q, spec);
    };
    up1 = std::make_unique<testsupport::ScriptedDNSServer>("127.0.0.2", 53, scripted);
    up2 = std::make_unique<testsupport::ScriptedDNSServer>("127.0.0.3", 53, scripted);
  }

  ~World() {
    if (m) {
      EXPECT_FALSE(m->Close());
    }
    m.reset();
  }

  // With `realBackend` the daemon's own iptables backend enforces, on the real clock.
  void start(int64_t global = 0, int64_t perSandbox = 0,
             milliseconds sweep = milliseconds(3600'000), bool realBackend = false) {
    Config c;
    c.Backend = "iptables";
    c.BridgeIP = kBridge;
    c.ResolverPath = dir.Sub("resolv.conf");
    c.Store = db;
    c.DNSProxyConcurrencyLimit = global;
    c.DNSProxyPerSandboxConcurrencyLimit = perSandbox;
    Options o;
    if (!realBackend) {
      o.newBackend = [this](const std::string&, const std::array<uint8_t, 4>&)
          -> errord::Result<std::unique_ptr<Backend>> {
        return std::unique_ptr<Backend>(new fakes::RecordingACLBackend(log));
      };
    }
    o.pinDir = dir.Sub("pins");
    o.sweepInterval = sweep;
    if (proxyTimeout.count() != 0) {
      o.newDNSProxy = [this](const DNSProxyArgs& a) -> errord::Result<std::unique_ptr<DNSProxy>> {
        dnsProxyOptions opts;
        opts.observeDeferred = a.observeDeferred;
        opts.timeout = proxyTimeout;
        auto p = newDNSProxy(a.bridgeIP, a.resolverPath, a.globalLimit, a.perSandboxLimit,
                             a.authorize, a.observe, opts);
        if (!p) return errord::Unexpected(p.error());
        return std::unique_ptr<DNSProxy>(std::move(*p));
      };
    }
    if (!realBackend) {
      o.now = [this] { return std::chrono::system_clock::time_point(seconds(nowSeconds.load())); };
    }
    o.afterResolveForTest = [this] {
      ++resolved;
      if (changePolicyOnResolve.exchange(false)) {
        EXPECT_FALSE(m->SetPolicy("b", DomainPolicy({{"example", true}})));
      }
    };
    auto built = New(c, std::move(o));
    ASSERT_TRUE(built.has_value()) << built.error().Message();
    m = *built;
    ASSERT_FALSE(m->Register({"a", kSandboxA, "acl-a"}, DNSOnly("allowed.example")));
    ASSERT_FALSE(m->Register({"b", kSandboxB, "acl-b"},
                             DomainPolicy({{"svc.example", false}, {"example", true}})));
    ASSERT_FALSE(m->Register({"c", kSandboxC, "acl-c"}, Policy{}));
    log->take();
  }

  void answer(const std::string& name, dns::AnswerSpec spec) {
    std::lock_guard lock(mu);
    script[name] = std::move(spec);
  }

  std::vector<persistedDomainGrant> stored(const std::string& id) {
    auto raw = db->LoadRaw(kStateKey);
    if (!raw) return {};
    auto decoded = decodeState(*raw);
    EXPECT_TRUE(decoded.has_value());
    return decoded && decoded->contains(id) ? decoded->at(id).DomainGrants
                                            : std::vector<persistedDomainGrant>{};
  }
};

TEST(DNSProxyRootTest, AdmitsForwardsAndRefuses) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    World w;
    w.start();
    w.answer("allowed.example", {.answer = {"allowed.example. 300 IN A 192.0.2.10"}});

    // Refused, with the request's ID, opcode, RD and questions echoed and RA set.
    const std::pair<const char*, std::vector<std::string>> refused[] = {
        {kStranger, {"allowed.example. A"}},
        {kSandboxA, {"denied.example. A"}},
        {kSandboxA, {"allowed.example. A", "denied.example. A"}},
    };
    for (const auto& [source, questions] : refused) {
      auto q = dns::Query(0x4242, questions, /*rd=*/false);
      auto a = Udp(source, q);
      ASSERT_TRUE(a.has_value()) << source;
      auto pkt = dns::Parse(*a);
      ASSERT_TRUE(pkt);
      EXPECT_EQ(ldns_pkt_get_rcode(pkt.get()), LDNS_RCODE_REFUSED);
      EXPECT_EQ(ldns_pkt_id(pkt.get()), 0x4242);
      EXPECT_FALSE(ldns_pkt_rd(pkt.get()));
      EXPECT_TRUE(ldns_pkt_ra(pkt.get()));
      EXPECT_EQ(ldns_pkt_qdcount(pkt.get()), questions.size());
      EXPECT_EQ(ldns_pkt_ancount(pkt.get()), 0);
    }
    EXPECT_EQ(w.up1->queries(), 0);

    // Admitted: forwarded byte for byte (no domain rule for sandbox A, and a name in odd case).
    auto q = dns::Query(7, {"ALLOWED.Example. A"});
    auto a = Udp(kSandboxA, q);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(*a, dns::Answer(q, {.answer = {"allowed.example. 300 IN A 192.0.2.10"}}));
    // NXDOMAIN passes too.
    auto nx = Udp(kSandboxC, dns::Query(8, {"nowhere.example. A"}));
    ASSERT_TRUE(nx.has_value());
    EXPECT_EQ(Rcode(*nx), dnsRcodeNXDomain);

    // An AAAA-only query of a sandbox with domain rules: byte for byte, never observed.
    w.answer("svc.example", {.answer = {"svc.example. 0 IN AAAA 2001:db8::1"}});
    auto q6 = dns::Query(9, {"svc.example. AAAA"});
    auto a6 = Udp(kSandboxB, q6);
    ASSERT_TRUE(a6.has_value());
    EXPECT_EQ(*a6, dns::Answer(q6, {.answer = {"svc.example. 0 IN AAAA 2001:db8::1"}}));
    EXPECT_TRUE(w.log->take().empty());
  });
}

TEST(DNSProxyRootTest, MovesToTheNextUpstreamOnAMismatch) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    World w;
    w.start();
    auto good = [](std::span<const uint8_t> q, bool) -> std::optional<std::vector<uint8_t>> {
      // The question in another case and the answer still matches.
      return dns::Answer(q, {.answer = {"x.example. 60 IN A 192.0.2.20"},
                             .questionOverride = "X.EXAMPLE. A"});
    };
    w.up2->setHandler(good);
    const std::pair<const char*, testsupport::ScriptedDNSServer::Handler> bad[] = {
        {"wrong ID",
         [](std::span<const uint8_t> q, bool) -> std::optional<std::vector<uint8_t>> {
           return dns::Answer(q, {.idDelta = 1});
         }},
        {"wrong question",
         [](std::span<const uint8_t> q, bool) -> std::optional<std::vector<uint8_t>> {
           return dns::Answer(q, {.questionOverride = "y.example. A"});
         }},
        {"garbage",
         [](std::span<const uint8_t>, bool) -> std::optional<std::vector<uint8_t>> {
           return std::vector<uint8_t>{1, 2, 3};
         }},
    };
    for (const auto& [what, handler] : bad) {
      SCOPED_TRACE(what);
      w.up1->setHandler(handler);
      const int before = w.up2->queries();
      auto a = Udp(kSandboxC, dns::Query(11, {"x.example. A"}));
      ASSERT_TRUE(a.has_value());
      EXPECT_EQ(Rcode(*a), dnsRcodeSuccess);
      EXPECT_EQ(w.up2->queries(), before + 1);
      // Over TCP as well.
      auto fd = TcpConnect(kSandboxC);
      SendAll(fd.Get(), Frame(dns::Query(12, {"x.example. A"})));
      auto t = ReadFrame(fd.Get());
      ASSERT_TRUE(t.has_value());
      EXPECT_EQ(Rcode(*t), dnsRcodeSuccess);
    }
    // Both upstreams wrong: no answer over UDP, a closed connection over TCP.
    w.up2->setHandler(std::get<1>(bad[0]));
    EXPECT_FALSE(Udp(kSandboxC, dns::Query(13, {"x.example. A"}), milliseconds(1500)).has_value());
    auto fd = TcpConnect(kSandboxC);
    SendAll(fd.Get(), Frame(dns::Query(14, {"x.example. A"})));
    EXPECT_FALSE(ReadFrame(fd.Get()).has_value());
  });
}

TEST(DNSProxyRootTest, TCPConnectionsAndBadInput) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    World w;
    w.start();
    w.answer("t.example", {.answer = {"t.example. 60 IN A 192.0.2.30"}});

    // Hostile datagrams get no answer and the proxy keeps serving.
    std::vector<uint8_t> loop = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 1, 0, 1};
    for (const auto& junk : {std::vector<uint8_t>{1, 2, 3}, loop,
                             std::vector<uint8_t>{0x12, 0x34, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}}) {
      EXPECT_FALSE(Udp(kSandboxC, junk, milliseconds(700)).has_value());
    }
    for (const auto& junk : {std::vector<uint8_t>{0, 0}, std::vector<uint8_t>{0, 18, 1, 2},
                             Frame(loop)}) {
      auto fd = TcpConnect(kSandboxC);
      SendAll(fd.Get(), junk);
      ::shutdown(fd.Get(), SHUT_WR);
      EXPECT_TRUE(Closed(fd.Get()));
    }

    // Several queries on one connection, all within its deadline; then it is closed.
    const auto opened = std::chrono::steady_clock::now();
    auto fd = TcpConnect(kSandboxC);
    for (uint16_t id = 1; id <= 3; ++id) {
      SendAll(fd.Get(), Frame(dns::Query(id, {"t.example. A"})));
      auto a = ReadFrame(fd.Get());
      ASSERT_TRUE(a.has_value());
      EXPECT_EQ(dns::Parse(*a) ? ldns_pkt_id(dns::Parse(*a).get()) : 0, id);
    }
    EXPECT_TRUE(Closed(fd.Get()));  // waits for the deadline
    EXPECT_GE(std::chrono::steady_clock::now() - opened, seconds(5) - milliseconds(50));

    auto ok = Udp(kSandboxC, dns::Query(4, {"t.example. A"}));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(Rcode(*ok), dnsRcodeSuccess);
  });
}

// Holds every query to one name until released.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> waiting{0};

  void wait() {
    ++waiting;
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return open; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  void awaitWaiting(int n) {
    for (int i = 0; i < 2000 && waiting.load() < n; ++i) std::this_thread::sleep_for(milliseconds(5));
    ASSERT_GE(waiting.load(), n);
  }
};

testsupport::ScriptedDNSServer::Handler GatedHandler(Gate& gate) {
  return [&gate](std::span<const uint8_t> q, bool) -> std::optional<std::vector<uint8_t>> {
    const std::string name = FirstName(q);
    if (name == "slow.example") gate.wait();
    return dns::Answer(q, {.answer = {name + ". 60 IN A 192.0.2.40"}});
  };
}

TEST(DNSProxyRootTest, LimiterAnswersSERVFAILPerSource) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    World w;
    w.start(/*global=*/2, /*perSandbox=*/1);
    Gate gate;
    w.up1->setHandler(GatedHandler(gate));

    auto slow = std::async(std::launch::async,
                           [] { return Udp(kSandboxC, dns::Query(1, {"slow.example. A"})); });
    gate.awaitWaiting(1);
    auto second = Udp(kSandboxC, dns::Query(2, {"fast.example. A"}));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(Rcode(*second), dnsRcodeServFail);
    EXPECT_EQ(ldns_pkt_id(dns::Parse(*second).get()), 2);
    // Over TCP the connection is closed at once.
    auto fd = TcpConnect(kSandboxC);
    EXPECT_TRUE(Closed(fd.Get()));
    // Another source is served meanwhile.
    auto other = Udp(kSandboxB, dns::Query(3, {"fast.example. AAAA"}));
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(Rcode(*other), dnsRcodeSuccess);

    gate.release();
    auto first = slow.get();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(Rcode(*first), dnsRcodeSuccess);
  });
}

TEST(DNSProxyRootTest, AnswersBecomeGrants) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    World w;
    w.start(0, 0, milliseconds(20));
    const int64_t t0 = w.nowSeconds.load() * 1'000'000'000;
    w.answer("svc.example", {.answer = {"svc.example. 0 IN CNAME edge.example.",
                                        "edge.example. 30 IN A 192.0.2.1",
                                        "edge.example. 3600 IN A 192.0.2.2"}});
    // Two addresses, two matching rules: four grants, expiring at answer time + TTL (the CNAME's
    // TTL 0 counts as 1).
    auto a = Udp(kSandboxB, dns::Query(1, {"svc.example. A", "svc.example. AAAA"}));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(dns::TTLs(dns::Parse(*a).get(), LDNS_SECTION_ANSWER),
              (std::vector<std::string>{"svc.example. CNAME 1", "edge.example. A 1",
                                        "edge.example. A 1"}));
    const std::vector<persistedDomainGrant> four = {{"svc.example", "192.0.2.1", t0 + 1'000'000'000, 0},
                                                    {"svc.example", "192.0.2.1", t0 + 1'000'000'000, 1},
                                                    {"svc.example", "192.0.2.2", t0 + 1'000'000'000, 0},
                                                    {"svc.example", "192.0.2.2", t0 + 1'000'000'000, 1}};
    EXPECT_EQ(w.m->entriesForTest().at("b").DomainGrants, four);
    EXPECT_EQ(w.stored("b"), four);
    // One backend call for the answer: each address under each rule, with its end.
    const std::string end = std::to_string(t0 / 1'000'000'000 + 1);
    EXPECT_EQ(w.log->take(),
              (std::vector<std::string>{
                  "expiries 10.77.0.3/acl-b#" +
                  std::to_string(w.m->entriesForTest().at("b").IfIndex) + "@1 [192.0.2.1/0=" +
                  end + ",192.0.2.1/1=" + end + ",192.0.2.2/0=" + end + ",192.0.2.2/1=" + end +
                  "]"}));

    // A later answer of the name with another address adds it: the earlier addresses keep their
    // grants until their own TTL, and a grant of another name stays.
    w.answer("api.example", {.answer = {"api.example. 600 IN A 192.0.2.5"}});
    ASSERT_TRUE(Udp(kSandboxB, dns::Query(2, {"api.example. A"})).has_value());
    w.answer("svc.example", {.answer = {"svc.example. 90 IN A 192.0.2.3"}});
    ASSERT_TRUE(Udp(kSandboxB, dns::Query(3, {"SVC.example. A"})).has_value());
    std::vector<persistedDomainGrant> union_ = {{"api.example", "192.0.2.5", t0 + 600'000'000'000, 1}};
    union_.insert(union_.end(), four.begin(), four.end());
    union_.push_back({"svc.example", "192.0.2.3", t0 + 90'000'000'000, 0});
    union_.push_back({"svc.example", "192.0.2.3", t0 + 90'000'000'000, 1});
    EXPECT_EQ(w.stored("b"), union_);
    // An answer with no address (NXDOMAIN), or one that only repeats what is granted, changes
    // nothing: no backend call, nothing written.
    w.log->take();
    w.answer("svc.example", {.rcode = dnsRcodeNXDomain});
    auto nx = Udp(kSandboxB, dns::Query(4, {"svc.example. A"}));
    ASSERT_TRUE(nx.has_value());
    EXPECT_EQ(Rcode(*nx), dnsRcodeNXDomain);
    w.answer("svc.example", {.answer = {"svc.example. 60 IN A 192.0.2.3"}});  // an earlier end
    auto again = Udp(kSandboxB, dns::Query(5, {"svc.example. A"}));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(Rcode(*again), dnsRcodeSuccess);
    EXPECT_EQ(w.stored("b"), union_);
    EXPECT_TRUE(w.log->take().empty());

    // Too many grants: SERVFAIL, the old ones stay. 13 names x 64 addresses x 5 rules > 4096.
    ASSERT_FALSE(w.m->SetPolicy("b", DomainPolicy({{"example", true}, {"example", true},
                                                   {"example", true}, {"example", true},
                                                   {"example", true}})));
    ASSERT_TRUE(Udp(kSandboxB, dns::Query(5, {"api.example. A"})).has_value());
    const auto before = w.stored("b");
    ASSERT_EQ(before.size(), 5u);
    std::vector<std::string> questions;
    for (int n = 0; n < 13; ++n) {
      dns::AnswerSpec spec;
      for (int i = 0; i < 64; ++i) {
        spec.answer.push_back(errord::Sprintf("n%d.example. 60 IN A 10.%d.0.%d", n, n, i));
      }
      w.answer(errord::Sprintf("n%d.example", n), spec);
    }
    // The scripted resolver answers the first question only: one answer with all records.
    dns::AnswerSpec all;
    for (int n = 0; n < 13; ++n) {
      questions.push_back(errord::Sprintf("n%d.example. A", n));
      for (int i = 0; i < 64; ++i) {
        all.answer.push_back(errord::Sprintf("n%d.example. 60 IN A 10.%d.0.%d", n, n, i));
      }
    }
    w.answer("n0.example", all);
    auto fd = TcpConnect(kSandboxB);
    SendAll(fd.Get(), Frame(dns::Query(6, questions)));
    auto big = ReadFrame(fd.Get());
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(Rcode(*big), dnsRcodeServFail);
    EXPECT_EQ(w.stored("b"), before);

    // A policy change between resolution and update: SERVFAIL, no grant.
    w.changePolicyOnResolve = true;
    auto moved = Udp(kSandboxB, dns::Query(7, {"api.example. A"}));
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(Rcode(*moved), dnsRcodeServFail);
    EXPECT_TRUE(w.stored("b").empty());

    // The sweeper drops what expired, also from the store.
    ASSERT_TRUE(Udp(kSandboxB, dns::Query(8, {"api.example. A"})).has_value());
    ASSERT_EQ(w.stored("b").size(), 1u);
    w.nowSeconds += 600;  // expiry equal to now counts as expired
    for (int i = 0; i < 1000 && !w.stored("b").empty(); ++i) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_TRUE(w.stored("b").empty());
    EXPECT_TRUE(w.m->entriesForTest().at("b").DomainGrants.empty());
  });
}

TEST(DNSProxyRootTest, GrantsReachTheIPTablesDomainSets) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    World w;
    w.start(0, 0, milliseconds(100), /*realBackend=*/true);
    auto set = [] {
      auto r = testsupport::RunCommand({"ipset", "list", "S0A4D00030000000100"});
      EXPECT_TRUE(r.ok()) << r.output;
      return r.output;
    };
    EXPECT_EQ(set().find("192.0.2.1"), std::string::npos);
    // The sandbox's own DNS passes its chains; the answer's address lands in the rule's set.
    // The TTL leaves the grant in place well past the iptables and ipset programs of a loaded
    // machine (tens of them, each tens of milliseconds there) before the set is listed.
    w.answer("svc.example", {.answer = {"svc.example. 10 IN A 192.0.2.1"}});
    auto a = Udp(kSandboxB, dns::Query(1, {"svc.example. A"}), milliseconds(30000));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(Rcode(*a), dnsRcodeSuccess);
    const std::string granted = set();
    EXPECT_NE(granted.find("192.0.2.1 timeout "), std::string::npos) << granted;
    EXPECT_EQ(w.stored("b").size(), 2u);  // both domain rules match
    // The sweeper drops the grant when its TTL has run out.
    for (int i = 0; i < 1200 && !w.stored("b").empty(); ++i) std::this_thread::sleep_for(milliseconds(50));
    EXPECT_TRUE(w.stored("b").empty());
    EXPECT_EQ(set().find("192.0.2.1"), std::string::npos);
  });
}

TEST(DNSProxyRootTest, CloseWaitsForQueriesInFlight) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    World w;
    w.start();
    Gate gate;
    w.up1->setHandler(GatedHandler(gate));
    auto inFlight = std::async(std::launch::async,
                               [] { return Udp(kSandboxB, dns::Query(1, {"slow.example. A"})); });
    gate.awaitWaiting(1);
    std::atomic<bool> released{false};
    auto closing = std::async(std::launch::async, [&w] { return w.m->Close(); });
    EXPECT_EQ(closing.wait_for(milliseconds(300)), std::future_status::timeout);
    released = true;
    gate.release();
    EXPECT_FALSE(closing.get());
    EXPECT_TRUE(released.load());
    // The query went through the observer before Close returned.
    EXPECT_EQ(w.resolved.load(), 1);
    auto a = inFlight.get();
    EXPECT_TRUE(a.has_value());
    w.m.reset();
  });
}

// A store whose queued writes are durable only once the gate opens.
class GatedStore final : public store::DbStore {
 public:
  GatedStore(std::shared_ptr<store::DbStore> real, Gate& gate) : real_(std::move(real)), gate_(gate) {}
  errord::Result<google::protobuf::Any> Load(const std::string& k) override { return real_->Load(k); }
  errord::Result<std::string> LoadRaw(const std::string& k) override { return real_->LoadRaw(k); }
  errord::Error Store(const std::string& k, const google::protobuf::Message& v) override {
    return real_->Store(k, v);
  }
  errord::Error StoreRaw(const std::string& k, std::string_view d) override {
    return real_->StoreRaw(k, d);
  }
  std::shared_ptr<store::PendingWrite> StoreRawDeferred(const std::string& k,
                                                        std::string_view d) override {
    class gated final : public store::PendingWrite {
     public:
      gated(std::shared_ptr<store::PendingWrite> w, Gate& g) : w_(std::move(w)), g_(g) {}
      errord::Error Wait() override {
        g_.wait();
        return w_->Wait();
      }

     private:
      std::shared_ptr<store::PendingWrite> w_;
      Gate& g_;
    };
    return std::make_shared<gated>(real_->StoreRawDeferred(k, d), gate_);
  }

 private:
  std::shared_ptr<store::DbStore> real_;
  Gate& gate_;
};

// An answer that adds a grant is held until its commit is durable, while the proxy answers other
// queries meanwhile; answers that came in during the commit go out with it.
TEST(DNSProxyRootTest, AnAnswerWaitsForItsCommitAndOthersDoNot) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    World w;
    Gate gate;
    w.db = std::make_shared<GatedStore>(w.db, gate);
    w.start();
    w.answer("svc.example", {.answer = {"svc.example. 60 IN A 192.0.2.1"}});
    w.answer("other.example", {.answer = {"other.example. 60 IN A 192.0.2.2"}});
    auto held = std::async(std::launch::async, [] {
      return Udp(kSandboxB, dns::Query(1, {"svc.example. A"}));
    });
    gate.awaitWaiting(1);
    EXPECT_EQ(held.wait_for(milliseconds(300)), std::future_status::timeout);
    // Meanwhile: another sandbox's query, and the same sandbox's answer that changes nothing
    // new, waits for the same commit; a query without a grant is answered at once.
    auto other = Udp(kSandboxC, dns::Query(2, {"other.example. A"}));
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(Rcode(*other), dnsRcodeSuccess);
    auto again = std::async(std::launch::async, [] {
      return Udp(kSandboxB, dns::Query(3, {"svc.example. A"}));
    });
    EXPECT_EQ(again.wait_for(milliseconds(300)), std::future_status::timeout);
    gate.release();
    for (auto* f : {&held, &again}) {
      auto a = f->get();
      ASSERT_TRUE(a.has_value());
      EXPECT_EQ(Rcode(*a), dnsRcodeSuccess);
    }
    EXPECT_EQ(w.stored("b").size(), 2u);  // both of its domain rules match
  });
}

// A query whose commit outlasts its deadline is answered SERVFAIL at that deadline; the commit's
// outcome, when it comes, finds no query, and the next query is served.
TEST(DNSProxyRootTest, AQueryWaitingForItsCommitKeepsItsDeadline) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    World w;
    Gate gate;
    w.db = std::make_shared<GatedStore>(w.db, gate);
    w.proxyTimeout = milliseconds(700);
    w.start();
    w.answer("svc.example", {.answer = {"svc.example. 60 IN A 192.0.2.1"}});
    const auto start = std::chrono::steady_clock::now();
    auto held = std::async(std::launch::async, [] {
      return Udp(kSandboxB, dns::Query(1, {"svc.example. A"}));
    });
    gate.awaitWaiting(1);
    auto a = held.get();
    const auto waited = std::chrono::steady_clock::now() - start;
    gate.release();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(Rcode(*a), dnsRcodeServFail);
    EXPECT_LT(waited, milliseconds(3000));
    auto next = Udp(kSandboxB, dns::Query(2, {"svc.example. A"}));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(Rcode(*next), dnsRcodeSuccess);
  });
}

}  // namespace
}  // namespace corvalod::networkacl
