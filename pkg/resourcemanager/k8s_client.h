// A small Kubernetes API client on libcurl: list and watch of nodes and pods by field selector,
// over TLS with the service account's CA as the only trust anchor and its bearer token.
//
// A watch is read on the caller's thread: its events (newline-separated JSON) are handed to a
// callback as they arrive, and the call returns when the server closes the stream, the callback
// asks to end it, or the context ends (at once: the context wakes libcurl's poll).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/util/context.h"
#include "pkg/errord/errord.h"

namespace corvalod::resourcemanager {

struct k8sClientConfig {
  std::string host;         // "https://" + host + ":" + port
  std::string bearerToken;  // never logged
  std::string caPEM;        // the only trust anchor
  std::string userAgent = "CorvalodNode";
};

struct k8sList {
  std::vector<nlohmann::json> items;
  std::string resourceVersion;
};

struct k8sEvent {
  std::string type;  // "ADDED", "MODIFIED", "DELETED", "BOOKMARK", "ERROR"
  nlohmann::json object;
};

// What the provider uses of the API; tests may replace it as a whole.
class k8sAPI {
 public:
  virtual ~k8sAPI() = default;
  // GET /api/v1/<resource>?fieldSelector=<selector> for "nodes" or "pods" (all namespaces).
  [[nodiscard]] virtual errord::Result<k8sList> List(const util::Context& ctx,
                                                     const std::string& resource,
                                                     const std::string& fieldSelector) = 0;
  // Opens a watch from `resourceVersion` with bookmarks allowed and hands each event to
  // `onEvent` until it returns false or the stream ends. The result is an error when the watch
  // could not be opened (`*opened` false) or broke; a stream the server closed is success.
  [[nodiscard]] virtual errord::Error Watch(const util::Context& ctx, const std::string& resource,
                                            const std::string& fieldSelector,
                                            const std::string& resourceVersion,
                                            const std::function<bool(const k8sEvent&)>& onEvent,
                                            bool* opened) = 0;
};

errord::Result<std::unique_ptr<k8sAPI>> newK8sClient(k8sClientConfig cfg);

}  // namespace corvalod::resourcemanager
