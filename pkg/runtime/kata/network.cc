/*
 * Turns a leased TAP device and a bundle into the files a Kata shim reads, and undoes that later
 * from a record kept in the bundle. prepareKataNetwork checks the lease, clears what an earlier
 * attempt left, checks the link in the kernel, and only then writes the DAN file, the state file
 * and the edited config.json. cleanupKataNetwork needs just the bundle path, because the state
 * file tells it what to remove. Separately, prepareKataResourceSpec sizes the machine through
 * annotations and swaps in a reduced config.json until the function it returns is called.
 */
#include "pkg/runtime/kata/network.h"

#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "internal/logging/logging.h"
#include "internal/util/fileutil.h"
#include "internal/util/netaddr.h"
#include "pkg/networkmanager/netlink/netlink.h"
#include "pkg/runtime/bundle_loader.h"
#include "pkg/runtime/kata/runtimeoptions.pb.h"

namespace corvalod::runtime::kata {

namespace {

using errord::Error;
using json = nlohmann::ordered_json;


std::string macText(const std::vector<uint8_t>& mac) {
  std::string out;
  for (size_t i = 0; i < mac.size(); ++i) {
    // Room for the longest piece, a colon and two hex digits, plus the terminating NUL.
    char b[4];
    std::snprintf(b, sizeof(b), i == 0 ? "%02x" : ":%02x", mac[i]);
    out += b;
  }
  return out;
}

// Call it straight after the failing call, before anything else can overwrite errno.
Error networkErrnoError() { return Error::FromErrno(errno); }

// `what` is a format string that takes the path and then the error. A file that is already gone
// counts as removed, so clean-ups can be repeated.
void removeLogged(const std::string& path, const char* what) {
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
    logging::Warnf(what, path, networkErrnoError());
  }
}

}  // namespace

// Looks at the lease alone; whether the device exists and is a TAP is left to prepareKataNetwork.
// The interface check comes first because callers dereference res->Interface once this has passed.
Error validateKataNetworkResource(const std::optional<networkmanager::NetResource>& res) {
  if (!res || !res->Interface || res->Interface->Name.empty()) {
    return Error::New("Kata network interface is missing");
  }
  if (res->SchemaVersion != networkmanager::NetResourceSchemaVersion || res->EndpointType != "tap") {
    return errord::Errorf("Kata DAN requires a versioned TAP endpoint, got schema=%d endpoint=%q",
                          res->SchemaVersion, res->EndpointType);
  }
  if (!util::ParseIPv4(res->Ip)) return Error::New("Kata DAN requires an IPv4 address");
  if (!util::ParseIPv4(res->Gateway)) return Error::New("Kata DAN requires an IPv4 gateway");
  if (util::MaskPrefixLength(res->Mask) < 0) return Error::New("Kata DAN requires an IPv4 network mask");
  if (res->GuestHardwareAddr().empty()) return Error::New("Kata DAN requires a guest MAC address");
  return {};
}

errord::Result<std::function<void()>> prepareKataNetwork(
    const std::string& id, const std::string& bundle,
    const std::optional<networkmanager::NetResource>& res, const std::string& danDir) {
  if (auto err = validateKataNetworkResource(res)) return errord::Unexpected(err);
  // Runs after the lease check, so a refused lease leaves the files of an earlier attempt alone,
  // but before the link check, so a bad link does not.
  cleanupKataNetwork(bundle);
  const std::string tap = res->Interface->Name;
  const std::string danPath = danDir + "/" + id + ".json";

  auto handle = netlink::Handle::Open();
  if (!handle) {
    return errord::Unexpected(errord::Errorf("find cached Kata TAP %s: %w", tap, handle.error()));
  }
  auto link = (*handle)->LinkByName(tap);
  if (!link) {
    return errord::Unexpected(errord::Errorf("find cached Kata TAP %s: %w", tap, link.error()));
  }
  // The kernel reports a TAP as link kind "tuntap"; a veth of the right name is refused here,
  // before anything is written.
  if (link->Type() != "tuntap") {
    return errord::Unexpected(errord::Errorf("cached Kata endpoint %s has type %q, want tuntap",
                                             tap, link->Type()));
  }

  // Captures copies, since the function outlives this call. The TAP itself is left alone.
  std::function<void()> cleanupNetwork = [danPath, bundle]() {
    removeLogged(danPath, "kata: remove DAN config %s: %v");
    (void)std::remove((bundle + "/" + kKataNetworkStateFile).c_str());
  };
  // Each step runs only if the one before succeeded. The config.json edit comes last because
  // cleanupNetwork only deletes files and could not put the namespace back.
  Error err = writeKataDANConfig(danPath, tap, *res);
  // The empty peer name tells cleanupKataNetwork to leave the TAP in place.
  if (!err) err = writeKataNetworkState(bundle, tap, "", danPath);
  if (!err) err = removeKataNetworkNamespace(bundle);
  if (err) {
    cleanupNetwork();
    return errord::Unexpected(err);
  }
  logging::Infof("kata: configured DAN sandbox=%s cached_tap=%s bridge=%s ip=%s", id, tap,
                 kKataBridgeName, res->Ip);
  return cleanupNetwork;
}

