// The DNS proxy on the bridge address: the only name server a sandbox under access control sees.
//
// It listens on the bridge address, port 53, over UDP and TCP; admits each query by the sending
// sandbox's DNS policy (the authoriser); forwards admitted queries unchanged to the host's
// resolvers, one after the other, and takes the first answer that matches the question; hands
// answers to address questions to the observer, which turns them into domain grants and returns
// the answer to send. The number of queries in flight is bounded overall and per source address.
// The proxy never logs: every failure reaches the client as REFUSED, SERVFAIL, no answer or a
// closed connection.
//
// Threads: a fixed set of workers, each an event loop (epoll) that shares the UDP socket and the
// TCP listener with the others and owns the queries and client connections it took: reading a
// query, the upstream exchanges (non-blocking sockets, their deadlines kept by the loop) and the
// answer all run in the worker, so no thread is started per query and no worker waits on an
// upstream. The callbacks run in the workers, many at once, without any lock of the proxy.
// close() returns only after every worker has ended its queries and connections, so no callback
// runs after it.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include "internal/util/unique_fd.h"
#include "internal/util/wake_fd.h"
#include "pkg/errord/errord.h"
#include "pkg/networkmanager/networkacl/backend.h"
#include "pkg/networkmanager/networkacl/dns_message.h"

namespace corvalod::networkacl {

inline constexpr std::chrono::seconds dnsTimeout{5};
inline constexpr uint32_t minDomainGrantTTL = 1;
inline constexpr uint32_t maxDomainGrantTTL = 3600;
inline constexpr int maxCNAMEChain = 32;
inline constexpr size_t maxDNSAddresses = 64;

// The canonical form every comparison of names uses: trimmed, one trailing dot removed, lower
// case.
std::string canonicalDNSName(std::string_view name);

struct resolvedAddress {
  std::array<uint8_t, 4> IP{};
  uint32_t TTL = 0;

  bool operator==(const resolvedAddress&) const = default;
};

struct resolvedDNSResponse {
  std::vector<uint8_t> payload;  // the answer with its TTLs rewritten
  std::map<std::string, std::vector<resolvedAddress>> addresses;  // canonical name -> addresses
};

// The answer with every TTL clamped to 1..3600 s (A records lowered further to the lowest TTL on
// the CNAME path that reaches them from one of `names`), and the addresses each name reaches.
[[nodiscard]] errord::Result<resolvedDNSResponse> resolveDNSResponse(
    std::span<const uint8_t> payload, const std::vector<std::string>& names);

struct cnameTarget {
  std::string name;
  uint32_t ttl = 0;
};
struct addressRecord {
  std::array<uint8_t, 4> ip{};
  uint32_t ttl = 0;
};

// The addresses reachable from `question` through `cnames`, each with the lowest TTL along the
// path that reaches it. More than maxCNAMEChain links fail.
[[nodiscard]] errord::Result<std::vector<resolvedAddress>> followCNAMEs(
    const std::string& question, const std::map<std::string, std::vector<cnameTarget>>& cnames,
    const std::map<std::string, std::vector<addressRecord>>& addresses);

// The name servers of a resolver file as "host:port" texts, in file order, without `bindIP`.
[[nodiscard]] errord::Result<std::vector<std::string>> resolverUpstreams(
    const std::string& resolverPath, const std::array<uint8_t, 4>& bindIP);

class dnsConcurrencyLimiter {
 public:
  static errord::Result<std::unique_ptr<dnsConcurrencyLimiter>> make(int64_t globalLimit,
                                                                    int64_t perSandboxLimit);
  // A slot for `source`, or an empty function when the limits are reached. The returned release
  // is called exactly once.
  std::function<void()> tryAcquire(const std::string& source);
  int64_t inFlightForTest() const;

 private:
  dnsConcurrencyLimiter(int64_t g, int64_t p) : globalLimit_(g), perSandboxLimit_(p) {}
  void release(const std::string& source);

  mutable std::mutex mu_;
  const int64_t globalLimit_;
  const int64_t perSandboxLimit_;
  int64_t inFlight_ = 0;
  std::map<std::string, int64_t> sandboxInFlight_;
};

[[nodiscard]] errord::Result<std::unique_ptr<dnsConcurrencyLimiter>> newDNSConcurrencyLimiter(
    int64_t globalLimit, int64_t perSandboxLimit);

// The answer `dnsResponse` builds: the request's ID, opcode and recursion-desired flag, the
// response and recursion-available flags, `code`, the questions echoed and no records.
std::vector<uint8_t> dnsResponse(const std::vector<dnsQuestion>& questions, uint8_t code,
                                 const dnsHeader& request);
[[nodiscard]] errord::Result<std::vector<uint8_t>> dnsErrorResponse(
    std::span<const uint8_t> request, uint8_t code);

// Test knobs; the daemon uses the defaults.
struct dnsProxyOptions {
  uint16_t port = 53;
  uint16_t upstreamPort = 53;
  std::chrono::milliseconds timeout = dnsTimeout;
  // Event-loop threads; 0 picks half the processors, between 1 and 4.
  unsigned workers = 0;
  // The observer whose answers wait for their grants' commit, used instead of `observe` when
  // set: the waits run on one thread of the proxy's, in order, so that the answers in flight
  // share one commit while the event loops go on with other queries.
  dnsDeferredObserver observeDeferred;
};

class dnsProxy final : public DNSProxy {
 public:
  ~dnsProxy() override;
  [[nodiscard]] errord::Error close() override;

 private:
  friend errord::Result<std::unique_ptr<dnsProxy>> newDNSProxy(
      const std::array<uint8_t, 4>&, const std::string&, int64_t, int64_t, dnsAuthorizer,
      dnsObserver, dnsProxyOptions);
  dnsProxy() = default;

  struct upstream {
    std::string text;
    sockaddr_storage addr{};
    socklen_t len = 0;
  };
  class worker;
  // An answer waiting for its grants' commit, and the worker that sends it then.
  struct pendingAnswer {
    worker* owner = nullptr;
    uint64_t query = 0;
    std::function<errord::Error()> durable;
    std::vector<uint8_t> payload;
  };
  void commitLoop();

  util::UniqueFd udp_;
  util::UniqueFd tcp_;
  util::WakeFd stopFd_;    // an eventfd every worker polls beside the sockets
  std::vector<upstream> upstreams_;
  dnsAuthorizer authorize_;
  dnsObserver observe_;
  std::unique_ptr<dnsConcurrencyLimiter> limiter_;
  dnsProxyOptions options_;

  std::mutex closeMu_;  // serialises close()
  bool closed_ = false;
  std::vector<std::unique_ptr<worker>> workers_;
  std::vector<std::jthread> threads_;

  // The answers waiting for their commit; the committer runs until every worker has ended.
  std::mutex commitMu_;
  std::condition_variable commitCv_;
  std::vector<pendingAnswer> committing_;
  bool committerStop_ = false;
  std::jthread committer_;
};

// The running proxy on `bindIP`, port 53, with the name servers of `resolverPath`.
[[nodiscard]] errord::Result<std::unique_ptr<dnsProxy>> newDNSProxy(
    const std::array<uint8_t, 4>& bindIP, const std::string& resolverPath, int64_t globalLimit,
    int64_t perSandboxLimit, dnsAuthorizer authorize, dnsObserver observe,
    dnsProxyOptions options = {});

}  // namespace corvalod::networkacl
