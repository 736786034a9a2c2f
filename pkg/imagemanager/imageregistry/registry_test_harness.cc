/*
 * Runs real command-line tools to give tests a registry, helper daemons and pushed images on
 * 127.0.0.1. MakeCA's files feed RegistryOptions, TestRegistry::Start writes a configuration and
 * launches the server, and the push functions address it through host() or base(). The hand-made
 * route goes from TarOf through PushBlob to PushManifest, tied together by PushTarImage, while
 * PushWithSkopeo leaves layout and manifest to umoci and skopeo. Run prints a failed command with
 * its output, so the push functions need only return an empty string or false.
 */
#include "pkg/imagemanager/imageregistry/registry_test_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "internal/util/unique_fd.h"
#include "test/support/command.h"
#include "test/support/files.h"

namespace corvalod::imageregistry::testing {
namespace {

namespace fs = std::filesystem;

bool Run(const std::vector<std::string>& argv, std::string* out = nullptr) {
  auto res = testsupport::RunCommand(argv);
  if (out != nullptr) *out = res.output;
  if (!res.ok()) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    std::fprintf(stderr, "command failed (%d): %s\n%s\n", res.status, cmd.c_str(), res.output.c_str());
  }
  return res.ok();
}


// A helper that dies with the test process even when the test crashes before its destructors
// run: the kernel sends it SIGKILL when the thread that started it ends.
std::vector<std::string> WithParentDeath(std::vector<std::string> args) {
  // setpriv sets the signal and then replaces itself with the helper, so the process that the
  // destructors kill is the helper itself. The "--" keeps the helper's flags from being read as
  // setpriv's.
  args.insert(args.begin(), {"setpriv", "--pdeathsig", "KILL", "--"});
  return args;
}

}  // namespace

