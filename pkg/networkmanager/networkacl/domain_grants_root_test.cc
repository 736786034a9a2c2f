// DNS answers turned into grants on a real backend, with real traffic between two namespaces: the
// sandbox "sb" (10.0.0.2 behind "vh0") and a peer namespace that answers on 10.0.0.9 and
// 10.0.0.10. The manager runs without its proxy; answers go straight to its observer, as the
// proxy hands them over, and the sweeper runs on the real clock.

#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include <chrono>
#include <thread>

#include "internal/util/fileutil.h"
#include "internal/util/strings.h"
#include "pkg/networkmanager/networkacl/acl_manager.h"
#include "pkg/store/store.h"
#include "test/support/bridged_net.h"
#include "test/support/command.h"
#include "test/support/dns_ldns.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod::networkacl {
namespace {

using Net = testsupport::BridgedNamespaces;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// An echo server on port 8081 of every address of the peer namespace.
constexpr const char* kEchoServer =
    "import socket,sys,threading\n"
    "s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
    "s.bind(('0.0.0.0',8081));s.listen(16)\n"
    "def echo(c):\n"
    "  while True:\n"
    "    b=c.recv(64)\n"
    "    if not b: return\n"
    "    c.sendall(b)\n"
    "while True:\n"
    "  c,_=s.accept();threading.Thread(target=echo,args=(c,),daemon=True).start()\n";

// One connection to 10.0.0.9:8081 that exchanges a byte about every 5 ms until the file
// <arg>.stop appears; it writes <arg>.ready once connected, then <arg> with "ok <longest gap in
// ms> <exchanges>" or "broken <ms since the start>".
constexpr const char* kEchoClient =
    "import socket,sys,time,os\n"
    "out=sys.argv[1]\n"
    "c=socket.create_connection(('10.0.0.9',8081),timeout=5)\n"
    "open(out+'.ready','w').write('1')\n"
    "start=last=time.time();gap=0;n=0\n"
    "try:\n"
    "  while not os.path.exists(out+'.stop'):\n"
    "    c.sendall(b'x')\n"
    "    if c.recv(1)!=b'x': raise OSError('closed')\n"
    "    now=time.time();gap=max(gap,now-last);last=now;n+=1\n"
    "    time.sleep(0.005)\n"
    "  res='ok %d %d'%(gap*1000,n)\n"
    "except OSError:\n"
    "  res='broken %d'%((time.time()-start)*1000)\n"
    "open(out+'.tmp','w').write(res)\n"
    "os.rename(out+'.tmp',out)\n";

bool WaitForFile(const std::string& path, milliseconds bound) {
  const auto end = steady_clock::now() + bound;
  while (steady_clock::now() < end) {
    if (util::ReadFile(path).has_value()) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

Policy DomainPolicy() {
  Policy p;
  p.SchemaVersion = networkPolicySchemaV2;
  TrafficPolicy t;
  t.DefaultAction = t.IngressDefaultAction = t.EgressDefaultAction = actionDeny;
  t.Mode = policyModeStateful;
  TrafficRule r;
  r.Action = actionAllow;
  r.Directions = {directionEgress};
  r.Protocol = kProtocolTCP;
  r.PeerDomain = "svc.example";
  r.PeerPortFirst = 8080;
  r.PeerPortLast = 8081;
  r.Priority = defaultRulePriority;
  t.Rules = {r};
  p.Traffic = t;
  return p;
}

// For each backend: reachable once the answer is observed and not before; a second answer with
// another address leaves the first address and a connection to it alone; a run of answers with
// rotating addresses does not disturb the sandbox's connection; at the first grant's end a new
// connection to its address is refused while the one made before goes on.
TEST(DomainGrantsRootTest, AnswersOpenAddressesWithoutDisturbingTraffic) {
  CORVALOD_REQUIRE_ROOT();
  for (const char* backend : {"bpfnat", "iptables"}) {
    SCOPED_TRACE(backend);
    testsupport::RunIsolated([backend] {
      testsupport::TempDir dir;
      Net net;
      auto r = testsupport::RunCommand({"ip", "-n", "peer", "addr", "add", "10.0.0.10/24", "dev", "eth0"});
      ASSERT_TRUE(r.ok()) << r.output;
      net.listenTCP("peer", 8080);
      net.serve("peer", kEchoServer, "");

      Config c;
      c.Backend = backend;
      c.BridgeIP = "10.0.0.1";
      c.Store = store::NewStoreImp(dir.Sub("metadata.db"));
      c.DisableProxy = true;
      // The eBPF backend pins on the namespace's own bpffs (RunIsolated mounts a fresh one).
      auto made = New(c);
      ASSERT_TRUE(made.has_value()) << made.error().Message();
      auto m = *made;
      ASSERT_FALSE(m->Register({"sb", "10.0.0.2", "vh0"}, DomainPolicy()));

      uint16_t id = 0;
      auto answer = [&](const std::string& address, int ttl) {
        const auto q = testsupport::dns::Query(++id, {"svc.example. A"});
        const auto a = testsupport::dns::Answer(
            q, {.answer = {errord::Sprintf("svc.example. %d IN A %s", ttl, address)}});
        auto sent = m->observeDNS("10.0.0.2", {"svc.example."}, {"svc.example"}, a);
        EXPECT_TRUE(sent.has_value()) << sent.error().Message();
      };

      EXPECT_FALSE(Net::connects("sb", "10.0.0.9", 8080)) << "before any answer";
      constexpr int kFirstTTL = 20;
      const auto firstAnswered = steady_clock::now();
      answer("10.0.0.9", kFirstTTL);
      EXPECT_TRUE(Net::connects("sb", "10.0.0.9", 8080)) << "once the answer is out";

      const std::string echo = dir.Sub("echo");
      net.serve("sb", kEchoClient, echo);
      ASSERT_TRUE(WaitForFile(echo + ".ready", milliseconds(10000)));

      answer("10.0.0.10", 60);
      EXPECT_TRUE(Net::connects("sb", "10.0.0.10", 8080));
      EXPECT_TRUE(Net::connects("sb", "10.0.0.9", 8080)) << "the first answer's TTL runs";
      for (int i = 0; i < 100; ++i) answer(errord::Sprintf("203.0.113.%d", i % 50), 30 + i);
      EXPECT_EQ(m->entriesForTest().at("sb").DomainGrants.size(), 52u);

      // At the first grant's end (and its sweep) a new connection to its address is refused;
      // the second address stays open.
      std::this_thread::sleep_until(firstAnswered + std::chrono::seconds(kFirstTTL + 3));
      EXPECT_FALSE(Net::connects("sb", "10.0.0.9", 8080)) << "after the TTL";
      EXPECT_TRUE(Net::connects("sb", "10.0.0.10", 8080));

      // The connection made under the first grant: up all along, through the run of answers and
      // past the grant's end.
      ASSERT_FALSE(util::AtomicWriteFile(echo + ".stop", "1", 0644));
      ASSERT_TRUE(WaitForFile(echo, milliseconds(10000)));
      const std::string result = *util::ReadFile(echo);
      EXPECT_EQ(result.rfind("ok ", 0), 0u) << result;
      const auto fields = util::Fields(result);
      ASSERT_EQ(fields.size(), 3u) << result;
      // The longest wait for an echo: no update held the sandbox's packets back for long.
      EXPECT_LT(std::stoi(std::string(fields[1])), 1000) << result;
      ASSERT_FALSE(m->Remove("sb"));
      ASSERT_FALSE(m->Close());
    });
  }
}

// The daemon's side of the crash test, run as a process of its own: CORVALOD_DNSGRANT_PHASE is
// "<backend> <directory> <address>,<address>,...". It registers the sandbox on a first start and
// restores it on a later one, then observes one answer per address (TTL 600) and appends each
// address whose answer was sent to <directory>/sent. CORVALOD_CRASH_AT may end it on the way.
TEST(DomainGrantsRootTest, CrashChild) {
  const char* phase = std::getenv("CORVALOD_DNSGRANT_PHASE");
  if (phase == nullptr) GTEST_SKIP() << "run by DomainGrantsSurviveAKill";
  const auto words = util::Fields(phase);
  ASSERT_EQ(words.size(), 3u) << phase;
  const std::string backend(words[0]), dir(words[1]);
  Config c;
  c.Backend = backend;
  c.BridgeIP = "10.0.0.1";
  c.Store = store::NewStoreImp(dir + "/metadata.db");
  c.GrantJournalPath = dir + "/grants.journal";
  c.DisableProxy = true;
  auto made = New(c);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  auto m = *made;
  if (m->entriesForTest().empty()) {
    ASSERT_FALSE(m->Register({"sb", "10.0.0.2", "vh0"}, DomainPolicy()));
  } else {
    ASSERT_FALSE(m->Restore({{"sb", {"sb", "10.0.0.2", "vh0"}}}));
  }
  uint16_t id = 0;
  for (auto address : util::Split(words[2], ',')) {
    const auto q = testsupport::dns::Query(++id, {"svc.example. A"});
    const auto a = testsupport::dns::Answer(
        q, {.answer = {errord::Sprintf("svc.example. 600 IN A %s", std::string(address))}});
    auto sent = m->observeDNS("10.0.0.2", {"svc.example."}, {"svc.example"}, a);
    ASSERT_TRUE(sent.has_value()) << sent.error().Message();
    std::ofstream(dir + "/sent", std::ios::app) << address << "\n" << std::flush;
  }
  ASSERT_FALSE(m->Close());
}

// A kill -9 while answers are turned into grants, between the kernel's update and the commit, or
// after the commit: after the restart every address whose answer was sent is open, and one whose
// grant never reached the disk is not. A torn record at the journal's end (a crash in the middle
// of an append) is ignored.
TEST(DomainGrantsRootTest, DomainGrantsSurviveAKill) {
  CORVALOD_REQUIRE_ROOT();
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  struct Case {
    const char* backend;
    const char* crashAt;
    bool durable;  // whether the crashed answer's grant reached the disk
    bool torn = false;  // half a record appended to the journal after the kill
  };
  for (const Case& k : {Case{"bpfnat", "dns-grant-before-commit", false},
                        Case{"bpfnat", "dns-grant-after-commit", true},
                        Case{"iptables", "dns-grant-before-commit", false},
                        Case{"iptables", "dns-grant-after-commit", true},
                        Case{"bpfnat", "dns-grant-after-commit", true, true}}) {
    SCOPED_TRACE(std::string(k.backend) + " " + k.crashAt + (k.torn ? " torn" : ""));
    testsupport::RunIsolated([&k, exe = std::string(self)] {
      testsupport::TempDir dir;
      Net net;
      for (const char* a : {"10.0.0.11/24", "10.0.0.12/24", "10.0.0.13/24"}) {
        auto r = testsupport::RunCommand({"ip", "-n", "peer", "addr", "add", a, "dev", "eth0"});
        ASSERT_TRUE(r.ok()) << r.output;
      }
      net.listenTCP("peer", 8080);
      auto run = [&](const std::string& addresses, const std::string& crashAt) {
        return testsupport::RunCommand(
            {"env", "CORVALOD_CRASH_AT=" + crashAt,
             "CORVALOD_DNSGRANT_PHASE=" + std::string(k.backend) + " " + dir.path() + " " + addresses,
             exe, "--gtest_filter=DomainGrantsRootTest.CrashChild"});
      };
      auto first = run("10.0.0.11,10.0.0.12", "");
      ASSERT_TRUE(first.ok()) << first.output;
      auto killed = run("10.0.0.13", k.crashAt);
      ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.output;
      auto sent = util::ReadFile(dir.Sub("sent"));
      ASSERT_TRUE(sent.has_value());
      EXPECT_EQ(*sent, "10.0.0.11\n10.0.0.12\n");
      if (k.torn) {
        auto frame = encodeJournalRecord({"sb", 2, {{"svc.example", "10.0.0.9", 1LL << 62, 0}}});
        ASSERT_TRUE(frame.has_value());
        std::ofstream(dir.Sub("grants.journal"), std::ios::app)
            << frame->substr(0, frame->size() - 2) << std::flush;
      }

      // The restart, as the daemon makes it: the stored state restored for the live sandbox.
      Config c;
      c.Backend = k.backend;
      c.BridgeIP = "10.0.0.1";
      c.Store = store::NewStoreImp(dir.Sub("metadata.db"));
      c.GrantJournalPath = dir.Sub("grants.journal");
      c.DisableProxy = true;
      auto made = New(c);
      ASSERT_TRUE(made.has_value()) << made.error().Message();
      auto m = *made;
      ASSERT_FALSE(m->Restore({{"sb", {"sb", "10.0.0.2", "vh0"}}}));
      EXPECT_TRUE(Net::connects("sb", "10.0.0.11", 8080));
      EXPECT_TRUE(Net::connects("sb", "10.0.0.12", 8080));
      EXPECT_EQ(Net::connects("sb", "10.0.0.13", 8080), k.durable);
      EXPECT_FALSE(Net::connects("sb", "10.0.0.9", 8080)) << "never answered";
      ASSERT_FALSE(m->Remove("sb"));
      ASSERT_FALSE(m->Close());
    });
  }
}

}  // namespace
}  // namespace corvalod::networkacl
