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

errord::Error ValidateEphemeralNetNSPath(const std::string& path) {
  const std::string clean = util::CleanPath(path);
  const auto slash = clean.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : clean.substr(0, slash));
  const std::string base = slash == std::string::npos ? clean : clean.substr(slash + 1);
  if (dir != kEphemeralNetNSDir) {
    return errord::Errorf("network namespace %q is outside %s", path, kEphemeralNetNSDir);
  }
  if (!base.starts_with("runc-")) return errord::Errorf("network namespace %q is not owned by runc", path);
  if (!config::IsValidSandboxID(base.substr(5))) {
    return errord::Errorf("network namespace %q has an invalid sandbox ID", path);
  }
  return {};
}

errord::Result<std::string> sandboxIDFromEphemeralNetNSPath(const std::string& path) {
  if (auto err = ValidateEphemeralNetNSPath(path)) return errord::Unexpected(err);
  const std::string clean = util::CleanPath(path);
  return clean.substr(clean.rfind('/') + 1 + 5);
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

errord::Result<util::UniqueFd> createNamedNetNS(const std::string& name) {
  const std::string path = std::string(kEphemeralNetNSDir) + "/" + name;
  errord::Result<util::UniqueFd> result = errord::Unexpected(errord::Error::New("namespace thread did not run"));
  // A thread of its own that ends after the call: should it fail to return to the daemon's
  // namespace, it runs nothing else of the daemon.
  std::thread worker([&] {
    util::UniqueFd current(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!current) {
      result = errord::Unexpected(
          errord::Errorf("open current network namespace: %w", errord::Error::FromErrno(errno)));
      return;
    }
    auto created = [&]() -> errord::Result<util::UniqueFd> {
      if (mkdir(kEphemeralNetNSDir, 0755) != 0 && errno != EEXIST) {
        return errord::Unexpected(errord::Errorf("mkdir %s: %w", kEphemeralNetNSDir, errord::Error::FromErrno(errno)));
      }
      if (!util::UniqueFd(open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0))) {
        return errord::Unexpected(errord::Errorf("create %s: %w", path, errord::Error::FromErrno(errno)));
      }
      if (unshare(CLONE_NEWNET) != 0) {
        int e = errno;
        unlink(path.c_str());
        return errord::Unexpected(errord::Errorf("unshare: %w", errord::Error::FromErrno(e)));
      }
      if (mount("/proc/thread-self/ns/net", path.c_str(), "none", MS_BIND, nullptr) != 0) {
        int e = errno;
        unlink(path.c_str());
        return errord::Unexpected(errord::Errorf("bind %s: %w", path, errord::Error::FromErrno(e)));
      }
      util::UniqueFd ns(open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!ns) {
        int e = errno;
        umount2(path.c_str(), MNT_DETACH);
        unlink(path.c_str());
        return errord::Unexpected(errord::Errorf("open %s: %w", path, errord::Error::FromErrno(e)));
      }
      return ns;
    }();
    if (!created) {
      // unshare may have moved the thread already; it ends here either way.
      result = errord::Unexpected(errord::Errorf("create named network namespace %s: %w", name, created.error()));
    } else if (setns(current.Get(), CLONE_NEWNET) != 0) {
      int e = errno;
      created->Reset();
      umount2(path.c_str(), MNT_DETACH);
      unlink(path.c_str());
      result = errord::Unexpected(
          errord::Errorf("restore current network namespace: %w", errord::Error::FromErrno(e)));
    } else {
      result = std::move(*created);
    }
  });
  worker.join();
  return result;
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

// Moves the peer (host index `peer_index`) into the namespace behind `netns_fd` and makes it
// "eth0" there with the record's address, "lo" up and the default route through the gateway.
errord::Error configureEphemeralNetNS(netlink::Handle& host, int netns_fd, int peer_index,
                                      const NetResource& record, int prefix,
                                      const std::string& sysctlRoot) {
  if (auto err = host.LinkSetDown(peer_index)) return errord::Errorf("set ephemeral peer veth down: %w", err);
  if (auto err = host.LinkSetNsFd(peer_index, netns_fd)) {
    return errord::Errorf("move ephemeral peer veth into netns: %w", err);
  }
  if (auto err = disablePeerForwarding(netns_fd, sysctlRoot, record.Interface->Name)) return err;
  auto inner = netlink::Handle::OpenInNetNS(netns_fd);
  if (!inner) return errord::Errorf("open ephemeral netns netlink handle: %w", inner.error());
  netlink::Handle& nl = **inner;
  auto link = nl.LinkByIndex(peer_index);
  if (!link) return errord::Errorf("find ephemeral peer veth in netns: %w", link.error());
  if (link->name != "eth0") {
    if (auto err = nl.LinkSetName(link->index, "eth0")) return errord::Errorf("rename ephemeral peer veth: %w", err);
    link = nl.LinkByName("eth0");
    if (!link) return errord::Errorf("find renamed ephemeral peer veth: %w", link.error());
  }
  if (auto err = nl.AddrReplace(link->index, record.Ip, prefix)) {
    return errord::Errorf("configure ephemeral sandbox address: %w", err);
  }
  if (auto err = nl.LinkSetUp(link->index)) return errord::Errorf("set ephemeral sandbox interface up: %w", err);
  auto lo = nl.LinkByName("lo");
  if (!lo) return errord::Errorf("find ephemeral loopback: %w", lo.error());
  if (auto err = nl.LinkSetUp(lo->index)) return errord::Errorf("set ephemeral loopback up: %w", err);
  if (auto err = nl.RouteReplace({.gateway = record.Gateway, .link_index = link->index})) {
    return errord::Errorf("configure ephemeral default route: %w", err);
  }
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

errord::Result<util::UniqueFd> prepareEphemeralNetNS(netlink::Handle& host, const NetResource& record,
                                                     const std::string& sysctlRoot) {
  auto prefix = ephemeralPrefix(record);
  if (!prefix) return errord::Unexpected(prefix.error());
  auto peer = host.LinkByName(record.Interface->Name);
  if (!peer) {
    return errord::Unexpected(
        errord::Errorf("find ephemeral peer veth %s: %w", record.Interface->Name, peer.error()));
  }
  auto ns = createNetNS();
  if (!ns) return errord::Unexpected(ns.error());
  // Failing here, the namespace ends with its descriptor, and the peer with it.
  if (auto err = configureEphemeralNetNS(host, ns->Get(), peer->index, record, *prefix, sysctlRoot)) {
    return errord::Unexpected(err);
  }
  return ns;
}

errord::Result<std::string> setupEphemeralNetwork(netlink::Handle& host, const std::string& sandboxID,
                                                  const NetResource& record, const std::string& sysctlRoot) {
  if (!config::IsValidSandboxID(sandboxID)) {
    return errord::Unexpected(errord::Errorf("invalid sandbox ID %q", sandboxID));
  }
  auto prefix = ephemeralPrefix(record);
  if (!prefix) return errord::Unexpected(prefix.error());

  const std::string name = "runc-" + sandboxID;
  const std::string path = std::string(kEphemeralNetNSDir) + "/" + name;
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    return errord::Unexpected(errord::Errorf("network namespace %s already exists", path));
  } else if (errno != ENOENT) {
    return errord::Unexpected(
        errord::Errorf("inspect network namespace %s: %w", path, errord::Error::FromErrno(errno)));
  }
  auto peer = host.LinkByName(record.Interface->Name);
  if (!peer) {
    return errord::Unexpected(
        errord::Errorf("find ephemeral peer veth %s: %w", record.Interface->Name, peer.error()));
  }
  const int peer_index = peer->index;

  auto ns = createNamedNetNS(name);
  if (!ns) return errord::Unexpected(ns.error());
  if (auto err = configureEphemeralNetNS(host, ns->Get(), peer_index, record, *prefix, sysctlRoot)) {
    ns->Reset();
    return errord::Unexpected(errord::Join(err, deleteEphemeralNetNS(path)));
  }
  ns->Reset();
  return path;
}

}  // namespace corvalod::networkmanager
