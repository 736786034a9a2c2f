// The stand-in runtime's guest: a network namespace of its own behind the sandbox's TAP, in which
// the sandbox's command runs, as a virtual machine would see the TAP from its side.
//
//   corvalod_standin_guest --tap NAME --mac aa:bb:cc:dd:ee:ff --address IP/PREFIX
//                          --gateway IP [--mtu N] -- COMMAND [ARG...]
//
// It attaches to the host's TAP NAME, makes a new network namespace with loopback up and a TAP
// "eth0" that carries the MAC, MTU and address, with the default route through the gateway, then
// starts COMMAND there and copies every frame between the two TAPs until the command has ended and
// the guest's last frames are through; it then ends with the command's status (128 + the signal
// for a command killed by one). The command dies
// with the program (PR_SET_PDEATHSIG), so killing the program ends the sandbox, and once the
// program's end is seen its TAP is free for the next user. Set-up failures are printed to standard
// error and end the program with status 125 before the command runs.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal/util/unique_fd.h"
#include "internal/util/process.h"
#include "pkg/errord/errord.h"
#include "pkg/errord/format.h"
#include "pkg/networkmanager/netlink/netlink.h"

namespace corvalod::fakes {
namespace {

constexpr int kSetupFailed = 125;

struct Args {
  std::string tap;
  std::vector<uint8_t> mac;
  std::string ip;
  int prefix = 0;
  std::string gateway;
  uint32_t mtu = 0;
  std::vector<std::string> command;
};

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "corvalod_standin_guest: %s\n", what.c_str());
  std::exit(kSetupFailed);
}

std::vector<uint8_t> ParseMAC(const std::string& text) {
  std::vector<uint8_t> mac;
  unsigned b[6];
  char tail;
  if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4],
                  &b[5], &tail) != 6) {
    Fail("bad --mac " + text);
  }
  for (unsigned v : b) mac.push_back(static_cast<uint8_t>(v));
  return mac;
}

Args Parse(int argc, char** argv) {
  Args a;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) Fail("flag " + flag + " needs a value");
    const std::string value = argv[++i];
    if (flag == "--tap") {
      a.tap = value;
    } else if (flag == "--mac") {
      a.mac = ParseMAC(value);
    } else if (flag == "--address") {
      const auto slash = value.find('/');
      if (slash == std::string::npos) Fail("--address needs IP/PREFIX, got " + value);
      a.ip = value.substr(0, slash);
      a.prefix = std::atoi(value.c_str() + slash + 1);
      if (a.prefix <= 0 || a.prefix > 32) Fail("bad prefix in --address " + value);
    } else if (flag == "--gateway") {
      a.gateway = value;
    } else if (flag == "--mtu") {
      a.mtu = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    } else {
      Fail("unknown flag " + flag);
    }
  }
  for (; i < argc; ++i) a.command.emplace_back(argv[i]);
  if (a.tap.empty() || a.ip.empty() || a.command.empty()) {
    Fail("usage: --tap NAME --mac MAC --address IP/PREFIX --gateway IP [--mtu N] -- COMMAND...");
  }
  return a;
}

