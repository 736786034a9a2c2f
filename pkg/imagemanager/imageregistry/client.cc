/*
 * Fetches images from a container registry over its /v2/ HTTP API. Client::FetchImage resolves a
 * credential, picks a cached transport, pings the registry for its scheme and challenge, and opens
 * a session that signs the later requests. It then reads the manifest, going through an index to
 * one platform's manifest if needed, and returns an Image. The Image and its Layers share that
 * session, so configuration and layer blobs are fetched later, on demand. Content addressed by
 * digest is hashed locally; for layers the verdict comes only at the end of the stream.
 */
#include "pkg/imagemanager/imageregistry/client.h"
#include "pkg/imagemanager/imageregistry/documents.h"
#include "pkg/errord/grpc.h"

#include <openssl/evp.h>
#include <zlib.h>
#include <zstd.h>

#include <chrono>
#include <cstring>

#include <nlohmann/json.hpp>

#include "internal/logging/logging.h"
#include "internal/util/strings.h"
#include "pkg/imagemanager/timedtrace/timedtrace.h"

namespace corvalod::imageregistry {
namespace {

using errord::Error;
using errord::Errorf;
using Json = nlohmann::json;

// These caps are passed to ReadAll for answers held whole in memory; 4 << 20 is 4 MiB and 64 << 10
// is 64 KiB. Layers have no cap here because they are streamed.
constexpr size_t kMaxManifestBytes = 4 << 20;
constexpr size_t kMaxConfigBytes = 16 << 20;
constexpr size_t kMaxTokenBytes = 1 << 20;
constexpr size_t kMaxErrorBodyBytes = 64 << 10;

// A complete header line, as the request's header list expects. It names single manifests and
// indexes in both their OCI and Docker forms, since a tag may point at either; FetchImage sorts
// them by media type afterwards.
const char* kManifestAccept =
    "Accept: application/vnd.oci.image.manifest.v1+json, "
    "application/vnd.docker.distribution.manifest.v2+json, "
    "application/vnd.oci.image.index.v1+json, "
    "application/vnd.docker.distribution.manifest.list.v2+json";

std::string Hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // The high half of the byte comes first: 0x1f gives "1f".
    out += d[p[i] >> 4];
    out += d[p[i] & 15];
  }
  return out;
}

// An incremental SHA-256 that owns its OpenSSL context. Copying is deleted because two owners
// would free the same context.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const char* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  // Finalises the context, so it may be called once per object and no Update may follow it.
  std::string Digest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    return "sha256:" + Hex(md, len);
  }

 private:
  EVP_MD_CTX* ctx_;
};

std::string DigestOf(std::string_view data) {
  Sha256 h;
  h.Update(data.data(), data.size());
  return h.Digest();
}

// Percent-encodes every byte except letters, digits and "-._~". For example ':' is 0x3A and
// becomes "%3A", so "repository:a/b:pull" becomes "repository%3Aa%2Fb%3Apull". The loop variable
// is unsigned so that bytes from 0x80 up index the digit table correctly.
std::string UrlEncode(std::string_view s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += d[c >> 4];
      out += d[c & 15];
    }
  }
  return out;
}

std::string StripParams(const std::string& contentType) {
  // Without a ';' find returns npos and substr keeps the whole text. "application/json;
  // charset=utf-8" becomes "application/json".
  return std::string(util::TrimSpace(std::string_view(contentType).substr(0, contentType.find(';'))));
}

// The registry's error list ("CODE: message; ..."), or nothing. Registries put no secrets there.
std::string RegistryErrors(Response& resp) {
  // This consumes the response body, so the caller cannot read it again. An unreadable or empty
  // body simply means no details.
  auto body = resp.ReadAll(kMaxErrorBodyBytes);
  if (!body || body->empty()) return "";
  try {
    Json doc = Json::parse(*body);
    std::string out;
    if (doc.is_object() && doc.contains("errors") && doc["errors"].is_array()) {
      for (const Json& e : doc["errors"]) {
        if (!e.is_object()) continue;
        if (!out.empty()) out += "; ";
        // A missing member falls back to the empty string, but one of another type makes value()
        // throw. The handler below then drops the whole list, and the caller reports the bare
        // status.
        out += e.value("code", std::string()) + ": " + e.value("message", std::string());
      }
    }
    return out;
  } catch (const std::exception&) {
    return "";
  }
}

