// The DNS proxy serving one datagram (DNS_PROXY_TCP unset) or one TCP stream (set), through its
// sockets on loopback: the sandbox's bytes go to the proxy, and a stand-in upstream on another
// loopback address answers whatever the proxy forwards with bytes from the same input.
//
// Input: a two-byte length, the client's part (the datagram, or the whole TCP stream), then the
// upstream's answer (its ID is set to the forwarded query's, so that the rest is what decides).
// Every answer the client gets must be a DNS response to its query.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "pkg/networkmanager/networkacl/dns_message.h"
#include "pkg/networkmanager/networkacl/dns_proxy.h"
#include "test/fuzz/fuzz_check.h"

using namespace corvalod;
using namespace corvalod::networkacl;

namespace {

constexpr std::array<uint8_t, 4> kBind{127, 0, 0, 1};
constexpr const char* kUpstreamIP = "127.0.0.2";
const std::string kSentinel = "sentinel.fuzz.invalid.";

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "dns_proxy: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

sockaddr_in Addr(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

bool ReadFull(int fd, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool WriteFull(int fd, const uint8_t* buf, size_t n) {
  size_t sent = 0;
  while (sent < n) {
    ssize_t r = ::send(fd, buf + sent, n - sent, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    sent += static_cast<size_t>(r);
  }
  return true;
}

// The stand-in upstream: answers every UDP datagram and every TCP frame with the current answer.
class Upstream {
 public:
  Upstream() {
    for (int attempt = 0; attempt < 100; ++attempt) {
      udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = Addr(kUpstreamIP, 0);
      if (::bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("bind upstream UDP");
      socklen_t len = sizeof a;
      ::getsockname(udp_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
      tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (::bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(tcp_, 64) == 0) break;
      ::close(udp_);
      ::close(tcp_);
      udp_ = tcp_ = -1;
    }
    if (udp_ < 0) Die("upstream port");
    std::thread([this] { ServeUDP(); }).detach();
    std::thread([this] { ServeTCP(); }).detach();
  }
  uint16_t port() const { return port_; }
  void SetAnswer(std::vector<uint8_t> answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }

 private:
  std::vector<uint8_t> AnswerFor(std::span<const uint8_t> query) {
    std::lock_guard lock(mu_);
    std::vector<uint8_t> a = answer_;
    if (a.size() >= 2 && query.size() >= 2) {
      a[0] = query[0];
      a[1] = query[1];
    }
    return a;
  }
  void ServeUDP() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(udp_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      auto a = AnswerFor({buf.data(), static_cast<size_t>(n)});
      (void)::sendto(udp_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  void ServeTCP() {
    for (;;) {
      int c = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      uint8_t len[2];
      std::vector<uint8_t> q;
      if (ReadFull(c, len, 2)) {
        q.resize((size_t(len[0]) << 8) | len[1]);
        if (!ReadFull(c, q.data(), q.size())) q.clear();
      }
      auto a = AnswerFor(q);
      a.resize(std::min<size_t>(a.size(), 65535));
      const uint8_t out[2] = {uint8_t(a.size() >> 8), uint8_t(a.size())};
      (void)(WriteFull(c, out, 2) && WriteFull(c, a.data(), a.size()));
      ::close(c);
    }
  }

  int udp_ = -1, tcp_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<uint8_t> answer_;
};

Upstream* upstream;
std::unique_ptr<dnsProxy> proxy;
uint16_t proxyPort;

// Answers to the fuzz query: a response with its ID and its questions.
void CheckAnswer(std::span<const uint8_t> answer, std::span<const uint8_t> query) {
  auto q = parseDNSHeaderAndQuestions(query);
  FUZZ_CHECK(q.has_value());
  auto a = parseDNSHeaderAndQuestions(answer);
  FUZZ_CHECK(a.has_value());
  FUZZ_CHECK(a->header.response());
  FUZZ_CHECK(a->header.id == q->header.id);
  FUZZ_CHECK(a->questions.size() == q->questions.size());
  for (size_t i = 0; i < q->questions.size(); ++i) {
    FUZZ_CHECK(canonicalDNSName(a->questions[i].name) == canonicalDNSName(q->questions[i].name));
    FUZZ_CHECK(a->questions[i].type == q->questions[i].type);
  }
}

std::vector<uint8_t> SentinelQuery(uint16_t id) {
  dnsHeader h;
  h.id = id;
  h.flags = 0x0100;
  dnsQuestion q;
  q.name = kSentinel;
  for (std::string_view label : {"sentinel", "fuzz", "invalid"}) {
    q.wire.push_back(static_cast<uint8_t>(label.size()));
    q.wire.insert(q.wire.end(), label.begin(), label.end());
  }
  q.wire.push_back(0);
  q.type = dnsTypeA;
  q.qclass = 1;
  return packDNSHeaderAndQuestions(h, {q});
}

bool IsSentinelAnswer(std::span<const uint8_t> answer, uint8_t* rcode) {
  auto a = parseDNSHeaderAndQuestions(answer);
  if (!a || a->questions.size() != 1 || a->questions[0].name != kSentinel) return false;
  *rcode = a->header.rcode();
  return true;
}

[[maybe_unused]] void OneDatagram(std::span<const uint8_t> query) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to = Addr("127.0.0.1", proxyPort);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) Die("connect");
  (void)::send(fd, query.data(), query.size(), 0);
  // One query per source at a time: a sentinel query answered REFUSED (not the limiter's
  // SERVFAIL) shows the fuzz query's task has ended.
  std::vector<uint8_t> buf(65536);
  for (uint16_t id = 1;; ++id) {
    auto sentinel = SentinelQuery(id);
    (void)::send(fd, sentinel.data(), sentinel.size(), 0);
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, 1000);
      if (ready < 0 && errno == EINTR) continue;  // libFuzzer's timer
      // Datagrams may be lost: the sentinel is asked again. A proxy that never answers is a
      // time-out finding of libFuzzer's.
      if (ready <= 0) break;
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n < 0) continue;
      std::span<const uint8_t> got(buf.data(), static_cast<size_t>(n));
      uint8_t rcode = 0;
      if (IsSentinelAnswer(got, &rcode)) {
        if (rcode == dnsRcodeRefused) {
          ::close(fd);
          return;
        }
        break;  // the limiter's SERVFAIL: ask again
      }
      CheckAnswer(got, query);
    }
    std::this_thread::yield();
  }
}

// The threads of the process; the proxy starts one per query or connection where it is built
// that way, and a task's memory is released only when its thread has ended.
int Threads() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// Waits until every task of the input has ended, so that libFuzzer's leak check after the input
// sees none of their memory still held.
void WaitIdle(int idle) {
  while (Threads() > idle) std::this_thread::yield();
}

[[maybe_unused]] void OneStream(std::span<const uint8_t> stream) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to = Addr("127.0.0.1", proxyPort);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) Die("connect");
  // The queries of the stream, in order, for the answers to be checked against.
  std::vector<std::vector<uint8_t>> queries;
  for (size_t at = 0; at + 2 <= stream.size();) {
    const size_t n = (size_t(stream[at]) << 8) | stream[at + 1];
    if (n == 0 || at + 2 + n > stream.size()) break;
    queries.emplace_back(stream.begin() + at + 2, stream.begin() + at + 2 + n);
    at += 2 + n;
  }
  (void)WriteFull(fd, stream.data(), stream.size());
  ::shutdown(fd, SHUT_WR);
  // The proxy answers the queries it serves in order and closes the connection at the first it
  // does not or at the end of the stream.
  size_t next = 0;
  for (;;) {
    uint8_t len[2];
    if (!ReadFull(fd, len, 2)) break;
    std::vector<uint8_t> answer((size_t(len[0]) << 8) | len[1]);
    FUZZ_CHECK(ReadFull(fd, answer.data(), answer.size()));
    // Queries without an answer end the connection, so each answer is for the next query.
    FUZZ_CHECK(next < queries.size());
    CheckAnswer(answer, queries[next++]);
  }
  ::close(fd);
}

// One serving thread where the proxy has a choice, so that the queries of one input are taken in
// the order they were sent.
template <typename Options>
void OneServingThread(Options& options) {
  if constexpr (requires { options.workers; }) options.workers = 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  upstream = new Upstream();
  char path[] = "/tmp/dns-proxy-fuzz-resolv.XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) Die("mkstemp");
  ::close(fd);
  std::ofstream(path) << "nameserver " << kUpstreamIP << "\n";
  auto authorize = [](const std::string&, const std::vector<std::string>& names) {
    for (const std::string& n : names) {
      if (n == kSentinel) return false;
    }
    return true;
  };
  // As access control does: the answer's TTLs rewritten, its addresses taken.
  auto observe = [](const std::string&, const std::vector<std::string>&, const std::vector<std::string>& grantNames,
                    std::span<const uint8_t> response) -> errord::Result<std::vector<uint8_t>> {
    auto resolved = resolveDNSResponse(response, grantNames);
    if (!resolved) return errord::Unexpected(resolved.error());
    return std::move(resolved->payload);
  };
  dnsProxyOptions options;
  options.upstreamPort = upstream->port();
  OneServingThread(options);
  for (int attempt = 0; attempt < 200 && !proxy; ++attempt) {
    options.port = static_cast<uint16_t>(20000 + (::getpid() * 7 + attempt * 131) % 30000);
#ifdef DNS_PROXY_TCP
    // Room for a connection whose task is still ending when the next one comes.
    auto p = newDNSProxy(kBind, path, 4, 4, authorize, observe, options);
#else
    auto p = newDNSProxy(kBind, path, 1, 1, authorize, observe, options);
#endif
    if (p) {
      proxy = std::move(*p);
      proxyPort = options.port;
    }
  }
  ::unlink(path);
  if (!proxy) Die("start the proxy");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The proxy's idle threads, counted before the first query.
  static const int idle = Threads();
  if (size < 2) return 0;
  const size_t clientLen = std::min(size - 2, (size_t(data[0]) << 8) | data[1]);
  std::span<const uint8_t> client(data + 2, clientLen);
  upstream->SetAnswer(std::vector<uint8_t>(data + 2 + clientLen, data + size));
#ifdef DNS_PROXY_TCP
  OneStream(client);
#else
  if (client.empty()) return 0;
  OneDatagram(client);
#endif
  WaitIdle(idle);
  return 0;
}
