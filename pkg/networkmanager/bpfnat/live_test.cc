// Live traffic through the attached programs: a sandbox namespace behind the bridge "sandbox0", a
// remote namespace behind the external veth, and the test's own isolated namespace as the host in
// between, with forwarding on and the programs on tc's clsact hooks.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/networkmanager/bpfnat/datapath_test_support.h"
#include "pkg/networkmanager/netlink/netlink.h"
#include "test/support/command.h"
#include "test/support/isolation.h"

namespace corvalod::networkmanager::bpfnat::testing {
namespace {

using testsupport::RunCommand;
using testsupport::RunIsolated;

// These addresses tie the topology to the checks: the sandbox address is the target of the
// host-port rule, the external one is what must replace it on the way out, and the remote shares
// the external /24, so it needs no route of its own back to the host.
constexpr const char* kLiveSandbox = "10.0.0.5";
constexpr const char* kLiveExternal = "203.0.113.10";
constexpr const char* kLiveRemote = "203.0.113.20";

// A failed command ends only this helper, because ASSERT returns from the function it stands in.
// The caller goes on with its next step, so the first reported command is the one to look at.
void Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunCommand(argv);
  ASSERT_TRUE(r.ok()) << ::testing::PrintToString(argv) << ": " << r.output;
}

void WriteSysctl(const std::string& path, const std::string& value) {
  std::ofstream f(path);
  f << value << "\n";
  // Closed before the check because the stream buffers: a value the kernel rejects shows up as a
  // stream failure only when the buffer is flushed.
  f.close();
  ASSERT_TRUE(f) << path;
}

// A socket in the named namespace, with 10 s send and receive time-outs so nothing hangs.
int SocketIn(const std::string& ns, int domain, int type, int protocol = 0) {
  int fd = -1;
  if (ns.empty()) {
    fd = socket(domain, type | SOCK_CLOEXEC, protocol);
  } else {
    int nsfd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(nsfd, 0) << ns;
    // A socket stays for life in the network namespace where it was created. Only the socket()
    // call has to run inside, and the tests can bind, connect and send from their own namespace
    // afterwards.
    auto err = netlink::RunInNetNS(nsfd, [&]() -> errord::Error {
      fd = socket(domain, type | SOCK_CLOEXEC, protocol);
      return {};
    });
    EXPECT_FALSE(err) << err.Message();
    close(nsfd);
  }
  EXPECT_GE(fd, 0) << strerror(errno);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  return fd;
}

sockaddr_in Sin(const std::string& addr, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  return sa;
}

std::string Peer(const sockaddr_in& sa) { return AddrText(sa.sin_addr.s_addr) + ":" + std::to_string(ntohs(sa.sin_port)); }

int Listen(const std::string& ns, const std::string& addr, uint16_t port) {
  int fd = SocketIn(ns, AF_INET, SOCK_STREAM);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  auto sa = Sin(addr, port);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0) << strerror(errno);
  // With a backlog the kernel completes handshakes before anyone accepts, which TcpExchange relies
  // on.
  EXPECT_EQ(listen(fd, 8), 0);
  return fd;
}

// Connects from `ns` to addr:port, has the listener accept, and sends a line each way. Returns the
// client's address as the listener saw it.
std::string TcpExchange(const std::string& ns, int listener, const std::string& addr, uint16_t port) {
  int c = SocketIn(ns, AF_INET, SOCK_STREAM);
  auto sa = Sin(addr, port);
  // One thread can play both sides: connect returns once the connection is queued at the listener,
  // and accept then picks it up.
  EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0) << addr << ":" << port << ": " << strerror(errno);
  sockaddr_in peer{};
  socklen_t len = sizeof(peer);
  int s = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  EXPECT_GE(s, 0) << strerror(errno);
  char buf[16] = {};
  EXPECT_EQ(send(c, "hello", 5, 0), 5);
  // TCP may hand over the five bytes in pieces, so the call waits for all of them.
  EXPECT_EQ(recv(s, buf, 5, MSG_WAITALL), 5) << strerror(errno);
  EXPECT_EQ(send(s, "world", 5, 0), 5);
  EXPECT_EQ(recv(c, buf, 5, MSG_WAITALL), 5) << strerror(errno);
  EXPECT_EQ(std::string(buf, 5), "world");
  close(s);
  close(c);
  return Peer(peer);
}