Error StatusError(Response& resp, const Request& req) {
  const std::string details = RegistryErrors(resp);
  // The query string is cut off so that its parameters stay out of error texts and logs.
  const std::string url = req.url.substr(0, req.url.find('?'));
  // The status is wrapped with %w, with or without details, so that it stays in the error chain
  // for callers to test.
  Error status(HTTPStatusSentinel(resp.Status()));
  if (details.empty()) return Errorf("%s %s: unexpected status code %w", req.method, url, status);
  return Errorf("%s %s: unexpected status code %w: %s", req.method, url, status, details);
}

}  // namespace

// ---- session: one repository on one registry, with its credential and authorisation --------

class session {
 public:
  session(std::shared_ptr<registryTransport> transport, Reference ref, Credential cred, std::string scheme)
      : transport_(std::move(transport)), ref_(std::move(ref)), cred_(std::move(cred)),
        scheme_(std::move(scheme)) {}

  const Reference& ref() const { return ref_; }
  std::string Base() const { return scheme_ + "://" + ref_.registry; }
  // For repository "app", kind "manifests" and id "1" the path is /v2/app/manifests/1.
  std::string URL(const std::string& kind, const std::string& id) const {
    return Base() + "/v2/" + ref_.repository + "/" + kind + "/" + id;
  }

  // Sends a request with the current authorisation; a 401 with a challenge authorises again
  // once and retries. Non-2xx answers become errors carrying their status.
  errord::Result<std::unique_ptr<Response>> Do(const util::Context& ctx, Request req) {
    // At most two rounds: continue is reached only when attempt is 0, so the second answer is
    // returned whatever it is.
    for (int attempt = 0;; ++attempt) {
      // Each round starts from a fresh copy of the request; otherwise the retry would carry the
      // old authorisation line next to the new one.
      Request sent = req;
      if (std::string auth = Authorization(); !auth.empty()) sent.headers.push_back(auth);
      auto resp = transport_->RoundTrip(ctx, sent);
      if (!resp) return resp.error();
      const int status = (*resp)->Status();
      if (status == 401 && attempt == 0) {
        // The header is read before the response is closed.
        Challenge c = ParseChallenge((*resp)->Header("WWW-Authenticate"));
        if (!c.scheme.empty()) {
          (*resp)->Close();
          if (Error err = Authorize(ctx, c)) return err;
          // A retry is worth sending only if there is now an authorisation. An anonymous session
          // facing a basic challenge has none, so its 401 becomes the error.
          if (!Authorization().empty()) continue;
        }
      }
      if (status < 200 || status >= 300) return StatusError(**resp, req);
      return resp;
    }
  }

  // The authorisation a challenge asks for: the basic credential, or a token from the realm.
  Error Authorize(const util::Context& ctx, const Challenge& c) {
    if (c.scheme == "basic") {
      // The stored credential already has the encoded form the header needs. An anonymous session
      // clears its authorisation instead of sending an empty one.
      SetAuthorization(cred_.anonymous() ? "" : "Authorization: Basic " + cred_.basic);
      return Error();
    }
    // An unknown scheme is not an error here: the authorisation stays as it was, and the
    // registry's answer to the next request decides.
    if (c.scheme != "bearer") return Error();
    auto realm = c.params.find("realm");
    if (realm == c.params.end() || realm->second.empty()) {
      return Errorf("token challenge of %s names no realm", ref_.registry);
    }
    std::string url = realm->second;
    std::string query;
    // The service is optional and the scope is not. With service "reg" and repository "app" the
    // query is service=reg&scope=repository%3Aapp%3Apull.
    if (auto svc = c.params.find("service"); svc != c.params.end()) query += "service=" + UrlEncode(svc->second);
    if (!query.empty()) query += "&";
    query += "scope=" + UrlEncode("repository:" + ref_.repository + ":pull");
    // The realm may already hold a query, in which case the parameters are appended with '&'
    // instead of '?'.
    url += (url.find('?') == std::string::npos ? "?" : "&") + query;
    Request req{"GET", url, {}};
    // Without a credential the token is requested anonymously, which is how registries commonly
    // serve public images.
    if (!cred_.anonymous()) req.headers.push_back("Authorization: Basic " + cred_.basic);
    // Sent straight through the transport. Do would attach the stored authorisation and could call
    // Authorize again on a 401.
    auto resp = transport_->RoundTrip(ctx, req);
    if (!resp) return Errorf("failed to fetch token: %w", resp.error());
    if ((*resp)->Status() != 200) return Errorf("failed to fetch token: %w", StatusError(**resp, req));
    auto body = (*resp)->ReadAll(kMaxTokenBytes);
    if (!body) return Errorf("failed to fetch token: %w", body.error());
    std::string token;
    try {
      Json doc = Json::parse(*body);
      if (doc.is_object()) {
        token = JSONText(doc, "token");
        // Token servers may use either name for the token; "token" wins when both are filled. A
        // body that does not parse leaves the token empty and ends in the error below.
        if (token.empty()) token = JSONText(doc, "access_token");
      }
    } catch (const std::exception&) {
    }
    // Neither the body nor the token is quoted in the error: both are secrets.
    if (token.empty()) return Errorf("failed to fetch token: the answer of %s holds no token", realm->second);
    SetAuthorization("Authorization: Bearer " + token);
    return Error();
  }