Error writeKataDANConfig(const std::string& path, const std::string& tap,
                         const networkmanager::NetResource& res) {
  const auto slash = path.rfind('/');
  // A bare file name or a file directly under "/" has no directory to create.
  if (slash != std::string::npos && slash > 0) {
    if (auto err = util::Os().MkdirAll(path.substr(0, slash), 0755)) {
      return errord::Errorf("create Kata DAN config directory: %w", err);
    }
  }
  // Also from the IPv4-mapped IPv6 form, written as the dotted quad.
  const auto ip = util::ParseIPv4(res.Ip);
  const auto gw = util::ParseIPv4(res.Gateway);
  const int mtu = res.Interface && res.Interface->MTU > 0 ? static_cast<int>(res.Interface->MTU)
                                                          : 1500;
  json doc = {
      {"netns", nullptr},
      {"devices",
       json::array({json{
           {"name", "eth0"},
           {"guest_mac", macText(res.GuestHardwareAddr())},
           {"device", json{{"type", "host-tap"},
                           {"tap_name", tap},
                           {"queue_num", kataNetworkQueuePairs},
                           {"queue_size", kataNetworkQueueSize}}},
           {"network_info",
            json{{"interface",
                  json{{"ip_addresses",
                        json::array({(ip ? util::FormatIPv4(*ip) : std::string()) + "/" +
                                     std::to_string(std::max(util::MaskPrefixLength(res.Mask), 0))})},
                       {"mtu", mtu},
                       {"ntype", "tuntap"},
                       {"flags", 0}}},
                 {"routes", json::array({json{{"dest", "0.0.0.0/0"},
                                              {"gateway", gw ? util::FormatIPv4(*gw) : std::string()},
                                              {"source", ""},
                                              {"scope", 0},
                                              {"flags", 0},
                                              {"mtu", 0}}})},
                 {"neighbors", json::array()}}}}})}};
  std::string data;
  // dump throws on text that is not valid UTF-8; it is turned into an Error here.
  try {
    data = doc.dump(2);
  } catch (const std::exception& e) {
    return errord::Errorf("json: %s", e.what());
  }
  // Written beside the target and renamed over it, so a reader opening the final path never sees a
  // half-written file.
  const std::string tmp = path + ".tmp";
  if (auto err = util::Os().WriteFile(tmp, data, 0644)) {
    return errord::Errorf("write Kata DAN config: %w", err);
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    return errord::Errorf("publish Kata DAN config: %w", networkErrnoError());
  }
  return {};
}

Error writeKataNetworkState(const std::string& bundle, const std::string& tap,
                            const std::string& peerVeth, const std::string& danPath) {
  const json doc = {{"tap_name", tap}, {"peer_veth_name", peerVeth}, {"dan_config", danPath}};
  return util::Os().WriteFile(bundle + "/" + kKataNetworkStateFile, doc.dump(), 0600);
}

Error removeKataNetworkNamespace(const std::string& bundle) {
  const std::string path = bundle + "/" + kSpecFileName;
  auto spec = LoadSpec(path);
  if (!spec) return spec.error();
  if (!spec->linux) return {};
  auto& ns = spec->linux->namespaces;
  // Drops the whole entry, not just its path: under the OCI specification an entry without a path
  // asks for a new namespace.
  std::erase_if(ns, [](const LinuxNamespace& n) { return n.type == "network"; });
  return writeKataSpec(path, *spec);
}

void deleteKataTap(const std::string& name) {
  auto handle = netlink::Handle::Open();
  if (!handle) {
    logging::Warnf("kata: delete TAP %s: %v", name, handle.error());
    return;
  }
  auto link = (*handle)->LinkByName(name);
  if (!link) {
    // A link that no longer exists is the wanted outcome, so it is not logged.
    if (!netlink::IsLinkNotFound(link.error())) {
      logging::Warnf("kata: delete TAP %s: %v", name, link.error());
    }
    return;
  }
  if (auto err = (*handle)->LinkDel(link->index)) logging::Warnf("kata: delete TAP %s: %v", name, err);
}