// The "dropped" figure of the clsact discipline on `dev`: what the programs shot on both hooks.
long Dropped(const std::string& dev) {
  auto r = RunCommand({"tc", "-s", "qdisc", "show", "dev", dev});
  std::smatch m;
  // The class [\s\S] also matches line breaks, and the lazy repeat stops at the first "dropped"
  // after the clsact heading, so the counters of a discipline listed earlier are passed over. The
  // result is -1 when tc fails or the device has no clsact.
  static const std::regex re(R"(qdisc clsact[\s\S]*?dropped (\d+))");
  if (!r.ok() || !std::regex_search(r.output, m, re)) return -1;
  return std::stol(m[1]);
}

// Sends one raw frame of 30 bytes with the IPv4 ethertype out of `ifname` in `ns`.
void SendShortFrame(const std::string& ns, const std::string& ifname, const std::vector<uint8_t>& dst_mac) {
  int fd = SocketIn(ns, AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
  int index = 0;
  // Interface indexes belong to a namespace, so the name is looked up in the same one as the
  // socket; the same name elsewhere could give another index.
  int nsfd = ns.empty() ? -1 : open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (nsfd < 0) {
    index = static_cast<int>(if_nametoindex(ifname.c_str()));
  } else {
    (void)netlink::RunInNetNS(nsfd, [&]() -> errord::Error {
      index = static_cast<int>(if_nametoindex(ifname.c_str()));
      return {};
    });
    close(nsfd);
  }
  ASSERT_GT(index, 0) << ifname;
  std::vector<uint8_t> frame = Build(Packet{});
  // With 14 bytes of Ethernet header, 30 bytes leave 16 for an IPv4 header that needs at least 20.
  // The ethertype stays in the frame, so the programs still see it as IPv4.
  frame.resize(30);
  std::copy(dst_mac.begin(), dst_mac.end(), frame.begin());
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_ifindex = index;
  sll.sll_halen = 6;
  std::copy(dst_mac.begin(), dst_mac.end(), sll.sll_addr);
  // A frame shot on the sender's egress hook fails the send with ENOBUFS.
  const ssize_t n = sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&sll), sizeof(sll));
  EXPECT_TRUE(n == 30 || errno == ENOBUFS) << strerror(errno);
  close(fd);
}

// The count is polled because a frame may be handled after the send has returned. The comparison
// is strict, so the caller must read `above` before it sends; a failed reading of -1 can't pass
// for a drop.
bool WaitDropped(const std::string& dev, long above) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (Dropped(dev) > above) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void Attach(netlink::Handle& h, const std::string& dev, netlink::TcDirection dir, uint32_t handle,
            const char* name, int prog_fd) {
  auto link = h.LinkByName(dev);
  ASSERT_TRUE(link.has_value()) << dev;
  auto err = h.QdiscAddClsact(link->index);
  // EEXIST is expected: "ext0" gets two programs, and the second call finds the discipline that
  // the first one added.
  ASSERT_TRUE(!err || errord::IsErrno(err, EEXIST)) << err.Message();
  netlink::BpfFilter f{.direction = dir, .priority = 32000, .handle = handle, .name = name};
  err = h.FilterReplaceBpf(link->index, f, prog_fd);
  ASSERT_FALSE(err) << err.Message();
}

class LiveTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { testsupport::RequireRoot(); }
};

// The body runs once for each object. The parameter becomes part of the test name, so it may hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Objects, LiveTest, ::testing::Values("userspace", "bpf_timer"),
                         [](const auto& info) { return info.param; });

