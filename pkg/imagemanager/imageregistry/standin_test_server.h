// Test support: a loopback HTTP/1.1 server that answers every request from a table of paths and
// counts the connections it accepted. Responses keep the connection alive, so a client that
// reuses connections makes one connection for many requests.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvalod::imageregistry::testing {

struct CannedResponse {
  int status = 200;
  std::string contentType;
  std::string body;
  // Announce a longer body than is sent, then close: the client sees a body cut short.
  bool truncate = false;
};

class StandinServer {
 public:
  // `answer` maps a request path to its response; unknown paths get `fallback`.
  explicit StandinServer(std::map<std::string, CannedResponse> answers, CannedResponse fallback = {404});
  ~StandinServer();
  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // Connections on which a plain HTTP request arrived.
  int httpConnections() const { return http_connections_.load(); }
  int requests() const { return requests_.load(); }

 private:
  void AcceptLoop();
  void Serve(int fd);

  std::map<std::string, CannedResponse> answers_;
  CannedResponse fallback_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> http_connections_{0};
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::vector<std::thread> workers_;  // guarded by mu_
  std::thread acceptor_;
};

}  // namespace corvalod::imageregistry::testing
