// NAT throughput from a sandbox namespace to a remote namespace, in one run through the "bpfnat"
// backend, the "iptables" backend and a plain route without NAT.
//
//   nat_bench [rounds] [seconds]   (as root; default 30 rounds, 1 second per measurement)
//
// In an isolated network and mount namespace it builds the host of the NAT backends: the bridge
// "sandbox0" (10.0.0.1/22) with a sandbox namespace behind a veth (10.0.0.5), and "ext0"
// (203.0.113.10/24) towards a remote namespace (203.0.113.20) that holds the default route's
// gateway. Every round sets up each configuration in turn (in an order that rotates from round to
// round) and measures, from the sandbox to the remote namespace: iperf3 TCP with 1 and with 4
// streams (receiver's throughput), iperf3 UDP with 64-byte datagrams (datagrams received per
// second), and 10,000 concurrent TCP connections each echoing a 64-byte message in turn through
// a server of the bench's own (messages per second). It prints the medians over the rounds and
// the medians of the per-round ratios.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <tuple>
#include <utility>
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

// One iperf3 run from the sandbox, its JSON document.
nlohmann::json Iperf(const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {"ip", "netns", "exec", "sbx", "iperf3", "-c", "203.0.113.20", "-J"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto r = RunCommand(argv);
    auto doc = nlohmann::json::parse(r.output, nullptr, /*allow_exceptions=*/false);
    if (r.ok() && !doc.is_discarded() && doc.contains("end")) return doc;
    // The server may not listen yet.
    std::this_thread::sleep_for(100ms);
  }
  Fail("iperf3 did not run");
}

// Receiver throughput in Gbit/s of one iperf3 run with `streams` parallel TCP streams.
double MeasureTCP(int seconds, int streams) {
  auto doc = Iperf({"-t", std::to_string(seconds), "-P", std::to_string(streams)});
  const auto bps = nlohmann::json::json_pointer("/end/sum_received/bits_per_second");
  return doc.contains(bps) ? doc.at(bps).get<double>() / 1e9 : 0;
}

// 64-byte UDP datagrams received per second (as many as the sender can send).
double MeasureUDP(int seconds) {
  auto doc = Iperf({"-u", "-l", "64", "-b", "0", "-t", std::to_string(seconds)});
  const auto sum = nlohmann::json::json_pointer("/end/sum");
  if (!doc.contains(sum)) return 0;
  const auto& s = doc.at(sum);
  const double secs = s.value("seconds", 0.0);
  if (secs <= 0) return 0;
  return (s.value("packets", 0.0) - s.value("lost_packets", 0.0)) / secs;
}

// The flows go to four server ports, 2,500 each: a NAT that keeps 4,536 source ports per remote
// endpoint (bpfnat's 61000..65535 above the host's ephemeral range) holds them all.
constexpr uint16_t kFlowPort = 5301;
constexpr int kFlowPorts = 4;
constexpr int kFlows = 10000;
constexpr size_t kMessage = 64;

