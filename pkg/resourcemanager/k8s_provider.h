// The capacity provider for a daemon inside a Kubernetes pod: the allocatable CPU and memory of
// its node less the effective requests of the pods bound to it and not finished, kept in memory
// from one list and one long-lived watch for the node and one of each for the pods. A watch that
// ends is followed by a re-list and a new watch after a wait (1 s, doubling to 60 s while re-lists
// fail). It answers from memory and never fails.
//
// Locks: `mu_` guards the four totals and `podRequests_`; event handlers and snapshots write,
// GetAvailableResource reads. The two watch loops share nothing else but the context.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/util/context.h"
#include "pkg/errord/errord.h"
#include "pkg/resourcemanager/cgroup_provider.h"
#include "pkg/resourcemanager/k8s_client.h"

namespace corvalod::resourcemanager {

struct podResourceRequest {
  int64_t cpuMilli = 0;
  int64_t memBytes = 0;
  bool operator==(const podResourceRequest&) const = default;
};

// Where the provider finds its settings; tests point these elsewhere.
struct k8sProviderOptions {
  // The environment (NODE_NAME, KUBERNETES_SERVICE_HOST, KUBERNETES_SERVICE_PORT).
  std::function<std::optional<std::string>(const std::string&)> getenv;
  std::string tokenPath = "/etc/k8s_secrets/token";
  std::string caPath = "/etc/k8s_secrets/ca.crt";
  // Builds the API client from the settings; newK8sClient when unset.
  std::function<errord::Result<std::unique_ptr<k8sAPI>>(k8sClientConfig)> newClient;
  // Waits `interval` before the watch loop of `resource` ("nodes" or "pods") tries again, or less
  // when the context ends first (then false). A real timer when unset.
  std::function<bool(const util::Context&, const std::string& resource, std::chrono::nanoseconds interval)>
      waitForRetry;
  // How long the first node and pod lists may take together before the provider starts without
  // them (the watch loops then list again in the background).
  std::chrono::nanoseconds startupListTimeout = std::chrono::seconds(30);
};

class k8sWatchResourceManager final : public NodeResourceManager {
 public:
  k8sWatchResourceManager(std::unique_ptr<k8sAPI> client, std::string nodeName,
                          k8sProviderOptions options);
  ~k8sWatchResourceManager() override;

  errord::Result<AvailableResource> GetAvailableResource() override;
  void Stop() override;

  // Takes the snapshots (within startupListTimeout) and starts the two watch loops.
  void start();

  // The lists end with `ctx`; the watch loops pass the provider's own context.
  errord::Result<std::string> initNodeSnapshot(const util::Context& ctx);
  errord::Result<std::string> initPodSnapshot(const util::Context& ctx);
  void updateNodeTotal(const nlohmann::json& node);
  void clearNodeTotal();
  void onPodUpdate(const nlohmann::json& pod);
  void onPodDelete(const nlohmann::json& pod);

  struct totals {
    int64_t totalCPU = 0, totalMem = 0, allocatedCPU = 0, allocatedMem = 0;
  };
  totals snapshot() const;

 private:
  using handler = std::function<errord::Error(const k8sEvent&, std::string* rv)>;
  // Runs one watch from `rv`; always ends with an error, and leaves in `last` the last resource
  // version it saw (or `rv`).
  errord::Error watchStream(const char* what, const std::string& resource,
                            const std::string& selector, const std::string& rv,
                            const handler& handle, std::string* last);
  errord::Error handleNodeEvent(const k8sEvent& ev, std::string* rv);
  errord::Error handlePodEvent(const k8sEvent& ev, std::string* rv);
  void watchLoop(bool node, std::string resourceVersion);
  bool stopped() const { return ctx_.Done(); }

  const std::unique_ptr<k8sAPI> client_;
  const std::string localNodeName_;
  const k8sProviderOptions options_;
  util::Context ctx_;
  util::CancelFunc cancel_;
  std::once_flag stopOnce_;
  std::mutex joinMu_;

  mutable std::shared_mutex mu_;
  int64_t totalCPU_ = 0;
  int64_t totalMem_ = 0;
  int64_t allocatedCPU_ = 0;
  int64_t allocatedMem_ = 0;
  std::map<std::string, podResourceRequest> podRequests_;

  std::jthread nodeLoop_;
  std::jthread podLoop_;
};

// Builds the client from the environment and the service account's files, takes the snapshots
// and starts the watches; fails only when the client cannot be built.
errord::Result<std::unique_ptr<k8sWatchResourceManager>> newK8sWatchResourceManager(
    k8sProviderOptions options = {});

// The client settings from the environment and the token and CA files.
errord::Result<k8sClientConfig> buildConfigFromCustomSA(const k8sProviderOptions& options);

podResourceRequest calcPodRequest(const nlohmann::json& pod);
bool shouldCountPod(const nlohmann::json& pod, const std::string& nodeName);
std::string podKey(const nlohmann::json& pod);
std::chrono::nanoseconds nextRetryInterval(std::chrono::nanoseconds current);

}  // namespace corvalod::resourcemanager
