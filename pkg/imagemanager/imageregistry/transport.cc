/*
 * Performs HTTP requests with libcurl and hands each answer back as a stream that the caller
 * pulls. RoundTrip waits for one of the host's slots, then starts a CurlResponse, which drives its
 * own multi handle until the final headers are in; the body follows only as Read calls Pump and
 * libcurl's callbacks fill the buffer. Transport and responses share one Shared object, so a
 * response may outlive its transport. A slot comes back when the response is destroyed, not when
 * its body ends or Close is called. Status codes also map to error sentinels here.
 */
#include "pkg/imagemanager/imageregistry/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "internal/logging/logging.h"
#include "internal/util/strings.h"

namespace corvalod::imageregistry {
namespace {

using errord::Error;
using errord::Errorf;

const char* ReasonPhrase(int code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 416: return "Requested Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

constexpr int kMinStatus = 100;
constexpr int kMaxStatus = 599;

// One sentinel for each status from 100 to 599, at index code - 100, so that code and sentinel can
// be derived from each other. The texts are kept beside the sentinels because these are built from
// c_str() pointers.
struct StatusSentinels {
  std::array<std::string, kMaxStatus - kMinStatus + 1> texts;
  std::array<errord::Sentinel, kMaxStatus - kMinStatus + 1> sentinels;
  StatusSentinels() {
    for (int c = kMinStatus; c <= kMaxStatus; ++c) {
      std::string& t = texts[c - kMinStatus];
      t = std::to_string(c);
      // A code without a phrase gets the bare number: 404 gives "404 Not Found", 418 gives "418".
      if (*ReasonPhrase(c) != '\0') t += std::string(" ") + ReasonPhrase(c);
      sentinels[c - kMinStatus] = errord::Sentinel{t.c_str()};
    }
  }
};

const StatusSentinels& Statuses() {
  // Never freed, so the sentinels keep the addresses that HTTPStatusCode compares, even while
  // other statics are being destroyed.
  static const StatusSentinels* s = new StatusSentinels();
  return *s;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The host (and port) of a URL, for the per-host connection limit.
std::string HostOf(const std::string& url) {
  std::string_view u = url;
  if (auto p = u.find("://"); p != std::string_view::npos) u.remove_prefix(p + 3);
  // The path, query or fragment goes first, so that an "@" inside it is not taken for the end of
  // user information: "u@Reg:5000/v2/" yields "reg:5000". Lower case makes different spellings of
  // one host share a count.
  u = u.substr(0, u.find_first_of("/?#"));
  if (auto at = u.rfind('@'); at != std::string_view::npos) u.remove_prefix(at + 1);
  return util::ToLower(u);
}

// The URL without its query: queries may carry signed tokens of blob storage.
std::string Redacted(const std::string& url) { return url.substr(0, url.find('?')); }

}  // namespace

const errord::Sentinel& HTTPStatusSentinel(int code) {
  // Codes outside the table share its ends: 42 maps to 100 and 700 to 599.
  code = std::clamp(code, kMinStatus, kMaxStatus);
  return Statuses().sentinels[code - kMinStatus];
}

// A sentinel's code is its position in the table: index 304 is status 404. Other errors are
// searched through their causes, depth first, and the first status found wins; 0 means that there
// is none.
int HTTPStatusCode(const errord::Error& err) {
  if (!err) return 0;
  const auto& s = Statuses().sentinels;
  if (const errord::Sentinel* id = err.SentinelIdentity(); id >= s.data() && id < s.data() + s.size()) {
    return static_cast<int>(id - s.data()) + kMinStatus;
  }
  for (const errord::Error& cause : err.Causes()) {
    if (int code = HTTPStatusCode(cause)) return code;
  }
  return 0;
}

errord::Result<std::string> Response::ReadAll(size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = Read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) return out;
    // The check comes before the append, so out never exceeds limit, and a body of exactly limit
    // bytes passes. Closing aborts the rest of the transfer.
    if (out.size() + *n > limit) {
      Close();
      return Errorf("response body larger than %d bytes", static_cast<uint64_t>(limit));
    }
    out.append(buf, *n);
  }
}

// What every request of one transport shares: libcurl's connection, DNS and TLS session caches,
// and the per-host count of requests in flight.
struct registryTransport::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  std::mutex mu;
  std::condition_variable_any cv;
  std::map<std::string, int> active;  // guarded by mu

  Shared() {
    GlobalInit();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() { curl_share_cleanup(share); }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[data].unlock();
  }

  // Blocks until the host has fewer than maxRegistryConnsPerHost requests in flight or ctx ends.
  // Each success must be matched by one Release, which CurlResponse's destructor makes.
  Error Acquire(const util::Context& ctx, const std::string& host) {
    std::unique_lock<std::mutex> lock(mu);
    if (!ctx.Wait(cv, lock, [&] { return active[host] < maxRegistryConnsPerHost; })) {
      return ctx.Err();
    }
    ++active[host];
    return Error();
  }
  void Release(const std::string& host) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (--active[host] <= 0) active.erase(host);
    }
    // Waiters for all hosts share one condition variable, so waking only one could pick a waiter
    // whose host is still full.
    cv.notify_all();
  }
};

