// The interface pool's restart recovery: it re-adopts the TAP devices and leases a previous run
// left, keeps the endpoints of sandboxes that still run, and removes the rest.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "internal/logging/logging.h"
#include "internal/util/fileutil.h"
#include "internal/util/netaddr.h"
#include "internal/util/strings.h"
#include "pkg/networkmanager/interface_pool.h"

namespace corvalod::networkmanager {
namespace {

// Whether the sandbox of bundle `dir` no longer holds its endpoint because its Delete has begun:
// the bundle is marked "deleting" (its runtime has ended the sandbox; the next start finishes the
// Delete), or its "released" file (one resource name a line) names the endpoint, "interface". A
// "released" file that cannot be read says nothing.
bool deleteReleasesEndpoint(const std::string& dir) {
  struct stat st {};
  if (stat((dir + "/deleting").c_str(), &st) == 0) return true;
  auto released = util::ReadFile(dir + "/released");
  if (!released) return false;
  for (const auto& line : util::Split(*released, '\n')) {
    if (line == "interface") return true;
  }
  return false;
}

// Whether a sandbox bundle below `root` (one with "meta.pb") records `lease` as its endpoint in
// the resource annotation of its "config.json" and still holds it. A bundle that cannot be read
// counts as holding it.
bool bundleHoldsLease(const std::string& root, const std::string& lease) {
  const auto wanted = nlohmann::json::parse(lease, nullptr, false);
  const std::string key = config::AnnotationKey("resource-interface");
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    const std::string dir = entry.path().string();
    struct stat st {};
    if (stat((dir + "/meta.pb").c_str(), &st) != 0) continue;
    if (deleteReleasesEndpoint(dir)) continue;
    auto text = util::ReadFile(dir + "/config.json");
    if (!text) return true;
    const auto spec = nlohmann::json::parse(*text, nullptr, false);
    if (spec.is_discarded()) return true;
    const auto annotations = spec.find("annotations");
    if (annotations == spec.end() || !annotations->is_object()) continue;
    const auto it = annotations->find(key);
    if (it == annotations->end() || !it->is_string()) continue;
    const std::string recorded = it->get<std::string>();
    if (recorded == lease) return true;
    const auto parsed = nlohmann::json::parse(recorded, nullptr, false);
    if (!parsed.is_discarded() && !wanted.is_discarded() && parsed == wanted) return true;
  }
  return false;
}

// Whether `ip` (text) lies inside the network of `gateway`/`prefix_len`.
bool InRange(const std::string& ip, uint32_t network, uint32_t mask) {
  auto a = util::ParseIPv4(ip);
  return a && (*a & mask) == network;
}

}  // namespace

