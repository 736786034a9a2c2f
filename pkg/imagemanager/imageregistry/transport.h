// The HTTP transport of the registry client, on libcurl: one per proxy URL, with its own
// connection cache, DNS cache and TLS session cache shared by every request made through it.
//
// Responses stream: RoundTrip returns once the final response's headers have arrived, and the
// body is read on demand, so a layer blob never sits whole in memory.
//
// Connections after failures: a transport error leaves its connection closed (libcurl never keeps
// a connection whose transfer failed), and a 5xx answer over HTTP/1.x closes its connection once
// the body has been read to its end or closed, so the next request opens a fresh one instead of
// reusing a connection to a server (or a load balancer) in trouble. A 5xx over HTTP/2 is left
// alone: its connection carries other streams.
//
// Request headers are never logged and never appear in an error text: they carry credentials.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/util/context.h"
#include "pkg/errord/errord.h"

namespace corvalod::imageregistry {

inline constexpr int maxRegistryConnsPerHost = 32;
inline constexpr int maxRegistryIdleConnsPerHost = 32;
inline constexpr int maxRegistryIdleConns = 64;

// A transfer that ended before its body did (the server closed the connection early).
inline constexpr errord::Sentinel ErrUnexpectedEOF{"unexpected EOF"};

// The sentinel of an HTTP status code (100..599): an error chain holding one answers
// HTTPStatusCode. Its text is the code and its reason phrase, "404 Not Found".
const errord::Sentinel& HTTPStatusSentinel(int code);
// The first HTTP status code in the chain of `err`, or 0.
int HTTPStatusCode(const errord::Error& err);

struct Request {
  std::string method = "GET";
  std::string url;
  // Complete header lines ("Accept: ..."). Never logged.
  std::vector<std::string> headers;
};

class Response {
 public:
  virtual ~Response() = default;
  virtual int Status() const = 0;
  // "1.1", "2", ... as the status line gives it.
  virtual const std::string& HTTPVersion() const = 0;
  // The final response's header value for `name` (case-insensitive), or "".
  virtual std::string Header(const std::string& name) const = 0;
  // The final URL (after redirects).
  virtual std::string EffectiveURL() const = 0;
  // Up to `n` bytes of the body; 0 at its end. A failed transfer gives its error (wrapping
  // ErrUnexpectedEOF for a body cut short).
  [[nodiscard]] virtual errord::Result<size_t> Read(char* buf, size_t n) = 0;
  // Ends the transfer; reading further gives nothing. Idempotent.
  virtual void Close() = 0;

  // The whole (rest of the) body, refused beyond `limit` bytes.
  [[nodiscard]] errord::Result<std::string> ReadAll(size_t limit);
};

class registryTransport {
 public:
  // `proxy` empty: the proxy named by the process environment (libcurl's http_proxy, https_proxy
  // and no_proxy), if any. A proxy URL that does not parse is logged and the environment's is
  // used instead.
  explicit registryTransport(std::string proxy);
  ~registryTransport();
  registryTransport(const registryTransport&) = delete;
  registryTransport& operator=(const registryTransport&) = delete;

  // Sends `req` and waits for the final response's headers. Redirects are followed; the
  // Authorization header is not sent to another host. Ends with the context's error when `ctx`
  // ends first; a returned response keeps honouring `ctx` while its body is read.
  [[nodiscard]] errord::Result<std::unique_ptr<Response>> RoundTrip(const util::Context& ctx,
                                                                    const Request& req);

  const std::string& proxy() const { return proxy_; }

  struct Shared;

 private:
  std::string proxy_;  // as given; empty when it did not parse or none was given
  std::shared_ptr<Shared> shared_;
};

}  // namespace corvalod::imageregistry