namespace {

class CurlResponse final : public Response {
 public:
  // The caller must already hold a slot for host; from here on this object owns it.
  CurlResponse(std::shared_ptr<registryTransport::Shared> shared, std::string host, util::Context ctx)
      : shared_(std::move(shared)), host_(std::move(host)), ctx_(std::move(ctx)) {}

  // Close frees the easy handle while shared_ still keeps the share object alive; libcurl does not
  // clean up a share that is in use.
  ~CurlResponse() override {
    Close();
    shared_->Release(host_);
  }

  Error Start(const Request& req, const std::string& proxy) {
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (easy_ == nullptr || multi_ == nullptr) return Error::New("curl: out of memory");
    url_ = req.url;
    method_ = req.method;
    for (const std::string& h : req.headers) headers_ = curl_slist_append(headers_, h.c_str());
    curl_easy_setopt(easy_, CURLOPT_URL, req.url.c_str());
    // HEAD needs NOBODY: given as a mere custom method name, libcurl would wait for a body that
    // never comes.
    if (req.method == "HEAD") {
      curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else if (req.method != "GET") {
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_SHARE, shared_->share);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPINTVL, 30L);
    curl_easy_setopt(easy_, CURLOPT_MAXAGE_CONN, 90L);
    curl_easy_setopt(easy_, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
    curl_easy_setopt(easy_, CURLOPT_MAXCONNECTS, static_cast<long>(maxRegistryIdleConns));
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    // Otherwise a proxy's answer to CONNECT would reach OnHeader, and its 200 would pass for the
    // registry's final status.
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!proxy.empty()) curl_easy_setopt(easy_, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &OnData);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_multi_add_handle(multi_, easy_);
    attached_ = true;
    // A context that ends wakes the poll at once.
    CURLM* multi = multi_;
    wake_ = ctx_.OnDone([multi] { curl_multi_wakeup(multi); });
    // Stops once the final headers are in, possibly long before the body is. A transfer failure
    // after that point is left for Read, so the caller can still look at the status.
    while (!headers_done_ && !done_) {
      if (Error err = Pump()) return err;
    }
    if (done_ && result_ != CURLE_OK && !headers_done_) return TransferError();
    return Error();
  }

  int Status() const override { return status_; }
  const std::string& HTTPVersion() const override { return version_; }
  std::string Header(const std::string& name) const override {
    auto it = response_headers_.find(util::ToLower(name));
    return it == response_headers_.end() ? "" : it->second;
  }
  std::string EffectiveURL() const override {
    char* u = nullptr;
    if (easy_ != nullptr && curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &u) == CURLE_OK && u) {
      return u;
    }
    // After Close the easy handle is gone, and only the URL as requested, before redirects, is
    // known.
    return url_;
  }

  // Hands out buffered bytes before it reports an end or a failure. It pumps only when the buffer
  // is used up, so a slow reader slows the transfer down instead of piling up data. A result of 0
  // means the end of the body or a closed response.
  errord::Result<size_t> Read(char* buf, size_t n) override {
    while (pos_ == buffer_.size()) {
      if (closed_) return size_t{0};
      if (done_) {
        if (result_ != CURLE_OK) return TransferError();
        return size_t{0};
      }
      buffer_.clear();
      pos_ = 0;
      if (Error err = Pump()) return err;
    }
    const size_t take = std::min(n, buffer_.size() - pos_);
    std::memcpy(buf, buffer_.data() + pos_, take);
    pos_ += take;
    return take;
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    // Unregister first: the callback uses the multi handle.
    wake_.Reset();
    // The easy handle must be detached before it is cleaned up, and the multi handle goes after
    // it. The header list comes last, because libcurl keeps only a pointer to it.
    if (attached_) curl_multi_remove_handle(multi_, easy_);
    attached_ = false;
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    if (headers_ != nullptr) curl_slist_free_all(headers_);
    easy_ = nullptr;
    multi_ = nullptr;
    headers_ = nullptr;
    buffer_.clear();
    pos_ = 0;
  }

