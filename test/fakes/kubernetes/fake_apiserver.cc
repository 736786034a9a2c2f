/*
 * Serves a small part of the Kubernetes API over TLS from two in-memory maps, so a test can drive
 * a client through lists and watches. State changes take the mutex, raise the shared version
 * counter, store the object and append an event line to the queue of each matching watch. A
 * chunked content provider per watch drains that queue on a server thread, and the condition
 * variable links the two sides. Methods that close or expire watches only mark them; the provider
 * sends what is queued, then removes the watch. Start must succeed before requests are answered,
 * and Stop wakes the providers before it joins the listener thread.
 */
#include "test/fakes/kubernetes/fake_apiserver.h"

#include <httplib.h>

#include <chrono>
#include <deque>

#include "test/support/command.h"

namespace corvalod::fakes {

namespace {

using json = nlohmann::json;

// Returns the string at a JSON pointer, or "" when the input is no object, the path is absent or
// the value is not a string, so callers need no checks of their own.
std::string str(const json& j, const char* path) {
  const json::json_pointer p(path);
  if (!j.is_object() || !j.contains(p) || !j.at(p).is_string()) return "";
  return j.at(p).get<std::string>();
}

// Builds the key of pods_, for example "default/web-0". DeletePod joins its two arguments the same
// way, so both must keep this form.
std::string podName(const json& pod) {
  return str(pod, "/metadata/namespace") + "/" + str(pod, "/metadata/name");
}

// The trailing newline ends the event in the stream. dump() without indentation escapes newlines
// inside strings, so one event stays on one line.
std::string eventLine(const std::string& type, const json& obj) {
  return json{{"type", type}, {"object", obj}}.dump() + "\n";
}

// A watch reports expiry as an ERROR event inside a stream that has already answered 200, so the
// code 410 travels in the Status object and not as the HTTP status.
std::string expiredLine(const std::string& rv) {
  return eventLine("ERROR", json{{"kind", "Status"}, {"apiVersion", "v1"}, {"status", "Failure"},
                                 {"reason", "Expired"}, {"code", 410},
                                 {"message", "too old resource version: " + rv}});
}

}  // namespace

bool MakeTestPKI(const std::string& dir, std::string* error) {
  // The order matters: the CA comes first, then the server's key and signing request, and the last
  // step signs that request with the CA files from the first.
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/ca.key",
       "-out", dir + "/ca.crt", "-subj", "/CN=fake-kubernetes-ca", "-days", "2"},
      {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/server.key", "-out",
       dir + "/server.csr", "-subj", "/CN=kubernetes"},
      {"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.crt", "-CAkey",
       dir + "/ca.key", "-CAcreateserial", "-out", dir + "/server.crt", "-days", "2", "-extfile",
       dir + "/san.ext"},
  };
  {
    // The extension file must exist before the signing step, which reads it through -extfile.
    FILE* f = std::fopen((dir + "/san.ext").c_str(), "w");
    if (f == nullptr) {
      if (error) *error = "cannot write " + dir + "/san.ext";
      return false;
    }
    // Clients that verify the host compare it with the subject alternative names, so the loopback
    // address has to be listed as an IP entry.
    std::fputs("subjectAltName=IP:127.0.0.1,DNS:localhost\n", f);
    std::fclose(f);
  }
  for (const auto& argv : steps) {
    auto r = testsupport::RunCommand(argv);
    if (!r.ok()) {
      if (error) *error = argv[0] + " " + argv[1] + ": " + r.output;
      return false;
    }
  }
  return true;
}

// One watch request, shared by the handler's content provider and watches_. Its queue and closed
// flag change under mu_; the other fields are set before it is published.
struct FakeAPIServer::watch {
  std::string resource;
  std::string selector;
  std::string since;
  std::deque<std::string> lines;
  bool closed = false;  // ends once its lines are out
};

FakeAPIServer::FakeAPIServer(std::string certFile, std::string keyFile, std::string token)
    : token_(std::move(token)),
      server_(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str())) {}

FakeAPIServer::~FakeAPIServer() { Stop(); }