  std::shared_ptr<registryTransport> transport() const { return transport_; }

 private:
  // Returns a copy made under the lock, so no request is sent while mu_ is held.
  std::string Authorization() const {
    std::lock_guard<std::mutex> lock(mu_);
    return authorization_;
  }
  void SetAuthorization(std::string a) {
    std::lock_guard<std::mutex> lock(mu_);
    authorization_ = std::move(a);
  }

  std::shared_ptr<registryTransport> transport_;
  Reference ref_;
  Credential cred_;
  std::string scheme_;
  // Needed because one session is shared by an Image and its Layers, which may be used from
  // several threads while a 401 replaces the authorisation.
  mutable std::mutex mu_;
  std::string authorization_;  // guarded by mu_; a complete header line or empty
};

namespace {

// The registry's API root, with the challenge it answers: decides the scheme (plain HTTP only
// when permitted, and only when HTTPS cannot connect at all).
errord::Result<std::pair<std::string, Challenge>> Ping(const util::Context& ctx, registryTransport& t,
                                                       const Reference& ref) {
  // The order matters: HTTPS is tried first, and HTTP is added only when the reference permits it.
  std::vector<std::string> schemes = {"https"};
  if (ref.plainHTTP) schemes.push_back("http");
  std::vector<Error> errs;
  for (const std::string& scheme : schemes) {
    Request req{"GET", scheme + "://" + ref.registry + "/v2/", {}};
    auto resp = t.RoundTrip(ctx, req);
    if (!resp) {
      errs.push_back(resp.error());
      // Once the context is done, another scheme would fail as well, so the loop ends with the
      // errors gathered so far.
      if (ctx.Done()) break;
      continue;
    }
    const int status = (*resp)->Status();
    // A 200 means no authorisation is needed. The empty challenge tells FetchImage to skip
    // Authorize.
    if (status == 200) return std::make_pair(scheme, Challenge{});
    // A 401 is an expected answer here: it proves the scheme works and brings the challenge.
    if (status == 401) return std::make_pair(scheme, ParseChallenge((*resp)->Header("WWW-Authenticate")));
    // Any other status ends the ping even if "http" is still in the list, because the registry did
    // answer on this scheme.
    return StatusError(**resp, req);
  }
  // Reached only when no scheme gave an answer; the result joins the error of each attempt.
  return errord::Join(errs);
}

struct Manifest {
  // The body exactly as received. The digest covers these bytes, so parsing and writing the JSON
  // again would no longer match it.
  std::string raw;
  std::string mediaType;
  std::string digest;
};

// Fetches a manifest by tag or by digest; the id goes into the URL as given.
errord::Result<Manifest> GetManifest(const util::Context& ctx, session& s, const std::string& id) {
  auto resp = s.Do(ctx, Request{"GET", s.URL("manifests", id), {kManifestAccept}});
  if (!resp) return resp.error();
  Manifest m;
  auto body = (*resp)->ReadAll(kMaxManifestBytes);
  if (!body) return body.error();
  m.raw = std::move(*body);
  m.mediaType = StripParams((*resp)->Header("Content-Type"));
  // Computed from the body received, not taken from a response header.
  m.digest = DigestOf(m.raw);
  // Only an id that is itself a digest can be checked. A tag such as "1" gives nothing to compare
  // with, so the computed digest is just recorded.
  if (id.starts_with("sha256:") && m.digest != id) {
    return Errorf("manifest digest mismatch: want %s, got %s", id, m.digest);
  }
  return m;
}

}  // namespace

