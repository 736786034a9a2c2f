// Named network namespaces of runc endpoints: /var/run/netns/runc-<sandbox ID>.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <thread>

#include "config/config.h"
#include "internal/util/fileutil.h"
#include "internal/util/netaddr.h"
#include "pkg/networkmanager/interface_pool.h"

namespace corvalod::networkmanager {
namespace {

constexpr char kDefaultSysctlRoot[] = "/proc/sys/net/ipv4/conf";

bool ContainsNoSuch(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find("no such") != std::string::npos;
}

}  // namespace

// The path comes from a lease record, which may have been read back from the store: the
// identifier in it is made through the checked factory.
errord::Result<config::SandboxID> sandboxIDFromEphemeralNetNSPath(const std::string& path) {
  const std::string clean = util::CleanPath(path);
  const auto slash = clean.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : clean.substr(0, slash));
  const std::string base = slash == std::string::npos ? clean : clean.substr(slash + 1);
  if (dir != kEphemeralNetNSDir) {
    return errord::Unexpected(
        errord::Errorf("network namespace %q is outside %s", path, kEphemeralNetNSDir));
  }
  if (!base.starts_with("runc-")) {
    return errord::Unexpected(errord::Errorf("network namespace %q is not owned by runc", path));
  }
  std::optional<config::SandboxID> id = config::SandboxID::Parse(std::string_view(base).substr(5));
  if (!id) {
    return errord::Unexpected(
        errord::Errorf("network namespace %q has an invalid sandbox ID", path));
  }
  return std::move(*id);
}

errord::Error ValidateEphemeralNetNSPath(const std::string& path) {
  auto id = sandboxIDFromEphemeralNetNSPath(path);
  return id ? errord::Error() : id.error();
}

errord::Error deleteEphemeralNetNS(const std::string& path) {
  if (path.empty()) return {};
  if (auto err = ValidateEphemeralNetNSPath(path)) return err;
  const std::string clean = util::CleanPath(path);
  const std::string name = clean.substr(clean.rfind('/') + 1);
  const std::string bound = std::string(kEphemeralNetNSDir) + "/" + name;
  errord::Error err;
  // EINVAL: a file that is no longer a mount point; it is removed all the same.
  if (umount2(bound.c_str(), MNT_DETACH) != 0 && errno != EINVAL) {
    err = errord::Errorf("umount %s: %w", bound, errord::Error::FromErrno(errno));
  } else if (unlink(bound.c_str()) != 0) {
    err = errord::Errorf("remove %s: %w", bound, errord::Error::FromErrno(errno));
  }
  if (!err || errord::IsErrno(err, ENOENT) || ContainsNoSuch(err.Message())) return {};
  return errord::Errorf("delete network namespace %s: %w", name, err);
}

