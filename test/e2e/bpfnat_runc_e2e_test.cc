// A runc sandbox behind the eBPF NAT backend, through the daemon binary: the sandbox reaches a
// remote namespace with the host's external address as its source, the remote reaches the
// sandbox's listener through a published host port, Delete takes the port's DNAT entry away and
// SIGTERM leaves no filter, pin or clsact of the backend's. Everything happens in the isolation
// helper's namespaces: "ext0" is a veth towards a remote namespace the test made, which also
// holds the default route's gateway.
#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/networkmanager/netlink/netlink.h"
#include "test/support/client/api_client.h"
#include "test/support/client/requests.h"
#include "test/support/command.h"
#include "test/support/daemon.h"
#include "test/support/files.h"
#include "test/support/fixtures.h"
#include "test/support/isolation.h"
#include "test/support/runc_daemon.h"
#include "test/support/temp_dir.h"

namespace corvalod {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::RunCommand;

void Sh(const std::vector<std::string>& argv) {
  auto r = RunCommand(argv);
  ASSERT_TRUE(r.ok()) << ::testing::PrintToString(argv) << ": " << r.output;
}

void WriteSysctl(const std::string& name, const std::string& value) {
  std::ofstream f("/proc/sys/net/" + name);
  f << value << "\n";
  f.close();
  ASSERT_TRUE(f) << name;
}

// A TCP socket made in the remote namespace, with 20 s time-outs so nothing hangs.
int RemoteSocket() {
  int fd = -1;
  int ns = open("/run/netns/remote", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(ns, 0);
  auto err = netlink::RunInNetNS(ns, [&]() -> errord::Error {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return {};
  });
  EXPECT_FALSE(err) << err.Message();
  close(ns);
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  return fd;
}

sockaddr_in Sin(const char* addr, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, addr, &sa.sin_addr);
  return sa;
}

size_t DNATEntries(const std::string& pinDir) {
  int fd = bpf_obj_get((pinDir + "/DNAT_RULES_MAP").c_str());
  if (fd < 0) return 0;
  size_t n = 0;
  uint32_t key = 0, next = 0;  // a DNAT_RULES_MAP key is four bytes
  int rc = bpf_map_get_next_key(fd, nullptr, &key);
  while (rc == 0) {
    ++n;
    rc = bpf_map_get_next_key(fd, &key, &next);
    key = next;
  }
  close(fd);
  return n;
}

std::string Tc(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"tc"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv).output;
}

