// Port forwarding through the daemon process, with each NAT backend: sandbox A forwards host
// ports and listens on them; a client on the outside network reaches A through the host's
// address, while nothing sandbox B sends on those ports reaches A: not to an address outside, not
// to the host's own addresses, and not its DNS queries to the proxy on the bridge address, which
// the proxy answers. The stand-in runtime runs each sandbox's command in a guest namespace behind
// its TAP, so the sandboxes' traffic takes the road a virtual machine's takes. The same holds
// after a kill of the daemon and a restart over forwarding rules of the form builds before this
// one installed (iptables), which the restart replaces for A and removes for a sandbox that is
// gone. Everything runs in the isolation helper's namespaces: "ext0" is a veth towards an
// "outside" namespace of the test's, which also holds the default route's gateway.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/util/fileutil.h"
#include "internal/util/process.h"
#include "internal/util/scope_guard.h"
#include "test/support/client/api_client.h"
#include "test/support/client/requests.h"
#include "test/support/command.h"
#include "test/support/daemon.h"
#include "test/support/dns_ldns.h"
#include "test/support/dns_server.h"
#include "test/support/guest_net.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::AwaitAnswer;
using testsupport::ConnectFrom;
using testsupport::NetNSOf;

constexpr char kHost[] = "203.0.113.10";       // the host's address on the outside network
constexpr char kOutside[] = "203.0.113.20";    // a client there, and the default gateway
constexpr char kElsewhere[] = "198.51.100.7";  // an address beyond it that answers nothing
constexpr char kBridge[] = "10.213.0.1";       // the bridge address, where the DNS proxy answers
constexpr char kAnswer[] = "203.0.113.99";     // what the proxy's upstream answers for svc.example
constexpr char kOutsideNS[] = "/run/netns/outside";
constexpr int kTCPPort = 7777;
constexpr int kUDPPort = 53;

void MustSh(const std::vector<std::string>& argv) {
  auto r = testsupport::RunCommand(argv);
  ASSERT_TRUE(r.ok()) << ::testing::PrintToString(argv) << ": " << r.output;
}

// The lines of a listener's log.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(util::ReadFile(path).value_or(""));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

bool Logged(const std::string& path, const std::string& line) {
  auto lines = Lines(path);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A listener in `netns`: TCP connections are taken one after another, each read to its end, and
// UDP datagrams in the order they came; each payload is appended to `log` as Python prints it
// (b'...'). As connections and datagrams queue in arrival order, a payload logged means every
// earlier one is logged too.
std::unique_ptr<util::Process> Listen(const std::string& netns, const std::string& protocol,
                                      int port, const std::string& log) {
  util::Command cmd;
  cmd.args = {"nsenter", "--net=" + netns, "python3", "-c",
              "import socket,sys\n"
              "def note(d):\n"
              "  with open(sys.argv[3],'a') as f: f.write(repr(d.strip())+'\\n')\n"
              "if sys.argv[1]=='tcp':\n"
              "  s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
              "  s.bind(('0.0.0.0',int(sys.argv[2])));s.listen(64)\n"
              "  while True:\n"
              "    c,_=s.accept();c.settimeout(5);d=b''\n"
              "    try:\n"
              "      while True:\n"
              "        x=c.recv(4096)\n"
              "        if not x: break\n"
              "        d+=x\n"
              "    except OSError: pass\n"
              "    c.close();note(d)\n"
              "else:\n"
              "  s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.bind(('0.0.0.0',int(sys.argv[2])))\n"
              "  while True: note(s.recvfrom(65535)[0])\n",
              protocol, std::to_string(port), log};
  cmd.stdout_to = util::Output::Null();
  cmd.stderr_to = util::Output::Null();
  auto p = util::Start(util::Background(), cmd);
  EXPECT_TRUE(p.has_value()) << p.error().Message();
  return p ? std::move(*p) : nullptr;
}

// The PREROUTING rules of the nat table, sorted.
std::vector<std::string> Forwards() {
  auto rules = testsupport::IptablesRules("nat", "PREROUTING");
  std::sort(rules.begin(), rules.end());
  return rules;
}

std::string CurrentForm(const std::string& protocol, int port, const std::string& ip) {
  return "-A PREROUTING ! -i sandbox0 -p " + protocol + " -m addrtype --dst-type LOCAL -m " +
         protocol + " --dport " + std::to_string(port) + " -j DNAT --to-destination " + ip + ":" +
         std::to_string(port);
}

// Replaces every PREROUTING rule of the current form by the one builds before this one
// installed: "-p P --dport N -j DNAT --to-destination D".
void RevertToEarlierForm() {
  for (const auto& line : testsupport::IptablesRules("nat", "PREROUTING")) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    std::string protocol, port, destination;
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] == "-p") protocol = words[i + 1];
      if (words[i] == "--dport") port = words[i + 1];
      if (words[i] == "--to-destination") destination = words[i + 1];
    }
    std::vector<std::string> del{"iptables", "-w", "-t", "nat"};
    del.insert(del.end(), words.begin(), words.end());
    del[4] = "-D";
    MustSh(del);
    MustSh({"iptables", "-w", "-t", "nat", "-A", "PREROUTING", "-p", protocol, "--dport", port, "-j",
        "DNAT", "--to-destination", destination});
  }
}

