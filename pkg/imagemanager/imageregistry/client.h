// The OCI registry client: resolves credentials from the credentials file, keeps one HTTP
// transport per proxy URL, and fetches images through a proxy with a fall-back to a direct
// connection, or directly.
//
// A fetch resolves a reference to one image manifest (linux/amd64 from a multi-platform index)
// and returns a handle; the image's configuration and layers are read later through it, over the
// same transport and credentials. Layer streams are decompressed by their magic bytes (gzip,
// zstd, or none) and the blob's digest is checked when the stream reaches its end: a mismatch is
// a read error of that stream.
//
// Credentials never reach a log line or an error text. HTTP statuses stay reachable in the error
// chain (HTTPStatusCode), and a body cut short wraps ErrUnexpectedEOF.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/util/context.h"
#include "pkg/errord/errord.h"
#include "pkg/imagemanager/imageregistry/reference.h"
#include "pkg/imagemanager/imageregistry/transport.h"
#include "pkg/imagemanager/registryauth/registryauth.h"

namespace corvalod::imageregistry {

inline constexpr const char* kMediaTypeOCIManifest = "application/vnd.oci.image.manifest.v1+json";
inline constexpr const char* kMediaTypeOCIIndex = "application/vnd.oci.image.index.v1+json";
inline constexpr const char* kMediaTypeDockerManifest =
    "application/vnd.docker.distribution.manifest.v2+json";
inline constexpr const char* kMediaTypeDockerManifestList =
    "application/vnd.docker.distribution.manifest.list.v2+json";

// A credential: the pre-encoded basic credential, or none for anonymous access.
struct Credential {
  std::string basic;
  bool anonymous() const { return basic.empty(); }
};

class registryKeychain {
 public:
  explicit registryKeychain(registryauth::Config auths = {}) : auths(std::move(auths)) {}
  // The credential for a registry (host and port); anonymous when none is filed. Never fails.
  [[nodiscard]] errord::Result<Credential> Resolve(const std::string& registry) const;

 private:
  registryauth::Config auths;
};

struct Descriptor {
  std::string MediaType;
  std::string Digest;
  int64_t Size = 0;
};

// The parts of an image configuration the image code reads.
struct ConfigFile {
  std::string OS;
  std::string Architecture;
  std::vector<std::string> Env;
  std::vector<std::string> Entrypoint;
  std::vector<std::string> Cmd;
  std::string WorkingDir;
  std::string User;
  std::vector<std::string> DiffIDs;  // rootfs.diff_ids, bottom layer first
};

class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  // Up to `n` bytes; 0 at the end.
  [[nodiscard]] virtual errord::Result<size_t> Read(char* buf, size_t n) = 0;
  virtual void Close() = 0;
};

class session;

class Layer {
 public:
  Layer(std::shared_ptr<session> s, Descriptor d, std::string diffID)
      : session_(std::move(s)), desc_(std::move(d)), diffID_(std::move(diffID)) {}
  const std::string& Digest() const { return desc_.Digest; }
  const std::string& MediaType() const { return desc_.MediaType; }
  int64_t Size() const { return desc_.Size; }
  // From the image configuration; for an uncompressed layer without one, its digest.
  [[nodiscard]] errord::Result<std::string> DiffID() const;
  // The layer's tar content, decompressed as its magic bytes say; verified at its end.
  [[nodiscard]] errord::Result<std::unique_ptr<ReadCloser>> Uncompressed(const util::Context& ctx) const;
  // The blob as stored; verified at its end.
  [[nodiscard]] errord::Result<std::unique_ptr<ReadCloser>> Compressed(const util::Context& ctx) const;

 private:
  std::shared_ptr<session> session_;
  Descriptor desc_;
  std::string diffID_;
};

class Image {
 public:
  Image(std::shared_ptr<session> s, std::string rawManifest, std::string mediaType, std::string digest,
        Descriptor config, std::vector<Descriptor> layers);
  const Reference& Ref() const;
  const std::string& RawManifest() const { return rawManifest_; }
  const std::string& MediaType() const { return mediaType_; }
  // The digest of the manifest chosen (the platform's manifest for an index).
  const std::string& Digest() const { return digest_; }
  const Descriptor& ConfigDescriptor() const { return config_; }
  // The configuration, fetched and verified once.
  [[nodiscard]] errord::Result<std::shared_ptr<const ConfigFile>> GetConfigFile(const util::Context& ctx) const;
  // The layers, bottom first.
  [[nodiscard]] errord::Result<std::vector<Layer>> Layers(const util::Context& ctx) const;

 private:
  std::shared_ptr<session> session_;
  std::string rawManifest_, mediaType_, digest_;
  Descriptor config_;
  std::vector<Descriptor> layers_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<const ConfigFile> configFile_;  // guarded by mu_
};

// Thread safety: one Client serves every task at once.
class Client {
 public:
  explicit Client(registryKeychain keychain) : keychain(std::move(keychain)) {}

  // Through `proxyURL` with plain HTTP permitted when it is set (a failure there is logged and
  // followed by a direct attempt), else directly; "https://" or "http://" before the reference is
  // dropped.
  [[nodiscard]] errord::Result<std::shared_ptr<Image>> FetchImageWithFallback(const util::Context& ctx,
                                                                             const std::string& imageRef,
                                                                             const std::string& proxyURL);
  [[nodiscard]] errord::Result<std::shared_ptr<Image>> FetchImage(const util::Context& ctx,
                                                                 const std::string& imageRef,
                                                                 const std::string& proxyURL,
                                                                 bool plainHTTP);

  // The transport for a proxy URL ("" for direct), made once and kept for the client's life.
  std::shared_ptr<registryTransport> getOrCreateTransport(const std::string& proxyURL);

 private:
  const registryKeychain keychain;
  std::map<std::string, std::shared_ptr<registryTransport>> transportCache;  // guarded below
  std::shared_mutex transportCacheLock;
};

// An anonymous client for an empty path; otherwise the credentials file's (Load's error unwrapped).
[[nodiscard]] errord::Result<std::shared_ptr<Client>> NewClient(const std::string& credentialsPath);

// The same as the methods, for a client that may be absent: "registry client is nil".
[[nodiscard]] errord::Result<std::shared_ptr<Image>> FetchImage(Client* client, const util::Context& ctx,
                                                               const std::string& imageRef,
                                                               const std::string& proxyURL, bool plainHTTP);
[[nodiscard]] errord::Result<std::shared_ptr<Image>> FetchImageWithFallback(Client* client,
                                                                           const util::Context& ctx,
                                                                           const std::string& imageRef,
                                                                           const std::string& proxyURL);

}  // namespace corvalod::imageregistry
