#include "pkg/networkmanager/networkacl/dns_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <set>

#include "internal/util/strings.h"
#include "pkg/errord/format.h"
#include "pkg/networkmanager/networkacl/ipv4.h"

namespace corvalod::networkacl {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxUDPMessage = 65535;

uint32_t ClampTTL(uint32_t ttl) {
  return std::clamp(ttl, minDomainGrantTTL, maxDomainGrantTTL);
}

uint32_t IPKey(const std::array<uint8_t, 4>& ip) {
  return (static_cast<uint32_t>(ip[0]) << 24) | (static_cast<uint32_t>(ip[1]) << 16) |
         (static_cast<uint32_t>(ip[2]) << 8) | ip[3];
}

errord::Error TimeoutError() {
  return errord::Error::Wrap("i/o timeout", {errord::Error::FromErrno(ETIMEDOUT)});
}

// Milliseconds left until `deadline` for poll(2), at least 0.
int PollTimeout(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
}

// Waits until `fd` is ready for `events` or the deadline passes.
errord::Error WaitReady(int fd, short events, Clock::time_point deadline) {
  while (true) {
    if (Clock::now() >= deadline) return TimeoutError();
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, PollTimeout(deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return errord::Error::FromErrno(errno);
    }
    if (rc > 0) return {};
  }
}

errord::Error ReadFull(int fd, uint8_t* buf, size_t n, Clock::time_point deadline) {
  size_t got = 0;
  while (got < n) {
    if (auto err = WaitReady(fd, POLLIN, deadline)) return err;
    ssize_t rc = ::recv(fd, buf + got, n - got, MSG_DONTWAIT);
    if (rc < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return errord::Error::FromErrno(errno);
    }
    if (rc == 0) return errord::Error::New("unexpected EOF");
    got += static_cast<size_t>(rc);
  }
  return {};
}

errord::Error WriteFull(int fd, const uint8_t* buf, size_t n, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < n) {
    if (auto err = WaitReady(fd, POLLOUT, deadline)) return err;
    ssize_t rc = ::send(fd, buf + sent, n - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (rc < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return errord::Error::FromErrno(errno);
    }
    sent += static_cast<size_t>(rc);
  }
  return {};
}

errord::Result<std::vector<uint8_t>> readDNSFrame(int fd, Clock::time_point deadline) {
  uint8_t len[2];
  if (auto err = ReadFull(fd, len, 2, deadline)) return errord::Unexpected(err);
  size_t n = (static_cast<size_t>(len[0]) << 8) | len[1];
  if (n == 0) return errord::Unexpected(errord::Error::New("empty DNS TCP frame"));
  std::vector<uint8_t> frame(n);
  if (auto err = ReadFull(fd, frame.data(), n, deadline)) return errord::Unexpected(err);
  return frame;
}

errord::Error writeDNSFrame(int fd, std::span<const uint8_t> msg, Clock::time_point deadline) {
  if (msg.size() > 65535) return errord::Errorf("DNS TCP frame is too large: %d", msg.size());
  const uint8_t len[2] = {static_cast<uint8_t>(msg.size() >> 8), static_cast<uint8_t>(msg.size())};
  if (auto err = WriteFull(fd, len, 2, deadline)) return err;
  return WriteFull(fd, msg.data(), msg.size(), deadline);
}

struct parsedQuestions {
  dnsHeader header;
  std::vector<dnsQuestion> questions;
  std::vector<std::string> names;
};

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

bool IsBridge(const sockaddr_storage& addr, const std::array<uint8_t, 4>& bindIP) {
  if (addr.ss_family != AF_INET) return false;
  const auto* in4 = reinterpret_cast<const sockaddr_in*>(&addr);
  return std::memcmp(&in4->sin_addr, bindIP.data(), 4) == 0;
}

std::string SourceText(const sockaddr_in& from) {
  std::array<uint8_t, 4> ip{};
  std::memcpy(ip.data(), &from.sin_addr, 4);
  return ipv4Text(ip);
}

}  // namespace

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
    if (fields.size() < 2 || fields[0] != "nameserver") continue;
    std::string text;
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (!ParseUpstream(std::string(fields[1]), 53, text, addr, len)) continue;
    if (IsBridge(addr, bindIP)) continue;
    upstreams.push_back(std::move(text));
  }
  if (upstreams.empty()) {
    return errord::Unexpected(errord::Errorf("resolver source %s has no usable nameserver", path));
  }
  return upstreams;
}