// ---- streams ---------------------------------------------------------------------------------

namespace {

// A blob's bytes as the registry sends them, hashed on the way; the digest is compared when the
// body ends, and a mismatch is that read's error.
class BlobStream final : public ReadCloser {
 public:
  BlobStream(std::unique_ptr<Response> resp, std::string digest, std::string ref)
      : resp_(std::move(resp)), digest_(std::move(digest)), ref_(std::move(ref)) {}
  // Bytes reach the caller before the digest is known, so the content counts as verified only once
  // Read has returned 0. A caller that stops early gets no digest check.
  errord::Result<size_t> Read(char* buf, size_t n) override {
    // Errors stick: every later Read repeats the first failure, so a mismatch cannot turn into a
    // normal end of stream.
    if (failed_) return failed_;
    // Also keeps Digest from being called a second time on a finalised hash.
    if (eof_) return size_t{0};
    auto got = resp_->Read(buf, n);
    if (!got) {
      failed_ = Errorf("read layer %s of %s: %w", digest_, ref_, got.error());
      return failed_;
    }
    // Zero bytes are taken as the end of the body, which is the moment to compare digests.
    if (*got == 0) {
      eof_ = true;
      const std::string actual = hash_.Digest();
      if (actual != digest_) {
        failed_ = Errorf("layer %s of %s: digest mismatch: got %s", digest_, ref_, actual);
        return failed_;
      }
      return size_t{0};
    }
    hash_.Update(buf, *got);
    return got;
  }
  void Close() override { resp_->Close(); }

 private:
  std::unique_ptr<Response> resp_;
  std::string digest_, ref_;
  Sha256 hash_;
  bool eof_ = false;
  Error failed_;
};

// Decompresses by magic bytes: gzip (1f 8b), zstd (28 b5 2f fd), anything else as stored. At the
// end of the compressed data the blob is read to its end, so its digest is always checked.
class UncompressedStream final : public ReadCloser {
 public:
  explicit UncompressedStream(std::unique_ptr<ReadCloser> in) : in_(std::move(in)) {}
  ~UncompressedStream() override {
    // zlib state exists only once Sniff has chosen gzip; the zstd stream is tracked by its own
    // pointer.
    if (kind_ == Kind::kGzip) inflateEnd(&zs_);
    if (zstd_ != nullptr) ZSTD_freeDStream(zstd_);
  }

  errord::Result<size_t> Read(char* buf, size_t n) override {
    if (failed_) return failed_;
    // The format is detected on the first Read rather than in the constructor, so that a failure
    // can be returned as an error.
    if (kind_ == Kind::kUnknown) {
      if (Error err = Sniff()) return Fail(err);
    }
    // Each pass returns, refills the input or decodes some of it. The loop is needed because a
    // pass may yield no output, and returning 0 would tell the caller that the stream has ended.
    for (;;) {
      if (kind_ == Kind::kNone) {
        if (pos_ < in_buf_.size()) {
          // Stored data is served from the buffer in pieces: with 100 bytes left and n = 64, one
          // call returns 64 and the next 36.
          const size_t take = std::min(n, in_buf_.size() - pos_);
          std::memcpy(buf, in_buf_.data() + pos_, take);
          pos_ += take;
          return take;
        }
        if (in_eof_) return size_t{0};
        if (Error err = Fill()) return Fail(err);
        continue;
      }
      if (finished_) {
        // One compressed stream has ended. Another may follow (gzip members and zstd frames can
        // be concatenated); otherwise the blob is drained, so that its digest is checked.
        while (pos_ == in_buf_.size() && !in_eof_) {
          if (Error err = Fill()) return Fail(err);
        }
        if (pos_ == in_buf_.size()) return size_t{0};
        // Only gzip needs work between streams; the zstd decoder starts the next frame by itself
        // after one has ended.
        if (kind_ == Kind::kGzip) {
          if (!StartsNewMember()) return Fail(Error::New("gzip: invalid header after the end of the stream"));
          // Restarts zlib for the next member while keeping its memory and the gzip setting chosen
          // in Sniff.
          inflateReset(&zs_);
        }
        finished_ = false;
      }
      if (pos_ == in_buf_.size()) {
        // The blob ended in the middle of a compressed stream, so the data is cut short. This must
        // be an error, or a truncated layer would look complete.
        if (in_eof_) {
          return Fail(Errorf("%s: %w", kind_ == Kind::kGzip ? "gzip" : "zstd", Error(ErrUnexpectedEOF)));
        }
        if (Error err = Fill()) return Fail(err);
        continue;
      }
      // Remembered so that a decode step that neither took input nor gave output can be recognised
      // below.
      const size_t before = pos_;
      auto out = Decode(buf, n);
      if (!out) return Fail(out.error());
      // Output goes out at once, even if the stream has just finished; the next Read handles the
      // end.
      if (*out > 0) return out;
      // Without this check, a decoder that neither consumes nor produces would keep the loop
      // spinning forever.
      if (!finished_ && pos_ == before) return Fail(Error::New("decompressor made no progress"));
    }
  }

