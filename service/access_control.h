// The service's side of network access control: one gate in front of the access-control manager
// that serialises the changes of a sandbox's state there.
//
// Start's registration, Delete's and a failed Start's removal, and a policy change each take the
// gate's lock for their whole call, so that a policy change never interleaves with a sandbox's
// registration or removal. A policy change also holds it across its look at the registry, so the
// sandbox it checked is still the one it changes. The restore at start-up and the close at
// shutdown go to the manager directly, without the lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/errord/errord.h"
#include "pkg/networkmanager/networkacl/manager.h"
#include "pkg/networkmanager/networkacl/policy.h"

namespace corvalod::server {

class accessControlGate {
 public:
  explicit accessControlGate(std::shared_ptr<networkacl::Manager> manager)
      : manager_(std::move(manager)) {}

  [[nodiscard]] errord::Error Register(const networkacl::Binding& binding,
                                       const networkacl::Policy& policy) {
    std::lock_guard lock(mu_);
    return manager_->Register(binding, policy);
  }
  [[nodiscard]] errord::Error Remove(const std::string& sandboxID) {
    std::lock_guard lock(mu_);
    return manager_->Remove(sandboxID);
  }
  // Runs `precondition` and, when it passes, replaces the sandbox's policy, under one hold of the
  // lock. Either error is returned as it is.
  [[nodiscard]] errord::Error SetPolicy(const std::string& sandboxID,
                                        const networkacl::Policy& policy,
                                        const std::function<errord::Error()>& precondition) {
    std::lock_guard lock(mu_);
    if (auto err = precondition()) return err;
    return manager_->SetPolicy(sandboxID, policy);
  }

 private:
  const std::shared_ptr<networkacl::Manager> manager_;
  std::mutex mu_;
};

}  // namespace corvalod::server
