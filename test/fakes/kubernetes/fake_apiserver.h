// A stand-in for the Kubernetes API server, as far as a node agent uses it: list and watch of
// nodes (by "metadata.name") and pods of all namespaces (by "spec.nodeName"), over HTTPS with a
// bearer token. Watches are chunked streams of newline-separated JSON events, fed from the
// stand-in's state as the test changes it, with knobs for what a real server does now and then:
// bookmarks, an ERROR status 410 for a resource version it no longer keeps, closing every watch,
// failing lists, a deleted node, or silence (a watch with nothing to say stays open).
//
// Thread-safe: the test changes the state while the server's threads serve.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class SSLServer;
}

namespace corvalod::fakes {

// A CA and a server certificate for 127.0.0.1 made with the openssl program in `dir`:
// ca.crt, server.crt and server.key. Returns false (with the output in `error`) on failure.
bool MakeTestPKI(const std::string& dir, std::string* error);

class FakeAPIServer {
 public:
  FakeAPIServer(std::string certFile, std::string keyFile, std::string token);
  ~FakeAPIServer();

  // Listens on 127.0.0.1 (port 0: any free one) and serves in a thread of its own.
  bool Start(int port = 0);
  void Stop();
  int Port() const { return port_; }

  // State. Every change gets the next resource version and is sent to the open watches.
  void SetNode(nlohmann::json node);   // ADDED or MODIFIED
  void DeleteNode(const std::string& name);
  void SetPod(nlohmann::json pod);     // ADDED or MODIFIED
  void DeletePod(const std::string& ns, const std::string& name);

  // A BOOKMARK with the current resource version to every open watch of "nodes" or "pods".
  void Bookmark(const std::string& resource);
  // Ends every open watch of the resource.
  void CloseWatches(const std::string& resource);
  // Forgets the history: a watch opened from an older resource version than the current one gets
  // an ERROR 410 and ends.
  void Compact();
  // Every open watch of the resource gets an ERROR 410 and ends.
  void ExpireWatches(const std::string& resource);
  // Lists of the resource fail with 500 while set.
  void FailLists(const std::string& resource, bool fail);
  // Every open watch of the resource gets this raw line (a malformed event, say).
  void InjectLine(const std::string& resource, std::string line);
  // Selectors are ignored while set: every object is listed and sent.
  void IgnoreSelectors(bool ignore);

  // What the server saw.
  struct Seen {
    int lists = 0;
    int watches = 0;
    std::vector<std::string> watchVersions;  // the resourceVersion of each watch, in order
    std::vector<double> watchTimes;          // when each watch came, in seconds since Start
    std::string userAgent;
    bool unauthorized = false;  // a request with a wrong or missing token came
  };
  Seen SeenOf(const std::string& resource) const;
  // The number of watches of the resource open now.
  int OpenWatches(const std::string& resource) const;

 private:
  struct watch;
  void serve();
  void broadcast(const std::string& resource, const std::string& type, const nlohmann::json& obj);
  bool matches(const std::string& resource, const std::string& selector,
               const nlohmann::json& obj) const;
  nlohmann::json listBody(const std::string& resource, const std::string& selector) const;

  const std::string token_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  int64_t version_ = 100;
  int64_t oldestVersion_ = 0;
  bool ignoreSelectors_ = false;
  std::map<std::string, nlohmann::json> nodes_;  // by name
  std::map<std::string, nlohmann::json> pods_;   // by namespace/name
  std::map<std::string, bool> failLists_;
  std::map<std::string, Seen> seen_;
  std::vector<std::shared_ptr<watch>> watches_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace corvalod::fakes
