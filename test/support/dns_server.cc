/*
 * Answers DNS queries from two loop threads, one for UDP and one for TCP, which hand each datagram
 * or accepted connection to a new worker thread. Workers call answer, which copies the handler
 * under mu_ and runs it outside the lock. Writing to the stop_ eventfd ends the loops and the
 * connections waiting for a query. The destructor joins the loops first, so the worker list can no
 * longer grow, and then the workers, which means a blocked handler must return before destruction
 * can finish.
 */
#include "test/support/dns_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace corvalod::testsupport {

namespace {

// recv may deliver less than asked, so this loops until n bytes are in. An error or a peer that
// closes early gives false; n of 0 succeeds without reading.
bool ReadFull(int fd, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t rc = ::recv(fd, buf + got, n - got, 0);
    if (rc <= 0) return false;
    got += static_cast<size_t>(rc);
  }
  return true;
}

}  // namespace

ScriptedDNSServer::ScriptedDNSServer(const std::string& ip, uint16_t port, Handler handler)
    : handler_(std::move(handler)) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), &sa.sin_addr), 1) << ip;
  udp_.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::bind(udp_.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0)
      << "bind udp " << ip << ": " << strerror(errno);
  tcp_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Lets the TCP port be bound again while connections of an earlier server on it linger in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(tcp_.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  EXPECT_EQ(::bind(tcp_.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0)
      << "bind tcp " << ip << ": " << strerror(errno);
  EXPECT_EQ(::listen(tcp_.Get(), 64), 0);
  stop_.Reset(::eventfd(0, EFD_CLOEXEC));
  // The threads start last because they use both sockets and stop_ at once.
  udpLoop_ = std::thread([this] { serveUDP(); });
  tcpLoop_ = std::thread([this] { serveTCP(); });
}

ScriptedDNSServer::~ScriptedDNSServer() {
  // The counter is never read back, so stop_ stays readable and wakes every poll, present or
  // later.
  const uint64_t one = 1;
  (void)!::write(stop_.Get(), &one, sizeof(one));
  udpLoop_.join();
  tcpLoop_.join();
  // Joined outside the lock: a worker may still need mu_ in answer, and joining it while holding
  // mu_ would deadlock.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

void ScriptedDNSServer::setHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::optional<std::vector<uint8_t>> ScriptedDNSServer::answer(std::span<const uint8_t> query,
                                                              bool tcp) {
  // Counted before the handler runs, so a query that a handler holds back is already included.
  ++queries_;
  Handler h;
  {
    std::lock_guard lock(mu_);
    h = handler_;
  }
  return h ? h(query, tcp) : std::nullopt;
}

void ScriptedDNSServer::serveUDP() {
  while (true) {
    pollfd fds[2] = {{udp_.Get(), POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    std::vector<uint8_t> buf(65535);
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    // A datagram that poll announced can still be discarded, for example for a bad checksum; a
    // blocking read would then miss the stop signal.
    ssize_t n = ::recvfrom(udp_.Get(), buf.data(), buf.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    buf.resize(static_cast<size_t>(n));
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, buf = std::move(buf), from, len] {
      auto a = answer(buf, false);
      if (a) {
        (void)::sendto(udp_.Get(), a->data(), a->size(), 0,
                       reinterpret_cast<const sockaddr*>(&from), len);
      }
    });
  }
}

void ScriptedDNSServer::serveTCP() {
  while (true) {
    pollfd fds[2] = {{tcp_.Get(), POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    int fd = ::accept4(tcp_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd] { serveConn(fd); });
  }
}

void ScriptedDNSServer::serveConn(int raw) {
  util::UniqueFd fd(raw);
  while (true) {
    // The stop signal ends a connection that waits for its next query.
    pollfd fds[2] = {{fd.Get(), POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
    uint8_t len[2];
    if (!ReadFull(fd.Get(), len, 2)) return;
    // DNS over TCP puts a two-byte big-endian length before each message: 0x01 0x2C gives 256 + 44
    // = 300 bytes.
    std::vector<uint8_t> q((len[0] << 8) | len[1]);
    if (!ReadFull(fd.Get(), q.data(), q.size())) return;
    auto a = answer(q, true);
    if (!a) return;
    uint8_t out[2] = {static_cast<uint8_t>(a->size() >> 8), static_cast<uint8_t>(a->size())};
    // Without MSG_NOSIGNAL, a client that has gone away could end the whole test process with
    // SIGPIPE.
    if (::send(fd.Get(), out, 2, MSG_NOSIGNAL) != 2) return;
    if (::send(fd.Get(), a->data(), a->size(), MSG_NOSIGNAL) != static_cast<ssize_t>(a->size())) {
      return;
    }
  }
}

}  // namespace corvalod::testsupport
