/*
 * Compares the leases that the cgroup and network pools hold with the resources that sandboxes
 * record, and gives back those that nobody records. It first builds one owner map per pool, keyed
 * by a normalized form of the resource, and then looks up each pool's leases in its map. All
 * ownership is gathered before the first lease is given back, so one unreadable sandbox can still
 * end the run with both pools untouched.
 */
#include "service/lease_reconcile.h"

#include <nlohmann/json.hpp>
#include <map>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "internal/logging/logging.h"
#include "internal/util/fileutil.h"

namespace corvalod::server {
namespace {

// A lease text in a form that does not depend on how it was spelled: the annotation and the
// pool's record may hold the same JSON with other spacing or member order.
std::string canonicalLease(const std::string& text) {
  // The last argument turns parse exceptions off. Text that is no JSON becomes its own key, so it
  // still matches a record with the same bytes.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return text;
  // The default object type sorts its members, so {"b":1, "a":2} and {"a":2,"b":1} both come out
  // as {"a":2,"b":1}. The replace handler keeps dump from throwing on invalid UTF-8, as the strict
  // default would.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::map<std::string, sandbox::OccupiedResource> recycleUnownedLeases(
    const sandbox::Manager& registry, const std::vector<std::string>& unrecorded,
    cgroupmanager::CgroupManager* cgroups, networkmanager::InterfaceManager* interfaces) {
  std::map<std::string, sandbox::OccupiedResource> held;
  if (!cgroups && !interfaces) return held;
  // Who records each resource: a registered sandbox (the empty name) before an unrecorded one,
  // whose bundle may name a resource given back before the restart and handed on since.
  std::map<std::string, std::string> cgroupOwners;
  std::map<std::string, std::string> interfaceOwners;
  std::vector<std::pair<std::string, bool>> owners;  // identifier, registered
  for (const sandbox::Sandbox& sb : registry.List()) {
    if (sb.Metadata) owners.emplace_back(sb.Metadata->id(), true);
  }
  for (const std::string& id : unrecorded) owners.emplace_back(id, false);
  for (const auto& [id, registered] : owners) {
    auto resources = registry.CollectResourceByID(id);
    if (!resources) {
      logging::Warnf("keep every pooled lease: resources of sandbox %s unreadable: %v", id,
                     resources.error());
      return {};
    }
    for (const auto& [kind, value] : resources->Resources) {
      std::map<std::string, std::string>* byValue = nullptr;
      std::string key;
      if (kind == sandbox::kResourceCgroup) {
        byValue = &cgroupOwners;
        key = util::CleanPath(value);
      } else if (kind == sandbox::kResourceInterface) {
        byValue = &interfaceOwners;
        key = canonicalLease(value);
      } else {
        continue;
      }
      // Assignment overwrites an unrecorded sandbox's claim, while emplace keeps what is there. If
      // two unrecorded sandboxes name the same resource, the one earlier in `unrecorded` gets it.
      if (registered) {
        (*byValue)[key] = "";
      } else {
        byValue->emplace(key, id);
      }
    }
  }
  auto holdBy = [&held](const std::string& id, std::string_view kind, const std::string& value) {
    sandbox::OccupiedResource& r = held[id];
    r.ID = id;
    r.Resources[std::string(kind)] = value;
  };
  if (cgroups) {
    for (const std::string& path : cgroups->Status().first) {
      auto owner = cgroupOwners.find(util::CleanPath(path));
      if (owner != cgroupOwners.end()) {
        // An empty owner is a registered sandbox: its lease stays and is left out of the result.
        if (!owner->second.empty()) holdBy(owner->second, sandbox::kResourceCgroup, path);
        continue;
      }
      logging::Warnf("recycle cgroup %s: leased to no registered sandbox", path);
      // A failure is logged and the loop goes on, so one stuck cgroup does not keep the others
      // leased.
      if (auto err = cgroups->Recycle(path)) {
        logging::Warnf("recycle unowned cgroup %s failed: %v", path, err);
      }
    }
  }
  if (interfaces) {
    for (const std::string& lease : interfaces->Status().first) {
      auto owner = interfaceOwners.find(canonicalLease(lease));
      if (owner != interfaceOwners.end()) {
        if (!owner->second.empty()) holdBy(owner->second, sandbox::kResourceInterface, lease);
        continue;
      }
      logging::Warnf("release network endpoint %s: leased to no registered sandbox", lease);
      if (auto err = interfaces->Release(lease)) {
        logging::Warnf("release unowned network endpoint %s failed: %v", lease, err);
      }
    }
  }
  return held;
}

}  // namespace corvalod::server