errord::Error InterfacePool::load(std::set<std::string> candidates) {
  auto range = util::GenerateIp(IpRange_, 1);
  if (!range) return range.error();
  const uint32_t mask = range->prefix_len == 0 ? 0 : ~uint32_t{0} << (32 - range->prefix_len);
  const uint32_t network = *util::ParseIPv4(range->gateway) & mask;
  auto host = interfacesOnHost();
  if (!host) return host.error();

  std::set<std::string> hostVeths;
  std::map<std::string, HostInterface> strayPeers, hostTaps;
  std::map<std::string, NetResource> ephemeralLeases;
  std::map<std::string, std::string> activeTaps, retainedVeths;
  std::set<std::string> knownNamespaces;

  // 1. What the host holds.
  for (const auto& iface : *host) {
    const std::string& n = iface.Name;
    std::string ip;
    if (n.starts_with("hv.") || n.starts_with("pv.")) {
      ip = util::VethToIp(n);
    } else if (n.starts_with("tap.")) {
      ip = util::TapToIp(n);
    } else {
      continue;
    }
    if (ip.empty() || !InRange(ip, network, mask)) continue;
    if (n.starts_with("hv.")) {
      hostVeths.insert(ip);
    } else if (n.starts_with("pv.")) {
      strayPeers[ip] = iface;
    } else {
      hostTaps[ip] = iface;
    }
  }

  // 2. The stored leases, classified before any device is touched.
  for (const auto& text : leases_.List()) {
    auto res = NewNetResource(text);
    if (!res) return errord::Errorf("decode durable network lease: %w", res.error());
    if (!res->Interface) return errord::Errorf("durable network lease is missing interface metadata: %s", text);
    if (res->Lifecycle == kLifecycleEphemeral) {
      ephemeralLeases[text] = *res;
      continue;
    }
    const std::string& name = res->Interface->Name;
    if (res->EndpointType.empty() && name.starts_with("pv.")) {
      return errord::Errorf(
          "legacy pooled veth lease %s is still active; drain existing sandboxes before enabling the "
          "TAP interface cache",
          name);
    }
    if (res->SchemaVersion != NetResourceSchemaVersion || res->EndpointType != kEndpointTypeTap ||
        !name.starts_with("tap.")) {
      return errord::Errorf(
          "unsupported active pooled network lease schema=%d endpoint=%q interface=%q; drain existing "
          "sandboxes before upgrading",
          res->SchemaVersion, res->EndpointType, name);
    }
    if (!util::ParseIPv4(res->Ip) || !InRange(res->Ip, network, mask)) {
      return errord::Errorf("active pooled TAP lease has invalid IP %q", res->Ip);
    }
    if (auto it = activeTaps.find(res->Ip); it != activeTaps.end()) {
      return errord::Errorf("duplicate active TAP leases for %s: %s and %s", res->Ip, it->second, text);
    }
    activeTaps[res->Ip] = text;
    candidates.erase(res->Ip);
  }

  // 3. runc endpoints: kept while their sandbox is registered.
  for (const auto& [text, res] : ephemeralLeases) {
    const std::string& ip = res.Ip;
    if (!hostVeths.contains(ip)) {
      leases_.Remove(text);
      if (auto err = deleteEphemeral(res.NetNSPath)) {
        logging::Warnf("drop stale ephemeral lease %s: %v", text, err);
      }
      continue;
    }
    if (!sandboxRoot_.empty()) {
      auto id = sandboxIDFromEphemeralNetNSPath(res.NetNSPath);
      if (!id) {
        candidates.erase(ip);
        logging::Warnf("retain invalid ephemeral lease %s: %v", text, id.error());
        continue;
      }
      const std::string meta = sandboxRoot_ + "/" + id->str() + "/meta.pb";
      struct stat st {};
      if (stat(meta.c_str(), &st) != 0) {
        if (errno == ENOENT) {
          if (auto err = destroyDevice(*res.Interface)) {
            candidates.erase(ip);
            logging::Warnf("retain orphaned ephemeral lease %s: %v", text, err);
            continue;
          }
          hostVeths.erase(ip);
          leases_.Remove(text);
          if (auto err = deleteEphemeral(res.NetNSPath)) {
            logging::Warnf("delete orphaned ephemeral namespace %s: %v", res.NetNSPath, err);
          }
          continue;
        }
        candidates.erase(ip);
        logging::Warnf("retain ephemeral lease %s after metadata check failed: %v", text,
                       errord::Errorf("stat %s: %w", meta, errord::Error::FromErrno(errno)));
        continue;
      }
    }
    retainedVeths[ip] = text;
    knownNamespaces.insert(util::CleanPath(res.NetNSPath));
    candidates.erase(ip);
  }

  // 4. TAP devices: the device of an active lease goes UP, any other joins the idle queue.
  for (const auto& [ip, iface] : hostTaps) {
    auto link = links().LinkByName(iface.Name);
    if (!link) return errord::Errorf("recover pooled TAP %s: %w", iface.Name, link.error());
    auto fresh = tapResource(*link, ip);
    if (!fresh) return fresh.error();
    if (auto it = activeTaps.find(ip); it != activeTaps.end()) {
      auto stored = NewNetResource(it->second);
      if (!stored) return stored.error();
      if (stored->Interface->Index != 0 && stored->Interface->Index != link->index) {
        return errord::Errorf(
            "active pooled TAP %s was replaced externally (ifindex %d, durable lease records %d); "
            "remove the owning sandbox or restore the device",
            iface.Name, link->index, stored->Interface->Index);
      }
      if (auto err = setTapState(&*stored, true)) {
        return errord::Errorf("recover active pooled TAP %s: %w", iface.Name, err);
      }
    } else {
      if (auto err = setTapState(&*fresh, false)) {
        return errord::Errorf("recover idle pooled TAP %s: %w", iface.Name, err);
      }
      slots_.PushIdle(fresh->ToString());
    }
    candidates.erase(ip);
  }
  // A TAP is gone after a reboot, or after a shutdown killed between destroying the devices and
  // storing the empty lease list. A lease that no sandbox bundle records is then given back. One
  // that a sandbox still records (or whose owner cannot be told without the bundles) stops the
  // start, as that sandbox's endpoint is gone, unless the host restarted since the last recovery:
  // then no sandbox runs, and the lease stays with its sandbox, without a device, until that
  // sandbox gives it back, so its address cannot be handed out twice.
  const bool restarted = hostRestarted();
  for (const auto& text : lostTaps_.List()) {
    auto res = NewNetResource(text);
    if (!leases_.Has(text) || !res || hostTaps.contains(res->Ip)) lostTaps_.Remove(text);
  }
  for (const auto& [ip, text] : activeTaps) {
    if (hostTaps.contains(ip) || lostTaps_.Has(text)) continue;
    if (sandboxRoot_.empty() || bundleHoldsLease(sandboxRoot_, text)) {
      if (!restarted) return errord::Errorf("active pooled TAP for %s is missing (lease %s)", ip, text);
      logging::Warnf("pooled TAP for %s vanished with a host restart; its lease stays with its sandbox "
                     "until the sandbox is deleted (lease %s)",
                     ip, text);
      lostTaps_.Add(text);
      continue;
    }
    logging::Warnf("release pooled TAP lease for %s: its device is missing and no sandbox holds it "
                   "(lease %s)",
                   ip, text);
    leases_.Remove(text);
    candidates.insert(ip);
  }
  if (lostTaps_.Dirty()) {
    if (auto err = lostTaps_.Save()) return err;
  }

  // 5. Veth pairs left in the host namespace.
  for (const auto& [ip, peer] : strayPeers) {
    if (!hostVeths.contains(ip)) continue;
    if (retainedVeths.contains(ip)) {
      return errord::Errorf("ephemeral veth peer %s unexpectedly remains in the host namespace", peer.Name);
    }
    if (auto err = destroyDevice(peer)) {
      candidates.erase(ip);
      logging::Warnf("retain legacy idle veth for %s after cleanup failure: %v", ip, err);
      continue;
    }
    hostVeths.erase(ip);
    logging::Infof("deleted legacy idle pooled veth for %s during TAP cache migration", ip);
  }
  for (const auto& ip : hostVeths) {
    if (retainedVeths.contains(ip)) continue;
    HostInterface peer;
    peer.Name = util::IpToVeth(ip).second;
    if (auto err = destroyDevice(peer)) {
      candidates.erase(ip);
      logging::Warnf("retain orphaned host veth for %s after cleanup failure: %v", ip, err);
      continue;
    }
    logging::Warnf("deleted orphaned ephemeral host veth for %s", ip);
  }

  // 6. Named namespaces of runc endpoints that no kept lease names.
  auto entries = ephemeralNamespaces();
  if (!entries) {
    if (!errord::IsErrno(entries.error(), ENOENT)) return entries.error();
    entries = std::vector<std::string>{};
  }
  for (const auto& name : *entries) {
    if (!name.starts_with("runc-")) continue;
    const std::string path = std::string(kEphemeralNetNSDir) + "/" + name;
    if (knownNamespaces.contains(path)) continue;
    if (auto err = deleteEphemeral(path)) {
      logging::Warnf("delete orphaned ephemeral namespace %s: %v", path, err);
    }
  }

  // 7. What is left is free.
  for (const auto& ip : candidates) {
    if (InRange(ip, network, mask)) idleIp_.Push(ip);
  }
  logging::Debugf("load network interface idle num: %v, using num: %v, idle ip: %v", slots_.IdleLength(),
                  leases_.Size(), idleIp_.Length());
  return {};
}

}  // namespace corvalod::networkmanager
