/*
 * Forwards DNS queries over UDP and TCP, asking an authorizer before it contacts an upstream and
 * showing validated answers to an observer when a question can yield IPv4 addresses. newDNSProxy
 * builds sockets, workers and threads. In a worker's epoll loop a query runs through begin,
 * nextUpstream, dial, onUpstream, answered and finish. Workers share the proxy's sockets, limiter,
 * upstream list and commit queue, and own their queries and connections. With a deferring
 * observer, an answer goes to commitLoop and returns through committed. close joins the workers,
 * then the committer, and closes the sockets last.
 */
#include "pkg/networkmanager/networkacl/dns_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <iterator>
#include <list>
#include <optional>
#include <set>
#include <unordered_map>

#include "internal/util/strings.h"
#include "pkg/errord/format.h"
#include "pkg/networkmanager/networkacl/ipv4.h"

namespace corvalod::networkacl {

namespace {

using Clock = std::chrono::steady_clock;

// A UDP length field has 16 bits, so a buffer of this size takes any datagram whole.
constexpr size_t kMaxUDPMessage = 65535;

// Both the TTLs used for grants and the TTL fields sent to the client pass through here, so they
// are bounded alike.
uint32_t ClampTTL(uint32_t ttl) {
  return std::clamp(ttl, minDomainGrantTTL, maxDomainGrantTTL);
}

// Packs the bytes with the first one highest, so maps keyed by it sort in numeric address order:
// {1, 2, 3, 4} gives 0x01020304.
uint32_t IPKey(const std::array<uint8_t, 4>& ip) {
  return (static_cast<uint32_t>(ip[0]) << 24) | (static_cast<uint32_t>(ip[1]) << 16) |
         (static_cast<uint32_t>(ip[2]) << 8) | ip[3];
}

// A passed deadline leaves no errno behind, so ETIMEDOUT is wrapped here to let a timeout be
// reported like a socket error.
errord::Error TimeoutError() {
  return errord::Error::Wrap("i/o timeout", {errord::Error::FromErrno(ETIMEDOUT)});
}

// `names` runs parallel to `questions`, with the spelling, order and duplicates of the request.
struct parsedQuestions {
  dnsHeader header;
  std::vector<dnsQuestion> questions;
  std::vector<std::string> names;
};

// Reads only the header and questions, so a fault in the request's later records does not fail it.
// A request without questions is an error, since there would be no name to authorize.
errord::Result<parsedQuestions> parseDNSQuestions(std::span<const uint8_t> request) {
  auto m = parseDNSHeaderAndQuestions(request);
  if (!m) return errord::Unexpected(m.error());
  if (m->questions.empty()) {
    return errord::Unexpected(errord::Error::New("DNS request has no questions"));
  }
  parsedQuestions out;
  out.header = m->header;
  out.questions = std::move(m->questions);
  for (const auto& q : out.questions) out.names.push_back(q.name);
  return out;
}

// Ties an answer to its request: same id and opcode, and the same questions in the same order.
// Names are compared in canonical form, so an upstream that changes letter case still passes. The
// response code is not judged here. An error makes the worker ask the next upstream.
errord::Error validateDNSResponse(std::span<const uint8_t> answer,
                                  const std::vector<dnsQuestion>& questions,
                                  const dnsHeader& request) {
  auto m = parseDNSMessage(answer);
  if (!m) return errord::Errorf("unpack DNS response: %w", m.error());
  if (!m->header.response() || m->header.id != request.id ||
      m->header.opcode() != request.opcode()) {
    return errord::Error::New("DNS response does not match the request header");
  }
  if (m->questions.size() != questions.size()) {
    return errord::Error::New("DNS response question count does not match the request");
  }
  for (size_t i = 0; i < questions.size(); ++i) {
    const dnsQuestion& got = m->questions[i];
    const dnsQuestion& want = questions[i];
    if (canonicalDNSName(got.name) != canonicalDNSName(want.name) || got.type != want.type ||
        got.qclass != want.qclass) {
      return errord::Errorf("DNS response question %d does not match the request", i);
    }
  }
  return {};
}

// Names whose answers may carry IPv4 addresses, canonical and without duplicates, in question
// order. "Example.com." asked for A and "example.com." asked for ANY give one entry,
// "example.com". A request for AAAA alone gives an empty list, and its answer then bypasses the
// observers.
std::vector<std::string> trafficGrantNames(const std::vector<dnsQuestion>& questions) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const auto& q : questions) {
    if (q.type != dnsTypeA && q.type != dnsTypeANY) continue;
    std::string name = canonicalDNSName(q.name);
    if (seen.insert(name).second) names.push_back(std::move(name));
  }
  return names;
}

// The address text with port 53 (IPv6 in brackets), and its socket address.
bool ParseUpstream(const std::string& field, uint16_t port, std::string& text,
                   sockaddr_storage& addr, socklen_t& len) {
  // Brackets are taken off both ends so that the bracketed IPv6 text made below can be parsed
  // again once its port is cut off. `text` and `len` are set only on success.
  std::string_view v = field;
  while (!v.empty() && (v.front() == '[' || v.front() == ']')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '[' || v.back() == ']')) v.remove_suffix(1);
  std::string host(v);
  addr = {};
  auto* in4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, host.c_str(), &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &in4->sin_addr, buf, sizeof(buf));
    text = errord::Sprintf("%s:%d", buf, port);
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf));
    text = errord::Sprintf("[%s]:%d", buf, port);
    return true;
  }
  return false;
}

// The proxy itself listens on bindIP, so an upstream with that address would send queries back
// into the proxy. Both sides are in network byte order and can be compared as bytes.
bool IsBridge(const sockaddr_storage& addr, const std::array<uint8_t, 4>& bindIP) {
  if (addr.ss_family != AF_INET) return false;
  const auto* in4 = reinterpret_cast<const sockaddr_in*>(&addr);
  return std::memcmp(&in4->sin_addr, bindIP.data(), 4) == 0;
}

// The port is left out, so all sockets of one client address share one limit and one identity
// towards the authorizer and the observers.
std::string SourceText(const sockaddr_in& from) {
  std::array<uint8_t, 4> ip{};
  std::memcpy(ip.data(), &from.sin_addr, 4);
  return ipv4Text(ip);
}

}  // namespace