  void Close() override { in_->Close(); }

 private:
  enum class Kind { kUnknown, kNone, kGzip, kZstd };

  // Records the error so that later Reads return it again instead of decoding from a broken state.
  Error Fail(Error err) {
    failed_ = err;
    return err;
  }

  // Overwrites the buffer, so it may be called only when its bytes have been consumed or, as in
  // Sniff, copied elsewhere. A read of 0 bytes sets in_eof_ and leaves the buffer empty.
  Error Fill() {
    in_buf_.resize(64 << 10);
    auto got = in_->Read(in_buf_.data(), in_buf_.size());
    if (!got) {
      in_buf_.clear();
      pos_ = 0;
      return got.error();
    }
    // Shrinks the buffer to what arrived, because its size marks the end of valid input everywhere
    // else.
    in_buf_.resize(*got);
    pos_ = 0;
    if (*got == 0) in_eof_ = true;
    return Error();
  }

  Error Sniff() {
    std::string head;
    // A single read may return fewer than four bytes, so chunks are gathered until the longest
    // signature fits or the blob ends. A blob shorter than that can still be gzip from two bytes
    // on, or else counts as stored data.
    while (head.size() < 4 && !in_eof_) {
      if (Error err = Fill()) return err;
      head.append(in_buf_);
    }
    // The bytes looked at go back into the buffer with pos_ at 0, so decoding starts at the first
    // byte of the blob.
    in_buf_ = head;
    pos_ = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(head.data());
    if (head.size() >= 2 && p[0] == 0x1f && p[1] == 0x8b) {
      kind_ = Kind::kGzip;
      std::memset(&zs_, 0, sizeof zs_);
      // 15 is zlib's largest window, and adding 16 makes it expect a gzip header and trailer.
      if (inflateInit2(&zs_, 15 + 16) != Z_OK) return Error::New("gzip: init failed");
    } else if (head.size() >= 4 && p[0] == 0x28 && p[1] == 0xb5 && p[2] == 0x2f && p[3] == 0xfd) {
      kind_ = Kind::kZstd;
      zstd_ = ZSTD_createDStream();
      if (zstd_ == nullptr || ZSTD_isError(ZSTD_initDStream(zstd_))) return Error::New("zstd: init failed");
    } else {
      kind_ = Kind::kNone;
    }
    return Error();
  }

  // Looks at the first byte only, since the second may still be in the next chunk; inflate checks
  // the rest of the header. Trailing bytes that start otherwise, such as zero padding, make Read
  // fail.
  bool StartsNewMember() const {
    return in_buf_.size() - pos_ >= 1 && static_cast<unsigned char>(in_buf_[pos_]) == 0x1f;
  }

  // Runs one decoding step from pos_ into buf, moves pos_ past the input used and returns the
  // bytes produced. It sets finished_ at the end of a gzip member or zstd frame. A result of 0 is
  // not the end of the data.
  errord::Result<size_t> Decode(char* buf, size_t n) {
    if (kind_ == Kind::kGzip) {
      zs_.next_in = reinterpret_cast<Bytef*>(in_buf_.data() + pos_);
      zs_.avail_in = static_cast<uInt>(in_buf_.size() - pos_);
      zs_.next_out = reinterpret_cast<Bytef*>(buf);
      // avail_out is a 32-bit field, so large buffers are limited to 1 GiB per step. The
      // subtraction below must use the same limit to get the right count.
      zs_.avail_out = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      // zlib reports what is left, not what it used: with 100 bytes buffered and avail_in at 30,
      // pos_ becomes 70.
      pos_ = in_buf_.size() - zs_.avail_in;
      const size_t produced = std::min<size_t>(n, 1u << 30) - zs_.avail_out;
      // Z_BUF_ERROR only says that no progress was possible in this step, so it is not treated as
      // bad data; Read has its own check for that.
      if (rc == Z_STREAM_END) {
        finished_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return Errorf("gzip: %s", zs_.msg != nullptr ? zs_.msg : "invalid data");
      }
      return produced;
    }
    ZSTD_inBuffer in{in_buf_.data() + pos_, in_buf_.size() - pos_, 0};
    ZSTD_outBuffer out{buf, n, 0};
    const size_t rc = ZSTD_decompressStream(zstd_, &out, &in);
    // in.pos counts from the pointer passed above, which already includes pos_, so it is added
    // rather than assigned.
    pos_ += in.pos;
    if (ZSTD_isError(rc)) return Errorf("zstd: %s", ZSTD_getErrorName(rc));
    if (rc == 0) finished_ = true;  // a frame ended; another may follow
    return out.pos;
  }

