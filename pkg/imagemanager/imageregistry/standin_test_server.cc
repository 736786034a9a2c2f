/*
 * Answers HTTP requests on a loopback port from a fixed table, with one thread per connection. The
 * constructor binds, listens and only then starts AcceptLoop, which hands each accepted socket to
 * a Serve thread; the counters are atomic because those threads share them. The destructor raises
 * stop_, which both loops check at least every 50 ms while idle, and joins the threads.
 */
#include "pkg/imagemanager/imageregistry/standin_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvalod::imageregistry::testing {

StandinServer::StandinServer(std::map<std::string, CannedResponse> answers, CannedResponse fallback)
    : answers_(std::move(answers)), fallback_(std::move(fallback)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  ::listen(listen_fd_, 64);
  // The thread starts last, when the fields it uses are set. answers_ and fallback_ do not change
  // afterwards, so workers read them without a lock.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

StandinServer::~StandinServer() {
  stop_ = true;
  // Joining the acceptor first ensures that no worker is added while the others are joined.
  // Holding mu_ during those joins cannot deadlock, since Serve never takes it.
  acceptor_.join();
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& t : workers_) t.join();
  ::close(listen_fd_);
}

void StandinServer::AcceptLoop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void StandinServer::Serve(int fd) {
  std::string in;
  bool counted = false;
  char buf[4096];
  while (!stop_) {
    const size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      if (in[0] < 'A' || in[0] > 'Z') break;  // not HTTP (a TLS hello): hang up at once
      continue;
    }
    const std::string head = in.substr(0, end);
    // Bytes after the head stay in the buffer as the start of the next request, so requests are
    // expected to have no body.
    in.erase(0, end + 4);
    const size_t sp1 = head.find(' ');
    const size_t sp2 = head.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos || head.compare(sp2 + 1, 5, "HTTP/") != 0) break;
    if (!counted) {
      counted = true;
      ++http_connections_;
    }
    ++requests_;
    std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    // "GET /v2/?n=1 HTTP/1.1" is looked up as "/v2/".
    path = path.substr(0, path.find('?'));
    auto it = answers_.find(path);
    const CannedResponse& r = it == answers_.end() ? fallback_ : it->second;
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " Canned\r\n";
    if (!r.contentType.empty()) out += "Content-Type: " + r.contentType + "\r\n";
    // With truncate, a 5-byte body is announced as 105 bytes, and the close below then cuts the
    // client short.
    out += "Content-Length: " + std::to_string(r.body.size() + (r.truncate ? 100 : 0)) + "\r\n";
    out += "Connection: keep-alive\r\n\r\n" + r.body;
    if (::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) break;
    if (r.truncate) break;
  }
  ::close(fd);
}

}  // namespace corvalod::imageregistry::testing
