// A scripted name server for tests: UDP and TCP on one address and port, each query answered by
// the test's handler on a thread of its own (so a handler may block to hold a query in flight).
//
// The handler returns the answer bytes, or nothing for silence (UDP: no datagram; TCP: the
// connection is closed). Over TCP every framed query of a connection is answered in turn.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/util/unique_fd.h"

namespace corvalod::testsupport {

class ScriptedDNSServer {
 public:
  using Handler =
      std::function<std::optional<std::vector<uint8_t>>(std::span<const uint8_t> query, bool tcp)>;

  // Listens on `ip`:`port` (UDP and TCP); the test fails when it cannot.
  ScriptedDNSServer(const std::string& ip, uint16_t port, Handler handler);
  ~ScriptedDNSServer();

  // Replaces the handler for the queries that arrive from now on.
  void setHandler(Handler handler);
  // Queries received so far, over either transport.
  int queries() const { return queries_.load(); }

 private:
  void serveUDP();
  void serveTCP();
  void serveConn(int fd);
  std::optional<std::vector<uint8_t>> answer(std::span<const uint8_t> query, bool tcp);

  util::UniqueFd udp_;
  util::UniqueFd tcp_;
  util::UniqueFd stop_;
  std::mutex mu_;
  Handler handler_;
  std::vector<std::thread> workers_;
  std::atomic<int> queries_{0};
  std::thread udpLoop_;
  std::thread tcpLoop_;
};

}  // namespace corvalod::testsupport