  std::unique_ptr<ReadCloser> in_;
  Kind kind_ = Kind::kUnknown;
  std::string in_buf_;
  // The next unread byte of in_buf_; equal to its size when the buffer is used up.
  size_t pos_ = 0;
  bool in_eof_ = false;
  // True from the end of one gzip member or zstd frame until more input shows that another
  // follows.
  bool finished_ = false;
  z_stream zs_{};
  ZSTD_DStream* zstd_ = nullptr;
  Error failed_;
};

}  // namespace

// ---- image and layers --------------------------------------------------------------------------

Image::Image(std::shared_ptr<session> s, std::string rawManifest, std::string mediaType, std::string digest,
             Descriptor config, std::vector<Descriptor> layers)
    : session_(std::move(s)), rawManifest_(std::move(rawManifest)), mediaType_(std::move(mediaType)),
      digest_(std::move(digest)), config_(std::move(config)), layers_(std::move(layers)) {}

const Reference& Image::Ref() const { return session_->ref(); }

// Fetches the configuration on first use and caches it once its digest and its decoding have
// succeeded. Failures are not cached, so a later call tries again.
errord::Result<std::shared_ptr<const ConfigFile>> Image::GetConfigFile(const util::Context& ctx) const {
  {
    // The lock is released before the network request. Two first callers may therefore both fetch;
    // each checks the same digest, and the later one replaces the cached object while earlier
    // pointers stay valid.
    std::lock_guard<std::mutex> lock(mu_);
    if (configFile_) return configFile_;
  }
  const std::string ref = session_->ref().String();
  auto resp = session_->Do(ctx, Request{"GET", session_->URL("blobs", config_.Digest), {}});
  if (!resp) return Errorf("fetch config of %s: %w", ref, resp.error());
  auto body = (*resp)->ReadAll(kMaxConfigBytes);
  if (!body) return Errorf("fetch config of %s: %w", ref, body.error());
  // The bytes are checked before they are decoded, so a wrong body is reported as a mismatch and
  // not as a parse error.
  if (std::string got = DigestOf(*body); got != config_.Digest) {
    return Errorf("config of %s: digest mismatch: want %s, got %s", ref, config_.Digest, got);
  }
  auto decoded = DecodeConfigFile(*body);
  if (!decoded) return Errorf("decode config of %s: %w", ref, decoded.error());
  auto cfg = std::make_shared<ConfigFile>(std::move(*decoded));
  std::lock_guard<std::mutex> lock(mu_);
  configFile_ = cfg;
  return configFile_;
}

errord::Result<std::vector<Layer>> Image::Layers(const util::Context& ctx) const {
  std::vector<std::string> diffIDs;
  // Diff IDs are paired with layers by index, so they are used only when the counts agree: two IDs
  // for three layers are all ignored. A failed configuration fetch is not an error here either; it
  // surfaces when DiffID is asked for.
  if (auto cfg = GetConfigFile(ctx); cfg && (*cfg)->DiffIDs.size() == layers_.size()) diffIDs = (*cfg)->DiffIDs;
  std::vector<Layer> out;
  for (size_t i = 0; i < layers_.size(); ++i) {
    // The empty string marks an unknown diff ID, which DiffID handles.
    out.emplace_back(session_, layers_[i], i < diffIDs.size() ? diffIDs[i] : "");
  }
  return out;
}