int FreePort() {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 from the zeroed address lets the kernel choose a free port, and getsockname reads back
  // which. The socket never listens and is given up on return, so that the helper process can bind
  // the port.
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  socklen_t len = sizeof addr;
  ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

bool WaitForPort(int port, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    // Each attempt needs a fresh socket, because the state of one whose connect failed is
    // unspecified. The connection that succeeds is dropped without sending anything.
    util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TestCA MakeCA(const std::string& dir) {
  TestCA ca{dir, dir + "/ca.crt", dir + "/server.crt", dir + "/server.key"};
  fs::create_directories(dir);
  Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/ca.key", "-out",
       ca.caCert, "-days", "2", "-subj", "/CN=corvalod test CA", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  Run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", ca.serverKey, "-out",
       dir + "/server.csr", "-subj", "/CN=127.0.0.1"});
  // Clients that connect by address match it against the IP entry of subjectAltName, not the
  // subject's CN. The extensions go in a file because "openssl x509 -req" does not by default copy
  // them from the request.
  testsupport::WriteText(dir + "/server.ext",
                         "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                         "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n");
  Run({"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", ca.caCert, "-CAkey", dir + "/ca.key",
       "-CAcreateserial", "-out", ca.serverCert, "-days", "2", "-extfile", dir + "/server.ext"});
  return ca;
}

std::unique_ptr<TestRegistry> TestRegistry::Start(const std::string& dir, const RegistryOptions& opts) {
  auto reg = std::unique_ptr<TestRegistry>(new TestRegistry());
  // The port must be known before the start, as it goes into the configuration file.
  const int port = FreePort();
  reg->host_ = "127.0.0.1:" + std::to_string(port);
  reg->data_ = dir + "/data";
  reg->tls_ = opts.tls;
  fs::create_directories(reg->data_);
  std::string cfg = "version: 0.1\nlog: {level: error}\nstorage:\n  filesystem: {rootdirectory: " + reg->data_ +
                    "}\n  delete: {enabled: true}\nhttp:\n  addr: " + reg->host_ + "\n  secret: test-only\n";
  // This line is indented to sit under "http:", so it must be appended before "auth:" opens a new
  // top-level section.
  if (opts.tls) cfg += "  tls: {certificate: " + opts.ca.serverCert + ", key: " + opts.ca.serverKey + "}\n";
  // Basic auth wins when both a user and a token realm are set. The registry accepts only bcrypt
  // password entries, hence -B.
  if (!opts.htpasswdUser.empty()) {
    Run({"htpasswd", "-Bbc", dir + "/htpasswd", opts.htpasswdUser, opts.htpasswdPass});
    cfg += "auth:\n  htpasswd: {realm: test-realm, path: " + dir + "/htpasswd}\n";
  } else if (!opts.tokenRealm.empty()) {
    cfg += "auth:\n  token:\n    realm: " + opts.tokenRealm +
           "\n    service: test-registry\n    issuer: test-issuer\n    rootcertbundle: " + opts.tokenCert + "\n";
  }
  testsupport::WriteText(dir + "/config.yml", cfg);
  util::Command cmd{.args = WithParentDeath({"docker-registry", "serve", dir + "/config.yml"}),
                    .stdout_to = util::Output::File(dir + "/registry.log"),
                    .stderr_to = util::Output::SameAsStdout()};
  auto proc = util::Start(util::Background(), cmd);
  if (!proc) {
    std::fprintf(stderr, "start docker-registry: %s\n", proc.error().Message().c_str());
    return nullptr;
  }
  // Handing over the process before the wait means that a registry which never listens is killed
  // by reg's destructor on the nullptr return.
  reg->proc_ = std::move(*proc);
  if (!WaitForPort(port)) {
    std::fprintf(stderr, "docker-registry did not listen:\n%s\n", testsupport::ReadText(dir + "/registry.log").c_str());
    return nullptr;
  }
  return reg;
}

// proc_ is null when the process never started. After SIGKILL the Wait reaps the process, so no
// zombie stays behind; the data directory is left in place.
TestRegistry::~TestRegistry() {
  if (proc_) {
    (void)proc_->Signal(SIGKILL);
    (void)proc_->Wait(util::Background());
  }
}

// Follows the registry's filesystem layout, which groups blobs by their first two hex digits:
// sha256:ab12... lies in sha256/ab/ab12.../data. The 7 skips "sha256:"; a shorter string, such as
// the empty result of a failed push, makes substr throw.
std::string TestRegistry::BlobPath(const std::string& digest) const {
  const std::string hex = digest.substr(7);
  return data_ + "/docker/registry/v2/blobs/sha256/" + hex.substr(0, 2) + "/" + hex + "/data";
}

std::unique_ptr<Daemon> Daemon::Start(const std::vector<std::string>& args, int port) {
  auto d = std::unique_ptr<Daemon>(new Daemon());
  util::Command cmd{.args = WithParentDeath(args), .stdout_to = util::Output::Null(), .stderr_to = util::Output::Null()};
  auto proc = util::Start(util::Background(), cmd);
  if (!proc) return nullptr;
  d->proc_ = std::move(*proc);
  if (!WaitForPort(port)) return nullptr;
  return d;
}

Daemon::~Daemon() {
  if (proc_) {
    (void)proc_->Signal(SIGKILL);
    (void)proc_->Wait(util::Background());
  }
}

// Writes one 512-byte ustar header per file, then the content padded to a full block. Owner, mode
// and time are constants, so equal input gives equal bytes and thus an equal digest.
std::string TarOf(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out;
  for (const auto& [name, content] : files) {
    char h[512] = {};
    std::snprintf(h, 100, "%s", name.c_str());
    std::snprintf(h + 100, 8, "%07o", 0644);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    std::snprintf(h + 124, 12, "%011o", static_cast<unsigned>(content.size()));
    std::snprintf(h + 136, 12, "%011o", 0);
    h[156] = '0';
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    // The checksum is the byte sum of the header with its own field read as eight spaces, so the
    // other fields must be set before this point. It is stored as six octal digits, a NUL and a
    // space.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    h[155] = ' ';
    out.append(h, 512);
    out += content;
    // The outer modulo keeps full blocks unpadded: 5 bytes of content get 507 zeros, 512 or 0
    // bytes get none.
    out.append((512 - content.size() % 512) % 512, '\0');
  }
  out.append(1024, '\0');
  return out;
}

std::string Sha256Digest(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* d = "0123456789abcdef";
  std::string out = "sha256:";
  for (unsigned i = 0; i < len; ++i) {
    out += d[md[i] >> 4];
    out += d[md[i] & 15];
  }
  return out;
}

std::string PushWithSkopeo(const std::string& workDir, const TestRegistry& reg, const std::string& repoTag,
                           const std::string& srcDir, const std::vector<std::string>& env,
                           const PushOptions& opts) {
  // umoci init wants a path that does not exist yet, so the process ID and the clock keep repeated
  // pushes from one workDir apart.
  const std::string layout = workDir + "/oci-" + std::to_string(::getpid()) + "-" +
                             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  if (!Run({"umoci", "init", "--layout", layout})) return "";
  if (!Run({"umoci", "new", "--image", layout + ":img"})) return "";
  std::vector<std::string> insert = {"umoci", "insert"};
  if (::geteuid() != 0) insert.push_back("--rootless");
  insert.insert(insert.end(), {"--image", layout + ":img", srcDir, "/data"});
  if (!Run(insert)) return "";
  std::vector<std::string> config = {"umoci", "config", "--image", layout + ":img", "--config.entrypoint", "/bin/sh"};
  for (const auto& e : env) config.insert(config.end(), {"--config.env", e});
  if (!Run(config)) return "";
  // skopeo needs a signature policy to copy; a local one keeps the push independent of the
  // machine's configuration.
  testsupport::WriteText(workDir + "/policy.json", R"({"default":[{"type":"insecureAcceptAnything"}]})");
  std::vector<std::string> copy = {"skopeo", "--policy", workDir + "/policy.json", "copy", "--quiet",
                                   "--dest-compress-format", opts.compress};
  if (opts.certDir.empty()) {
    copy.push_back("--dest-tls-verify=false");
  } else {
    copy.insert(copy.end(), {"--dest-cert-dir", opts.certDir});
  }
  if (!opts.creds.empty()) copy.insert(copy.end(), {"--dest-creds", opts.creds});
  // The digest has to come from skopeo: it may recompress layers on the way, which makes the
  // pushed manifest differ from the one in the layout.
  const std::string digestFile = layout + ".digest";
  copy.insert(copy.end(), {"--digestfile", digestFile, "oci:" + layout + ":img", "docker://" + reg.host() + "/" + repoTag});
  if (!Run(copy)) return "";
  return testsupport::ReadTrimmed(digestFile);
}

// Uploads in two requests: a POST opens an upload session and names its URL in the Location
// header, then a PUT to that URL sends all the data with the expected digest. A failed request
// gives an empty string.
std::string PushBlob(const TestRegistry& reg, const std::string& repo, const std::string& data,
                     const std::string& curlAuth) {
  const std::string digest = Sha256Digest(data);
  char tmpl[] = "/tmp/corvalod-blob-XXXXXX";
  util::UniqueFd fd(::mkstemp(tmpl));
  if (::write(fd.Get(), data.data(), data.size()) != static_cast<ssize_t>(data.size())) return "";
  // The headers go to standard output for the parsing below, the body is dropped, and -f turns an
  // HTTP error into a failed command.
  std::vector<std::string> post = {"curl", "-sS", "-f", "-X", "POST", "-D", "-", "-o", "/dev/null"};
  if (!curlAuth.empty()) post.insert(post.end(), {"-u", curlAuth});
  post.push_back(reg.base() + "/v2/" + repo + "/blobs/uploads/");
  std::string out;
  std::string location;
  if (Run(post, &out)) {
    for (size_t pos = 0; pos < out.size();) {
      size_t end = out.find('\n', pos);
      std::string line = out.substr(pos, end - pos);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > 10 && (line.compare(0, 10, "Location: ") == 0 || line.compare(0, 10, "location: ") == 0)) {
        location = line.substr(10);
      }
      if (end == std::string::npos) break;
      pos = end + 1;
    }
  }
  if (location.empty()) {
    ::unlink(tmpl);
    return "";
  }
  if (location.front() == '/') location = reg.base() + location;
  // The session URL may carry a query already: one ending in "?_state=x" gets "&digest=...", one
  // without a query gets "?digest=...".
  location += (location.find('?') == std::string::npos ? "?" : "&") + std::string("digest=") + digest;
  std::vector<std::string> put = {"curl", "-sS", "-f", "-X", "PUT", "-H", "Content-Type: application/octet-stream",
                                  "--data-binary", std::string("@") + tmpl};
  if (!curlAuth.empty()) put.insert(put.end(), {"-u", curlAuth});
  put.push_back(location);
  const bool ok = Run(put);
  ::unlink(tmpl);
  return ok ? digest : "";
}