class PortForwardE2ETest : public ::testing::TestWithParam<std::string> {};

TEST_P(PortForwardE2ETest, AForwardTakesOnlyWhatArrivesForTheHostFromOutside) {
  CORVALOD_REQUIRE_ROOT();
  const std::string backend = GetParam();
  testsupport::RunIsolated([backend] {
    testsupport::TempDir dir;
    fs::create_directories(dir.Sub("work"));
    testsupport::MakeOutsideNetwork("outside", kHost, kOutside);
    std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "32768 60999\n";

    testsupport::ScriptedDNSServer upstream(
        "127.0.0.2", 53, [](std::span<const uint8_t> query, bool) -> std::optional<std::vector<uint8_t>> {
          if (!testsupport::dns::Parse(query)) return std::nullopt;
          testsupport::dns::AnswerSpec spec;
          spec.answer = {std::string("svc.example. 600 IN A ") + kAnswer};
          return testsupport::dns::Answer(query, spec);
        });
    std::ofstream(dir.Sub("resolv.conf")) << "nameserver 127.0.0.2\n";

    testsupport::DaemonProcess daemon(
        dir, CORVALOD_STANDIN_DAEMON,
        testsupport::StandinNetworkConfig(dir, backend, dir.Sub("resolv.conf")));
    daemon.SetEnv("CORVALOD_STANDIN_GUEST", CORVALOD_STANDIN_GUEST);
    daemon.Start({"-log-level", "debug"});
    auto dialed = testsupport::ApiClient::Dial(daemon.Socket(), 20s);
    ASSERT_TRUE(dialed.has_value()) << dialed.error().Message() << daemon.Diagnostics();

    // A forwards tcp 7777 and udp 53; C, which will be gone after the restart, tcp 7778.
    struct Guest {
      std::string ip;
      int64_t pid = 0;
    };
    std::map<std::string, Guest> guests;
    std::vector<int64_t> pids;
    util::ScopeGuard killGuests([&pids] {
      for (int64_t pid : pids) {
        if (testsupport::ProcessRunning(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
      }
    });
    for (const auto& [id, ports] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"sbox-a", {"tcp:7777:7777", "udp:53:53"}}, {"sbox-b", {}}, {"sbox-c", {"tcp:7778:7778"}}}) {
      v1::StartRequest req = testsupport::StandinGuestRequest(dir.path(), id);
      for (const auto& p : ports) req.add_ports(p);
      auto started = testsupport::RetryWhileUnavailable([&] { return (*dialed)->Start(req); });
      ASSERT_TRUE(started.ok()) << started.status.error_message() << daemon.Diagnostics();
      const Guest g{started.response.sandbox_ip(), testsupport::AwaitPidFile(dir.Sub(id + ".pid"))};
      ASSERT_NE(g.pid, 0) << util::ReadFile(dir.Sub(id + ".out")).value_or("") << daemon.Diagnostics();
      pids.push_back(g.pid);
      guests[id] = g;
    }
    const Guest a = guests["sbox-a"];
    const Guest b = guests["sbox-b"];

    const std::string tcpLog = dir.Sub("a.tcp");
    const std::string udpLog = dir.Sub("a.udp");
    auto tcpListener = Listen(NetNSOf(a.pid), "tcp", kTCPPort, tcpLog);
    auto udpListener = Listen(NetNSOf(a.pid), "udp", kUDPPort, udpLog);
    ASSERT_TRUE(tcpListener && udpListener);
    util::ScopeGuard stopListeners([&] {
      for (auto* l : {&tcpListener, &udpListener}) (void)(*l)->Signal(SIGKILL);
    });
    // A listens before B tries: the host reaches A's address directly.
    ASSERT_EQ(AwaitAnswer([&] { return ConnectFrom("", a.ip, kTCPPort, "probe"); }, "ok"), "ok");
    ASSERT_EQ(AwaitAnswer(
                  [&] {
                    testsupport::SendUDPFrom("", a.ip, kUDPPort, "probe");
                    return std::string(Logged(udpLog, "b'probe'") ? "logged" : "not yet");
                  },
                  "logged"),
              "logged");

    const std::set<std::string> expected{"b'probe'", "b'outside-1'", "b'outside-2'"};
    auto round = [&](const std::string& outsideLine) {
      // B to an address outside, and to the host's own addresses (the bridge's and the outside
      // one), on A's forwarded ports: the first goes out and is not answered, the others reach the
      // host itself, where nothing listens.
      EXPECT_NE(ConnectFrom(NetNSOf(b.pid), kElsewhere, kTCPPort, "from-b"), "ok");
      EXPECT_EQ(ConnectFrom(NetNSOf(b.pid), kBridge, kTCPPort, "from-b"), "refused");
      EXPECT_EQ(ConnectFrom(NetNSOf(b.pid), kHost, kTCPPort, "from-b"), "refused");
      testsupport::SendUDPFrom(NetNSOf(b.pid), kElsewhere, kUDPPort, "from-b");
      // B's DNS query is answered by the proxy on the bridge address.
      EXPECT_EQ(testsupport::ResolveFrom(NetNSOf(b.pid), kBridge, "svc.example"),
                std::string("rcode=0 ") + kAnswer + "/600")
          << daemon.Diagnostics();

      // The outside client reaches A through the host's address.
      const std::string payload = outsideLine.substr(2, outsideLine.size() - 3);
      EXPECT_EQ(AwaitAnswer([&] { return ConnectFrom(kOutsideNS, kHost, kTCPPort, payload); },
                            "ok"),
                "ok")
          << daemon.Diagnostics();
      EXPECT_EQ(AwaitAnswer(
                    [&] {
                      testsupport::SendUDPFrom(kOutsideNS, kHost, kUDPPort, payload);
                      return std::string(Logged(udpLog, outsideLine) ? "logged" : "not yet");
                    },
                    "logged"),
                "logged");
      EXPECT_EQ(AwaitAnswer([&] { return std::string(Logged(tcpLog, outsideLine) ? "logged" : "not yet"); },
                            "logged"),
                "logged");
      // What was logged before the outside client's payload is all A received before it.
      for (const auto& log : {tcpLog, udpLog}) {
        for (const auto& line : Lines(log)) {
          EXPECT_TRUE(expected.count(line)) << log << ": " << line;
        }
      }
    };
    round("b'outside-1'");
    if (backend == "iptables") {
      EXPECT_EQ(Forwards(), (std::vector<std::string>{CurrentForm("tcp", kTCPPort, a.ip),
                                                      CurrentForm("tcp", 7778, guests["sbox-c"].ip),
                                                      CurrentForm("udp", kUDPPort, a.ip)}));
    }

    // A kill; C's record goes, so the restart does not re-adopt it. With iptables the restart
    // finds the rules in the form builds before this one installed.
    dialed->reset();
    daemon.Kill();
    ASSERT_TRUE(fs::remove(dir.Sub("state/root/containers/sbox-c/meta.pb")));
    if (backend == "iptables") RevertToEarlierForm();
    daemon.Start({"-log-level", "debug"});
    dialed = testsupport::ApiClient::Dial(daemon.Socket(), 20s);
    ASSERT_TRUE(dialed.has_value()) << dialed.error().Message() << daemon.Diagnostics();
    v1::ListSandboxesRequest list;
    auto listed = testsupport::RetryWhileUnavailable([&] { return (*dialed)->List(list); }, 400);
    ASSERT_TRUE(listed.ok()) << listed.status.error_message() << daemon.Diagnostics();
    EXPECT_EQ(listed.response.sandboxes_size(), 2) << daemon.Diagnostics();
    if (backend == "iptables") {
      EXPECT_EQ(Forwards(), (std::vector<std::string>{CurrentForm("tcp", kTCPPort, a.ip),
                                                      CurrentForm("udp", kUDPPort, a.ip)}))
          << daemon.Diagnostics();
    }
    round("b'outside-2'");

    for (const char* id : {"sbox-a", "sbox-b"}) {
      v1::DeleteRequest del;
      del.set_id(id);
      auto deleted = (*dialed)->Delete(del);
      EXPECT_TRUE(deleted.ok()) << deleted.status.error_message() << daemon.Diagnostics();
    }
    dialed->reset();
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Diagnostics();
    if (backend == "iptables") {
      EXPECT_TRUE(Forwards().empty()) << ::testing::PrintToString(Forwards());
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Backends, PortForwardE2ETest, ::testing::Values("iptables", "bpfnat"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace corvalod