errord::Result<std::string> Layer::DiffID() const {
  if (!diffID_.empty()) return diffID_;
  // An uncompressed layer's content is its blob.
  if (desc_.MediaType == "application/vnd.oci.image.layer.v1.tar") return desc_.Digest;
  return Errorf("diff ID of layer %s is unknown without the image configuration", desc_.Digest);
}

// Opens the blob as the registry stores it. The caller owns the stream and has to read it to the
// end for the digest to be checked.
errord::Result<std::unique_ptr<ReadCloser>> Layer::Compressed(const util::Context& ctx) const {
  auto resp = session_->Do(ctx, Request{"GET", session_->URL("blobs", desc_.Digest), {}});
  if (!resp) return Errorf("fetch layer %s of %s: %w", desc_.Digest, session_->ref().String(), resp.error());
  return std::unique_ptr<ReadCloser>(
      std::make_unique<BlobStream>(std::move(*resp), desc_.Digest, session_->ref().String()));
}

errord::Result<std::unique_ptr<ReadCloser>> Layer::Uncompressed(const util::Context& ctx) const {
  auto blob = Compressed(ctx);
  if (!blob) return blob.error();
  // The decompressing stream takes ownership of the blob stream, and closing it closes the blob.
  return std::unique_ptr<ReadCloser>(std::make_unique<UncompressedStream>(std::move(*blob)));
}

// ---- client ------------------------------------------------------------------------------------

errord::Result<Credential> registryKeychain::Resolve(const std::string& registry) const {
  // For each candidate an exact key is tried before keys with a path. The default registry is also
  // looked up under its short name, after its full one.
  std::vector<std::string> candidates = {registry};
  if (registry == kDefaultRegistry) candidates.push_back(kDefaultRegistryShortName);
  for (const std::string& c : candidates) {
    if (auto it = auths.find(c); it != auths.end() && !it->second.Auth.empty()) {
      return Credential{it->second.Auth};
    }
    // The slash keeps other hosts out: for "host" the key "host/team" matches and "host2/team"
    // does not.
    const std::string prefix = c + "/";
    for (const auto& [key, entry] : auths) {
      if (key.starts_with(prefix) && !entry.Auth.empty()) return Credential{entry.Auth};
    }
  }
  // No match is not an error; the empty credential means anonymous access.
  return Credential{};
}

// Keeps one transport per proxy URL, the empty URL included, so that fetches through the same
// proxy share it. Known URLs need only the shared lock.
std::shared_ptr<registryTransport> Client::getOrCreateTransport(const std::string& proxyURL) {
  {
    std::shared_lock lock(transportCacheLock);
    if (auto it = transportCache.find(proxyURL); it != transportCache.end()) return it->second;
  }
  std::unique_lock lock(transportCacheLock);
  // Looked up again because another thread may have added the transport between the two locks.
  if (auto it = transportCache.find(proxyURL); it != transportCache.end()) return it->second;
  auto t = std::make_shared<registryTransport>(proxyURL);
  transportCache.emplace(proxyURL, t);
  return t;
}

errord::Result<std::shared_ptr<Image>> Client::FetchImageWithFallback(const util::Context& ctx,
                                                                     const std::string& imageRef,
                                                                     const std::string& proxyURL) {
  // A scheme in the reference is dropped and does not choose the protocol; the two calls below do
  // that.
  std::string_view ref = util::TrimPrefix(imageRef, "https://");
  ref = util::TrimPrefix(ref, "http://");
  if (!proxyURL.empty()) {
    // Plain HTTP is permitted on the proxy path only.
    auto img = FetchImage(ctx, std::string(ref), proxyURL, true);
    if (img) return img;
    // Any failure leads to the fallback, not just a connection error. This error is only logged;
    // the caller sees the outcome of the second attempt.
    logging::Warnf("failed to fetch image %s via HTTP proxy, fallback to HTTPS: %v", imageRef, img.error());
  }
  return FetchImage(ctx, std::string(ref), "", false);
}