// Attaches to the TAP `name` of the calling thread's namespace, creating it (not persistent)
// when it does not exist.
util::UniqueFd OpenTAP(const std::string& name) {
  auto fd = util::OpenFd("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (!fd) Fail("open /dev/net/tun: " + fd.error().Message());
  struct ifreq req {};
  if (name.size() >= sizeof(req.ifr_name)) Fail("TAP name too long: " + name);
  std::memcpy(req.ifr_name, name.data(), name.size());
  req.ifr_flags = IFF_TAP | IFF_NO_PI;
  if (::ioctl(fd->Get(), TUNSETIFF, &req) < 0) {
    Fail(errord::Sprintf("attach to TAP %s: %s", name, std::strerror(errno)));
  }
  return std::move(*fd);
}

void Check(const errord::Error& err, const std::string& what) {
  if (err) Fail(what + ": " + err.Message());
}

void ConfigureGuest(const Args& a) {
  auto handle = netlink::Handle::Open();
  if (!handle) Fail("netlink: " + handle.error().Message());
  auto& h = **handle;
  auto lo = h.LinkByName("lo");
  if (!lo) Fail("find lo: " + lo.error().Message());
  Check(h.LinkSetUp(lo->index), "set lo up");
  auto eth = h.LinkByName("eth0");
  if (!eth) Fail("find eth0: " + eth.error().Message());
  if (!a.mac.empty()) Check(h.LinkSetHardwareAddr(eth->index, a.mac), "set eth0 MAC");
  if (a.mtu != 0) Check(h.LinkSetMTU(eth->index, a.mtu), "set eth0 MTU");
  Check(h.AddrAdd(eth->index, a.ip, a.prefix), "add eth0 address");
  Check(h.LinkSetUp(eth->index), "set eth0 up");
  if (!a.gateway.empty()) {
    Check(h.RouteAdd(netlink::Route{.dst = "", .gateway = a.gateway, .link_index = eth->index}),
          "add default route");
  }
}

// After the command's end the relay still copies what the guest's kernel sends on its behalf
// (the rest of a socket's data, its FIN), as a machine outlives one of its processes: until the
// guest has been quiet this long, and at most kDrainLimit.
constexpr int kDrainQuietMs = 300;
constexpr int kDrainLimitMs = 3000;

// Copies frames both ways until the command ends and the guest has drained, then ends with the
// command's status.
[[noreturn]] void Relay(int host, int guest, pid_t command) {
  auto opened = util::OpenPidfd(command);
  if (!opened) {
    ::kill(command, SIGKILL);
    Fail(std::string("pidfd_open: ") + std::strerror(opened.error().Errno()));
  }
  const util::UniqueFd pidfd = std::move(*opened);
  std::vector<char> buf(65536);
  struct pollfd fds[3] = {{host, POLLIN, 0}, {guest, POLLIN, 0}, {pidfd.Get(), POLLIN, 0}};
  int exitCode = -1;  // set once the command has ended
  auto drainEnd = std::chrono::steady_clock::time_point::max();
  for (;;) {
    const int ready = ::poll(fds, exitCode < 0 ? 3 : 2, exitCode < 0 ? -1 : kDrainQuietMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      Fail(std::string("poll: ") + std::strerror(errno));
    }
    if (exitCode >= 0 && (ready == 0 || std::chrono::steady_clock::now() >= drainEnd)) {
      std::exit(exitCode);
    }
    if (exitCode < 0 && fds[2].revents) {
      int status = 0;
      while (::waitpid(command, &status, 0) < 0 && errno == EINTR) {
      }
      exitCode = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
      drainEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainLimitMs);
    }
    for (int i = 0; i < 2; ++i) {
      // The host TAP deleted under us: nothing can reach the sandbox any more.
      if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) Fail("TAP failed");
      if (!(fds[i].revents & POLLIN)) continue;
      const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) Fail("TAP read failed");
      // A frame the other side cannot take (its link down for a moment) is lost, as on a wire.
      (void)!::write(fds[1 - i].fd, buf.data(), static_cast<size_t>(n));
    }
  }
}

int Main(int argc, char** argv) {
  const Args a = Parse(argc, argv);
  util::UniqueFd host = OpenTAP(a.tap);
  if (::unshare(CLONE_NEWNET) != 0) Fail(std::string("unshare network namespace: ") + strerror(errno));
  util::UniqueFd guest = OpenTAP("eth0");
  ConfigureGuest(a);

  const pid_t self = ::getpid();
  const pid_t command = ::fork();
  if (command < 0) Fail(std::string("fork: ") + std::strerror(errno));
  if (command == 0) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != self) _exit(kSetupFailed);
    // Both TAP descriptors are close-on-exec: the command holds neither.
    std::vector<char*> args;
    for (const auto& arg : a.command) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    const int err = errno;
    std::fprintf(stderr, "corvalod_standin_guest: exec %s: %s\n", args[0], std::strerror(err));
    _exit(err == ENOENT ? 127 : 126);
  }
  Relay(host.Get(), guest.Get(), command);
}

}  // namespace
}  // namespace corvalod::fakes

int main(int argc, char** argv) { return corvalod::fakes::Main(argc, argv); }