bool FakeAPIServer::Start(int port) {
  // An SSLServer that could not load its certificate or key is invalid, and Start gives up before
  // it binds a port.
  if (!server_->is_valid()) return false;
  started_ = std::chrono::steady_clock::now();
  auto handler = [this](const std::string& resource) {
    return [this, resource](const httplib::Request& req, httplib::Response& res) {
      const std::string selector = req.has_param("fieldSelector") ? req.get_param_value("fieldSelector") : "";
      std::unique_lock lock(mu_);
      // References into a std::map stay valid when other keys are added, so this one can be used
      // for the rest of the locked section.
      Seen& seen = seen_[resource];
      seen.userAgent = req.get_header_value("User-Agent");
      if (req.get_header_value("Authorization") != "Bearer " + token_) {
        seen.unauthorized = true;
        res.status = 401;
        res.set_content(R"({"kind":"Status","code":401,"message":"Unauthorized"})", "application/json");
        return;
      }
      if (req.get_param_value("watch") != "true") {
        // Counted before the failure check, so a list answered with 500 is counted too.
        ++seen.lists;
        if (failLists_[resource]) {
          res.status = 500;
          res.set_content(R"({"kind":"Status","code":500,"message":"etcd is down"})", "application/json");
          return;
        }
        res.set_content(listBody(resource, selector).dump(), "application/json");
        return;
      }
      ++seen.watches;
      const std::string rv = req.get_param_value("resourceVersion");
      seen.watchVersions.push_back(rv);
      seen.watchTimes.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count());
      auto w = std::make_shared<watch>();
      w->resource = resource;
      w->selector = selector;
      w->since = rv;
      // With oldestVersion_ at 106, a watch from 105 gets the 410 line and ends, while one from
      // 106 stays open.
      if (!rv.empty() && std::stoll(rv) < oldestVersion_) {
        w->lines.push_back(expiredLine(rv));
        w->closed = true;
      } else if (rv.empty()) {
        // A watch from no version starts with the current state.
        const json current = listBody(resource, selector);
        // The snapshot is taken under the same lock that registers the watch below, so no change
        // can fall between the two or be sent twice.
        for (const auto& obj : current.at("items")) w->lines.push_back(eventLine("ADDED", obj));
      }
      watches_.push_back(w);
      // The provider locks mu_ itself, so the handler must not hold it any longer.
      lock.unlock();
      res.set_chunked_content_provider(
          "application/json", [this, w](size_t, httplib::DataSink& sink) {
            // Needs mu_ held, as it changes watches_; every exit from the provider calls it so
            // that no finished watch is left behind.
            auto forget = [&] { std::erase(watches_, w); };
            std::unique_lock l(mu_);
            for (;;) {
              while (!w->lines.empty()) {
                // The line leaves the queue before the lock is dropped, because a broadcast may
                // append during the write. Writing unlocked keeps a slow client from blocking the
                // test or other requests.
                std::string line = std::move(w->lines.front());
                w->lines.pop_front();
                l.unlock();
                const bool ok = sink.write(line.data(), line.size());
                l.lock();
                if (!ok) {
                  forget();
                  return false;
                }
              }
              // Reached only with an empty queue, so lines queued before the watch was closed,
              // such as the 410, still go out.
              if (w->closed || stopping_) {
                forget();
                l.unlock();
                sink.done();
                return true;
              }
              // The timeout lets a silent watch notice within about 100 ms that its client has
              // gone, though nothing notifies it.
              cv_.wait_for(l, std::chrono::milliseconds(100));
              if (!sink.is_writable()) {
                forget();
                return false;
              }
            }
          });
    };
  };
  server_->Get("/api/v1/nodes", handler("nodes"));
  server_->Get("/api/v1/pods", handler("pods"));
  // Both branches yield the bound port or a value that is not positive, which the next line treats
  // as failure.
  port_ = port == 0 ? server_->bind_to_any_port("127.0.0.1") : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
  if (port_ <= 0) return false;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Waits up to 500 times 10 ms, about five seconds, for the listener thread to begin serving.
  for (int i = 0; i < 500 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return server_->is_running();
}

