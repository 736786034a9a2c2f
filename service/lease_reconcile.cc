#include "service/lease_reconcile.h"

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "internal/logging/logging.h"
#include "internal/util/fileutil.h"

namespace corvalod::server {
namespace {

// A lease text in a form that does not depend on how it was spelled: the annotation and the
// pool's record may hold the same JSON with other spacing or member order.
std::string canonicalLease(const std::string& text) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return text;
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void recycleUnownedLeases(const sandbox::Manager& registry,
                          const std::vector<std::string>& unrecorded,
                          cgroupmanager::CgroupManager* cgroups,
                          networkmanager::InterfaceManager* interfaces) {
  if (!cgroups && !interfaces) return;
  std::set<std::string> ownedCgroups;
  std::set<std::string> ownedInterfaces;
  std::vector<std::string> owners = unrecorded;
  for (const sandbox::Sandbox& sb : registry.List()) {
    if (sb.Metadata) owners.push_back(sb.Metadata->id());
  }
  for (const std::string& id : owners) {
    auto resources = registry.CollectResourceByID(id);
    if (!resources) {
      logging::Warnf("keep every pooled lease: resources of sandbox %s unreadable: %v", id,
                     resources.error());
      return;
    }
    for (const auto& [kind, value] : resources->Resources) {
      if (kind == sandbox::kResourceCgroup) ownedCgroups.insert(util::CleanPath(value));
      if (kind == sandbox::kResourceInterface) ownedInterfaces.insert(canonicalLease(value));
    }
  }
  if (cgroups) {
    for (const std::string& path : cgroups->Status().first) {
      if (ownedCgroups.contains(util::CleanPath(path))) continue;
      logging::Warnf("recycle cgroup %s: leased to no registered sandbox", path);
      if (auto err = cgroups->Recycle(path)) {
        logging::Warnf("recycle unowned cgroup %s failed: %v", path, err);
      }
    }
  }
  if (interfaces) {
    for (const std::string& lease : interfaces->Status().first) {
      if (ownedInterfaces.contains(canonicalLease(lease))) continue;
      logging::Warnf("release network endpoint %s: leased to no registered sandbox", lease);
      if (auto err = interfaces->Release(lease)) {
        logging::Warnf("release unowned network endpoint %s failed: %v", lease, err);
      }
    }
  }
}

}  // namespace corvalod::server
