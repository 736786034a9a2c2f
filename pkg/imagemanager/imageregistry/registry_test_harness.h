// Test support: a real docker-registry on a free loopback port in a temporary directory (plain
// HTTP, TLS from a test CA, htpasswd Basic or token auth), images built with umoci and pushed
// with skopeo, and blobs and manifests pushed by hand.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/util/process.h"

namespace corvalod::imageregistry::testing {

// A loopback port nobody listens on right now.
int FreePort();
// Polls until something accepts on 127.0.0.1:port, up to `seconds`.
bool WaitForPort(int port, int seconds = 30);

// A CA and a server certificate for 127.0.0.1, made with the openssl program.
struct TestCA {
  std::string dir, caCert, serverCert, serverKey;
};
TestCA MakeCA(const std::string& dir);

struct RegistryOptions {
  bool tls = false;
  TestCA ca;                  // with tls
  std::string htpasswdUser;   // Basic auth with this user and password (needs tls)
  std::string htpasswdPass;
  std::string tokenRealm;     // token auth: realm URL, and the signer's certificate
  std::string tokenCert;
};

class TestRegistry {
 public:
  // Starts the registry and waits until it listens; nullptr (with the log printed) on failure.
  static std::unique_ptr<TestRegistry> Start(const std::string& dir, const RegistryOptions& opts);
  ~TestRegistry();

  const std::string& host() const { return host_; }  // "127.0.0.1:port"
  std::string base() const { return (tls_ ? "https://" : "http://") + host_; }
  // The file of a blob in the registry's storage.
  std::string BlobPath(const std::string& digest) const;

 private:
  std::string host_, data_;
  bool tls_ = false;
  std::unique_ptr<util::Process> proc_;
};

// A started helper process (busybox httpd, tinyproxy), stopped when destroyed.
class Daemon {
 public:
  static std::unique_ptr<Daemon> Start(const std::vector<std::string>& args, int port);
  ~Daemon();

 private:
  std::unique_ptr<util::Process> proc_;
};

// One tar archive of regular files, in order.
std::string TarOf(const std::vector<std::pair<std::string, std::string>>& files);
std::string Sha256Digest(const std::string& data);

// Builds an image with umoci (the files below `srcDir` under /data, and env) and pushes it with
// skopeo as `repoTag` (e.g. "app:1"). `compress` is skopeo's destination format ("gzip" or
// "zstd"). Returns the pushed manifest's digest, or "" with the tool output printed.
struct PushOptions {
  std::string compress = "gzip";
  std::string creds;    // user:password
  std::string certDir;  // with the CA as ca.crt, for a TLS registry
};
std::string PushWithSkopeo(const std::string& workDir, const TestRegistry& reg, const std::string& repoTag,
                           const std::string& srcDir, const std::vector<std::string>& env,
                           const PushOptions& opts = {});

// Pushes by hand (curl): a blob, and a manifest under a tag or digest. Returns the digest.
std::string PushBlob(const TestRegistry& reg, const std::string& repo, const std::string& data,
                     const std::string& curlAuth = "");
std::string PushManifest(const TestRegistry& reg, const std::string& repo, const std::string& ref,
                         const std::string& mediaType, const std::string& body,
                         const std::string& curlAuth = "");

// Pushes an OCI image of uncompressed tar layers (bottom first), each its own diff ID, with a
// configuration whose "config" member is `configBody` (a JSON object, or none when empty), and
// the last layer's descriptor annotated with `lastLayerAnnotations` (a JSON object, or none).
// Returns false, with the failure printed, when a push fails.
bool PushTarImage(const TestRegistry& reg, const std::string& repo, const std::string& tag,
                  const std::vector<std::string>& tars, const std::string& configBody = "",
                  const std::string& lastLayerAnnotations = "");

}  // namespace corvalod::imageregistry::testing