void FakeAPIServer::Stop() {
  {
    // The flag makes a second call, such as the destructor's after an explicit Stop, return at
    // once. The lock is released before the join, since providers need it to finish.
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

// Splits a selector such as "spec.nodeName=n1" at its first '='. Text without '=' matches
// everything, while a field not supported for the resource matches nothing.
bool FakeAPIServer::matches(const std::string& resource, const std::string& selector,
                            const json& obj) const {
  if (ignoreSelectors_ || selector.empty()) return true;
  const auto eq = selector.find('=');
  if (eq == std::string::npos) return true;
  const std::string field = selector.substr(0, eq);
  const std::string value = selector.substr(eq + 1);
  if (resource == "nodes" && field == "metadata.name") return str(obj, "/metadata/name") == value;
  if (resource == "pods" && field == "spec.nodeName") return str(obj, "/spec/nodeName") == value;
  return false;
}

json FakeAPIServer::listBody(const std::string& resource, const std::string& selector) const {
  json items = json::array();
  for (const auto& [name, obj] : resource == "nodes" ? nodes_ : pods_) {
    if (matches(resource, selector, obj)) items.push_back(obj);
  }
  // The list carries the current version, from which a client can open its next watch.
  return json{{"kind", resource == "nodes" ? "NodeList" : "PodList"},
              {"apiVersion", "v1"},
              {"metadata", {{"resourceVersion", std::to_string(version_)}}},
              {"items", items}};
}

// The caller must hold mu_. Closed watches are skipped, so nothing follows their final line.
void FakeAPIServer::broadcast(const std::string& resource, const std::string& type,
                              const json& obj) {
  for (auto& w : watches_) {
    if (w->resource == resource && !w->closed && matches(resource, w->selector, obj)) {
      w->lines.push_back(eventLine(type, obj));
    }
  }
  cv_.notify_all();
}

void FakeAPIServer::SetNode(json node) {
  std::lock_guard lock(mu_);
  node["kind"] = "Node";
  node["apiVersion"] = "v1";
  // The version is stamped before storing, so the stored object and its event agree. The counter
  // starts at 100, which makes the first change 101.
  node["metadata"]["resourceVersion"] = std::to_string(++version_);
  const std::string name = str(node, "/metadata/name");
  // Must be looked up before the assignment, which would make every node look known.
  const bool known = nodes_.contains(name);
  nodes_[name] = node;
  broadcast("nodes", known ? "MODIFIED" : "ADDED", node);
}

void FakeAPIServer::DeleteNode(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(name);
  if (it == nodes_.end()) return;
  json node = it->second;
  nodes_.erase(it);
  // A deletion is a change of its own: the event carries the last state under a new version. An
  // unknown name returns earlier and uses up no version.
  node["metadata"]["resourceVersion"] = std::to_string(++version_);
  broadcast("nodes", "DELETED", node);
}

void FakeAPIServer::SetPod(json pod) {
  std::lock_guard lock(mu_);
  pod["kind"] = "Pod";
  pod["apiVersion"] = "v1";
  pod["metadata"]["resourceVersion"] = std::to_string(++version_);
  const std::string key = podName(pod);
  const bool known = pods_.contains(key);
  pods_[key] = pod;
  broadcast("pods", known ? "MODIFIED" : "ADDED", pod);
}

void FakeAPIServer::DeletePod(const std::string& ns, const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = pods_.find(ns + "/" + name);
  if (it == pods_.end()) return;
  json pod = it->second;
  pods_.erase(it);
  pod["metadata"]["resourceVersion"] = std::to_string(++version_);
  broadcast("pods", "DELETED", pod);
}

// Sends an object with no name, so selectors are not consulted, and leaves the version as it is.
void FakeAPIServer::Bookmark(const std::string& resource) {
  std::lock_guard lock(mu_);
  json obj{{"kind", resource == "nodes" ? "Node" : "Pod"},
           {"apiVersion", "v1"},
           {"metadata", {{"resourceVersion", std::to_string(version_)}}}};
  for (auto& w : watches_) {
    if (w->resource == resource && !w->closed) w->lines.push_back(eventLine("BOOKMARK", obj));
  }
  cv_.notify_all();
}

void FakeAPIServer::CloseWatches(const std::string& resource) {
  std::lock_guard lock(mu_);
  for (auto& w : watches_) {
    if (w->resource == resource) w->closed = true;
  }
  cv_.notify_all();
}

void FakeAPIServer::Compact() {
  std::lock_guard lock(mu_);
  // Raising the version as well makes every version handed out before this call too old: at 105,
  // both become 106. Watches already open go on.
  oldestVersion_ = ++version_;
}

void FakeAPIServer::ExpireWatches(const std::string& resource) {
  std::lock_guard lock(mu_);
  for (auto& w : watches_) {
    if (w->resource != resource || w->closed) continue;
    w->lines.push_back(expiredLine(w->since));
    w->closed = true;
  }
  cv_.notify_all();
}

void FakeAPIServer::FailLists(const std::string& resource, bool fail) {
  std::lock_guard lock(mu_);
  failLists_[resource] = fail;
}

// The line is queued as given, so the caller supplies the newline if it is to end there.
void FakeAPIServer::InjectLine(const std::string& resource, std::string line) {
  std::lock_guard lock(mu_);
  for (auto& w : watches_) {
    if (w->resource == resource && !w->closed) w->lines.push_back(line);
  }
  cv_.notify_all();
}

void FakeAPIServer::IgnoreSelectors(bool ignore) {
  std::lock_guard lock(mu_);
  ignoreSelectors_ = ignore;
}

FakeAPIServer::Seen FakeAPIServer::SeenOf(const std::string& resource) const {
  std::lock_guard lock(mu_);
  auto it = seen_.find(resource);
  return it == seen_.end() ? Seen{} : it->second;
}

int FakeAPIServer::OpenWatches(const std::string& resource) const {
  std::lock_guard lock(mu_);
  int n = 0;
  // A closed watch may still be in watches_ while its last lines go out, so it is left out of the
  // count.
  for (const auto& w : watches_) n += w->resource == resource && !w->closed;
  return n;
}

}  // namespace corvalod::fakes