errord::Result<std::unique_ptr<dnsConcurrencyLimiter>> newDNSConcurrencyLimiter(
    int64_t globalLimit, int64_t perSandboxLimit) {
  return dnsConcurrencyLimiter::make(globalLimit, perSandboxLimit);
}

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
  if (it != sandboxInFlight_.end() && --it->second <= 0) sandboxInFlight_.erase(it);
}

int64_t dnsConcurrencyLimiter::inFlightForTest() const {
  std::lock_guard lock(mu_);
  return inFlight_;
}

// ---- answers ----

std::vector<uint8_t> dnsResponse(const std::vector<dnsQuestion>& questions, uint8_t code,
                                 const dnsHeader& request) {
  dnsHeader h;
  h.id = request.id;
  h.flags = static_cast<uint16_t>(0x8000 | (request.opcode() << 11) |
                                  (request.recursionDesired() ? 0x0100 : 0) | 0x0080 |
                                  (code & 0xF));
  return packDNSHeaderAndQuestions(h, questions);
}

errord::Result<std::vector<uint8_t>> dnsErrorResponse(std::span<const uint8_t> request,
                                                      uint8_t code) {
  auto parsed = parseDNSQuestions(request);
  if (!parsed) return errord::Unexpected(parsed.error());
  return dnsResponse(parsed->questions, code, parsed->header);
}

