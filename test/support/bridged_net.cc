/*
 * Builds the bridged network by running `ip` commands in the constructor, then runs python3
 * scripts inside its namespaces to make and probe traffic. listenTCP and udpStream go through
 * serve, which returns once the process has started and not once its socket is bound, so connects
 * and udpArrives poll for the effect. The number of packets received travels between processes in
 * a file the receiver rewrites.
 */
#include "test/support/bridged_net.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <tuple>

#include "internal/util/context.h"
#include "internal/util/fileutil.h"
#include "internal/util/strings.h"
#include "test/support/command.h"

namespace corvalod::testsupport {

namespace {

// Records a failed command with its output as a non-fatal failure, so the constructor still runs
// the commands that follow.
void Must(const std::vector<std::string>& argv) {
  auto r = RunCommand(argv);
  EXPECT_TRUE(r.ok()) << util::JoinStrings(argv, " ") << ": " << r.output;
}

}  // namespace

BridgedNamespaces::BridgedNamespaces() {
  Must({"ip", "link", "add", "br0", "type", "bridge"});
  Must({"ip", "addr", "add", "10.0.0.1/24", "dev", "br0"});
  Must({"ip", "link", "set", "br0", "up"});
  for (const auto& [ns, host, addr] : {std::tuple{"sb", "vh0", "10.0.0.2/24"},
                                       std::tuple{"peer", "ph0", "10.0.0.9/24"}}) {
    Must({"ip", "netns", "add", ns});
    // Creates the inner end straight inside `ns`, which must therefore exist by now. Both pairs
    // can call that end eth0 because each sits in its own namespace.
    Must({"ip", "link", "add", host, "type", "veth", "peer", "name", "eth0", "netns", ns});
    Must({"ip", "link", "set", host, "master", "br0", "up"});
    Must({"ip", "-n", ns, "addr", "add", addr, "dev", "eth0"});
    Must({"ip", "-n", ns, "link", "set", "eth0", "up"});
    Must({"ip", "-n", ns, "link", "set", "lo", "up"});
  }
}

void BridgedNamespaces::serve(const std::string& ns, const std::string& script,
                              const std::string& arg) {
  util::Command cmd;
  cmd.args = {"ip", "netns", "exec", ns, "python3", "-c", script, arg};
  cmd.stdout_to = util::Output::Null();
  cmd.stderr_to = util::Output::Null();
  auto p = util::Start(util::Background(), cmd);
  // A failed start returns from serve alone: the caller runs on, and nothing is added to procs.
  ASSERT_TRUE(p.has_value());
  procs.push_back(std::move(*p));
}

void BridgedNamespaces::listenTCP(const std::string& ns, int port) {
  serve(ns,
        "import socket,sys\n"
        "s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
        "s.bind(('0.0.0.0',int(sys.argv[1])));s.listen(64)\n"
        "while True:\n  c,_=s.accept();c.close()\n",
        std::to_string(port));
}

bool BridgedNamespaces::connects(const std::string& ns, const std::string& ip, int port) {
  // Refusal is retried every 50 ms until 10 s have passed, then exits 2. Any other error, a 2 s
  // timeout included, exits 1 at once. ConnectionRefusedError is a kind of OSError, so its handler
  // has to come first.
  auto r = RunCommand({"ip", "netns", "exec", ns, "python3", "-c",
                       "import socket,sys,time\n"
                       "end=time.time()+10\n"
                       "while True:\n"
                       "  try:\n"
                       "    socket.create_connection((sys.argv[1],int(sys.argv[2])),timeout=2)"
                       ";sys.exit(0)\n"
                       "  except ConnectionRefusedError:\n"
                       "    if time.time()>end: sys.exit(2)\n"
                       "    time.sleep(0.05)\n"
                       "  except OSError:\n"
                       "    sys.exit(1)\n",
                       ip, std::to_string(port)});
  return r.ok();
}

void BridgedNamespaces::udpStream(const std::string& counted) {
  serve("peer",
        "import socket,sys\n"
        "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.bind(('0.0.0.0',9999))\n"
        "n=0\n"
        "while True:\n"
        "  s.recv(100);n+=1\n"
        "  open(sys.argv[1],'w').write(str(n))\n",
        counted);
  serve("sb",
        "import socket,time,sys\n"
        "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
        "while True:\n"
        "  s.sendto(b'x',('10.0.0.9',9999));time.sleep(0.001)\n",
        "");
}

bool BridgedNamespaces::udpArrives(const std::string& counted) {
  // 200 tries 50 ms apart make the 10 s. Only the file's presence counts, not its number: the
  // receiver truncates it for each packet, so a read may find it empty.
  for (int i = 0; i < 200; ++i) {
    if (util::ReadFile(counted).has_value()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace corvalod::testsupport
