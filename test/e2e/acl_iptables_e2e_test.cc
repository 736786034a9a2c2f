// Network access control with the iptables backend through the daemon process: a sandbox of the
// stand-in runtime started with a policy gets its dispatcher and generation chains and its domain
// set, a policy change moves it to the next generation, Delete and shutdown leave no chain, hook
// or set. The daemon runs in the isolation helper's own namespaces, so the host's firewall is
// never touched.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "test/support/client/api_client.h"
#include "test/support/command.h"
#include "test/support/daemon.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A failing command is recorded as a non-fatal failure, so the caller still gets the output and
// the test goes on.
std::string Sh(const std::vector<std::string>& argv) {
  auto r = testsupport::RunCommand(argv);
  EXPECT_TRUE(r.ok()) << r.output;
  return r.output;
}

// Our objects in the filter table and in ipset.
std::string Ours() {
  // Keeps just the rule lines carrying the ZR- prefix or a physdev match, so built-in policies
  // such as "-P INPUT ACCEPT" drop out and a cleaned-up firewall yields an empty string, which the
  // last check of the test relies on.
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
  // Set names are taken unfiltered: one set left in the namespace, whatever its name, makes the
  // result non-empty.
  return out + Sh({"ipset", "list", "-name"});
}

// Denies both directions by default and opens a single hole, so the policy needs a domain set for
// its one rule. The policy change below starts from this same message and swaps only the peer.
v1::NetworkPolicy DomainPolicy() {
  v1::NetworkPolicy p;
  p.set_schema_version(2);
  auto* t = p.mutable_traffic();
  t->set_mode(v1::TRAFFIC_POLICY_MODE_STATEFUL);
  t->set_ingress_default_action(v1::NETWORK_POLICY_ACTION_DENY);
  t->set_egress_default_action(v1::NETWORK_POLICY_ACTION_DENY);
  auto* r = t->add_rules();
  r->set_action(v1::NETWORK_POLICY_ACTION_ALLOW);
  r->set_direction(v1::NETWORK_DIRECTION_EGRESS);
  r->set_protocol(v1::NETWORK_PROTOCOL_TCP);
  r->mutable_peer()->set_domain("svc.example");
  r->mutable_peer()->mutable_port_range()->set_first(443);
  r->mutable_peer()->mutable_port_range()->set_last(443);
  return p;
}

TEST(ACLIPTablesE2ETest, PolicyThroughTheDaemon) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    fs::create_directories(dir.Sub("work"));
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // daemon, whose configuration names it, starts.
    std::ofstream(dir.Sub("resolv.conf")) << "nameserver 127.0.0.2\n";
    testsupport::DaemonProcess daemon(
        dir, CORVALOD_STANDIN_DAEMON,
        "[plugin.network]\nip_range = \"10.213.0.1/22\"\nnat_backend = \"iptables\"\n"
        "enable_network_acl = true\n"
        "[plugin.runtime]\nfilestore_dir = \"" + dir.Sub("state/filestore") + "\"\n"
        "resolv_conf_path = \"" + dir.Sub("resolv.conf") + "\"\n"
        "[plugin.runtime.runtime_binary]\nrunsc = \"/bin/true\"\n"
        "[plugin.resource]\nmax_instance_num = 4\ndisable_cgroup = true\n"
        "interface_cache_size = 1\n");
    daemon.Start({"-log-level", "debug"});
    auto dialed = testsupport::ApiClient::Dial(daemon.Socket(), 20s);
    ASSERT_TRUE(dialed.has_value()) << dialed.error().Message() << daemon.Diagnostics();
    // Refers to the object that dialed owns, so it must not be used after the reset near the end.
    auto& client = **dialed;

    v1::StartRequest req;
    req.set_sandbox_id("sbox-acl");
    req.set_runtime("runsc");
    req.mutable_rootfs()->set_type(v1::LOCAL);
    req.mutable_rootfs()->set_path(dir.Sub("work"));
    req.add_command("/bin/sleep");
    req.add_command("60");
    *req.mutable_network_policy() = DomainPolicy();
    testsupport::Reply<v1::StartResponse> started;
    // Only UNAVAILABLE is retried, up to 200 times with 50 ms between tries, about 10 s of
    // sleeping; any other status ends the loop at once, and the last reply is what the assertion
    // judges.
    for (int i = 0; i < 200; ++i) {
      started = client.Start(req);
      if (started.status.error_code() != grpc::StatusCode::UNAVAILABLE) break;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(started.ok()) << started.status.error_message() << daemon.Diagnostics();
    const std::string ip = started.response.sandbox_ip();
    unsigned a, b, c, d;
    ASSERT_EQ(std::sscanf(ip.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d), 4) << ip;
    char hex[9];
    std::snprintf(hex, sizeof(hex), "%02X%02X%02X%02X", a, b, c, d);
    const std::string egress = std::string("ZR-A-") + hex + "-E";

    // Lists the chain anew on each call, so the same lambda shows the jump before and after the
    // policy change.
    auto dispatcher = [&] {
      auto r = testsupport::RunCommand({"iptables", "-S", egress});
      return r.output;
    };
    EXPECT_NE(dispatcher().find(std::string("-j ZR-G-") + hex + "-00000001-E"), std::string::npos)
        << dispatcher() << daemon.Diagnostics();
    EXPECT_NE(Ours().find(std::string("S") + hex + "0000000100"), std::string::npos) << Ours();

    // A CIDR rule instead: the next generation, and the domain set goes.
    v1::SetNetworkPolicyRequest set;
    set.set_sandbox_id("sbox-acl");
    auto* policy = set.mutable_network_policy();
    *policy = DomainPolicy();
    // Port range, protocol and default denies carry over; with the domain gone, the rule needs no
    // set.
    policy->mutable_traffic()->mutable_rules(0)->mutable_peer()->clear_domain();
    policy->mutable_traffic()->mutable_rules(0)->mutable_peer()->set_cidr("192.0.2.0/24");
    auto changed = client.SetNetworkPolicy(set);
    ASSERT_TRUE(changed.ok()) << changed.status.error_message();
    EXPECT_NE(dispatcher().find(std::string("-j ZR-G-") + hex + "-00000002-E"), std::string::npos)
        << dispatcher();
    // Searches without the suffix used above, so a set of this address left from either generation
    // fails the check.
    EXPECT_EQ(Ours().find(std::string("S") + hex), std::string::npos) << Ours();

    v1::DeleteRequest del;
    del.set_id("sbox-acl");
    auto deleted = client.Delete(del);
    EXPECT_TRUE(deleted.ok()) << deleted.status.error_message();
    // The bare address matches dispatchers, generation chains and sets alike. There is no wait
    // here, so they must be gone by the time Delete answers.
    EXPECT_EQ(Ours().find(hex), std::string::npos) << Ours();

    dialed->reset();
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Diagnostics();
    // Stricter than the check after Delete: hooks that carry no sandbox address must be gone too
    // once the daemon has exited.
    EXPECT_EQ(Ours(), "") << Ours();
  });
}

}  // namespace
}  // namespace corvalod
