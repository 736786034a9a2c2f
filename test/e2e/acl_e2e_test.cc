// Network access control through the daemon process, with each enforcement backend: the stand-in
// runtime runs the sandbox's command in a guest namespace behind the sandbox's TAP, so its
// traffic crosses the TAP that access control filters, and a peer namespace of the test's behind
// the default route listens, reached through the daemon's source NAT as a server outside would be. Domain grants come from answers of the daemon's DNS proxy, which asks
// a scripted name server of the test; the enforcement outlives a SIGKILL of the daemon and the
// next start re-applies it one generation on. The daemon runs in the isolation helper's own
// namespaces, so the host's firewall, devices and bpffs are never touched.

#include <signal.h>

#include <cstdio>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/util/context.h"
#include "internal/util/fileutil.h"
#include "internal/util/process.h"
#include "internal/util/scope_guard.h"
#include "pkg/networkmanager/networkacl/grant_journal.h"
#include "pkg/networkmanager/networkacl/state.h"
#include "pkg/store/store.h"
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

constexpr char kPeer[] = "203.0.113.20";
constexpr char kProxy[] = "10.213.0.1";

std::string ShOutput(const std::vector<std::string>& argv) {
  auto r = testsupport::RunCommand(argv);
  EXPECT_TRUE(r.ok()) << argv[0] << ": " << r.output;
  return r.output;
}

// Our objects in the filter table and in ipset.
std::string IPTablesObjects() {
  std::string out;
  for (const char* program : {"iptables", "ip6tables"}) {
    auto r = testsupport::RunCommand({program, "-S"});
    std::istringstream lines(r.output);
    for (std::string l; std::getline(lines, l);) {
      if (l.find("ZR-") != std::string::npos || l.find("physdev") != std::string::npos) {
        out += l + "\n";
      }
    }
  }
  return out + ShOutput({"ipset", "list", "-name"});
}

// What a failure message shows of the backend's state.
std::string Dump(const std::string& backend) {
  std::string out;
  auto add = [&](const std::vector<std::string>& argv) {
    out += "$";
    for (const auto& a : argv) out += " " + a;
    out += "\n" + testsupport::RunCommand(argv).output;
  };
  if (backend == "iptables") {
    add({"iptables", "-S"});
    add({"iptables", "-L", "-v", "-n"});
    add({"ipset", "list"});
  } else {
    add({"bpftool", "map", "dump", "pinned", "/sys/fs/bpf/corvalod/networkacl/DOMAIN_V2_MAP"});
  }
  add({"conntrack", "-L"});
  return out;
}

// Egress TCP to the peer's port 443 by name only, everything else denied both ways; DNS only for
// that name.
v1::NetworkPolicy DomainPolicy() {
  return testsupport::OneEgressPolicy(
      {.domain = "svc.example", .port = 443, .dnsPattern = "svc.example"});
}

// "ok", "timeout" (the SYN went unanswered), "refused" or an error.
std::string Connect(int64_t pid, int port) {
  return testsupport::ConnectFrom(testsupport::NetNSOf(pid), kPeer, port);
}

// Asks the proxy for the A records of `name` over UDP: "rcode=N a.b.c.d/ttl ...".
std::string Resolve(int64_t pid, const std::string& name) {
  return testsupport::ResolveFrom(testsupport::NetNSOf(pid), kProxy, name);
}

// The daemon's "networkACLState" entry of `id`, read through the store as the daemon writes it.
// The daemon's access-control entry of `id` as a restart would read it: the stored state with the
// grant changes of the journal beside it replayed over it.
nlohmann::json ACLEntry(const testsupport::TempDir& dir, const std::string& id) {
  store::StoreImp db(dir.Sub("state/store/metadata.db"));
  auto raw = db.LoadRaw("networkACLState");
  if (!raw) return nlohmann::json();
  auto entries = networkacl::decodeState(*raw);
  if (!entries || !entries->contains(id)) return nlohmann::json();
  auto journal = util::ReadFile(dir.Sub("state/store/network-acl-grants.journal"));
  networkacl::replayJournal(*entries, networkacl::decodeJournal(journal.value_or("")).records);
  nlohmann::ordered_json entry;
  to_json(entry, entries->at(id));
  return nlohmann::json::parse(entry.dump());
}