void RaiseFileLimit() {
  rlimit lim{1 << 16, 1 << 16};
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

// The remote side of the many-flows case: echoes whatever every connection sends.
[[noreturn]] void FlowServer() {
  RaiseFileLimit();
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  int one = 1;
  std::vector<int> listeners;
  for (int i = 0; i < kFlowPorts; ++i) {
    int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(kFlowPort + i));
    if (::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(ls, 4096) != 0) _exit(1);
    epoll_event ev{EPOLLIN, {.fd = ls}};
    ::epoll_ctl(ep, EPOLL_CTL_ADD, ls, &ev);
    listeners.push_back(ls);
  }
  char buf[4096];
  epoll_event events[256];
  while (true) {
    int n = ::epoll_wait(ep, events, 256, -1);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (std::find(listeners.begin(), listeners.end(), fd) != listeners.end()) {
        const int ls = fd;
        while (true) {
          int c = ::accept4(ls, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
          epoll_event cev{EPOLLIN, {.fd = c}};
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
        continue;
      }
      ssize_t got = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (got <= 0) {
        if (got < 0 && errno == EAGAIN) continue;
        ::close(fd);
        continue;
      }
      (void)::send(fd, buf, static_cast<size_t>(got), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
  }
}

// The sandbox side: kFlows connections, each with one 64-byte message in flight; prints the
// messages echoed per second over `seconds` once every connection is up.
[[noreturn]] void FlowClient(int seconds) {
  RaiseFileLimit();
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, "203.0.113.20", &sa.sin_addr);
  std::vector<int> fds;
  const int one = 1;
  using Clock = std::chrono::steady_clock;
  // Connected without waiting for each in turn; a connection that is not up within 10 s (a SYN
  // the NAT dropped) is left out and counted.
  for (int i = 0; i < kFlows; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sa.sin_port = htons(static_cast<uint16_t>(kFlowPort + i % kFlowPorts));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 && errno != EINPROGRESS) {
      ::close(fd);
      continue;
    }
    epoll_event ev{EPOLLOUT, {.fd = fd}};
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    // Not more than 512 handshakes at once, so the listener's backlog never overflows.
    if (i % 512 == 511) std::this_thread::sleep_for(2ms);
    fds.push_back(fd);
  }
  std::vector<int> up;
  {
    epoll_event events[256];
    const auto limit = Clock::now() + 10s;
    while (up.size() < fds.size() && Clock::now() < limit) {
      int n = ::epoll_wait(ep, events, 256, 100);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        int err = 0;
        socklen_t len = sizeof(err);
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        epoll_event ev{EPOLLIN, {.fd = fd}};
        if (err == 0) {
          ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
          up.push_back(fd);
        } else {
          ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        }
      }
    }
  }
  if (up.size() < fds.size()) {
    std::fprintf(stderr, "flow client: %zu of %zu connections up\n", up.size(), fds.size());
  }
  {
    std::vector<bool> isUp(static_cast<size_t>(fds.empty() ? 0 : fds.back()) + 1, false);
    for (int fd : up) isUp[static_cast<size_t>(fd)] = true;
    for (int fd : fds) {
      if (!isUp[static_cast<size_t>(fd)]) ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    }
  }
  char msg[kMessage] = {};
  for (int fd : up) (void)::send(fd, msg, kMessage, MSG_NOSIGNAL);
  std::vector<size_t> got(static_cast<size_t>(fds.empty() ? 0 : fds.back()) + 1, 0);
  uint64_t echoed = 0;
  const auto measureFrom = Clock::now() + 300ms;
  const auto end = measureFrom + std::chrono::seconds(seconds);
  uint64_t atStart = 0;
  bool counting = false;
  char buf[4096];
  epoll_event events[256];
  while (Clock::now() < end) {
    if (!counting && Clock::now() >= measureFrom) {
      counting = true;
      atStart = echoed;
    }
    int n = ::epoll_wait(ep, events, 256, 100);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      ssize_t r = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (r <= 0) continue;
      got[fd] += static_cast<size_t>(r);
      while (got[fd] >= kMessage) {
        got[fd] -= kMessage;
        ++echoed;
        (void)::send(fd, msg, kMessage, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    }
  }
  std::printf("%.0f %zu\n", static_cast<double>(echoed - atStart) / seconds, up.size());
  std::fflush(stdout);
  // Reset rather than closed, so that no TIME_WAIT keeps the round's 10,000 ports from the next.
  const linger reset{1, 0};
  for (int fd : fds) {
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    ::close(fd);
  }
  _exit(0);
}

// Messages per second, and how many of the connections came up.
std::pair<double, double> MeasureFlows(const std::string& self, int seconds) {
  auto r = RunCommand({"ip", "netns", "exec", "sbx", self, "--flow-client", std::to_string(seconds)});
  if (!r.ok()) Fail("flow client: " + r.output);
  // The last line is the figure; a line before it tells of connections that did not come up.
  std::string out = r.output;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  const auto nl = out.rfind('\n');
  if (nl != std::string::npos) std::fprintf(stderr, "%s\n", out.substr(0, nl).c_str());
  double rate = 0, up = 0;
  if (std::sscanf(out.c_str() + (nl == std::string::npos ? 0 : nl + 1), "%lf %lf", &rate, &up) != 2) {
    Fail("flow client: " + r.output);
  }
  return {rate, up};
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Round {
  double one = 0, four = 0, udp = 0, flows = 0, flowsUp = 0;
};

void Body(int rounds, int seconds) {
  MakeHost();
  util::Context ctx = util::Background();
  auto server = util::Start(ctx, {.args = {"ip", "netns", "exec", "remote", "iperf3", "-s"},
                                  .stdout_to = util::Output::Null(),
                                  .stderr_to = util::Output::Null()});
  if (!server) Fail("start iperf3 server: " + server.error().Message());
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto flowServer = util::Start(ctx, {.args = {"ip", "netns", "exec", "remote", self, "--flow-server"},
                                      .stdout_to = util::Output::Null(),
                                      .stderr_to = util::Output::Null()});
  if (!flowServer) Fail("start flow server: " + flowServer.error().Message());

  networkmanager::bridge::BridgeNatBackend iptables;
  networkmanager::bpfnat::Manager bpfnat;
  struct Arm {
    std::string name;
    std::function<void()> up, down;
    std::vector<Round> rounds;
  };
  std::vector<Arm> arms = {
      {"route", [] { Sh({"ip", "-n", "remote", "route", "add", "10.0.0.0/22", "via", "203.0.113.10"}); },
       [] { Sh({"ip", "-n", "remote", "route", "del", "10.0.0.0/22"}); }, {}},
      {"iptables",
       [&] {
         if (auto err = iptables.SetupSNATRules(kRange)) Fail("iptables: " + err.Message());
       },
       [&] {
         if (auto err = iptables.CleanupSNATRules(kRange)) Fail("iptables: " + err.Message());
       },
       {}},
      {"bpfnat",
       [&] {
         if (auto err = bpfnat.SetupSNATRules(kRange)) Fail("bpfnat: " + err.Message());
       },
       [&] {
         if (auto err = bpfnat.CleanupSNATRules(kRange)) Fail("bpfnat: " + err.Message());
       },
       {}},
  };
  std::ifstream load("/proc/loadavg");
  std::string l1, l5, l15;
  load >> l1 >> l5 >> l15;
  std::printf("%d rounds, %d s per measurement; load average before %s %s %s\n", rounds, seconds,
              l1.c_str(), l5.c_str(), l15.c_str());
  std::fflush(stdout);
  for (int round = 0; round < rounds; ++round) {
    for (size_t k = 0; k < arms.size(); ++k) {
      Arm& arm = arms[(static_cast<size_t>(round) + k) % arms.size()];
      arm.up();
      if (round == 0 && arm.name == "bpfnat") {
        std::printf("bpfnat gc_mode=%s\n", bpfnat.State().gcMode.c_str());
      }
      Round r;
      if (std::getenv("NAT_BENCH_VERBOSE")) std::fprintf(stderr, "%s: TCP\n", arm.name.c_str());
      r.one = MeasureTCP(seconds, 1);
      r.four = MeasureTCP(seconds, 4);
      if (std::getenv("NAT_BENCH_VERBOSE")) std::fprintf(stderr, "%s: UDP\n", arm.name.c_str());
      r.udp = MeasureUDP(seconds);
      if (std::getenv("NAT_BENCH_VERBOSE")) std::fprintf(stderr, "%s: flows\n", arm.name.c_str());
      std::tie(r.flows, r.flowsUp) = MeasureFlows(self, seconds);
      if (const char* pause = std::getenv("NAT_BENCH_PAUSE"); pause && arm.name == pause) {
        std::fprintf(stderr, "paused in %s, pid %d\n", pause, getpid());
        std::this_thread::sleep_for(120s);
      }
      arm.down();
      std::fprintf(stderr,
                   "round %d %-8s TCP %.2f / %.2f Gbit/s, UDP %.0f pkt/s, flows %.0f msg/s (%.0f up)\n",
                   round, arm.name.c_str(), r.one, r.four, r.udp, r.flows, r.flowsUp);
      arm.rounds.push_back(r);
    }
  }
  std::ifstream after("/proc/loadavg");
  after >> l1 >> l5 >> l15;
  std::printf("load average after %s %s %s\n\nmedians over the rounds\n", l1.c_str(), l5.c_str(),
              l15.c_str());
  std::printf("%-9s %14s %14s %16s %20s %18s\n", "", "TCP 1 (Gbit/s)", "TCP 4 (Gbit/s)",
              "UDP 64 B (pkt/s)", "10k flows (msg/s)", "connections up");
  for (const Arm& a : arms) {
    std::vector<double> one, four, udp, flows, up;
    for (const Round& r : a.rounds) {
      one.push_back(r.one);
      four.push_back(r.four);
      udp.push_back(r.udp);
      flows.push_back(r.flows);
      up.push_back(r.flowsUp);
    }
    std::printf("%-9s %14.2f %14.2f %16.0f %20.0f %18.0f\n", a.name.c_str(), Median(one),
                Median(four), Median(udp), Median(flows), Median(up));
  }
  std::printf("(the many-flows figure of a round counts only when all %d connections came up)\n",
              kFlows);
  std::printf("\nper-round ratios, median [min..max]\n");
  auto ratio = [&](const char* name, const Arm& x, const Arm& y) {
    std::printf("%-16s", name);
    for (double Round::*field : {&Round::one, &Round::four, &Round::udp, &Round::flows}) {
      std::vector<double> v;
      for (size_t i = 0; i < x.rounds.size() && i < y.rounds.size(); ++i) {
        if (field == &Round::flows &&
            (x.rounds[i].flowsUp < kFlows || y.rounds[i].flowsUp < kFlows)) {
          continue;
        }
        if (y.rounds[i].*field > 0) v.push_back(x.rounds[i].*field / (y.rounds[i].*field));
      }
      std::sort(v.begin(), v.end());
      if (v.empty()) {
        std::printf("  %-17s", "n/a");
        continue;
      }
      std::printf("  %5.2f [%4.2f..%4.2f]", Median(v), v.front(), v.back());
    }
    std::printf("\n");
  };
  std::printf("%-16s  %-17s  %-17s  %-17s  %-17s\n", "", "TCP 1", "TCP 4", "UDP 64 B", "10k flows");
  ratio("bpfnat/route", arms[2], arms[0]);
  ratio("iptables/route", arms[1], arms[0]);
  ratio("bpfnat/iptables", arms[2], arms[1]);
  std::fflush(stdout);
  (void)(*flowServer)->Signal(SIGKILL);
  (void)(*flowServer)->Wait(ctx);
  (void)(*server)->Signal(SIGTERM);
  (void)(*server)->Wait(ctx);
}

}  // namespace
}  // namespace corvalod

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--flow-server") corvalod::FlowServer();
  if (argc > 2 && std::string(argv[1]) == "--flow-client") corvalod::FlowClient(std::atoi(argv[2]));
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 1;
  if (rounds <= 0 || seconds <= 0) {
    std::fprintf(stderr, "usage: nat_bench [rounds] [seconds]\n");
    return 2;
  }
  if (!corvalod::testsupport::IsRoot()) {
    std::fprintf(stderr, "nat_bench: run as root\n");
    return 2;
  }
  auto status = corvalod::testsupport::RunIsolatedStatus(
      [rounds, seconds] { corvalod::Body(rounds, seconds); });
  if (!status.ok()) {
    std::fprintf(stderr, "nat_bench: %s\n", status.Describe().c_str());
    return 1;
  }
  return 0;
}
