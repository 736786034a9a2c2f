// The registry client against TLS registries from a test CA, trusted through a bundle mounted
// over the system trust store inside the test's own mount namespace.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>

#include "internal/logging/logging.h"
#include "pkg/imagemanager/imageregistry/client.h"
#include "pkg/imagemanager/imageregistry/registry_test_harness.h"
#include "test/support/command.h"
#include "test/support/files.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod::imageregistry {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// EVP_EncodeBlock writes four characters for every started group of three bytes and then a NUL, so
// the buffer has room for both: 4 input bytes need 4 * ((4 + 2) / 3) + 1 = 9.
std::string Base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  // The returned length leaves out the NUL, so this cuts the string to the encoded text alone.
  out.resize(static_cast<size_t>(n));
  return out;
}

// Turns standard Base64 into the form a JWT segment needs: "-" and "_" stand in for "+" and "/",
// and the "=" padding is dropped.
std::string Base64URL(const std::string& in) {
  std::string s = Base64(in);
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// An RS256 token for pulling and pushing `repo`, signed with the key whose certificate the
// registry trusts, carrying that certificate in its header.
std::string MintToken(const std::string& keyPath, const std::string& certPath, const std::string& repo) {
  FILE* kf = std::fopen(keyPath.c_str(), "r");
  EVP_PKEY* key = PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr);
  std::fclose(kf);
  FILE* cf = std::fopen(certPath.c_str(), "r");
  X509* cert = PEM_read_X509(cf, nullptr, nullptr, nullptr);
  std::fclose(cf);
  // With a null output pointer i2d_X509 allocates the DER buffer itself, which is why it is
  // released with OPENSSL_free after the copy.
  unsigned char* der = nullptr;
  const int derLen = i2d_X509(cert, &der);
  // Entries of "x5c" are standard Base64 with padding, unlike the token's own three segments, so
  // this must stay Base64 and not Base64URL.
  const std::string x5c = Base64(std::string(reinterpret_cast<char*>(der), static_cast<size_t>(derLen)));
  OPENSSL_free(der);
  X509_free(cert);
  // The token is valid from a minute ago until a day ahead, so a small clock difference between
  // the signer and the registry does not make it too early.
  const long now = static_cast<long>(std::time(nullptr));
  const std::string header = Base64URL(R"({"typ":"JWT","alg":"RS256","x5c":[")" + x5c + R"("]})");
  const std::string claims = Base64URL(
      R"({"iss":"test-issuer","sub":"tester","aud":"test-registry","exp":)" + std::to_string(now + 86400) +
      R"(,"nbf":)" + std::to_string(now - 60) + R"(,"iat":)" + std::to_string(now - 60) +
      R"(,"jti":"t-1","access":[{"type":"repository","name":")" + repo + R"(","actions":["pull","push"]}]})");
  // The signature covers the encoded header and claims joined by a dot, not the JSON, so this
  // exact text must also begin the returned token.
  const std::string signing = header + "." + claims;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The first EVP_DigestSign has no output buffer and only reports the largest signature size. The
  // second signs and sets sigLen to the real length, to which the string is then cut.
  size_t sigLen = 0;
  EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key);
  EVP_DigestSign(md, nullptr, &sigLen, reinterpret_cast<const unsigned char*>(signing.data()), signing.size());
  std::string sig(sigLen, '\0');
  EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &sigLen,
                 reinterpret_cast<const unsigned char*>(signing.data()), signing.size());
  sig.resize(sigLen);
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return signing + "." + Base64URL(sig);
}

// Reads the image's first layer to its end and returns an empty error on success, so callers
// expect a false value. A failure to list, open or read the layer is returned as it is. The image
// must have at least one layer, because the first is taken without a check.
errord::Error ReadFirstLayer(const Image& img) {
  auto layers = img.Layers(util::Background());
  if (!layers) return layers.error();
  auto s = (*layers)[0].Uncompressed(util::Background());
  if (!s) return s.error();
  char buf[8192];
  for (;;) {
    auto n = (*s)->Read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) return {};
  }
}