errord::Result<std::shared_ptr<Image>> Client::FetchImage(const util::Context& ctx, const std::string& imageRef,
                                                         const std::string& proxyURL, bool plainHTTP) {
  using Clock = std::chrono::steady_clock;
  auto t0 = Clock::now();
  auto ref = ParseReference(imageRef, plainHTTP);
  if (!ref) return Errorf("failed to parse image reference %s: %w", imageRef, ref.error());
  auto t1 = Clock::now();
  auto cred = keychain.Resolve(ref->registry);
  auto transport = getOrCreateTransport(proxyURL);
  auto t2 = Clock::now();

  // Wrapped in a lambda so that each early return gets the same "failed to fetch image" prefix
  // below.
  auto fetch = [&]() -> errord::Result<std::shared_ptr<Image>> {
    auto ping = Ping(ctx, *transport, *ref);
    if (!ping) return ping.error();
    // If the credential lookup failed, the session goes on anonymously and the registry decides.
    auto s = std::make_shared<session>(transport, *ref, cred ? *cred : Credential{}, ping->first);
    if (!ping->second.scheme.empty()) {
      // Uses the ping's challenge at once, so the manifest request already carries its
      // authorisation instead of drawing a 401 first.
      if (Error err = s->Authorize(ctx, ping->second)) return err;
    }
    auto m = GetManifest(ctx, *s, ref->identifier());
    if (!m) return m.error();
    auto doc = DecodeManifestDocument(m->raw);
    if (!doc) return doc.error();
    // These types say nothing about the kind of manifest, so the document's own mediaType member
    // is used instead.
    if (m->mediaType.empty() || m->mediaType == "application/json" || m->mediaType == "text/plain") {
      m->mediaType = JSONText(*doc, "mediaType");
    }
    if (IsIndex(m->mediaType)) {
      auto chosen = PlatformManifest(*doc);
      if (!chosen) return chosen.error();
      // The chosen manifest is requested by digest, so GetManifest verifies it. It replaces m and
      // doc, so the returned Image carries the platform manifest's digest, not the index's.
      m = GetManifest(ctx, *s, chosen->Digest);
      if (!m) return m.error();
      doc = DecodeManifestDocument(m->raw);
      if (!doc) return doc.error();
      if (m->mediaType.empty() || m->mediaType == "application/json") m->mediaType = JSONText(*doc, "mediaType");
      // As a last resort the type comes from the index entry that pointed here.
      if (m->mediaType.empty()) m->mediaType = chosen->MediaType;
    }
    // Only one index level is followed, so whatever the chosen entry holds must now be a single
    // manifest.
    if (!IsManifest(m->mediaType)) return Errorf("unsupported manifest media type %q", m->mediaType);
    auto content = DecodeManifestContent(*doc);
    if (!content) return content.error();
    auto& config = content->config;
    auto& layers = content->layers;
    return std::make_shared<Image>(s, std::move(m->raw), m->mediaType, m->digest, config, std::move(layers));
  };
  auto img = fetch();
  auto t3 = Clock::now();
  if (!img) return Errorf("failed to fetch image %s: %w", imageRef, img.error());
  // Reached only on success, so failed fetches add no event. The three spans cover parsing,
  // credential and transport setup, and the registry requests.
  if (auto span = timedtrace::SpanFromContext(ctx); span && span->IsRecording()) {
    span->AddEvent("fetch_image_details", {{"parse_reference_ms", timedtrace::Milliseconds(t1 - t0)},
                                           {"setup_transport_ms", timedtrace::Milliseconds(t2 - t1)},
                                           {"registry_fetch_ms", timedtrace::Milliseconds(t3 - t2)}});
  }
  return img;
}

errord::Result<std::shared_ptr<Client>> NewClient(const std::string& credentialsPath) {
  // Without a path the client is built on a default keychain; a path that cannot be loaded is an
  // error.
  if (credentialsPath.empty()) return std::make_shared<Client>(registryKeychain());
  auto config = registryauth::Load(credentialsPath);
  if (!config) return config.error();
  return std::make_shared<Client>(registryKeychain(std::move(*config)));
}

errord::Result<std::shared_ptr<Image>> FetchImage(Client* client, const util::Context& ctx,
                                                  const std::string& imageRef, const std::string& proxyURL,
                                                  bool plainHTTP) {
  // Lets callers pass the possibly null client they hold and get an error instead of a crash.
  if (client == nullptr) return Error::New("registry client is nil");
  return client->FetchImage(ctx, imageRef, proxyURL, plainHTTP);
}

errord::Result<std::shared_ptr<Image>> FetchImageWithFallback(Client* client, const util::Context& ctx,
                                                              const std::string& imageRef,
                                                              const std::string& proxyURL) {
  if (client == nullptr) return Error::New("registry client is nil");
  return client->FetchImageWithFallback(ctx, imageRef, proxyURL);
}

}  // namespace corvalod::imageregistry