TEST(BpfnatRuncE2ETest, PortForwardingAndSourceNATThroughTheDaemon) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    Sh({"ip", "netns", "add", "remote"});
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

    testsupport::TempDir dir;
    std::random_device rd;
    const std::string cgroupRoot = "/corvalod-bpfnat-e2e-" + std::to_string(rd() % 1000000);
    const testsupport::CgroupTreeGuard guard{cgroupRoot};
    std::string rootfs_error;
    ASSERT_TRUE(testsupport::MakeBusyboxRootfs(dir.Sub("busybox"), &rootfs_error)) << rootfs_error;
    testsupport::DaemonProcess daemon(dir, CORVALOD_BINARY,
                                      testsupport::RuncDaemonConfig(dir, {.shim = RUNC_SHIM_PATH,
                                                                          .ipRange = "10.213.0.1/22",
                                                                          .cgroupRoot = cgroupRoot,
                                                                          .maxInstances = 4,
                                                                          .networkLines = "nat_backend = \"bpfnat\"\n"}));
    daemon.Start({"-log-level", "debug"});
    auto dialed = testsupport::ApiClient::Dial(daemon.Socket(), 20s);
    ASSERT_TRUE(dialed.has_value()) << dialed.error().Message() << daemon.Diagnostics();
    auto& client = **dialed;

    // The remote listens; the sandbox says hello to it, then echoes on its own port 8080.
    int remote = RemoteSocket();
    int one = 1;
    setsockopt(remote, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    auto remote_addr = Sin("203.0.113.20", 9000);
    ASSERT_EQ(bind(remote, reinterpret_cast<sockaddr*>(&remote_addr), sizeof(remote_addr)), 0) << strerror(errno);
    ASSERT_EQ(listen(remote, 4), 0);

    v1::StartRequest req = testsupport::MakeStartRequest(
        {.id = "sbox-nat",
         .localRootfs = dir.Sub("busybox"),
         .command = {"/bin/sh", "-c", "echo hello | nc -w 10 203.0.113.20 9000; exec nc -ll -p 8080 -e cat"},
         .cwd = "/",
         .cpu = 500,
         .memory = 64,
         .stdoutPath = dir.Sub("sbox.out"),
         .stderrPath = dir.Sub("sbox.err")});
    req.add_ports("tcp:18080:8080");
    auto started = testsupport::RetryWhileUnavailable([&] { return client.Start(req); });
    ASSERT_TRUE(started.ok()) << started.status.error_message() << daemon.Diagnostics();

    // The backend chose ext0 by the default route and loaded an object whose pins are here.
    std::string pinDir;
    for (const char* mode : {"bpf_timer", "userspace"}) {
      if (fs::exists(std::string("/sys/fs/bpf/corvalod/bpfnat/") + mode)) pinDir = std::string("/sys/fs/bpf/corvalod/bpfnat/") + mode;
    }
    ASSERT_FALSE(pinDir.empty()) << daemon.Diagnostics();
    EXPECT_NE(Tc({"filter", "show", "dev", "ext0", "ingress"}).find("zr_bpfnat_in"), std::string::npos);
    EXPECT_NE(Tc({"filter", "show", "dev", "ext0", "egress"}).find("zr_bpfnat_out"), std::string::npos);
    EXPECT_EQ(DNATEntries(pinDir), 1u);

    // Source NAT: the remote sees the external address.
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    int conn = accept4(remote, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    ASSERT_GE(conn, 0) << strerror(errno) << testsupport::ReadText(dir.Sub("sbox.err"));
    char buf[64] = {};
    ASSERT_EQ(recv(conn, buf, 6, MSG_WAITALL), 6) << strerror(errno);
    EXPECT_EQ(std::string(buf, 6), "hello\n");
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
    EXPECT_EQ(std::string(text), "203.0.113.10");
    EXPECT_GE(ntohs(peer.sin_port), 61000);
    close(conn);
    close(remote);

    // Port forwarding: the remote reaches the sandbox's echo through host port 18080. The
    // listener may not be up yet; a refused connection is tried again.
    bool echoed = false;
    for (int i = 0; i < 100 && !echoed; ++i) {
      int c = RemoteSocket();
      auto host = Sin("203.0.113.10", 18080);
      if (connect(c, reinterpret_cast<sockaddr*>(&host), sizeof(host)) == 0) {
        EXPECT_EQ(send(c, "ping\n", 5, 0), 5);
        std::memset(buf, 0, sizeof(buf));
        echoed = recv(c, buf, 5, MSG_WAITALL) == 5 && std::string(buf, 5) == "ping\n";
      }
      close(c);
      if (!echoed) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(echoed) << testsupport::ReadText(dir.Sub("sbox.err")) << daemon.Diagnostics();

    v1::DeleteRequest del;
    del.set_id("sbox-nat");
    auto deleted = client.Delete(del);
    ASSERT_TRUE(deleted.ok()) << deleted.status.error_message() << daemon.Diagnostics();
    EXPECT_EQ(DNATEntries(pinDir), 0u);

    dialed->reset();
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Diagnostics();
    EXPECT_EQ(Tc({"filter", "show", "dev", "ext0", "ingress"}), "");
    EXPECT_EQ(Tc({"filter", "show", "dev", "ext0", "egress"}), "");
    EXPECT_EQ(Tc({"qdisc", "show", "dev", "ext0"}).find("clsact"), std::string::npos);
    EXPECT_FALSE(fs::exists("/sys/fs/bpf/corvalod"));
  });
}

}  // namespace
}  // namespace corvalod