// Runs one TLS registry with basic auth and one with token auth, both with certificates from the
// same test CA. The order matters: the CA is mounted before a client is made, and the token file
// is removed only after the fetches that need it.
TEST(RegistryTLSTest, BasicTokenAndProxyFallback) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::TempDir dir;
  testsupport::RunIsolated([&] {
    const auto ca = testing::MakeCA(dir.Sub("ca"));
    // The bind mount puts the test CA in place of the system's bundle, so the clients below verify
    // the registries without a setting of their own. It needs root, hence the check at the top.
    ASSERT_EQ(::mount(ca.caCert.c_str(), "/etc/ssl/certs/ca-certificates.crt", nullptr, MS_BIND, nullptr), 0);
    std::filesystem::create_directories(dir.Sub("certs"));
    // The pushes get the CA by another road: a directory holding it as a .crt file, passed as
    // certDir.
    std::filesystem::copy_file(ca.caCert, dir.Sub("certs/ca.crt"));
    std::filesystem::create_directories(dir.Sub("src"));
    testsupport::WriteText(dir.Sub("src/f"), "over TLS\n");

    // Basic: htpasswd with a bcrypt hash.
    const std::string password = "s3cret-pass";
    auto basic = testing::TestRegistry::Start(
        dir.Sub("basic"), {.tls = true, .ca = ca, .htpasswdUser = "tester", .htpasswdPass = password});
    ASSERT_NE(basic, nullptr);
    ASSERT_FALSE(testing::PushWithSkopeo(dir.path(), *basic, "app:1", dir.Sub("src"), {"T=1"},
                                         {.creds = "tester:" + password, .certDir = dir.Sub("certs")}).empty());
    const std::string secret = Base64("tester:" + password);
    // The key is written as a URL with a scheme and a /v2/ path, while the reference has only host
    // and port. The fetch succeeds only if the two are matched, since the registry refuses
    // anonymous clients, as checked below.
    testsupport::WriteText(dir.Sub("auths.json"),
                           R"({"auths": {"https://)" + basic->host() + R"(/v2/": {"auth": ")" + secret + R"("}}})");
    auto client = NewClient(dir.Sub("auths.json"));
    ASSERT_TRUE(client) << client.error().Message();
    const std::string ref = basic->host() + "/app:1";
    auto img = (*client)->FetchImage(util::Background(), ref, "", false);
    ASSERT_TRUE(img) << img.error().Message();
    EXPECT_FALSE(ReadFirstLayer(**img));

    // Shows that the registry really asks for credentials, so the success above came from the
    // auths file.
    auto anonymous = NewClient("");
    auto denied = (*anonymous)->FetchImage(util::Background(), ref, "", false);
    ASSERT_FALSE(denied);
    EXPECT_EQ(HTTPStatusCode(denied.error()), 401) << denied.error().Message();
    testsupport::WriteText(dir.Sub("wrong.json"),
                           R"({"r": {"auth": ")" + Base64("tester:wrong-pass") + R"("}, ")" + basic->host() +
                               R"(": {"auth": ")" + Base64("tester:wrong-pass") + R"("}})");
    auto wrong = (*NewClient(dir.Sub("wrong.json")))->FetchImage(util::Background(), ref, "", false);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(HTTPStatusCode(wrong.error()), 401);
    // The password must not reach the error text, neither in its encoded form nor in plain.
    EXPECT_THAT(wrong.error().Message(), Not(HasSubstr(Base64("tester:wrong-pass"))));
    EXPECT_THAT(wrong.error().Message(), Not(HasSubstr("wrong-pass")));

    // A dead proxy: one warning, then the direct road.
    {
      logging::Capture capture;
      // Nothing is started on this port, so the attempt through the proxy fails and the direct
      // attempt has to deliver the image.
      const std::string dead = "http://127.0.0.1:" + std::to_string(testing::FreePort());
      auto via = (*client)->FetchImageWithFallback(util::Background(), "https://" + ref, dead);
      ASSERT_TRUE(via) << via.error().Message();
      int warnings = 0;
      for (const auto& line : capture.Lines()) {
        if (line.find("via HTTP proxy, fallback to HTTPS") != std::string::npos) ++warnings;
        EXPECT_THAT(line, Not(HasSubstr(secret)));
      }
      EXPECT_EQ(warnings, 1);
    }

    // Token auth: the realm is a static file served over plain HTTP.
    testsupport::RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                             dir.Sub("token.key"), "-out", dir.Sub("token.crt"), "-days", "2", "-subj",
                             "/CN=corvalod token signer"});
    const std::string tok = MintToken(dir.Sub("token.key"), dir.Sub("token.crt"), "app");
    std::filesystem::create_directories(dir.Sub("tokensrv"));
    // The file's name is the realm's path, /token. Being static, it gives the same token whatever
    // the query asks for, so the token is minted for the one repository used here, "app".
    testsupport::WriteText(dir.Sub("tokensrv/token"), R"({"token":")" + tok + R"(","expires_in":86400})");
    const int tport = testing::FreePort();
    auto httpd = testing::Daemon::Start(
        {"busybox", "httpd", "-f", "-p", "127.0.0.1:" + std::to_string(tport), "-h", dir.Sub("tokensrv")}, tport);
    ASSERT_NE(httpd, nullptr);
    // The registry's challenge sends clients to the static file server, and tokenCert is the
    // certificate whose key signed the token.
    auto token = testing::TestRegistry::Start(
        dir.Sub("token"), {.tls = true, .ca = ca, .tokenRealm = "http://127.0.0.1:" + std::to_string(tport) + "/token",
                           .tokenCert = dir.Sub("token.crt")});
    ASSERT_NE(token, nullptr);
    ASSERT_FALSE(testing::PushWithSkopeo(dir.path(), *token, "app:1", dir.Sub("src"), {"T=2"},
                                         {.certDir = dir.Sub("certs")}).empty());
    const std::string tref = token->host() + "/app:1";
    // Neither client holds credentials for this registry: the first knows only the basic one and
    // the second knows none. Both must get through with the token alone.
    for (auto* c : {client->get(), anonymous->get()}) {
      auto timg = c->FetchImage(util::Background(), tref, "", false);
      ASSERT_TRUE(timg) << timg.error().Message();
      EXPECT_FALSE(ReadFirstLayer(**timg));
    }
    // A failing token endpoint names the reference, and its status stays reachable.
    std::filesystem::remove(dir.Sub("tokensrv/token"));
    // With its file gone the token server answers 404. A new client is used, so nothing kept from
    // the earlier fetches takes part, and the status seen must be the token server's 404 and not
    // the registry's 401.
    auto failed = (*NewClient(""))->FetchImage(util::Background(), tref, "", false);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().Message(), HasSubstr("failed to fetch image " + tref + ": "));
    EXPECT_THAT(failed.error().Message(), HasSubstr("failed to fetch token"));
    EXPECT_EQ(HTTPStatusCode(failed.error()), 404);
  });
}

}  // namespace
}  // namespace corvalod::imageregistry