// The form in which names are compared and used as map keys. Surrounding space and one trailing
// dot go, and only ASCII letters are lowered, whatever the locale: "Example.COM." becomes
// "example.com", and the root name "." becomes empty.
std::string canonicalDNSName(std::string_view name) {
  std::string_view v = util::TrimSpace(name);
  if (!v.empty() && v.back() == '.') v.remove_suffix(1);
  std::string out(v);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// ---- upstreams and limiter ----

errord::Result<std::vector<std::string>> resolverUpstreams(const std::string& resolverPath,
                                                           const std::array<uint8_t, 4>& bindIP) {
  const std::string path = resolverPath.empty() ? "/etc/resolv.conf" : resolverPath;
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return errord::Unexpected(
        errord::Errorf("open resolver source %s: %w", path, errord::Error::FromErrno(errno)));
  }
  std::string data;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd.Get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errord::Unexpected(
          errord::Errorf("read resolver source %s: %w", path, errord::Error::FromErrno(errno)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  std::vector<std::string> upstreams;
  for (std::string_view line : util::Split(data, '\n')) {
    auto fields = util::Fields(line);
    // Other directives, comments and lines without a value are passed over, and fields after the
    // address are ignored. The order of the file is kept, because it is the order in which
    // nextUpstream asks.
    if (fields.size() < 2 || fields[0] != "nameserver") continue;
    std::string text;
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (!ParseUpstream(std::string(fields[1]), 53, text, addr, len)) continue;
    if (IsBridge(addr, bindIP)) continue;
    upstreams.push_back(std::move(text));
  }
  // With no upstream left the proxy could answer nothing, so construction fails here instead of
  // each query later.
  if (upstreams.empty()) {
    return errord::Unexpected(errord::Errorf("resolver source %s has no usable nameserver", path));
  }
  return upstreams;
}

errord::Result<std::unique_ptr<dnsConcurrencyLimiter>> newDNSConcurrencyLimiter(
    int64_t globalLimit, int64_t perSandboxLimit) {
  return dnsConcurrencyLimiter::make(globalLimit, perSandboxLimit);
}

// Enforces 0 < per-sandbox limit <= global limit. A per-sandbox limit of 20 under a global limit
// of 10 is refused, since it could not be reached.
errord::Result<std::unique_ptr<dnsConcurrencyLimiter>> dnsConcurrencyLimiter::make(
    int64_t globalLimit, int64_t perSandboxLimit) {
  if (globalLimit <= 0) {
    return errord::Unexpected(errord::Error::New("DNS proxy concurrency limit must be positive"));
  }
  if (perSandboxLimit <= 0) {
    return errord::Unexpected(
        errord::Error::New("DNS proxy per-sandbox concurrency limit must be positive"));
  }
  if (globalLimit < perSandboxLimit) {
    return errord::Unexpected(
        errord::Errorf("DNS proxy per-sandbox concurrency limit %d exceeds global limit %d",
                       perSandboxLimit, globalLimit));
  }
  return std::unique_ptr<dnsConcurrencyLimiter>(
      new dnsConcurrencyLimiter(globalLimit, perSandboxLimit));
}

// Takes a slot without waiting, or returns an empty function when either limit is reached. With
// limits of 10 and 2, the third concurrent request of one source is refused while another source
// still gets in. The function returned must be called exactly once, because each call lowers the
// counts, and the limiter must outlive it.
std::function<void()> dnsConcurrencyLimiter::tryAcquire(const std::string& source) {
  std::lock_guard lock(mu_);
  auto it = sandboxInFlight_.find(source);
  const int64_t mine = it == sandboxInFlight_.end() ? 0 : it->second;
  if (inFlight_ >= globalLimit_ || mine >= perSandboxLimit_) return {};
  ++inFlight_;
  ++sandboxInFlight_[source];
  return [this, source] { release(source); };
}

void dnsConcurrencyLimiter::release(const std::string& source) {
  std::lock_guard lock(mu_);
  --inFlight_;
  auto it = sandboxInFlight_.find(source);
  // Dropping a source at zero keeps the map to those with work in flight, so it does not grow with
  // every address ever seen.
  if (it != sandboxInFlight_.end() && --it->second <= 0) sandboxInFlight_.erase(it);
}

int64_t dnsConcurrencyLimiter::inFlightForTest() const {
  std::lock_guard lock(mu_);
  return inFlight_;
}

// ---- answers ----

std::vector<uint8_t> dnsResponse(const std::vector<dnsQuestion>& questions, uint8_t code,
                                 const dnsHeader& request) {
  // Sets the response and recursion-available bits and copies the opcode and the recursion-desired
  // bit from the request. For a standard query with recursion desired and code 5 the flags are
  // 0x8000 | 0x0100 | 0x0080 | 5 = 0x8185.
  dnsHeader h;
  h.id = request.id;
  h.flags = static_cast<uint16_t>(0x8000 | (request.opcode() << 11) |
                                  (request.recursionDesired() ? 0x0100 : 0) | 0x0080 |
                                  (code & 0xF));
  return packDNSHeaderAndQuestions(h, questions);
}

// Fails for a request whose header or questions do not parse, or that has no questions; there is
// then nothing to echo and the caller sends no answer.
errord::Result<std::vector<uint8_t>> dnsErrorResponse(std::span<const uint8_t> request,
                                                      uint8_t code) {
  auto parsed = parseDNSQuestions(request);
  if (!parsed) return errord::Unexpected(parsed.error());
  return dnsResponse(parsed->questions, code, parsed->header);
}

// Searches breadth-first from the question through the CNAME links and collects the addresses
// reached. An address gets the lowest TTL on its path: a link of 60 to a name whose A record has
// 300 gives 60. When several paths lead to one address, the lowest result wins. Map keys and link
// targets must already be canonical.
errord::Result<std::vector<resolvedAddress>> followCNAMEs(
    const std::string& question, const std::map<std::string, std::vector<cnameTarget>>& cnames,
    const std::map<std::string, std::vector<addressRecord>>& addresses) {
  struct pendingName {
    std::string name;
    uint32_t ttl;
    int depth;
  };
  // The largest grant TTL is the neutral start, as every record's TTL was clamped to at most that.
  std::deque<pendingName> queue{{question, maxDomainGrantTTL, 0}};
  std::map<std::string, uint32_t> visited;
  std::map<uint32_t, resolvedAddress> found;
  while (!queue.empty()) {
    pendingName cur = std::move(queue.front());
    queue.pop_front();
    if (cur.depth > maxCNAMEChain) {
      return errord::Unexpected(
          errord::Errorf("DNS CNAME chain for %s exceeds %d links", question, maxCNAMEChain));
    }
    auto v = visited.find(cur.name);
    // A name is taken up again only when reached with a lower TTL, which may lower its addresses
    // too. This also ends loops: with a to b and b to a both at 60 and a start above 60, the
    // visits are a, b, a at 60, and then b at 60 is dropped. The depth check above it still counts
    // such rounds.
    if (v != visited.end() && v->second <= cur.ttl) continue;
    visited[cur.name] = cur.ttl;
    if (auto it = addresses.find(cur.name); it != addresses.end()) {
      for (const addressRecord& a : it->second) {
        const uint32_t ttl = std::min(cur.ttl, a.ttl);
        auto [slot, added] = found.try_emplace(IPKey(a.ip), resolvedAddress{a.ip, ttl});
        if (!added) slot->second.TTL = std::min(slot->second.TTL, ttl);
      }
    }
    if (auto it = cnames.find(cur.name); it != cnames.end()) {
      for (const cnameTarget& c : it->second) {
        queue.push_back({c.name, std::min(cur.ttl, c.ttl), cur.depth + 1});
      }
    }
  }
  std::vector<resolvedAddress> out;
  out.reserve(found.size());
  for (auto& [key, addr] : found) out.push_back(addr);
  return out;
}

// Works out which addresses each name resolves to and returns a copy of the answer with its TTLs
// adjusted to match. First the A and CNAME records are indexed by owner, then each name is
// followed through them, and last the TTL fields are patched and the result is parsed again as a
// check.
errord::Result<resolvedDNSResponse> resolveDNSResponse(std::span<const uint8_t> payload,
                                                       const std::vector<std::string>& names) {
  auto m = parseDNSMessage(payload);
  if (!m) return errord::Unexpected(errord::Errorf("unpack DNS response: %w", m.error()));
  if (!m->header.response()) {
    return errord::Unexpected(errord::Error::New("DNS payload is not a response"));
  }
  std::map<std::string, std::vector<cnameTarget>> cnames;
  std::map<std::string, std::vector<addressRecord>> addresses;
  // An error code or a truncated answer yields no addresses: each name is still listed, with an
  // empty result, and the payload still goes through the TTL rewrite.
  if (m->header.rcode() == dnsRcodeSuccess && !m->header.truncated()) {
    for (const dnsRecord& rr : m->records) {
      // Answer and additional records both count, yet an address is taken only if followCNAMEs
      // reaches its owner from one of the names.
      if (rr.section == dnsSection::authority) continue;
      if (rr.type == dnsTypeA) {
        addresses[canonicalDNSName(rr.name)].push_back({rr.a, ClampTTL(rr.ttl)});
      } else if (rr.type == dnsTypeCNAME) {
        cnames[canonicalDNSName(rr.name)].push_back(
            {canonicalDNSName(rr.target), ClampTTL(rr.ttl)});
      }
    }
  }
  resolvedDNSResponse out;
  std::map<uint32_t, uint32_t> noted;  // address -> lowest TTL over all names
  for (const std::string& raw : names) {
    const std::string name = canonicalDNSName(raw);
    auto reached = followCNAMEs(name, cnames, addresses);
    if (!reached) return errord::Unexpected(reached.error());
    // Counts distinct addresses, since followCNAMEs merges repeated ones.
    if (reached->size() > maxDNSAddresses) {
      return errord::Unexpected(
          errord::Errorf("DNS response for %s has %d reachable A records; maximum is %d", name,
                         reached->size(), maxDNSAddresses));
    }
    for (const resolvedAddress& a : *reached) {
      auto [slot, added] = noted.try_emplace(IPKey(a.IP), a.TTL);
      if (!added) slot->second = std::min(slot->second, a.TTL);
    }
    out.addresses[name] = std::move(*reached);
  }
  out.payload.assign(payload.begin(), payload.end());
  for (const dnsRecord& rr : m->records) {
    // The OPT pseudo-record's TTL field carries the extended code, version and flags.
    if (rr.type == dnsTypeOPT) continue;
    uint32_t ttl = ClampTTL(rr.ttl);
    if (rr.type == dnsTypeA) {
      // An address reached through a short-lived CNAME is told to the client with that shorter
      // TTL. If the link has 60 and the A record 300, both within the bounds, the record's field
      // becomes 60, so the client's copy does not outlast the TTL noted for the address.
      if (auto it = noted.find(IPKey(rr.a)); it != noted.end() && it->second < ttl) {
        ttl = it->second;
      }
    }
    // Four bytes are replaced by four, so the offsets found by the first parse stay right for the
    // records that follow.
    if (ttl != rr.ttl) patchDNSTTL(out.payload, rr.ttlOffset, ttl);
  }
  // A compression pointer may lead into a TTL field, so that its bytes read as a label: the
  // rewrite would then change a name the client sees from the one the addresses were taken for.
  // Such an answer is refused.
  auto rewritten = parseDNSMessage(out.payload);
  if (!rewritten || rewritten->records.size() != m->records.size()) {
    return errord::Unexpected(errord::Error::New("DNS response names overlap its TTL fields"));
  }
  for (size_t i = 0; i < m->records.size(); ++i) {
    const dnsRecord& a = m->records[i];
    const dnsRecord& b = rewritten->records[i];
    if (a.name != b.name || a.type != b.type || a.rclass != b.rclass || a.target != b.target ||
        a.a != b.a) {
      return errord::Unexpected(errord::Error::New("DNS response names overlap its TTL fields"));
    }
  }
  return out;
}

// ---- the proxy ----

// One event loop of the proxy. It shares the UDP socket and the TCP listener with the other
// workers (each readiness wakes one of them) and owns what it took from them: the queries, each
// with its exchange with an upstream, and the client connections. Every query and connection has
// an id that is never reused, so an event or a deadline for one that has ended finds nothing.
// The deadlines are kept in one list in the order they fall due: most are "now + the timeout" and
// go at its end; a query waiting for its commit keeps the deadline of its exchange.
class dnsProxy::worker {
 public:
  explicit worker(dnsProxy& proxy) : p_(proxy), buf_(kMaxUDPMessage) {}

  // Registers the fixed event sources under id 0. The stop signal is added without EPOLLEXCLUSIVE
  // because every worker has to see it, while the two client sockets are shared work. Needs the
  // proxy's sockets and stop signal to be open already.
  errord::Error init() {
    ep_.Reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!ep_) return errord::Error::FromErrno(errno);
    if (auto err = add(p_.stopFd_.Get(), EPOLLIN, key(tagStop, 0))) return err;
    if (!committedFd_.Open()) return errord::Error::FromErrno(errno);
    if (auto err = add(committedFd_.Get(), EPOLLIN, key(tagCommitted, 0))) return err;
    if (auto err = add(p_.udp_.Get(), EPOLLIN | EPOLLEXCLUSIVE, key(tagUDP, 0))) return err;
    return add(p_.tcp_.Get(), EPOLLIN | EPOLLEXCLUSIVE, key(tagListener, 0));
  }

  // Runs until the stop signal is raised and every query and connection of this worker ended.
  void run() {
    epoll_event events[64];
    while (true) {
      // Runs before the exit check because it may end the last query or connection. During a stop,
      // an idle TCP client therefore holds the worker no longer than that connection's deadline.
      const int timeout = expire();
      if (stopping_ && queries_.empty() && conns_.empty()) return;
      const int n = ::epoll_wait(ep_.Get(), events, 64, timeout);
      // A failed wait, such as one interrupted by a signal, returns -1 and the loop body is
      // skipped.
      for (int i = 0; i < n; ++i) dispatch(events[i]);
    }
  }

 private:
  enum tag : uint64_t { tagStop, tagUDP, tagListener, tagClient, tagUpstream, tagCommitted };
  // The low three bits hold the tag and the rest the id. Query 5 on an upstream event gives (5 <<
  // 3) | 4 = 44, and 44 >> 3 = 5 and 44 & 7 = 4 lead back. A seventh and eighth tag would still
  // fit.
  static uint64_t key(tag t, uint64_t id) { return (id << 3) | t; }

  struct timer {
    Clock::time_point at;
    uint64_t key;
  };
  using timerList = std::list<timer>;

  // One client request, held in queries_ from its arrival until finish. The fields from `fd` down
  // to `timer` belong to a single upstream attempt and are reset by endExchange; the request, its
  // questions, `next` and `last` carry over from one attempt to the next.
  struct query {
    uint64_t id = 0;
    std::string source;
    bool tcp = false;
    sockaddr_in from{};  // the UDP client
    uint64_t conn = 0;   // or the TCP client connection
    std::vector<uint8_t> request;
    parsedQuestions parsed;
    std::function<void()> release;  // the slot: a UDP query's, or a closed connection's
    size_t next = 0;                // the upstream to ask after the current one
    errord::Error last;
    // The exchange with upstreams_[next - 1].
    util::UniqueFd fd;
    // Whether `fd` is in the epoll set, which decides in watch between adding and modifying.
    bool registered = false;
    bool dialing = false;
    bool sending = false;
    Clock::time_point deadline;
    std::vector<uint8_t> out;  // TCP: the framed request
    size_t outDone = 0;
    uint8_t len[2] = {};  // TCP: the answer's length, then its bytes
    size_t lenDone = 0;
    std::vector<uint8_t> in;
    size_t inDone = 0;
    bool timed = false;
    timerList::iterator timer;
    bool committing = false;  // its answer waits for the commit of its grants
  };

  // A TCP client, which goes round three states: reading a frame, waiting for its query, writing
  // the answer. It has one query at a time, so answers leave in the order of the requests.
  struct connection {
    uint64_t id = 0;
    util::UniqueFd fd;
    std::string source;
    std::function<void()> release;  // the slot, held for the connection's life
    Clock::time_point deadline;      // one for the whole connection
    bool reading = true;             // else a query is in flight or its answer is being written
    uint8_t len[2] = {};
    size_t lenDone = 0;
    std::vector<uint8_t> frame;
    size_t frameDone = 0;
    // 0 when there is none; ids start at 1.
    uint64_t query = 0;  // the query in flight
    std::vector<uint8_t> out;
    size_t outDone = 0;
    bool timed = false;
    timerList::iterator timer;
  };

  errord::Error add(int fd, uint32_t events, uint64_t k) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = k;
    if (::epoll_ctl(ep_.Get(), EPOLL_CTL_ADD, fd, &ev) != 0) return errord::Error::FromErrno(errno);
    return {};
  }

  // EPOLL_CTL_MOD replaces the whole registration, so the key has to be given again along with the
  // events.
  errord::Error modify(int fd, uint32_t events, uint64_t k) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = k;
    if (::epoll_ctl(ep_.Get(), EPOLL_CTL_MOD, fd, &ev) != 0) return errord::Error::FromErrno(errno);
    return {};
  }

  // Appending keeps the list sorted: the clock is monotonic and the timeout is the same for all,
  // so a deadline set now is not earlier than any listed one.
  template <typename T>
  void arm(T& obj, uint64_t k) {
    disarm(obj);
    obj.deadline = Clock::now() + p_.options_.timeout;
    obj.timer = timers_.insert(timers_.end(), timer{obj.deadline, k});
    obj.timed = true;
  }

  // A deadline that may fall before others already listed: put in its place.
  void armAt(query& q, uint64_t k, Clock::time_point at) {
    // Walks back from the end past later deadlines. The order matters because expire looks only at
    // the front and would otherwise miss an earlier deadline further down.
    disarm(q);
    q.deadline = at;
    auto pos = timers_.end();
    while (pos != timers_.begin() && std::prev(pos)->at > at) --pos;
    q.timer = timers_.insert(pos, timer{at, k});
    q.timed = true;
  }

  template <typename T>
  void disarm(T& obj) {
    // `timed` tells whether the iterator is valid, so disarming twice does nothing. Whoever
    // removes the list entry directly must clear the flag first, as expire does.
    if (!obj.timed) return;
    timers_.erase(obj.timer);
    obj.timed = false;
  }

  // Ends what is due and returns the milliseconds until the next deadline, or -1.
  int expire() {
    const auto now = Clock::now();
    while (!timers_.empty() && timers_.front().at <= now) {
      const uint64_t k = timers_.front().key;
      const uint64_t id = k >> 3;
      if ((k & 7) == tagClient) {
        // The lookup needs no check for a missing entry: closeConnection and finish disarm the
        // object as they take it out of its map, so a listed timer has a living owner. The same
        // holds for queries below.
        auto it = conns_.find(id);
        it->second->timed = false;
        timers_.pop_front();
        closeConnection(*it->second);
      } else {
        auto it = queries_.find(id);
        query& q = *it->second;
        q.timed = false;
        timers_.pop_front();
        if (q.committing) {
          // The commit outlasted the query: the client is told it failed; the commit's outcome,
          // when it comes, finds no query.
          finish(q, dnsResponse(q.parsed.questions, dnsRcodeServFail, q.parsed.header));
          continue;
        }
        const upstream& up = p_.upstreams_[q.next - 1];
        const char* what = q.dialing ? "dial %s: %w" : q.sending ? "write %s: %w" : "read %s: %w";
        // Moves on to the next upstream, which may arm a new deadline at the end of the list.
        failed(q, errord::Errorf(what, up.text, TimeoutError()));
      }
    }
    if (timers_.empty()) return -1;
    // Rounded up, so that 0.4 ms left waits 1 ms; rounding down to 0 would make the loop spin
    // until the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(timers_.front().at - now).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
  }

  void dispatch(const epoll_event& ev) {
    const uint64_t id = ev.data.u64 >> 3;
    switch (ev.data.u64 & 7) {
      case tagStop:
        beginStop();
        return;
      case tagUDP:
        if (!stopping_) readUDP();
        return;
      case tagListener:
        if (!stopping_) accept();
        return;
      case tagClient:
        // An earlier event of the same batch may have ended this connection or query, so the id is
        // looked up and a miss is ignored.
        if (auto it = conns_.find(id); it != conns_.end()) onClient(*it->second, ev.events);
        return;
      case tagUpstream:
        if (auto it = queries_.find(id); it != queries_.end()) onUpstream(*it->second);
        return;
      case tagCommitted:
        sendCommitted();
        return;
    }
  }

  // New queries and connections are left to nobody; the ones this worker has run to their end.
  void beginStop() {
    if (stopping_) return;
    stopping_ = true;
    // Nobody reads the stop signal, so it stays readable and would wake this loop without end if
    // it stayed in the set. The shared sockets go too, while remaining open for answers still to
    // be sent.
    for (int fd : {p_.stopFd_.Get(), p_.udp_.Get(), p_.tcp_.Get()}) {
      (void)::epoll_ctl(ep_.Get(), EPOLL_CTL_DEL, fd, nullptr);
    }
  }

  // ---- clients ----

  void readUDP() {
    // A bounded batch, so that the worker's other events are not starved.
    for (int i = 0; i < 64; ++i) {
      sockaddr_in from{};
      socklen_t fromLen = sizeof(from);
      // The buffer is shared by the whole worker, so the datagram is copied into its query before
      // anything else can receive into it.
      ssize_t n = ::recvfrom(p_.udp_.Get(), buf_.data(), buf_.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        continue;
      }
      if (from.sin_family != AF_INET) continue;
      std::span<const uint8_t> datagram(buf_.data(), static_cast<size_t>(n));
      std::string source = SourceText(from);
      auto release = p_.limiter_->tryAcquire(source);
      // Over the limit no query is made: SERVFAIL goes out at once, or nothing if the datagram
      // does not parse.
      if (!release) {
        auto answer = dnsErrorResponse(datagram, dnsRcodeServFail);
        if (answer) {
          (void)::sendto(p_.udp_.Get(), answer->data(), answer->size(), MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&from), fromLen);
        }
        continue;
      }
      auto q = std::make_unique<query>();
      q->id = nextId_++;
      q->source = std::move(source);
      q->from = from;
      q->request.assign(datagram.begin(), datagram.end());
      q->release = std::move(release);
      query& ref = *q;
      queries_.emplace(ref.id, std::move(q));
      // The query may finish inside this call and be destroyed, so `ref` is not used after it.
      begin(ref);
    }
  }

  // Takes in a bounded batch of TCP clients. One over the limit is closed without an answer, as no
  // request has been read yet. The slot covers the connection, not each of its queries.
  void accept() {
    for (int i = 0; i < 64; ++i) {
      sockaddr_storage from{};
      socklen_t fromLen = sizeof(from);
      util::UniqueFd fd(::accept4(p_.tcp_.Get(), reinterpret_cast<sockaddr*>(&from), &fromLen,
                                  SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        continue;
      }
      if (from.ss_family != AF_INET) continue;  // closed
      std::string source = SourceText(*reinterpret_cast<sockaddr_in*>(&from));
      auto release = p_.limiter_->tryAcquire(source);
      if (!release) continue;  // closed
      auto c = std::make_unique<connection>();
      c->id = nextId_++;
      // The registration names the descriptor, which stays the same when `fd` is moved into the
      // connection. On failure the slot must be given back by hand, since no connection exists yet
      // to do it.
      if (add(fd.Get(), EPOLLIN, key(tagClient, c->id))) {
        release();
        continue;
      }
      c->fd = std::move(fd);
      c->source = std::move(source);
      c->release = std::move(release);
      // Armed once and not renewed per frame, so it bounds the whole life of the connection,
      // however many queries it carries.
      arm(*c, key(tagClient, c->id));
      conns_.emplace(c->id, std::move(c));
    }
  }

  void onClient(connection& c, uint32_t events) {
    if (c.reading) return readClient(c);
    if (c.outDone < c.out.size()) return writeClient(c);
    // A query is in flight: only a failed or hung-up connection reports here.
    if (events & (EPOLLERR | EPOLLHUP)) closeConnection(c);
  }

  // Reads the two length bytes and then the frame, in as many pieces as they arrive; lenDone and
  // frameDone keep the place between events. The request is passed on only when complete. An end
  // of stream closes the connection, whether between frames or inside one.
  void readClient(connection& c) {
    while (true) {
      const bool header = c.lenDone < 2;
      uint8_t* dst = header ? c.len + c.lenDone : c.frame.data() + c.frameDone;
      const size_t want = header ? 2 - c.lenDone : c.frame.size() - c.frameDone;
      ssize_t n = ::recv(c.fd.Get(), dst, want, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) return closeConnection(c);
      if (header) {
        c.lenDone += static_cast<size_t>(n);
        if (c.lenDone < 2) continue;
        // Big-endian: the bytes 1 and 44 announce 1 * 256 + 44 = 300 bytes.
        const size_t len = (static_cast<size_t>(c.len[0]) << 8) | c.len[1];
        if (len == 0) return closeConnection(c);  // "empty DNS TCP frame"
        c.frame.assign(len, 0);
        c.frameDone = 0;
        continue;
      }
      c.frameDone += static_cast<size_t>(n);
      if (c.frameDone == c.frame.size()) break;
    }
    // One whole frame: the next one is read once its answer is written.
    c.reading = false;
    c.lenDone = 0;
    // With no interest set, a further frame waiting in the socket does not wake the
    // level-triggered loop while the query runs. epoll still reports errors and hang-ups.
    if (modify(c.fd.Get(), 0, key(tagClient, c.id))) return closeConnection(c);
    auto q = std::make_unique<query>();
    q->id = nextId_++;
    q->tcp = true;
    q->conn = c.id;
    q->source = c.source;
    q->request = std::move(c.frame);
    c.frame.clear();
    // Must be set before begin, which may finish the query at once; finish sets it back to 0 and
    // may even destroy the connection. Nothing after begin touches either object.
    c.query = q->id;
    query& ref = *q;
    queries_.emplace(ref.id, std::move(q));
    begin(ref);
  }

  // Sends what is left of the answer. finish calls it first, and onClient again when the socket
  // turns writable after a partial write. When all is sent the connection goes back to reading. It
  // may close the connection, so callers must not use `c` afterwards.
  void writeClient(connection& c) {
    while (c.outDone < c.out.size()) {
      ssize_t n = ::send(c.fd.Get(), c.out.data() + c.outDone, c.out.size() - c.outDone,
                         MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (modify(c.fd.Get(), EPOLLOUT, key(tagClient, c.id))) closeConnection(c);
        return;
      }
      if (n < 0) return closeConnection(c);
      c.outDone += static_cast<size_t>(n);
    }
    c.out.clear();
    c.outDone = 0;
    c.reading = true;
    // A next frame already waiting is reported at once: the interest is level-triggered.
    if (modify(c.fd.Get(), EPOLLIN, key(tagClient, c.id))) closeConnection(c);
  }

  void closeConnection(connection& c) {
    auto it = conns_.find(c.id);
    // Keeps the connection alive until this method returns, though it has already left the map.
    // Callers hold a dangling reference after that.
    std::unique_ptr<connection> owned = std::move(it->second);
    conns_.erase(it);
    disarm(c);
    c.fd.Reset();
    // A query still in flight holds the slot until it ends.
    if (c.query != 0) {
      if (auto q = queries_.find(c.query); q != queries_.end()) {
        // The upstream work goes on without its client, so the slot moves to the query and finish
        // gives it back. A client cannot get round its limit by reconnecting while old queries
        // still run.
        q->second->release = std::move(c.release);
        return;
      }
    }
    c.release();
  }

  // ---- queries ----

  void begin(query& q) {
    // A request that does not parse gets no DNS answer: finish drops it for UDP and closes the
    // connection for TCP.
    auto parsed = parseDNSQuestions(q.request);
    if (!parsed) return finish(q, errord::Unexpected(parsed.error()));
    q.parsed = std::move(*parsed);
    // Without an authorizer every query is refused. The authorizer gets all names of the request
    // at once and decides before any upstream is contacted.
    if (!p_.authorize_ || !p_.authorize_(q.source, q.parsed.names)) {
      return finish(q, dnsResponse(q.parsed.questions, dnsRcodeRefused, q.parsed.header));
    }
    nextUpstream(q);
  }

  // Tries the upstreams in order, each at most once per query, and returns as soon as one exchange
  // is under way. Only the latest error is kept. When the list is used up the query finishes with
  // an error, which sends a UDP client nothing and closes a TCP client's connection.
  void nextUpstream(query& q) {
    while (q.next < p_.upstreams_.size()) {
      // `next` is raised before the dial, so upstreams_[next - 1] is the current upstream for the
      // rest of the exchange.
      const upstream& up = p_.upstreams_[q.next++];
      auto err = dial(q, up);
      if (!err) return;  // the exchange goes on in the loop
      q.last = err;
      endExchange(q);
    }
    finish(q, errord::Unexpected(errord::Errorf("all DNS upstreams failed: %w", q.last)));
  }

  errord::Error dial(query& q, const upstream& up) {
    // The upstream is asked over the transport the client used, so a TCP client gets an answer
    // that did not have to fit a datagram.
    q.fd.Reset(::socket(up.addr.ss_family,
                        (q.tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!q.fd) return errord::Errorf("dial %s: %w", up.text, errord::Error::FromErrno(errno));
    // For UDP this only fixes the peer and succeeds at once; the kernel then drops datagrams from
    // other addresses. For TCP it normally reports EINPROGRESS, and writability signals the
    // outcome to onUpstream.
    if (::connect(q.fd.Get(), reinterpret_cast<const sockaddr*>(&up.addr), up.len) == 0) {
      return connected(q, up);
    }
    if (errno != EINPROGRESS) {
      return errord::Errorf("dial %s: %w", up.text, errord::Error::FromErrno(errno));
    }
    q.dialing = true;
    arm(q, key(tagUpstream, q.id));
    if (auto err = watch(q, EPOLLOUT)) return errord::Errorf("dial %s: %w", up.text, err);
    return {};
  }

  // Adding a descriptor twice fails with EEXIST, so the first call of an exchange adds it and
  // later ones change its events.
  errord::Error watch(query& q, uint32_t events) {
    const uint64_t k = key(tagUpstream, q.id);
    auto err = q.registered ? modify(q.fd.Get(), events, k) : add(q.fd.Get(), events, k);
    q.registered = true;
    return err;
  }

  // The rest of the exchange gets a deadline of its own once the dial is done.
  errord::Error connected(query& q, const upstream& up) {
    q.dialing = false;
    arm(q, key(tagUpstream, q.id));
    if (!q.tcp) {
      // One send makes one datagram, so there is no partial write to resume.
      if (::send(q.fd.Get(), q.request.data(), q.request.size(), MSG_NOSIGNAL | MSG_DONTWAIT) <
          0) {
        return errord::Errorf("write %s: %w", up.text, errord::Error::FromErrno(errno));
      }
      return watch(q, EPOLLIN);
    }
    // The two length bytes in front of a TCP message can state no more than this.
    if (q.request.size() > 65535) {
      return errord::Errorf("write %s: %w", up.text,
                            errord::Errorf("DNS TCP frame is too large: %d", q.request.size()));
    }
    q.out = Framed(q.request);
    q.outDone = 0;
    q.sending = true;
    return sendRequest(q, up);
  }

  // Resumes at outDone, both for the first attempt from connected and for later writable events.
  // Once the frame is out it turns to waiting for the answer.
  errord::Error sendRequest(query& q, const upstream& up) {
    while (q.outDone < q.out.size()) {
      ssize_t n = ::send(q.fd.Get(), q.out.data() + q.outDone, q.out.size() - q.outDone,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return watch(q, EPOLLOUT);
      if (n < 0) return errord::Errorf("write %s: %w", up.text, errord::Error::FromErrno(errno));
      q.outDone += static_cast<size_t>(n);
    }
    q.sending = false;
    return watch(q, EPOLLIN);
  }

  // Reads what has arrived; `answer` is set once the whole answer is there.
  errord::Error receive(query& q, const upstream& up, std::optional<std::vector<uint8_t>>& answer) {
    const auto readError = [&up](errord::Error err) {
      return errord::Errorf("read %s: %w", up.text, err);
    };
    if (!q.tcp) {
      ssize_t n = ::recv(q.fd.Get(), buf_.data(), buf_.size(), MSG_DONTWAIT);
      if (n < 0) {
        // No answer and no error: the socket stays watched and the loop comes back when data
        // arrives.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {};
        return readError(errord::Error::FromErrno(errno));
      }
      // Copied out because other queries receive into the same buffer.
      answer.emplace(buf_.begin(), buf_.begin() + n);
      return {};
    }
    while (true) {
      const bool header = q.lenDone < 2;
      uint8_t* dst = header ? q.len + q.lenDone : q.in.data() + q.inDone;
      const size_t want = header ? 2 - q.lenDone : q.in.size() - q.inDone;
      ssize_t n = ::recv(q.fd.Get(), dst, want, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
      if (n < 0) return readError(errord::Error::FromErrno(errno));
      // The upstream closed before the answer was complete, so what has arrived is dropped and the
      // next upstream is asked.
      if (n == 0) return readError(errord::Error::New("unexpected EOF"));
      if (header) {
        q.lenDone += static_cast<size_t>(n);
        if (q.lenDone < 2) continue;
        const size_t len = (static_cast<size_t>(q.len[0]) << 8) | q.len[1];
        if (len == 0) return readError(errord::Error::New("empty DNS TCP frame"));
        q.in.assign(len, 0);
        q.inDone = 0;
        continue;
      }
      q.inDone += static_cast<size_t>(n);
      if (q.inDone == q.in.size()) {
        answer.emplace(std::move(q.in));
        return {};
      }
    }
  }

  // Takes the current exchange one step on, by its state: dial result, rest of the request, or
  // answer. failed and answered may finish the query, so they come last.
  void onUpstream(query& q) {
    const upstream& up = p_.upstreams_[q.next - 1];
    errord::Error err;
    std::optional<std::vector<uint8_t>> answer;
    if (q.dialing) {
      // Writability alone does not mean that the connect succeeded; SO_ERROR holds its result,
      // with 0 for success.
      int soerr = 0;
      socklen_t len = sizeof(soerr);
      ::getsockopt(q.fd.Get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr == 0) {
        err = connected(q, up);
      } else {
        err = errord::Errorf("dial %s: %w", up.text, errord::Error::FromErrno(soerr));
      }
    } else if (q.sending) {
      err = sendRequest(q, up);
    } else {
      err = receive(q, up, answer);
    }
    if (err) return failed(q, err);
    if (answer) answered(q, std::move(*answer));
  }

  // Clears what belongs to one upstream attempt, so that the next dial starts from nothing. A
  // leftover lenDone, for instance, would make the next answer's length bytes be read as its body.
  // Calling it again is harmless, and finish relies on that.
  void endExchange(query& q) {
    disarm(q);
    q.fd.Reset();  // also leaves the epoll set
    q.registered = q.dialing = q.sending = false;
    q.out.clear();
    q.in.clear();
    q.outDone = q.lenDone = q.inDone = 0;
  }

  void failed(query& q, errord::Error err) {
    q.last = std::move(err);
    endExchange(q);
    nextUpstream(q);
  }

  // Handles a complete answer: validates it, lets an observer record its addresses and possibly
  // rewrite it, and finishes the query. A mismatch goes to the next upstream, whereas an
  // observer's failure ends in SERVFAIL without asking another one.
  void answered(query& q, std::vector<uint8_t> answer) {
    const Clock::time_point deadline = q.deadline;
    endExchange(q);
    if (auto err = validateDNSResponse(answer, q.parsed.questions, q.parsed.header)) {
      q.last = err;
      return nextUpstream(q);
    }
    auto grantNames = trafficGrantNames(q.parsed.questions);
    // The deferring observer takes precedence; observe_ is used only when it is not set.
    if (p_.options_.observeDeferred && !grantNames.empty()) {
      auto observed = p_.options_.observeDeferred(q.source, q.parsed.names, grantNames, answer);
      if (!observed) {
        return finish(q, dnsResponse(q.parsed.questions, dnsRcodeServFail, q.parsed.header));
      }
      // Nothing to wait for, so the answer goes out at once.
      if (!observed->durable) return finish(q, std::move(observed->payload));
      // The query stays until the committer hands it back, or until its exchange's deadline.
      q.committing = true;
      // Waiting for the commit gets no extra time: the deadline set when the exchange connected
      // still applies, and expire answers SERVFAIL when it passes.
      armAt(q, key(tagUpstream, q.id), deadline);
      std::lock_guard lock(p_.commitMu_);
      // Only the id travels with the answer, since the query may have expired by the time the
      // commit is done. The owner pointer stays valid because close joins the committer before it
      // destroys the workers.
      p_.committing_.push_back(
          {this, q.id, std::move(observed->durable), std::move(observed->payload)});
      p_.commitCv_.notify_one();
      return;
    }
    if (p_.observe_ && !grantNames.empty()) {
      auto observed = p_.observe_(q.source, q.parsed.names, grantNames, answer);
      if (!observed) {
        return finish(q, dnsResponse(q.parsed.questions, dnsRcodeServFail, q.parsed.header));
      }
      return finish(q, std::move(*observed));
    }
    // No question can yield an IPv4 grant, or no observer is set: the upstream's bytes go out
    // unchanged.
    finish(q, std::move(answer));
  }

  // The answers the committer handed back: each sent, or SERVFAIL when its commit failed.
  void sendCommitted() {
    uint64_t drained = 0;
    (void)!::read(committedFd_.Get(), &drained, sizeof(drained));
    std::vector<committedAnswer> done;
    {
      std::lock_guard lock(committedMu_);
      // Swapped out under the lock, so that sending does not hold up the committer.
      done.swap(committed_);
    }
    for (auto& c : done) {
      auto it = queries_.find(c.query);
      // The query ran out of time and has already been answered.
      if (it == queries_.end()) continue;
      query& q = *it->second;
      if (!c.ok) {
        finish(q, dnsResponse(q.parsed.questions, dnsRcodeServFail, q.parsed.header));
      } else {
        finish(q, std::move(c.payload));
      }
    }
  }

 public:
  // From the committer: the answer of `id` may go out (or, without `ok`, must not).
  void committed(uint64_t id, bool ok, std::vector<uint8_t> payload) {
    {
      // Runs on the committer's thread and may touch only what this mutex guards; queries and
      // connections belong to the worker's own thread.
      std::lock_guard lock(committedMu_);
      committed_.push_back({id, ok, std::move(payload)});
    }
    committedFd_.Raise();
  }

 private:
  // Hands the query's outcome to its client and forgets the query. UDP: the slot is released
  // before the answer is sent; nothing is sent for a failure. TCP: the answer is written as a
  // frame, or the connection is closed.
  void finish(query& q, errord::Result<std::vector<uint8_t>> answer) {
    auto it = queries_.find(q.id);
    // Keeps the query alive to the end of this method, after it has left the map. The reference of
    // every caller dangles once finish returns.
    std::unique_ptr<query> owned = std::move(it->second);
    queries_.erase(it);
    endExchange(q);
    // A TCP query holds a slot only if its connection closed meanwhile; otherwise the connection
    // keeps it.
    if (q.release) q.release();
    if (!q.tcp) {
      if (answer) {
        (void)::sendto(p_.udp_.Get(), answer->data(), answer->size(), MSG_DONTWAIT,
                       reinterpret_cast<const sockaddr*>(&q.from), sizeof(q.from));
      }
      return;
    }
    auto c = conns_.find(q.conn);
    if (c == conns_.end()) return;  // closed meanwhile
    connection& conn = *c->second;
    conn.query = 0;
    // "DNS TCP frame is too large" for an answer over 65,535 bytes.
    if (!answer || answer->size() > 65535) return closeConnection(conn);
    conn.out = Framed(*answer);
    conn.outDone = 0;
    // Tries to send at once; only when the socket is full does the loop take over.
    writeClient(conn);
  }

  // A message with its two length bytes in front, written with one send.
  static std::vector<uint8_t> Framed(std::span<const uint8_t> msg) {
    // The length goes first, big-endian: a message of 300 bytes becomes 1, 44 and the message, 302
    // bytes in all.
    std::vector<uint8_t> out;
    out.reserve(msg.size() + 2);
    out.push_back(static_cast<uint8_t>(msg.size() >> 8));
    out.push_back(static_cast<uint8_t>(msg.size()));
    out.insert(out.end(), msg.begin(), msg.end());
    return out;
  }

  dnsProxy& p_;
  util::UniqueFd ep_;
  std::vector<uint8_t> buf_;  // one receive buffer for client queries and UDP answers
  // Shared by queries and connections. It starts at 1, so 0 can stand for none and for the fixed
  // event sources.
  uint64_t nextId_ = 1;
  bool stopping_ = false;
  // The objects sit behind pointers, so references to them survive a rehash when others are added.
  std::unordered_map<uint64_t, std::unique_ptr<query>> queries_;
  std::unordered_map<uint64_t, std::unique_ptr<connection>> conns_;
  timerList timers_;

  struct committedAnswer {
    uint64_t query = 0;
    bool ok = false;
    std::vector<uint8_t> payload;
  };
  util::WakeFd committedFd_;
  std::mutex committedMu_;
  std::vector<committedAnswer> committed_;
};

// Body of the committer thread: takes everything queued, waits for each answer's grants to become
// durable, and hands the answer back to its worker with the outcome.
void dnsProxy::commitLoop() {
  std::unique_lock lock(commitMu_);
  while (true) {
    commitCv_.wait(lock, [this] { return committerStop_ || !committing_.empty(); });
    // A stop alone does not end the loop while answers are queued, so their grants are still
    // committed.
    if (committing_.empty()) return;  // stopped, and nothing left
    std::vector<pendingAnswer> batch;
    batch.swap(committing_);
    // The commits run without the lock, so workers can queue further answers meanwhile; those form
    // the next batch.
    lock.unlock();
    // The first wait commits what every answer queued meanwhile; the others find theirs done.
    for (auto& a : batch) {
      // `durable` returns an error, which is empty on success.
      const bool ok = !a.durable();
      a.owner->committed(a.query, ok, std::move(a.payload));
    }
    lock.lock();
  }
}

// Builds the whole proxy before starting any thread, so a failure on the way returns an error with
// no thread running. The proxy lives on the heap from the start because workers and threads keep
// its address.
errord::Result<std::unique_ptr<dnsProxy>> newDNSProxy(const std::array<uint8_t, 4>& bindIP,
                                                      const std::string& resolverPath,
                                                      int64_t globalLimit, int64_t perSandboxLimit,
                                                      dnsAuthorizer authorize, dnsObserver observe,
                                                      dnsProxyOptions options) {
  auto texts = resolverUpstreams(resolverPath, bindIP);
  if (!texts) return errord::Unexpected(texts.error());
  auto limiter = newDNSConcurrencyLimiter(globalLimit, perSandboxLimit);
  if (!limiter) return errord::Unexpected(limiter.error());

  std::unique_ptr<dnsProxy> p(new dnsProxy());
  p->options_ = options;
  for (const std::string& text : *texts) {
    dnsProxy::upstream up;
    // Parsed once more for its socket address, now with the port the proxy forwards to.
    std::string host = text.substr(0, text.rfind(':'));
    if (!ParseUpstream(host, options.upstreamPort, up.text, up.addr, up.len)) continue;
    p->upstreams_.push_back(std::move(up));
  }
  p->authorize_ = std::move(authorize);
  p->observe_ = std::move(observe);
  p->limiter_ = std::move(*limiter);

  const std::string listen = errord::Sprintf("%s:%d", ipv4Text(bindIP), options.port);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(options.port);
  std::memcpy(&sa.sin_addr, bindIP.data(), 4);

  p->udp_.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!p->udp_ || ::bind(p->udp_.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    return errord::Unexpected(
        errord::Errorf("listen DNS UDP on %s: %w", listen, errord::Error::FromErrno(errno)));
  }
  p->tcp_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  int one = 1;
  if (!p->tcp_ || ::setsockopt(p->tcp_.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
      ::bind(p->tcp_.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      ::listen(p->tcp_.Get(), SOMAXCONN) != 0) {
    // Saved first, as closing the UDP socket may overwrite errno.
    int e = errno;
    p->udp_.Reset();
    return errord::Unexpected(
        errord::Errorf("listen DNS TCP on %s: %w", listen, errord::Error::FromErrno(e)));
  }
  if (!p->stopFd_.Open()) {
    return errord::Unexpected(errord::Errorf("DNS proxy stop signal: %w",
                                             errord::Error::FromErrno(errno)));
  }
  unsigned count = options.workers;
  // Half the hardware threads, between 1 and 4: 6 give 3 and 16 give 4. An unknown count is
  // reported as 0 and gives 1.
  if (count == 0) count = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
  for (unsigned i = 0; i < count; ++i) {
    auto w = std::make_unique<dnsProxy::worker>(*p);
    if (auto err = w->init()) {
      return errord::Unexpected(errord::Errorf("DNS proxy event loop: %w", err));
    }
    p->workers_.push_back(std::move(w));
  }
  dnsProxy* self = p.get();
  // Answers wait for their grants' commit only through an observer that defers it.
  if (p->options_.observeDeferred) p->committer_ = std::jthread([self] { self->commitLoop(); });
  for (auto& w : p->workers_) {
    dnsProxy::worker* raw = w.get();
    p->threads_.emplace_back([raw] { raw->run(); });
  }
  return p;
}

dnsProxy::~dnsProxy() { (void)close(); }

// Stops the proxy and waits for it. Queries in flight still run to their answer or deadline. The
// mutex is held throughout, so a second caller waits for the first and then returns without an
// error.
errord::Error dnsProxy::close() {
  std::lock_guard lock(closeMu_);
  if (closed_) return {};
  closed_ = true;
  stopFd_.Raise();
  // The workers answer UDP queries in flight through the proxy's socket, so the sockets close
  // only after every worker has ended.
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  // The workers are gone: answers still waiting for their commit are committed but not sent.
  {
    std::lock_guard commit(commitMu_);
    committerStop_ = true;
    commitCv_.notify_all();
  }
  // Must come before the workers are destroyed, because the committer still calls into them for
  // its last batch.
  if (committer_.joinable()) committer_.join();
  workers_.clear();
  std::vector<errord::Error> errs;
  if (auto err = udp_.Close()) errs.push_back(errord::Errorf("close DNS UDP: %w", err));
  if (auto err = tcp_.Close()) errs.push_back(errord::Errorf("close DNS TCP: %w", err));
  stopFd_ = util::WakeFd();
  return errord::Join(errs);
}

}  // namespace corvalod::networkacl