// The body is sent byte for byte from a file, so the digest computed here is that of the content
// the registry receives. Push the blobs it names first, since a registry may refuse a manifest
// that refers to unknown content.
std::string PushManifest(const TestRegistry& reg, const std::string& repo, const std::string& ref,
                         const std::string& mediaType, const std::string& body, const std::string& curlAuth) {
  char tmpl[] = "/tmp/corvalod-manifest-XXXXXX";
  util::UniqueFd fd(::mkstemp(tmpl));
  if (::write(fd.Get(), body.data(), body.size()) != static_cast<ssize_t>(body.size())) return "";
  std::vector<std::string> put = {"curl", "-sS", "--fail-with-body", "-X", "PUT", "-H", "Content-Type: " + mediaType,
                                  "--data-binary", std::string("@") + tmpl};
  if (!curlAuth.empty()) put.insert(put.end(), {"-u", curlAuth});
  put.push_back(reg.base() + "/v2/" + repo + "/manifests/" + ref);
  const bool ok = Run(put);
  ::unlink(tmpl);
  return ok ? Sha256Digest(body) : "";
}

bool PushTarImage(const TestRegistry& reg, const std::string& repo, const std::string& tag,
                  const std::vector<std::string>& tars, const std::string& configBody,
                  const std::string& lastLayerAnnotations) {
  std::string layersJson, diffIDs;
  for (size_t i = 0; i < tars.size(); ++i) {
    const std::string& tar = tars[i];
    // A diff ID is the digest of the uncompressed tar; as these layers are pushed uncompressed,
    // one digest serves as both layer digest and diff ID.
    const std::string d = PushBlob(reg, repo, tar);
    const bool last = i + 1 == tars.size();
    layersJson += std::string(layersJson.empty() ? "" : ",") +
                  R"({"mediaType":"application/vnd.oci.image.layer.v1.tar","digest":")" + d + R"(","size":)" +
                  std::to_string(tar.size()) +
                  (last && !lastLayerAnnotations.empty() ? R"(,"annotations":)" + lastLayerAnnotations : "") + "}";
    diffIDs += std::string(diffIDs.empty() ? "" : ",") + "\"" + d + "\"";
  }
  const std::string config = R"({"architecture":"amd64","os":"linux",)" +
                             (configBody.empty() ? "" : R"("config":)" + configBody + ",") +
                             R"("rootfs":{"type":"layers","diff_ids":[)" + diffIDs + "]}}";
  // The config is complete only once all diff IDs are known, and the manifest needs the config's
  // digest and exact size, which fixes the order: layers, config, manifest.
  const std::string cd = PushBlob(reg, repo, config);
  const std::string manifest =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" +
      cd + R"(","size":)" + std::to_string(config.size()) + R"(},"layers":[)" + layersJson + "]}";
  if (PushManifest(reg, repo, tag, "application/vnd.oci.image.manifest.v1+json", manifest).empty()) {
    std::fprintf(stderr, "push of %s:%s failed\n", repo.c_str(), tag.c_str());
    return false;
  }
  return true;
}

}  // namespace corvalod::imageregistry::testing
