// NAT throughput: iperf3 from a sandbox namespace to a remote namespace, in one run through the
// "bpfnat" backend, the "iptables" backend and a plain route without NAT.
//
//   nat_bench [seconds]        (as root; default 5 seconds per measurement)
//
// In an isolated network and mount namespace it builds the host of the NAT backends: the bridge
// "sandbox0" (10.0.0.1/22) with a sandbox namespace behind a veth (10.0.0.5), and "ext0"
// (203.0.113.10/24) towards a remote namespace (203.0.113.20) that holds the default route's
// gateway. For each configuration it runs TCP with 1 and with 4 parallel streams from the sandbox
// to an iperf3 server in the remote namespace, and prints the receiver's throughput and the ratios.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/util/context.h"
#include "internal/util/process.h"
#include "pkg/networkmanager/bpfnat/manager.h"
#include "pkg/networkmanager/bridge/bridge.h"
#include "test/support/command.h"
#include "test/support/isolation.h"

namespace corvalod {
namespace {

using namespace std::chrono_literals;
using testsupport::RunCommand;

constexpr const char* kRange = "10.0.0.1/22";

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "nat_bench: %s\n", what.c_str());
  std::fflush(stderr);
  _exit(1);
}

void Sh(const std::vector<std::string>& argv) {
  auto r = RunCommand(argv);
  if (!r.ok()) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    Fail(line + ": " + r.output);
  }
}

void WriteSysctl(const std::string& name, const std::string& value) {
  std::ofstream f("/proc/sys/net/" + name);
  f << value << "\n";
  f.close();
  if (!f) Fail("write " + name);
}

void MakeHost() {
  Sh({"ip", "netns", "add", "sbx"});
  Sh({"ip", "netns", "add", "remote"});
  Sh({"ip", "link", "add", "sandbox0", "type", "bridge"});
  Sh({"ip", "addr", "add", "10.0.0.1/22", "dev", "sandbox0"});
  Sh({"ip", "link", "set", "sandbox0", "up"});
  Sh({"ip", "link", "add", "hv0", "type", "veth", "peer", "name", "eth0", "netns", "sbx"});
  Sh({"ip", "link", "set", "hv0", "master", "sandbox0", "up"});
  Sh({"ip", "-n", "sbx", "addr", "add", "10.0.0.5/22", "dev", "eth0"});
  Sh({"ip", "-n", "sbx", "link", "set", "eth0", "up"});
  Sh({"ip", "-n", "sbx", "link", "set", "lo", "up"});
  Sh({"ip", "-n", "sbx", "route", "add", "default", "via", "10.0.0.1"});
  Sh({"ip", "link", "add", "ext0", "type", "veth", "peer", "name", "eth0", "netns", "remote"});
  Sh({"ip", "addr", "add", "203.0.113.10/24", "dev", "ext0"});
  Sh({"ip", "link", "set", "ext0", "up"});
  Sh({"ip", "-n", "remote", "addr", "add", "203.0.113.20/24", "dev", "eth0"});
  Sh({"ip", "-n", "remote", "link", "set", "eth0", "up"});
  Sh({"ip", "-n", "remote", "link", "set", "lo", "up"});
  Sh({"ip", "route", "add", "default", "via", "203.0.113.20"});
  WriteSysctl("ipv4/ip_forward", "1");
  WriteSysctl("ipv4/conf/all/rp_filter", "0");
  WriteSysctl("ipv4/ip_local_port_range", "32768 60999");
}

// Receiver throughput in Gbit/s of one iperf3 run with `streams` parallel TCP streams.
double Measure(int seconds, int streams) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto r = RunCommand({"ip", "netns", "exec", "sbx", "iperf3", "-c", "203.0.113.20", "-t",
                         std::to_string(seconds), "-P", std::to_string(streams), "-J"});
    auto doc = nlohmann::json::parse(r.output, nullptr, /*allow_exceptions=*/false);
    const auto bps = nlohmann::json::json_pointer("/end/sum_received/bits_per_second");
    if (r.ok() && !doc.is_discarded() && doc.contains(bps)) return doc.at(bps).get<double>() / 1e9;
    // The server may not listen yet.
    std::this_thread::sleep_for(100ms);
  }
  Fail("iperf3 did not run");
}

struct Row {
  std::string name;
  double one = 0, four = 0;
};

void Body(int seconds) {
  MakeHost();
  util::Context ctx = util::Background();
  auto server = util::Start(ctx, {.args = {"ip", "netns", "exec", "remote", "iperf3", "-s"},
                                  .stdout_to = util::Output::Null(),
                                  .stderr_to = util::Output::Null()});
  if (!server) Fail("start iperf3 server: " + server.error().Message());

  std::vector<Row> rows;
  auto run = [&](const std::string& name, const std::function<void()>& up, const std::function<void()>& down) {
    up();
    Row row{name};
    row.one = Measure(seconds, 1);
    row.four = Measure(seconds, 4);
    down();
    std::printf("%-8s  1 stream %7.2f Gbit/s   4 streams %7.2f Gbit/s\n", name.c_str(), row.one, row.four);
    std::fflush(stdout);
    rows.push_back(row);
  };

  run(
      "route", [] { Sh({"ip", "-n", "remote", "route", "add", "10.0.0.0/22", "via", "203.0.113.10"}); },
      [] { Sh({"ip", "-n", "remote", "route", "del", "10.0.0.0/22"}); });
  networkmanager::bridge::BridgeNatBackend iptables;
  run(
      "iptables",
      [&] {
        if (auto err = iptables.SetupSNATRules(kRange)) Fail("iptables: " + err.Message());
      },
      [&] {
        if (auto err = iptables.CleanupSNATRules(kRange)) Fail("iptables: " + err.Message());
      });
  networkmanager::bpfnat::Manager bpfnat;
  run(
      "bpfnat",
      [&] {
        if (auto err = bpfnat.SetupSNATRules(kRange)) Fail("bpfnat: " + err.Message());
        std::printf("bpfnat gc_mode=%s\n", bpfnat.State().gcMode.c_str());
      },
      [&] {
        if (auto err = bpfnat.CleanupSNATRules(kRange)) Fail("bpfnat: " + err.Message());
      });

  const Row& route = rows[0];
  const Row& ipt = rows[1];
  const Row& bpf = rows[2];
  std::printf("\nratios           1 stream   4 streams\n");
  std::printf("bpfnat/route     %8.2f   %9.2f\n", bpf.one / route.one, bpf.four / route.four);
  std::printf("iptables/route   %8.2f   %9.2f\n", ipt.one / route.one, ipt.four / route.four);
  std::printf("bpfnat/iptables  %8.2f   %9.2f\n", bpf.one / ipt.one, bpf.four / ipt.four);
  std::fflush(stdout);
  (void)(*server)->Signal(SIGTERM);
  (void)(*server)->Wait(ctx);
}

}  // namespace
}  // namespace corvalod

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: nat_bench [seconds]\n");
    return 2;
  }
  if (!corvalod::testsupport::IsRoot()) {
    std::fprintf(stderr, "nat_bench: run as root\n");
    return 2;
  }
  auto status = corvalod::testsupport::RunIsolatedStatus([seconds] { corvalod::Body(seconds); });
  if (!status.ok()) {
    std::fprintf(stderr, "nat_bench: %s\n", status.Describe().c_str());
    return 1;
  }
  return 0;
}