void cleanupKataNetwork(const std::string& bundle) {
  const std::string path = bundle + "/" + kKataNetworkStateFile;
  auto data = util::ReadFile(path);
  if (!data) {
    // No state file means there is nothing to undo, as on the first preparation of a bundle.
    if (!errord::IsErrno(data.error(), ENOENT)) {
      logging::Warnf("kata: read network state %s: %v", path, data.error());
    }
    return;
  }
  std::string tap, peer, dan;
  // A missing key reads as an empty string, while a value of another type throws. After a decoding
  // error nothing is removed, and the state file stays.
  try {
    const auto doc = nlohmann::json::parse(*data);
    if (!doc.is_object()) throw std::runtime_error("network state is not an object");
    tap = doc.value("tap_name", "");
    peer = doc.value("peer_veth_name", "");
    dan = doc.value("dan_config", "");
  } catch (const std::exception& e) {
    logging::Warnf("kata: decode network state %s: %v", path, std::string(e.what()));
    return;
  }
  // Only a recorded peer makes the TAP this bundle's to delete. prepareKataNetwork records none,
  // so its TAP survives.
  if (!peer.empty()) {
    if (auto handle = netlink::Handle::Open()) {
      if (auto link = (*handle)->LinkByName(peer)) (void)(*handle)->LinkSetUp(link->index);
    }
    deleteKataTap(tap);
  }
  // The DAN file goes before the state file that holds its path, so an interrupted clean-up can be
  // run again.
  if (!dan.empty()) removeLogged(dan, "kata: remove DAN config %s: %v");
  removeLogged(path, "kata: remove network state %s: %v");
}

errord::Result<google::protobuf::Any> kataRuntimeOptions(const std::string& configPath) {
  ::runtimeoptions::v1::Options options;
  options.set_config_path(configPath);
  google::protobuf::Any any;
  // Set by hand because PackFrom would put its default type.googleapis.com prefix in the URL.
  any.set_type_url(kKataRuntimeOptionsTypeURL);
  if (!options.SerializeToString(any.mutable_value())) {
    return errord::Unexpected(Error::New("serialise Kata runtime options"));
  }
  return any;
}

// Rounds up to whole CPUs, and quota wins over shares. Quota 150000 with period 100000 gives
// 249999 / 100000 = 2; without a quota, 1025 shares give 2048 / 1024 = 2. With neither, the answer
// is 1.
int64_t kataVCPUs(const std::optional<v1::LinuxSandboxResources>& r) {
  if (r && r->cpu_quota() > 0 && r->cpu_period() > 0) {
    const auto quota = static_cast<uint64_t>(r->cpu_quota());
    return static_cast<int64_t>((quota + r->cpu_period() - 1) / r->cpu_period());
  }
  if (r && r->cpu_shares() > 0) return static_cast<int64_t>((r->cpu_shares() + 1023) / 1024);
  return 1;
}

// Edits the specification in memory only; resource fields not named here stay as they are.
void sanitizeKataShimResources(Spec& spec) {
  if (!spec.linux || !spec.linux->resources) return;
  auto& res = *spec.linux->resources;
  if (res.cpu) {
    res.cpu->quota.reset();
    res.cpu->period.reset();
    res.cpu->realtimeRuntime.reset();
    res.cpu->realtimePeriod.reset();
    res.cpu->cpus.clear();
    res.cpu->mems.clear();
  }
  res.memory.reset();
  res.hugepageLimits.clear();
  res.unified.clear();
}

errord::Result<std::function<Error()>> prepareKataResourceSpec(
    const std::string& bundle, const std::optional<v1::LinuxSandboxResources>& resources) {
  const std::string path = bundle + "/" + kSpecFileName;
  auto full = LoadSpec(path);
  if (!full) return errord::Unexpected(full.error());
  full->annotations[kKataVCPUsAnnotation] = std::to_string(kataVCPUs(resources));
  if (resources && resources->memory_limit_in_bytes() > 0) {
    // Whole MiB, rounded down: 134217728 bytes give 128, and one byte under 64 MiB gives 63 and is
    // refused. The refusal comes before any write, so config.json is unchanged.
    const int64_t mib = resources->memory_limit_in_bytes() >> 20;
    if (mib < kataMinimumMemoryMiB) {
      return errord::Unexpected(errord::Errorf("Kata requires at least %d MiB of memory, got %d MiB",
                                               kataMinimumMemoryMiB, mib));
    }
    full->annotations[kKataMemoryAnnotation] = std::to_string(mib);
  }
  std::string kept;
  try {
    // Invalid UTF-8 is replaced instead of throwing. The annotations are already set, so both the
    // full and the reduced copy carry them.
    kept = SpecToJson(*full).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return errord::Unexpected(errord::Errorf("json: %s", e.what()));
  }
  auto reduced = UnmarshalSpec(kept);
  if (!reduced) return errord::Unexpected(reduced.error());
  sanitizeKataShimResources(*reduced);
  if (auto err = writeKataSpec(path, *reduced)) return errord::Unexpected(err);
  // Holds the full text by value and writes it back whole, so any edit made to config.json in the
  // meantime is lost. Drop the network namespace before calling prepareKataResourceSpec, not
  // after.
  return std::function<Error()>([path, kept]() -> Error {
    const std::string tmp = path + ".tmp";
    if (auto err = util::Os().WriteFile(tmp, kept, 0644)) return err;
    if (rename(tmp.c_str(), path.c_str()) != 0) {
      return errord::Errorf("rename %s %s: %w", tmp, path, networkErrnoError());
    }
    return {};
  });
}

}  // namespace corvalod::runtime::kata