errord::Result<std::vector<resolvedAddress>> followCNAMEs(
    const std::string& question, const std::map<std::string, std::vector<cnameTarget>>& cnames,
    const std::map<std::string, std::vector<addressRecord>>& addresses) {
  struct pendingName {
    std::string name;
    uint32_t ttl;
    int depth;
  };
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

errord::Result<resolvedDNSResponse> resolveDNSResponse(std::span<const uint8_t> payload,
                                                       const std::vector<std::string>& names) {
  auto m = parseDNSMessage(payload);
  if (!m) return errord::Unexpected(errord::Errorf("unpack DNS response: %w", m.error()));
  if (!m->header.response()) {
    return errord::Unexpected(errord::Error::New("DNS payload is not a response"));
  }
  std::map<std::string, std::vector<cnameTarget>> cnames;
  std::map<std::string, std::vector<addressRecord>> addresses;
  if (m->header.rcode() == dnsRcodeSuccess && !m->header.truncated()) {
    for (const dnsRecord& rr : m->records) {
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
      if (auto it = noted.find(IPKey(rr.a)); it != noted.end() && it->second < ttl) {
        ttl = it->second;
      }
    }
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

  p->udp_.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!p->udp_ || ::bind(p->udp_.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    return errord::Unexpected(
        errord::Errorf("listen DNS UDP on %s: %w", listen, errord::Error::FromErrno(errno)));
  }
  p->tcp_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  if (!p->tcp_ || ::setsockopt(p->tcp_.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
      ::bind(p->tcp_.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      ::listen(p->tcp_.Get(), SOMAXCONN) != 0) {
    int e = errno;
    p->udp_.Reset();
    return errord::Unexpected(
        errord::Errorf("listen DNS TCP on %s: %w", listen, errord::Error::FromErrno(e)));
  }
  p->stopFd_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!p->stopFd_) {
    return errord::Unexpected(errord::Errorf("DNS proxy stop signal: %w",
                                             errord::Error::FromErrno(errno)));
  }
  dnsProxy* raw = p.get();
  p->spawn([raw] { raw->serveUDP(); });
  p->spawn([raw] { raw->serveTCP(); });
  return p;
}

dnsProxy::~dnsProxy() { (void)close(); }

bool dnsProxy::stopped() const {
  std::lock_guard lock(tasksMu_);
  return stop_;
}

void dnsProxy::spawn(std::function<void()> fn) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(tasksMu_);
    done.swap(finished_);
    const uint64_t id = nextTask_++;
    // The thread files itself under finished_ as its last step; it cannot do so before it is
    // filed under running_, since that waits for this lock.
    running_.emplace(id, std::thread([this, id, fn = std::move(fn)]() mutable {
                       fn();
                       fn = nullptr;  // its captures go before the task counts as ended
                       std::lock_guard l(tasksMu_);
                       auto it = running_.find(id);
                       finished_.push_back(std::move(it->second));
                       running_.erase(it);
                       tasksCv_.notify_all();
                     }));
  }
  for (auto& t : done) t.join();
}

void dnsProxy::waitTasks() {
  std::vector<std::thread> done;
  {
    std::unique_lock lock(tasksMu_);
    tasksCv_.wait(lock, [this] { return running_.empty(); });
    done.swap(finished_);
  }
  for (auto& t : done) t.join();
}

errord::Error dnsProxy::close() {
  {
    std::lock_guard lock(tasksMu_);
    if (closed_) return {};
    closed_ = true;
    stop_ = true;
  }
  const uint64_t one = 1;
  if (stopFd_) (void)!::write(stopFd_.Get(), &one, sizeof(one));
  // The UDP tasks answer through the proxy's socket, so the sockets close only after every task
  // has ended.
  waitTasks();
  std::vector<errord::Error> errs;
  if (auto err = udp_.Close()) errs.push_back(errord::Errorf("close DNS UDP: %w", err));
  if (auto err = tcp_.Close()) errs.push_back(errord::Errorf("close DNS TCP: %w", err));
  stopFd_.Reset();
  return errord::Join(errs);
}

void dnsProxy::serveUDP() {
  std::vector<uint8_t> buf(kMaxUDPMessage);
  while (true) {
    pollfd fds[2] = {{udp_.Get(), POLLIN, 0}, {stopFd_.Get(), POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (stopped()) return;
    if (rc <= 0 || (fds[0].revents & (POLLIN | POLLERR)) == 0) continue;
    sockaddr_in from{};
    socklen_t fromLen = sizeof(from);
    ssize_t n = ::recvfrom(udp_.Get(), buf.data(), buf.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0 || from.sin_family != AF_INET) continue;
    const std::string source = SourceText(from);
    std::span<const uint8_t> datagram(buf.data(), static_cast<size_t>(n));
    auto release = limiter_->tryAcquire(source);
    if (!release) {
      auto answer = dnsErrorResponse(datagram, dnsRcodeServFail);
      if (answer) {
        (void)::sendto(udp_.Get(), answer->data(), answer->size(), MSG_DONTWAIT,
                       reinterpret_cast<sockaddr*>(&from), fromLen);
      }
      continue;
    }
    std::vector<uint8_t> copy(datagram.begin(), datagram.end());
    spawn([this, source, from, fromLen, copy = std::move(copy), release = std::move(release)] {
      auto answer = handle(source, copy, false);
      release();
      if (!answer) return;
      (void)::sendto(udp_.Get(), answer->data(), answer->size(), 0,
                     reinterpret_cast<const sockaddr*>(&from), fromLen);
    });
  }
}

void dnsProxy::serveTCP() {
  while (true) {
    pollfd fds[2] = {{tcp_.Get(), POLLIN, 0}, {stopFd_.Get(), POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (stopped()) return;
    if (rc <= 0 || (fds[0].revents & POLLIN) == 0) continue;
    sockaddr_storage from{};
    socklen_t fromLen = sizeof(from);
    util::UniqueFd conn(::accept4(tcp_.Get(), reinterpret_cast<sockaddr*>(&from), &fromLen,
                                  SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn) continue;
    if (from.ss_family != AF_INET) continue;  // closed
    const std::string source = SourceText(*reinterpret_cast<sockaddr_in*>(&from));
    auto release = limiter_->tryAcquire(source);
    if (!release) continue;  // closed
    auto shared = std::make_shared<util::UniqueFd>(std::move(conn));
    spawn([this, shared, source, release = std::move(release)]() mutable {
      serveConnection(std::move(*shared), source, std::move(release));
    });
  }
}

void dnsProxy::serveConnection(util::UniqueFd conn, std::string source,
                               std::function<void()> release) {
  // One deadline for the whole connection, however many queries it carries.
  const auto deadline = Clock::now() + options_.timeout;
  while (true) {
    auto frame = readDNSFrame(conn.Get(), deadline);
    if (!frame) break;
    auto answer = handle(source, *frame, true);
    if (!answer) break;
    if (writeDNSFrame(conn.Get(), *answer, deadline)) break;
  }
  conn.Reset();
  release();
}

errord::Result<std::vector<uint8_t>> dnsProxy::handle(const std::string& source,
                                                      std::span<const uint8_t> request, bool tcp) {
  auto parsed = parseDNSQuestions(request);
  if (!parsed) return errord::Unexpected(parsed.error());
  if (!authorize_ || !authorize_(source, parsed->names)) {
    return dnsResponse(parsed->questions, dnsRcodeRefused, parsed->header);
  }
  errord::Error last;
  for (const upstream& up : upstreams_) {
    auto answer = exchangeDNS(tcp, up, request);
    if (!answer) {
      last = answer.error();
      continue;
    }
    if (auto err = validateDNSResponse(*answer, parsed->questions, parsed->header)) {
      last = err;
      continue;
    }
    auto grantNames = trafficGrantNames(parsed->questions);
    if (observe_ && !grantNames.empty()) {
      auto observed = observe_(source, parsed->names, grantNames, *answer);
      if (!observed) return dnsResponse(parsed->questions, dnsRcodeServFail, parsed->header);
      return std::move(*observed);
    }
    return std::move(*answer);
  }
  return errord::Unexpected(errord::Errorf("all DNS upstreams failed: %w", last));
}

errord::Result<std::vector<uint8_t>> dnsProxy::exchangeDNS(bool tcp, const upstream& up,
                                                           std::span<const uint8_t> request) {
  util::UniqueFd fd(::socket(up.addr.ss_family,
                             (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    return errord::Unexpected(
        errord::Errorf("dial %s: %w", up.text, errord::Error::FromErrno(errno)));
  }
  const auto dialDeadline = Clock::now() + options_.timeout;
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&up.addr), up.len) != 0) {
    if (errno != EINPROGRESS) {
      return errord::Unexpected(
          errord::Errorf("dial %s: %w", up.text, errord::Error::FromErrno(errno)));
    }
    if (auto err = WaitReady(fd.Get(), POLLOUT, dialDeadline)) {
      return errord::Unexpected(errord::Errorf("dial %s: %w", up.text, err));
    }
    int soerr = 0;
    socklen_t len = sizeof(soerr);
    ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) {
      return errord::Unexpected(
          errord::Errorf("dial %s: %w", up.text, errord::Error::FromErrno(soerr)));
    }
  }
  const auto deadline = Clock::now() + options_.timeout;
  if (tcp) {
    if (auto err = writeDNSFrame(fd.Get(), request, deadline)) {
      return errord::Unexpected(errord::Errorf("write %s: %w", up.text, err));
    }
    auto frame = readDNSFrame(fd.Get(), deadline);
    if (!frame) return errord::Unexpected(errord::Errorf("read %s: %w", up.text, frame.error()));
    return frame;
  }
  if (::send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) {
    return errord::Unexpected(
        errord::Errorf("write %s: %w", up.text, errord::Error::FromErrno(errno)));
  }
  std::vector<uint8_t> buf(kMaxUDPMessage);
  while (true) {
    if (auto err = WaitReady(fd.Get(), POLLIN, deadline)) {
      return errord::Unexpected(errord::Errorf("read %s: %w", up.text, err));
    }
    ssize_t n = ::recv(fd.Get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return errord::Unexpected(
          errord::Errorf("read %s: %w", up.text, errord::Error::FromErrno(errno)));
    }
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
}

}  // namespace corvalod::networkacl