bool Running(int64_t pid) { return testsupport::ProcessRunning(pid); }

template <typename F>
std::string Eventually(F probe, const std::string& want) {
  return testsupport::AwaitAnswer(probe, want);
}

class ACLE2ETest : public ::testing::TestWithParam<std::string> {};

TEST_P(ACLE2ETest, TrafficFollowsThePolicyAcrossAKill) {
  CORVALOD_REQUIRE_ROOT();
  const std::string backend = GetParam();
  testsupport::RunIsolated([backend] {
    testsupport::TempDir dir;
    fs::create_directories(dir.Sub("work"));
    // The peer: a namespace of ours behind the default route's device, which the eBPF NAT
    // backend serves, listening on 443 and 80.
    testsupport::MakeOutsideNetwork("peer", "203.0.113.10", kPeer);

    // The upstream of the proxy: svc.example is the peer, with the TTL the test sets.
    std::atomic<int> ttl{600};
    testsupport::ScriptedDNSServer upstream(
        "127.0.0.2", 53,
        [&ttl](std::span<const uint8_t> query, bool) -> std::optional<std::vector<uint8_t>> {
          testsupport::dns::AnswerSpec spec;
          auto q = testsupport::dns::Parse(query);
          if (!q) return std::nullopt;
          spec.answer = {"svc.example. " + std::to_string(ttl.load()) + " IN A " + kPeer};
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

    v1::StartRequest req = testsupport::StandinGuestRequest(dir.path(), "sbox-acl");
    *req.mutable_network_policy() = DomainPolicy();
    auto started = testsupport::RetryWhileUnavailable([&] { return (*dialed)->Start(req); });
    ASSERT_TRUE(started.ok()) << started.status.error_message() << daemon.Diagnostics();
    const std::string ip = started.response.sandbox_ip();
    unsigned a, b, c, d;
    ASSERT_EQ(std::sscanf(ip.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d), 4) << ip;
    char hex[9];
    std::snprintf(hex, sizeof(hex), "%02X%02X%02X%02X", a, b, c, d);
    auto dispatchesTo = [&](int generation) {
      auto r = testsupport::RunCommand({"iptables", "-S", std::string("ZR-A-") + hex + "-E"});
      char chain[64];
      std::snprintf(chain, sizeof(chain), "-j ZR-G-%s-%08X-E", hex, generation);
      return r.output.find(chain) != std::string::npos;
    };

    const int64_t pid = testsupport::AwaitPidFile(dir.Sub("sbox-acl.pid"));
    ASSERT_NE(pid, 0) << util::ReadFile(dir.Sub("sbox-acl.out")).value_or("") << daemon.Diagnostics();
    // A killed daemon leaves its guests running: one that a failed step left goes with the test.
    util::ScopeGuard killGuest([pid] {
      if (Running(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    });

    std::vector<std::unique_ptr<util::Process>> listeners;
    for (int port : {443, 80}) {
      util::Command cmd;
      cmd.args = {"ip", "netns", "exec", "peer", "python3", "-c",
                  "import socket,sys\n"
                  "s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                  "s.bind(('0.0.0.0',int(sys.argv[1])));s.listen(64)\n"
                  "while True:\n  c,_=s.accept();c.close()\n",
                  std::to_string(port)};
      cmd.stdout_to = util::Output::Null();
      cmd.stderr_to = util::Output::Null();
      auto p = util::Start(util::Background(), cmd);
      ASSERT_TRUE(p.has_value()) << p.error().Message();
      listeners.push_back(std::move(*p));
    }
    // The listeners answer the host (which no policy covers) before the sandbox tries them.
    for (int port : {443, 80}) {
      auto up = Eventually(
          [&] {
            auto r = testsupport::RunCommand(
                {"python3", "-c",
                 "import socket,sys\nsocket.create_connection((sys.argv[1],int(sys.argv[2])),"
                 "timeout=2).close()",
                 kPeer, std::to_string(port)});
            return std::string(r.ok() ? "up" : "down");
          },
          "up");
      ASSERT_EQ(up, "up") << port;
    }

    // Nothing passes before the name is resolved; the proxy answers only for the allowed name.
    EXPECT_EQ(Connect(pid, 443), "timeout");
    EXPECT_EQ(Resolve(pid, "other.example"), "rcode=5");
    // A short answer's grant: once it expires, new connections fail and the sweeper drops it.
    ttl = 5;
    EXPECT_EQ(Resolve(pid, "svc.example"), std::string("rcode=0 ") + kPeer + "/5");
    EXPECT_EQ(Connect(pid, 443), "ok") << Dump(backend) << daemon.Diagnostics();
    EXPECT_EQ(Eventually([&] { return Connect(pid, 443); }, "timeout"), "timeout");
    // The kernel may let the grant go a moment before the sweeper drops it from the state.
    EXPECT_EQ(Eventually(
                  [&] {
                    return ACLEntry(dir, "sbox-acl").contains("domain_grants") ? std::string("kept")
                                                                                : "dropped";
                  },
                  "dropped"),
              "dropped")
        << ACLEntry(dir, "sbox-acl").dump();

    ttl = 600;
    EXPECT_EQ(Resolve(pid, "svc.example"), std::string("rcode=0 ") + kPeer + "/600");
    EXPECT_EQ(Connect(pid, 443), "ok") << Dump(backend) << daemon.Diagnostics();
    EXPECT_EQ(Connect(pid, 80), "timeout");
    auto entry = ACLEntry(dir, "sbox-acl");
    ASSERT_TRUE(entry.contains("domain_grants")) << entry.dump();
    EXPECT_EQ(entry["domain_grants"][0]["question"], "svc.example");
    EXPECT_EQ(entry["domain_grants"][0]["ip"], kPeer);
    EXPECT_EQ(entry["generation"], 1);
    if (backend == "iptables") {
      EXPECT_TRUE(dispatchesTo(1)) << IPTablesObjects();
      EXPECT_NE(IPTablesObjects().find(std::string("S") + hex + "0000000100"), std::string::npos)
          << IPTablesObjects();
    } else {
      const std::string tap = entry.value("host_veth", "");
      EXPECT_NE(ShOutput({"tc", "filter", "show", "dev", tap, "ingress"}).find("zr_acl_out"),
                std::string::npos);
      EXPECT_NE(ShOutput({"tc", "filter", "show", "dev", tap, "egress"}).find("zr_acl_in"),
                std::string::npos);
    }

    // A later, shorter answer does not shorten the grant: the address stays open past its TTL.
    ttl = 1;
    EXPECT_EQ(Resolve(pid, "svc.example"), std::string("rcode=0 ") + kPeer + "/1");
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(Connect(pid, 443), "ok") << Dump(backend) << daemon.Diagnostics();
    EXPECT_TRUE(ACLEntry(dir, "sbox-acl").contains("domain_grants"))
        << ACLEntry(dir, "sbox-acl").dump();

    // Granted again, the daemon is killed: the kernel keeps enforcing without it.
    ttl = 600;
    EXPECT_EQ(Resolve(pid, "svc.example"), std::string("rcode=0 ") + kPeer + "/600");
    EXPECT_EQ(Connect(pid, 443), "ok");
    dialed->reset();
    daemon.Kill();
    EXPECT_EQ(Connect(pid, 443), "ok");
    EXPECT_EQ(Connect(pid, 80), "timeout");

    // The next start adopts the sandbox and re-applies its policy one generation on, grants
    // included.
    daemon.Start({"-log-level", "debug"});
    dialed = testsupport::ApiClient::Dial(daemon.Socket(), 20s);
    ASSERT_TRUE(dialed.has_value()) << dialed.error().Message() << daemon.Diagnostics();
    v1::SetNetworkPolicyRequest set;
    set.set_sandbox_id("sbox-acl");
    auto* policy = set.mutable_network_policy();
    *policy = DomainPolicy();
    auto* rule = policy->mutable_traffic()->mutable_rules(0)->mutable_peer();
    rule->clear_domain();
    rule->set_cidr(std::string(kPeer) + "/32");
    rule->mutable_port_range()->set_first(80);
    rule->mutable_port_range()->set_last(80);
    v1::ListSandboxesRequest list;
    auto listed = testsupport::RetryWhileUnavailable([&] { return (*dialed)->List(list); }, 400);
    ASSERT_TRUE(listed.ok()) << listed.status.error_message() << daemon.Diagnostics();
    entry = ACLEntry(dir, "sbox-acl");
    EXPECT_EQ(entry["generation"], 2) << entry.dump();
    EXPECT_TRUE(entry.contains("domain_grants")) << entry.dump();
    if (backend == "iptables") {
      EXPECT_TRUE(dispatchesTo(2)) << IPTablesObjects();
    }
    EXPECT_EQ(Connect(pid, 443), "ok") << daemon.Diagnostics();
    EXPECT_EQ(Connect(pid, 80), "timeout");

    // A CIDR rule to port 80 instead: the grants go with the old generation.
    auto changed = (*dialed)->SetNetworkPolicy(set);
    ASSERT_TRUE(changed.ok()) << changed.status.error_message() << daemon.Diagnostics();
    EXPECT_EQ(ACLEntry(dir, "sbox-acl")["generation"], 3);
    EXPECT_EQ(Connect(pid, 80), "ok") << (backend == "iptables" ? IPTablesObjects() : "")
                                      << daemon.Diagnostics();
    EXPECT_EQ(Connect(pid, 443), "timeout");
    if (backend == "iptables") {
      EXPECT_TRUE(dispatchesTo(3)) << IPTablesObjects();
      EXPECT_EQ(IPTablesObjects().find(std::string("S") + hex), std::string::npos)
          << IPTablesObjects();
    }

    v1::DeleteRequest del;
    del.set_id("sbox-acl");
    auto deleted = (*dialed)->Delete(del);
    EXPECT_TRUE(deleted.ok()) << deleted.status.error_message() << daemon.Diagnostics();
    EXPECT_EQ(Eventually([&] { return Running(pid) ? std::string("running") : "gone"; }, "gone"),
              "gone");
    if (backend == "iptables") {
      EXPECT_EQ(IPTablesObjects().find(hex), std::string::npos) << IPTablesObjects();
    }
    dialed->reset();
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Diagnostics();
    if (backend == "iptables") {
      EXPECT_EQ(IPTablesObjects(), "") << IPTablesObjects();
    } else {
      EXPECT_FALSE(fs::exists("/sys/fs/bpf/corvalod/networkacl"));
      for (const auto& link : fs::directory_iterator("/sys/class/net")) {
        const std::string name = link.path().filename().string();
        for (const char* hook : {"ingress", "egress"}) {
          auto r = testsupport::RunCommand({"tc", "filter", "show", "dev", name, hook});
          EXPECT_EQ(r.output.find("zr_acl"), std::string::npos) << name << ": " << r.output;
        }
      }
    }
    for (auto& l : listeners) (void)l->Signal(SIGKILL);
  });
}

INSTANTIATE_TEST_SUITE_P(Backends, ACLE2ETest, ::testing::Values("iptables", "bpfnat"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace corvalod
