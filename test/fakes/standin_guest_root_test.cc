// The stand-in runtime's TAP mode on a real bridge and TAP: the command runs in a namespace of its
// own whose frames leave through the sandbox's TAP, and a second handler on the same state
// directory adopts what the first one left running.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/util/unique_fd.h"
#include "test/fakes/standin_handler.h"
#include "test/support/command.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod::fakes {
namespace {

using namespace std::chrono_literals;

void Sh(const std::vector<std::string>& argv) {
  auto r = testsupport::RunCommand(argv);
  ASSERT_TRUE(r.ok()) << argv[0] << ": " << r.output;
}

runtime::StartConfig TapConfig(const std::string& id, std::vector<std::string> command,
                               const std::string& out) {
  runtime::StartConfig c;
  c.ID = id;
  c.Command = std::move(command);
  c.Stdout = out;
  c.Stderr = out;
  networkmanager::NetResource net;
  net.EndpointType = std::string(networkmanager::kEndpointTypeTap);
  net.Interface = networkmanager::HostInterface{.Index = 0, .MTU = 1400, .Name = "tap0"};
  net.GuestMAC = {0x02, 0xfc, 10, 77, 0, 2};
  net.Ip = "10.77.0.2";
  net.Mask = {255, 255, 255, 0};
  net.Gateway = "10.77.0.1";
  c.Network = net;
  return c;
}

// Accepts one connection on `listener` within 20 s and returns what the peer sent (until its end,
// or 20 s of silence) and its address.
std::pair<std::string, std::string> AcceptOne(int listener) {
  struct pollfd pfd = {listener, POLLIN, 0};
  if (::poll(&pfd, 1, 20000) != 1) return {"", "no connection"};
  sockaddr_in peer{};
  socklen_t len = sizeof(peer);
  util::UniqueFd conn(::accept(listener, reinterpret_cast<sockaddr*>(&peer), &len));
  if (!conn.Valid()) return {"", "accept failed"};
  const timeval limit{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(conn.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(conn.Get(), buf, sizeof(buf))) > 0;) got.append(buf, size_t(n));
  char addr[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof(addr));
  return {got, addr};
}

TEST(StandinGuestRootTest, CommandTalksThroughTheTAPAndIsAdoptedAfterARestart) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    Sh({"ip", "link", "add", "br0", "type", "bridge"});
    Sh({"ip", "addr", "add", "10.77.0.1/24", "dev", "br0"});
    Sh({"ip", "link", "set", "br0", "up"});
    Sh({"ip", "tuntap", "add", "dev", "tap0", "mode", "tap"});
    Sh({"ip", "link", "set", "tap0", "master", "br0", "up"});
    util::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(7000);
    ::inet_pton(AF_INET, "10.77.0.1", &addr.sin_addr);
    ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(listener.Get(), 4), 0);

    StandinHandler::Options options{.guestProgram = CORVALOD_STANDIN_GUEST,
                                    .stateDir = dir.Sub("guests")};
    auto ctx = util::Background();
    {
      StandinHandler handler(nullptr, options);
      // The guest sees its own eth0 with the lease's address and MTU, and reaches the bridge.
      ASSERT_FALSE(handler.Start(
          ctx, TapConfig("sbox-a",
                         {"/bin/sh", "-c",
                          "ip -o -4 addr show eth0; ip -o link show eth0;"
                          "exec python3 -c \"import socket;s=socket.create_connection(('10.77.0.1',7000),"
                          "timeout=15);s.sendall(b'hello from the guest')\""},
                         dir.Sub("a.out"))));
      auto [got, from] = AcceptOne(listener.Get());
      EXPECT_EQ(got, "hello from the guest");
      EXPECT_EQ(from, "10.77.0.2");
      auto exit = handler.Wait(ctx, "sbox-a");
      ASSERT_TRUE(exit.has_value()) << exit.error().Message();
      EXPECT_EQ(exit->ExitCode, 0);
      std::ifstream in(dir.Sub("a.out"));
      std::string out((std::istreambuf_iterator<char>(in)), {});
      EXPECT_NE(out.find("inet 10.77.0.2/24"), std::string::npos) << out;
      EXPECT_NE(out.find("mtu 1400 "), std::string::npos) << out;
      EXPECT_NE(out.find("link/ether 02:fc:0a:4d:00:02 "), std::string::npos) << out;
      ASSERT_FALSE(handler.Delete(ctx, "sbox-a"));

      // Without a TAP endpoint there is nothing to relay.
      auto bare = TapConfig("sbox-b", {"/bin/true"}, "");
      bare.Network.reset();
      EXPECT_EQ(handler.Start(ctx, bare).Message(),
                "sandbox sbox-b has no TAP endpoint for the stand-in guest");

      // The TAP is free again once its last user is gone: a long runner takes it.
      ASSERT_FALSE(handler.Start(ctx, TapConfig("sbox-c", {"/bin/sleep", "600"}, "")));
      const int64_t pid = handler.PidOf("sbox-c");
      // A record of a process that is not the one recorded (a reused pid) is dropped.
      std::ofstream(dir.Sub("guests/sbox-stale.pid")) << ::getpid() << " 1\n";

      StandinHandler restarted(nullptr, options);
      auto listed = restarted.List(ctx);
      ASSERT_TRUE(listed.has_value());
      ASSERT_EQ(listed->size(), 1u);
      EXPECT_EQ((*listed)[0].ID, "sbox-c");
      EXPECT_EQ((*listed)[0].InitProcessPid, pid);
      EXPECT_EQ((*listed)[0].Status, "running");
      EXPECT_FALSE(std::filesystem::exists(dir.Sub("guests/sbox-stale.pid")));
      ASSERT_FALSE(restarted.Delete(ctx, "sbox-c"));
      auto ended = handler.Wait(ctx, "sbox-c");
      ASSERT_TRUE(ended.has_value());
      EXPECT_EQ(ended->ExitCode, 128 + SIGKILL);
      EXPECT_FALSE(std::filesystem::exists(dir.Sub("guests/sbox-c.pid")));
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.Sub("guests")));
  });
}

}  // namespace
}  // namespace corvalod::fakes