 private:
  // One step of the transfer: runs libcurl until it has news or the poll times out.
  Error Pump() {
    // The end of the context closes the transfer here, on the thread that pumps; the wake-up
    // callback only interrupts the poll.
    if (ctx_.Done()) {
      Error err = ctx_.Err();
      Close();
      return Errorf("%s %s: %w", method_, Redacted(url_), err);
    }
    const size_t had = buffer_.size();
    const bool had_headers = headers_done_;
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) {
      return Errorf("%s %s: curl: %s", method_, Redacted(url_), curl_multi_strerror(mc));
    }
    int left = 0;
    // The transfer's result arrives only as a message, and since this multi handle has a single
    // easy handle, the message is about this transfer.
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    if (done_ || running == 0) {
      done_ = true;
      return Error();
    }
    // New bytes or finished headers go to the caller before any waiting; otherwise the poll could
    // hold them back for up to a second.
    if (buffer_.size() != had || headers_done_ != had_headers) return Error();
    mc = curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      return Errorf("%s %s: curl: %s", method_, Redacted(url_), curl_multi_strerror(mc));
    }
    return Error();
  }

  Error TransferError() const {
    std::string text = errbuf_[0] != '\0' ? errbuf_ : curl_easy_strerror(result_);
    // These results stand for a connection or stream that broke off, for instance with fewer bytes
    // than Content-Length announced. Wrapping ErrUnexpectedEOF lets callers tell that from other
    // failures.
    if (result_ == CURLE_PARTIAL_FILE || result_ == CURLE_RECV_ERROR ||
        result_ == CURLE_HTTP2_STREAM) {
      return Errorf("%s %s: %s: %w", method_, Redacted(url_), text, Error(ErrUnexpectedEOF));
    }
    return Errorf("%s %s: %s", method_, Redacted(url_), text);
  }

  // libcurl passes one complete header line per call, and returning anything but its length would
  // abort the transfer.
  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<CurlResponse*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    while (line.ends_with('\n') || line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new response (after a redirect or an interim answer) replaces the last one.
      self->response_headers_.clear();
      std::string_view rest = line.substr(5);
      const size_t sp = rest.find(' ');
      self->version_ = std::string(rest.substr(0, sp));
      self->status_ = 0;
      if (sp != std::string_view::npos) {
        std::string_view code = rest.substr(sp + 1, 3);
        for (char c : code) {
          if (c < '0' || c > '9') break;
          self->status_ = self->status_ * 10 + (c - '0');
        }
      }
      return n;
    }
    if (line.empty()) {
      // An interim 1xx answer, or a 3xx with a Location for libcurl to follow, is not the final
      // one, so the wait in Start goes on. A 3xx without Location, as a 304 usually is, counts as
      // final.
      const bool interim = self->status_ >= 100 && self->status_ < 200;
      const bool redirect = self->status_ >= 300 && self->status_ < 400 &&
                            !self->response_headers_["location"].empty();
      if (!interim && !redirect) {
        self->headers_done_ = true;
        if (self->status_ >= 500 && self->version_.starts_with("1")) {
          // libcurl checks this when the transfer ends: the connection is closed then (body read
          // to its end) instead of going back to the cache; Close before that aborts the
          // transfer, which closes it too.
          curl_easy_setopt(self->easy_, CURLOPT_FORBID_REUSE, 1L);
        }
      }
      return n;
    }
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      // Lower-case keys match the lookup in Header; a repeated header keeps its last value.
      self->response_headers_[util::ToLower(line.substr(0, colon))] =
          std::string(util::TrimSpace(line.substr(colon + 1)));
    }
    return n;
  }

  static size_t OnData(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<CurlResponse*>(user);
    self->headers_done_ = true;
    self->buffer_.append(data, size * count);
    return size * count;
  }

  std::shared_ptr<registryTransport::Shared> shared_;
  std::string host_;
  util::Context ctx_;
  util::Context::Registration wake_;
  std::string url_, method_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  bool attached_ = false;
  char errbuf_[CURL_ERROR_SIZE] = {};

  int status_ = 0;
  std::string version_;
  std::map<std::string, std::string> response_headers_;
  bool headers_done_ = false;
  bool done_ = false;
  bool closed_ = false;
  CURLcode result_ = CURLE_OK;
  std::string buffer_;
  size_t pos_ = 0;
};

}  // namespace

registryTransport::registryTransport(std::string proxy) : shared_(std::make_shared<Shared>()) {
  if (proxy.empty()) return;
  CURLU* u = curl_url();
  // Parsing serves only as a check. A URL that fails it is logged and proxy_ stays empty, so
  // requests then run as if no proxy had been given.
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, proxy.c_str(), 0);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) {
    logging::Warnf("Failed to parse proxy URL %s: %v", proxy, errord::Error::New(curl_url_strerror(rc)));
    return;
  }
  proxy_ = std::move(proxy);
}

registryTransport::~registryTransport() = default;

errord::Result<std::unique_ptr<Response>> registryTransport::RoundTrip(const util::Context& ctx,
                                                                       const Request& req) {
  const std::string host = HostOf(req.url);
  // A failed Acquire holds no slot, so there is nothing to give back. Once resp exists its
  // destructor returns the slot, also when Start fails.
  if (Error err = shared_->Acquire(ctx, host)) return Errorf("%s %s: %w", req.method, Redacted(req.url), err);
  auto resp = std::make_unique<CurlResponse>(shared_, host, ctx);
  if (Error err = resp->Start(req, proxy_)) return err;
  return std::unique_ptr<Response>(std::move(resp));
}

}  // namespace corvalod::imageregistry