errord::Result<std::vector<std::string>> listNamedNetNS() {
  DIR* d = opendir(kEphemeralNetNSDir);
  if (!d) {
    return errord::Unexpected(
        errord::Errorf("open %s: %w", kEphemeralNetNSDir, errord::Error::FromErrno(errno)));
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

errord::Error disablePeerForwarding(int netns_fd, const std::string& sysctlRoot, const std::string& name) {
  if (!name.starts_with("pv.")) {
    return errord::Errorf("refuse to change forwarding on non-peer interface %q", name);
  }
  // /proc/sys/net shows the namespace of the thread that opens it.
  const std::string root = sysctlRoot.empty() ? kDefaultSysctlRoot : sysctlRoot;
  const std::string path = root + "/" + name + "/forwarding";
  auto write_zero = [&]() -> errord::Error {
    util::UniqueFd fd(open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!fd) return errord::Errorf("open %s: %w", path, errord::Error::FromErrno(errno));
    errord::Error err;
    if (write(fd.Get(), "0\n", 2) != 2) err = errord::Errorf("write %s: %w", path, errord::Error::FromErrno(errno));
    if (errord::Error closed = fd.Close(); closed && !err) err = errord::Errorf("close %s: %w", path, closed);
    return err;
  };
  errord::Error err = netns_fd < 0 ? write_zero() : netlink::RunInNetNS(netns_fd, write_zero);
  if (err) return errord::Errorf("disable IPv4 forwarding on peer interface %s: %w", name, err);
  return {};
}

namespace {

// The checks of a runc endpoint's record before its namespace is made; the prefix length of its
// mask.
errord::Result<int> ephemeralPrefix(const NetResource& record) {
  if (!record.Interface || record.Interface->Name.empty()) {
    return errord::Unexpected(errord::Error::New("ephemeral network interface is missing"));
  }
  if (!util::ParseIPv4(record.Ip) || !util::ParseIPv4(record.Gateway)) {
    return errord::Unexpected(errord::Error::New("ephemeral network requires IPv4 address and gateway"));
  }
  if (record.Mask.size() == 4) {
    uint32_t m = (uint32_t{record.Mask[0]} << 24) | (uint32_t{record.Mask[1]} << 16) |
                 (uint32_t{record.Mask[2]} << 8) | uint32_t{record.Mask[3]};
    const int ones = std::popcount(m);
    if (m == (ones == 0 ? 0 : ~uint32_t{0} << (32 - ones))) return ones;
  }
  return errord::Unexpected(errord::Error::New("ephemeral network requires an IPv4 mask"));
}

// Lets every group of the namespace open ICMP echo sockets (SOCK_DGRAM, IPPROTO_ICMP), so that
// ping works in a sandbox that holds no CAP_NET_RAW. The setting is the namespace's own and sits
// beside the per-interface directory `confRoot`, as seen from the calling thread's namespace.
errord::Error allowPingSockets(const std::string& confRoot) {
  const std::string path = confRoot.substr(0, confRoot.rfind('/') + 1) + "ping_group_range";
  util::UniqueFd fd(open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  errord::Error err;
  constexpr std::string_view kAllGroups = "0 2147483647\n";
  if (!fd) {
    err = errord::Errorf("open %s: %w", path, errord::Error::FromErrno(errno));
  } else if (write(fd.Get(), kAllGroups.data(), kAllGroups.size()) !=
             static_cast<ssize_t>(kAllGroups.size())) {
    err = errord::Errorf("write %s: %w", path, errord::Error::FromErrno(errno));
  } else if (errord::Error closed = fd.Close()) {
    err = errord::Errorf("close %s: %w", path, closed);
  }
  if (err) return errord::Errorf("allow ICMP echo sockets in the sandbox namespace: %w", err);
  return {};
}

}  // namespace

errord::Result<util::UniqueFd> createNetNS() {
  errord::Result<util::UniqueFd> result = errord::Unexpected(errord::Error::New("namespace thread did not run"));
  // As in createNamedNetNS: a thread of its own, which ends after the call.
  std::thread worker([&] {
    util::UniqueFd current(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!current) {
      result = errord::Unexpected(
          errord::Errorf("open current network namespace: %w", errord::Error::FromErrno(errno)));
      return;
    }
    if (unshare(CLONE_NEWNET) != 0) {
      result = errord::Unexpected(
          errord::Errorf("create network namespace: %w", errord::Errorf("unshare: %w", errord::Error::FromErrno(errno))));
      return;
    }
    util::UniqueFd ns(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    const int open_errno = errno;
    if (setns(current.Get(), CLONE_NEWNET) != 0) {
      result = errord::Unexpected(
          errord::Errorf("restore current network namespace: %w", errord::Error::FromErrno(errno)));
    } else if (!ns) {
      result = errord::Unexpected(
          errord::Errorf("create network namespace: %w", errord::Error::FromErrno(open_errno)));
    } else {
      result = std::move(ns);
    }
  });
  worker.join();
  return result;
}

errord::Error bindNetNS(int netns_fd, const std::string& name) {
  const std::string path = std::string(kEphemeralNetNSDir) + "/" + name;
  auto fail = [&](const std::string& what, int e) {
    return errord::Errorf("create named network namespace %s: %w", name,
                          errord::Errorf("%s %s: %w", what, path, errord::Error::FromErrno(e)));
  };
  if (mkdir(kEphemeralNetNSDir, 0755) != 0 && errno != EEXIST) return fail("mkdir", errno);
  if (!util::UniqueFd(open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0))) {
    return fail("create", errno);
  }
  const std::string source = "/proc/self/fd/" + std::to_string(netns_fd);
  if (mount(source.c_str(), path.c_str(), "none", MS_BIND, nullptr) != 0) {
    const int e = errno;
    unlink(path.c_str());
    return fail("bind", e);
  }
  return {};
}

errord::Result<EphemeralEndpoint> buildEphemeralEndpoint(netlink::Handle& host,
                                                         const EphemeralEndpointSpec& spec,
                                                         bool* pairCreated) {
  *pairCreated = false;
  NetResource record;
  record.Ip = spec.ip;
  record.Gateway = spec.gateway;
  record.Mask = spec.mask;
  record.Interface = HostInterface{.Name = spec.peerName};
  auto prefix = ephemeralPrefix(record);
  if (!prefix) return errord::Unexpected(prefix.error());
  if (spec.bridgeIndex <= 0) {
    return errord::Unexpected(errord::Errorf("LinkSetMaster failed: %v",
                                             errord::Errorf("%w: %s", netlink::ErrLinkNotFound, kBridgeName)));
  }
  const std::string root = spec.sysctlRoot.empty() ? kDefaultSysctlRoot : spec.sysctlRoot;
  EphemeralEndpoint built;
  errord::Error err;
  // One thread of its own, which ends after the call: it makes the namespace, and the inside of
  // it is configured from there (a netlink socket and /proc/sys/net act in the namespace of the
  // thread that opens them); the host's requests go through `host`, whatever the thread's
  // namespace.
  std::thread worker([&] {
    util::UniqueFd current(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!current) {
      err = errord::Errorf("open current network namespace: %w", errord::Error::FromErrno(errno));
      return;
    }
    if (unshare(CLONE_NEWNET) != 0) {
      err = errord::Errorf("create network namespace: %w",
                           errord::Errorf("unshare: %w", errord::Error::FromErrno(errno)));
      return;
    }
    built.netns.Reset(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!built.netns) {
      err = errord::Errorf("create network namespace: %w", errord::Error::FromErrno(errno));
    } else {
      err = [&]() -> errord::Error {
        // The peer is born inside the namespace as "eth0": no move between namespaces and no
        // rename, each of which waits for the kernel's network grace periods under its lock.
        if (auto e = host.LinkAddVeth(spec.hostName, "eth0", built.netns.Get())) {
          return errord::Errorf("create ip link failed: %v", e);
        }
        *pairCreated = true;
        auto inner = netlink::Handle::Open();
        if (!inner) return errord::Errorf("open ephemeral netns netlink handle: %w", inner.error());
        netlink::Handle& nl = **inner;
        auto peer = nl.LinkByName("eth0");
        if (!peer) return errord::Errorf("get peer device %s failed: %v", spec.peerName, peer.error());
        built.peer = *peer;
        // A device's IPv4 settings start from the namespace's defaults, copied from the host's.
        const std::string path = root + "/eth0/forwarding";
        util::UniqueFd fd(open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
        errord::Error fwd;
        if (!fd) {
          fwd = errord::Errorf("open %s: %w", path, errord::Error::FromErrno(errno));
        } else if (write(fd.Get(), "0\n", 2) != 2) {
          fwd = errord::Errorf("write %s: %w", path, errord::Error::FromErrno(errno));
        } else if (errord::Error closed = fd.Close()) {
          fwd = errord::Errorf("close %s: %w", path, closed);
        }
        if (fwd) return errord::Errorf("disable IPv4 forwarding on peer interface %s: %w", spec.peerName, fwd);
        if (auto e = allowPingSockets(root)) return e;
        if (auto e = nl.AddrReplace(peer->index, spec.ip, *prefix)) {
          return errord::Errorf("configure ephemeral sandbox address: %w", e);
        }
        if (auto e = nl.LinkSetUp(peer->index)) return errord::Errorf("set ephemeral sandbox interface up: %w", e);
        auto lo = nl.LinkByName("lo");
        if (!lo) return errord::Errorf("find ephemeral loopback: %w", lo.error());
        if (auto e = nl.LinkSetUp(lo->index)) return errord::Errorf("set ephemeral loopback up: %w", e);
        if (auto e = nl.RouteReplace({.gateway = spec.gateway, .link_index = peer->index})) {
          return errord::Errorf("configure ephemeral default route: %w", e);
        }
        return {};
      }();
    }
    if (setns(current.Get(), CLONE_NEWNET) != 0) {
      err = errord::Join(err, errord::Errorf("restore current network namespace: %w", errord::Error::FromErrno(errno)));
    }
  });
  worker.join();
  if (!err && *pairCreated) {
    err = [&]() -> errord::Error {
      auto link = host.LinkByName(spec.hostName);
      if (!link) return errord::Errorf("get host device %s failed: %v", spec.hostName, link.error());
      if (auto e = host.LinkSetUp(link->index)) return errord::Errorf("set host veth up failed: %v", e);
      if (auto e = host.LinkSetMaster(link->index, spec.bridgeIndex)) return errord::Errorf("LinkSetMaster failed: %v", e);
      return {};
    }();
  }
  if (err) {
    // The caller deletes the pair by its host end; the namespace ends with its descriptor.
    return errord::Unexpected(err);
  }
  return built;
}

}  // namespace corvalod::networkmanager