TEST_P(LiveTest, TrafficBetweenNamespaces) {
  const std::string mode = GetParam();
  RunIsolated([mode] {
    // The host: bridge "sandbox0" with the sandbox behind it, and "ext0" towards the remote.
    Ip({"netns", "add", "sbx"});
    Ip({"netns", "add", "remote"});
    Ip({"link", "add", "sandbox0", "type", "bridge"});
    Ip({"addr", "add", "10.0.0.1/22", "dev", "sandbox0"});
    Ip({"link", "set", "sandbox0", "up"});
    Ip({"link", "add", "hv0", "type", "veth", "peer", "name", "eth0", "netns", "sbx"});
    Ip({"link", "set", "hv0", "master", "sandbox0", "up"});
    Ip({"-n", "sbx", "addr", "add", "10.0.0.5/22", "dev", "eth0"});
    Ip({"-n", "sbx", "link", "set", "eth0", "up"});
    Ip({"-n", "sbx", "link", "set", "lo", "up"});
    // The default route through the bridge address makes the host forward the sandbox's traffic,
    // so that it passes the hooks on "ext0".
    Ip({"-n", "sbx", "route", "add", "default", "via", "10.0.0.1"});
    Ip({"link", "add", "ext0", "type", "veth", "peer", "name", "eth0", "netns", "remote"});
    Ip({"addr", "add", "203.0.113.10/24", "dev", "ext0"});
    // With "nodad" the address is usable at once; otherwise it would stay tentative during
    // duplicate address detection, and the IPv6 exchange could fail by timing.
    Ip({"addr", "add", "fd00::1/64", "dev", "ext0", "nodad"});
    Ip({"link", "set", "ext0", "up"});
    Ip({"-n", "remote", "addr", "add", "203.0.113.20/24", "dev", "eth0"});
    Ip({"-n", "remote", "addr", "add", "fd00::2/64", "dev", "eth0", "nodad"});
    Ip({"-n", "remote", "link", "set", "eth0", "up"});
    Ip({"-n", "remote", "link", "set", "lo", "up"});
    WriteSysctl("/proc/sys/net/ipv4/ip_forward", "1");
    // For each interface the kernel applies the higher of the "all" value and its own, so both
    // have to be 0 for the filter to be off on "sandbox0".
    WriteSysctl("/proc/sys/net/ipv4/conf/all/rp_filter", "0");
    WriteSysctl("/proc/sys/net/ipv4/conf/sandbox0/rp_filter", "0");
    // Connections from the host to its own port 8080 enter "sandbox0" with the host's address as
    // their source. Without this setting the kernel drops such packets as martians.
    WriteSysctl("/proc/sys/net/ipv4/conf/sandbox0/accept_local", "1");

    auto d = LoadDatapath(mode);
    ASSERT_TRUE(d);
    PutPolicy(*d, 22, "10.0.0.0", kLiveExternal);
    PutConfig(*d, SNAT_CONFIG_PORT_MIN, 61000);
    // The maximum is one more than the highest port, 65535.
    PutConfig(*d, SNAT_CONFIG_PORT_MAX, 65536);
    PutRule(*d, kTCP, 8080, kLiveSandbox, 80);
    PutRedirect(*d, if_nametoindex("sandbox0"));
    auto h = netlink::Handle::Open();
    ASSERT_TRUE(h.has_value());
    using netlink::TcDirection;
    Attach(**h, "ext0", TcDirection::kIngress, 0xB1, "zr_bpfnat_in", d->ingress);
    Attach(**h, "ext0", TcDirection::kEgress, 0xB2, "zr_bpfnat_out", d->egress);
    Attach(**h, "lo", TcDirection::kIngress, 0xB3, "zr_bpfnat_loc", d->local);
    Attach(**h, "sandbox0", TcDirection::kIngress, 0xB4, "zr_bpfnat_rev", d->bridge);
    auto ext = (*h)->LinkByName("ext0");
    ASSERT_TRUE(ext.has_value());
    // The filter is read back to show that name, handle and priority survive in the kernel; the
    // manager recognises its own filters by these when it detaches.
    auto filters = (*h)->FilterListBpf(ext->index, TcDirection::kIngress);
    ASSERT_TRUE(filters.has_value());
    ASSERT_EQ(filters->size(), 1u);
    EXPECT_EQ((*filters)[0].name, "zr_bpfnat_in");
    EXPECT_EQ((*filters)[0].handle, 0xB1u);
    EXPECT_EQ((*filters)[0].priority, 32000);

    // TCP out of the sandbox leaves with the external address and a port from the range.
    int remote_tcp = Listen("remote", kLiveRemote, 7000);
    const std::string seen = TcpExchange("sbx", remote_tcp, kLiveRemote, 7000);
    EXPECT_TRUE(seen.starts_with(std::string(kLiveExternal) + ":")) << seen;
    // No upper bound is needed, since a port can't exceed 65535.
    EXPECT_GE(std::stoi(seen.substr(seen.find(':') + 1)), 61000) << seen;
    close(remote_tcp);

    // UDP, both ways.
    int ru = SocketIn("remote", AF_INET, SOCK_DGRAM);
    auto ra = Sin(kLiveRemote, 7001);
    ASSERT_EQ(bind(ru, reinterpret_cast<sockaddr*>(&ra), sizeof(ra)), 0);
    int su = SocketIn("sbx", AF_INET, SOCK_DGRAM);
    ASSERT_EQ(sendto(su, "q", 1, 0, reinterpret_cast<sockaddr*>(&ra), sizeof(ra)), 1);
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    char buf[64];
    ASSERT_EQ(recvfrom(ru, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len), 1) << strerror(errno);
    EXPECT_EQ(AddrText(from.sin_addr.s_addr), kLiveExternal);
    // The answer goes to the translated address, so it reaches the sandbox only if the ingress
    // program maps it back.
    ASSERT_EQ(sendto(ru, "a", 1, 0, reinterpret_cast<sockaddr*>(&from), len), 1);
    // recvfrom overwrites the length with the size it stored, so it is set again before the next
    // call.
    len = sizeof(from);
    ASSERT_EQ(recvfrom(su, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len), 1) << strerror(errno);
    EXPECT_EQ(Peer(from), std::string(kLiveRemote) + ":7001");
    close(ru);
    close(su);

    // Ping with identifier 77: the reply comes back to the sandbox with its own identifier.
    int icmp = SocketIn("sbx", AF_INET, SOCK_RAW, IPPROTO_ICMP);
    Packet ping;
    ping.protocol = kICMP;
    ping.icmp_id = 77;
    ping.payload.assign(32, 0x5a);
    // The kernel puts the IP header in front of what a raw ICMP socket sends, so only the segment
    // is built here.
    auto echo = Segment(ping);
    auto dst = Sin(kLiveRemote, 0);
    ASSERT_EQ(sendto(icmp, echo.data(), echo.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)),
              static_cast<ssize_t>(echo.size()));
    bool replied = false;
    // A raw ICMP socket gets the namespace's other ICMP messages too, so up to 20 are read to find
    // the reply.
    for (int i = 0; i < 20 && !replied; ++i) {
      uint8_t pkt[256];
      ssize_t n = recv(icmp, pkt, sizeof(pkt), 0);
      ASSERT_GT(n, 0) << strerror(errno);
      // Received packets start with their IP header. A first byte of 0x45 gives 5 * 4 = 20, which
      // puts the ICMP type at byte 20 and the identifier at bytes 24 and 25, high byte first.
      const size_t ihl = (pkt[0] & 0xf) * 4u;
      uint32_t src = 0;
      std::memcpy(&src, pkt + 12, 4);
      if (pkt[ihl] == 0 && (pkt[ihl + 4] << 8 | pkt[ihl + 5]) == 77) {
        replied = true;
        EXPECT_EQ(AddrText(src), kLiveRemote);
      }
    }
    EXPECT_TRUE(replied);
    close(icmp);

    // Host port 8080 reaches the sandbox's listener from the remote, and from the host itself
    // through "lo" and "sandbox0".
    int sandbox_tcp = Listen("sbx", "0.0.0.0", 80);
    // Forwarding rewrites only the destination here, so the listener must see the remote's own
    // address.
    const std::string from_remote = TcpExchange("remote", sandbox_tcp, kLiveExternal, 8080);
    EXPECT_TRUE(from_remote.starts_with(std::string(kLiveRemote) + ":")) << from_remote;
    // The empty name means the test's own namespace. The target is one of the host's addresses, so
    // the kernel routes it over "lo" and uses that same address as the source.
    const std::string from_host = TcpExchange("", sandbox_tcp, kLiveExternal, 8080);
    EXPECT_TRUE(from_host.starts_with(std::string(kLiveExternal) + ":")) << from_host;
    close(sandbox_tcp);
    EXPECT_GT(CountMappings(*d), 0u);

    // IPv6 (with its neighbour discovery) crosses the external device both ways; ARP has carried
    // all the IPv4 traffic above.
    int h6 = SocketIn("", AF_INET6, SOCK_DGRAM);
    int r6 = SocketIn("remote", AF_INET6, SOCK_DGRAM);
    sockaddr_in6 ra6{};
    ra6.sin6_family = AF_INET6;
    ra6.sin6_port = htons(7002);
    inet_pton(AF_INET6, "fd00::2", &ra6.sin6_addr);
    ASSERT_EQ(bind(r6, reinterpret_cast<sockaddr*>(&ra6), sizeof(ra6)), 0) << strerror(errno);
    ASSERT_EQ(sendto(h6, "6", 1, 0, reinterpret_cast<sockaddr*>(&ra6), sizeof(ra6)), 1) << strerror(errno);
    sockaddr_in6 from6{};
    socklen_t len6 = sizeof(from6);
    ASSERT_EQ(recvfrom(r6, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from6), &len6), 1) << strerror(errno);
    ASSERT_EQ(sendto(r6, "6", 1, 0, reinterpret_cast<sockaddr*>(&from6), len6), 1);
    ASSERT_EQ(recv(h6, buf, sizeof(buf), 0), 1) << strerror(errno);
    close(h6);
    close(r6);

    // A frame too short for an IPv4 header is shot on the external device in both directions.
    const long before = Dropped("ext0");
    // A baseline of -1 would let any later reading pass for an increase.
    ASSERT_GE(before, 0);
    auto remote_mac = RunCommand({"ip", "-n", "remote", "-br", "link", "show", "eth0"});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(remote_mac.output, m, std::regex("([0-9a-f]{2}(:[0-9a-f]{2}){5})")));
    auto mac = [](const std::string& text) {
      std::vector<uint8_t> out;
      // The step of 3 skips the colons: the 17 characters of an address give six bytes, read at 0,
      // 3, 6, 9, 12 and 15.
      for (size_t i = 0; i < text.size(); i += 3) out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
      return out;
    };
    SendShortFrame("", "ext0", mac(m[1]));
    EXPECT_TRUE(WaitDropped("ext0", before));
    std::vector<uint8_t> ext_mac = ext->hardware_addr;
    // A new baseline is taken after the egress drop, so that drop can't satisfy the wait for the
    // ingress one.
    const long after_egress = Dropped("ext0");
    SendShortFrame("remote", "eth0", ext_mac);
    EXPECT_TRUE(WaitDropped("ext0", after_egress));
  });
}

}  // namespace
}  // namespace corvalod::networkmanager::bpfnat::testing
