#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/logging/logging.h"
#include "pkg/imagemanager/imageregistry/client.h"
#include "pkg/imagemanager/imageregistry/standin_test_server.h"
#include "pkg/imagemanager/imageregistry/registry_test_harness.h"
#include "pkg/imagemanager/timedtrace/timedtrace.h"
#include "test/support/files.h"
#include "test/support/temp_dir.h"

namespace corvalod::imageregistry {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::CannedResponse;
using testing::StandinServer;

// Accepted references are compared in their full form, with the default registry, the "library/"
// prefix and the "latest" tag filled in. When a reference has both a tag and a digest, the digest
// wins and the tag is not printed.
TEST(ReferenceTest, Table) {
  const std::string d = "sha256:" + std::string(64, 'a');
  struct Case {
    std::string in, want;
  } good[] = {
      {"busybox", "index.docker.io/library/busybox:latest"},
      {"docker.io/team/app:1.0", "index.docker.io/team/app:1.0"},
      {"127.0.0.1:5000/a/b-c__d.e:v_1", "127.0.0.1:5000/a/b-c__d.e:v_1"},
      {"localhost/app", "localhost/app:latest"},
      {"reg.example/app@" + d, "reg.example/app@" + d},
      {"reg.example/app:1@" + d, "reg.example/app@" + d},
  };
  for (const auto& c : good) {
    auto ref = ParseReference(c.in, false);
    ASSERT_TRUE(ref) << c.in << ": " << ref.error().Message();
    EXPECT_EQ(ref->String(), c.want);
  }
  for (const char* bad : {"https://reg.example/app:1", "reg.example/App", "reg:/app", "reg.example/app:bad tag",
                          "reg.example/app@sha256:abc", "reg.example//app", "", "reg.example/app@md5:00"}) {
    EXPECT_FALSE(ParseReference(bad, false)) << bad;
  }
}

// Lookups are made by registry host alone, while the configured keys may also carry a namespace
// path, so a key such as "reg.example:5000/ns" has to answer for "reg.example:5000".
TEST(KeychainTest, Resolve) {
  registryKeychain k(registryauth::Config{{"exact.example", {"ZXhhY3Q="}},
                                          {"empty.example", {""}},
                                          {"empty.example/team", {"dGVhbQ=="}},
                                          {"reg.example:5000/ns", {"cG9ydA=="}},
                                          {"docker.io", {"aHVi"}}});
  EXPECT_EQ(k.Resolve("exact.example")->basic, "ZXhhY3Q=");
  EXPECT_EQ(k.Resolve("empty.example")->basic, "dGVhbQ==");  // empty never matches; prefix does
  EXPECT_EQ(k.Resolve("reg.example:5000")->basic, "cG9ydA==");
  EXPECT_EQ(k.Resolve("index.docker.io")->basic, "aHVi");   // the public registry's short name
  // The port is part of the registry's identity: credentials stored for reg.example:5000 are not
  // given to reg.example. A host without an entry resolves to anonymous and not to an error.
  EXPECT_TRUE(k.Resolve("reg.example")->anonymous());
  EXPECT_TRUE(registryKeychain().Resolve("exact.example")->anonymous());
}

TEST(NewClientTest, CredentialsFile) {
  // An empty path means a client without credentials, whereas a path that cannot be read is an
  // error and does not quietly become anonymous.
  auto anonymous = NewClient("");
  ASSERT_TRUE(anonymous);
  auto missing = NewClient("/nonexistent/i26/auths.json");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), ::testing::StartsWith("failed to read registry auths file: "));
  // The free function accepts a null client and reports it as an error, so callers need not check
  // first.
  EXPECT_EQ(FetchImage(nullptr, util::Background(), "x", "", false).error().Message(), "registry client is nil");
}

// Reading a body to its end.
errord::Result<std::string> Drain(Response& r) { return r.ReadAll(1 << 20); }

// Follows one transport through a fixed series of requests. The expected connection counts add up
// from step to step, so adding or moving a request changes the later numbers.
TEST(TransportTest, FiveHundredsDropTheirConnection) {
  // The last field of "/cut" makes the server end that body before its announced end.
  StandinServer ok({{"/ok", {200, "text/plain", "fine"}}, {"/busy", {503, "text/plain", "busy"}},
                    {"/cut", {200, "text/plain", "part", true}}});
  registryTransport t("");
  for (int i = 0; i < 3; ++i) {
    auto r = t.RoundTrip(util::Background(), {"GET", "http://" + ok.host() + "/ok", {}});
    ASSERT_TRUE(r) << r.error().Message();
    // The body is read to its end in each round, which leaves the connection free for the next
    // request.
    EXPECT_EQ(*Drain(**r), "fine");
  }
  EXPECT_EQ(ok.httpConnections(), 1);  // kept alive and reused

  // Each 503 leaves its connection closed once its body is read or closed.
  for (int i = 0; i < 2; ++i) {
    auto r = t.RoundTrip(util::Background(), {"GET", "http://" + ok.host() + "/busy", {}});
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->Status(), 503);
    EXPECT_EQ((*r)->HTTPVersion(), "1.1");
    // Only the first 503 has its body read. The second response is destroyed unread, so both ways
    // of finishing with a response are covered.
    if (i == 0) {
      EXPECT_EQ(*Drain(**r), "busy");
    }
  }
  auto r = t.RoundTrip(util::Background(), {"GET", "http://" + ok.host() + "/ok", {}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*Drain(**r), "fine");
  // The first 503 came over connection 1 and closed it, the second opened and closed connection 2,
  // and this request opened connection 3.
  EXPECT_EQ(ok.httpConnections(), 3);

  // A body cut short is an unexpected end, and the next request gets a fresh connection.
  auto cut = t.RoundTrip(util::Background(), {"GET", "http://" + ok.host() + "/cut", {}});
  ASSERT_TRUE(cut);
  auto body = Drain(**cut);
  ASSERT_FALSE(body);
  EXPECT_TRUE(errord::Is(body.error(), ErrUnexpectedEOF)) << body.error().Message();
  r = t.RoundTrip(util::Background(), {"GET", "http://" + ok.host() + "/ok", {}});
  ASSERT_TRUE(r);
  // The cut answer used up connection 3, which was idle after the last complete body, so this
  // request opened the fourth.
  EXPECT_EQ(ok.httpConnections(), 4);

  // A context that has ended stops the request.
  auto [ctx, cancel] = util::WithCancel(util::Background());
  // Cancelled before the request starts, so the error must be the cancellation although the server
  // would have answered.
  cancel();
  auto gone = t.RoundTrip(ctx, {"GET", "http://" + ok.host() + "/ok", {}});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(errord::IsCanceled(gone.error()));
}

// Each tag leads to a different failure: a body that is not JSON, an unknown media type, a
// configuration digest that is not sha256, a 503, and a path the server does not have, which gives
// 404. All must carry the same prefix naming the reference, and the HTTP status must stay
// reachable through that wrapping.
TEST(FetchImageTest, BadAnswers) {
  const std::string digest = "sha256:" + std::string(64, 'b');
  // The "/v2/" entry answers 200 without a challenge, so no test here needs credentials.
  StandinServer s({{"/v2/", {200, "application/json", "{}"}},
                   {"/v2/bad/manifests/json", {200, kMediaTypeOCIManifest, "{not json"}},
                   {"/v2/bad/manifests/type", {200, "application/vnd.example+json", "{}"}},
                   {"/v2/bad/manifests/digest", {200, kMediaTypeOCIManifest, R"({"config":{"digest":"md5:1"}})"}},
                   {"/v2/bad/manifests/" + digest, {200, kMediaTypeOCIManifest, "{}"}},
                   {"/v2/bad/manifests/busy", {503, "", ""}}});
  Client c{registryKeychain()};
  for (const std::string tag : {"json", "type", "digest", "busy", "missing"}) {
    const std::string ref = s.host() + "/bad:" + tag;
    auto img = c.FetchImage(util::Background(), ref, "", true);
    ASSERT_FALSE(img) << tag;
    EXPECT_THAT(img.error().Message(), ::testing::StartsWith("failed to fetch image " + ref + ": ")) << tag;
  }
  const std::string ref = s.host() + "/bad:busy";
  EXPECT_EQ(HTTPStatusCode(c.FetchImage(util::Background(), ref, "", true).error()), 503);
  EXPECT_EQ(HTTPStatusCode(c.FetchImage(util::Background(), s.host() + "/bad:missing", "", true).error()), 404);
  EXPECT_THAT(c.FetchImage(util::Background(), s.host() + "/bad:type", "", true).error().Message(),
              HasSubstr("unsupported manifest media type"));
  // A manifest whose bytes do not match the digest asked for is refused.
  EXPECT_THAT(c.FetchImage(util::Background(), s.host() + "/bad@" + digest, "", true).error().Message(),
              HasSubstr("manifest digest mismatch"));
  // A 503 answer dropped its connection: the next fetch comes on a new one.
  (void)c.FetchImage(util::Background(), ref, "", true);
  // The count is taken right after a fetch that ended in a 503, so no idle connection is left. A
  // rise of exactly one also shows that the next fetch does all its requests on a single
  // connection.
  const int before = s.httpConnections();
  (void)c.FetchImage(util::Background(), ref, "", true);
  EXPECT_EQ(s.httpConnections(), before + 1);

  // FetchImage does not take a URL; the fall-back drops the scheme.
  auto parse = c.FetchImage(util::Background(), "https://" + ref, "", true);
  // Read as a plain reference, the scheme would be a registry name with an empty port, which the
  // parser refuses before any request is made.
  ASSERT_FALSE(parse);
  EXPECT_THAT(parse.error().Message(), ::testing::StartsWith("failed to parse image reference https://"));
}

// Reads a layer's uncompressed stream to its end.
errord::Result<std::string> ReadLayer(const Layer& l) {
  auto s = l.Uncompressed(util::Background());
  if (!s) return s.error();
  std::string out;
  char buf[7000];
  for (;;) {
    auto n = (*s)->Read(buf, sizeof buf);
    if (!n) return n.error();
    // A count of zero is the only normal end. An error at any point, including a digest mismatch
    // found after the last byte, is returned in place of the text gathered so far.
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// One plain-HTTP registry for the suite, with images pushed by skopeo and by hand.
class RegistryTest : public ::testing::Test {
 protected:
  // Runs once for the suite and leaves two repositories: "app", with a gzip and a zstd image
  // pushed by skopeo, and "hand", with two images and an index made of literal JSON. If an
  // assertion fails here, the later fields stay empty.
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    // The suite owns the registry through a raw pointer from here on, and TearDownTestSuite
    // deletes it.
    reg_ = testing::TestRegistry::Start(dir_->Sub("reg"), {}).release();
    ASSERT_NE(reg_, nullptr);
    std::filesystem::create_directories(dir_->Sub("src"));
    testsupport::WriteText(dir_->Sub("src/hello.txt"), "hello from a layer\n");
    gzipDigest_ = testing::PushWithSkopeo(dir_->path(), *reg_, "app:gzip", dir_->Sub("src"), {"A=1", "B=two"});
    ASSERT_FALSE(gzipDigest_.empty());
    ASSERT_FALSE(testing::PushWithSkopeo(dir_->path(), *reg_, "app:zstd", dir_->Sub("src"), {"Z=1"},
                                         {.compress = "zstd"}).empty());
    // By hand: an uncompressed layer, and an index with another platform first.
    std::pair<std::string, std::string> plain, altered;  // digest, size
    // Both images have the same shape and differ only in name and content: "plain" stays intact,
    // while "altered" is the one whose layer is damaged later.
    for (const std::string name : {"plain", "altered"}) {
      const std::string tar = testing::TarOf({{"file-" + name, "content of " + name}});
      const std::string layer = testing::PushBlob(*reg_, "hand", tar);
      // The layer is pushed uncompressed, so its blob digest is also its diff ID and the same
      // string serves in "diff_ids" here and in the manifest's "layers" below.
      const std::string config = R"({"architecture":"amd64","os":"linux","config":{"Env":["H=)" + name +
                                 R"("]},"rootfs":{"type":"layers","diff_ids":[")" + layer + R"("]}})";
      const std::string cfgDigest = testing::PushBlob(*reg_, "hand", config);
      const std::string manifest =
          R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" +
          cfgDigest + R"(","size":)" + std::to_string(config.size()) +
          R"(},"layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar","digest":")" + layer +
          R"(","size":)" + std::to_string(tar.size()) + "}]}";
      // The digest is that of the exact manifest bytes, and the index below needs it together with
      // their length.
      const std::string mDigest = testing::PushManifest(*reg_, "hand", name, kMediaTypeOCIManifest, manifest);
      ASSERT_FALSE(mDigest.empty());
      if (name == "plain") {
        plain = std::make_pair(mDigest, std::to_string(manifest.size()));
      } else {
        altered = std::make_pair(mDigest, std::to_string(manifest.size()));
        alteredLayer_ = layer;
      }
    }
    // The arm64 entry comes first and points at the other image, so a client that simply took the
    // first entry would return the wrong environment and file.
    const std::string index =
        R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[)"
        R"({"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":")" + altered.first +
        R"(","size":)" + altered.second + R"(,"platform":{"architecture":"arm64","os":"linux"}},)"
        R"({"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":")" + plain.first +
        R"(","size":)" + plain.second + R"(,"platform":{"architecture":"amd64","os":"linux"}}]})";
    plainDigest_ = plain.first;
    ASSERT_FALSE(testing::PushManifest(*reg_, "hand", "multi", kMediaTypeOCIIndex, index).empty());
  }
  static void TearDownTestSuite() {
    // The registry goes before the directory, since its data lies inside it.
    delete reg_;
    delete dir_;
  }

  // These are static because googletest makes a new fixture object for each test. The client below
  // is an ordinary member, so each test starts with a new one.
  static inline testsupport::TempDir* dir_ = nullptr;
  static inline testing::TestRegistry* reg_ = nullptr;
  static inline std::string gzipDigest_, plainDigest_, alteredLayer_;
  Client client_{registryKeychain()};
};

// Fetches by tag, by digest and through an index, over gzip, zstd and uncompressed layers. Each
// case must give the right configuration, file and content.
TEST_F(RegistryTest, EachLayerKindVerifiesAndMatchesItsDiffID) {
  struct Case {
    std::string ref, env, file, content;
  } cases[] = {
      {reg_->host() + "/app:gzip", "B=two", "data/hello.txt", "hello from a layer\n"},
      {reg_->host() + "/app:zstd", "Z=1", "data/hello.txt", "hello from a layer\n"},
      {reg_->host() + "/app@" + gzipDigest_, "A=1", "data/hello.txt", "hello from a layer\n"},
      {reg_->host() + "/hand:plain", "H=plain", "file-plain", "content of plain"},
      {reg_->host() + "/hand:multi", "H=plain", "file-plain", "content of plain"},  // amd64 of the index
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto img = client_.FetchImage(util::Background(), c.ref, "", true);
    ASSERT_TRUE(img) << img.error().Message();
    auto cfg = (*img)->GetConfigFile(util::Background());
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_THAT((*cfg)->Env, Contains(c.env));
    auto layers = (*img)->Layers(util::Background());
    ASSERT_TRUE(layers);
    ASSERT_EQ(layers->size(), 1u);
    auto tar = ReadLayer((*layers)[0]);
    ASSERT_TRUE(tar) << tar.error().Message();
    EXPECT_THAT(*tar, HasSubstr(c.file));
    EXPECT_THAT(*tar, HasSubstr(c.content));
    // A diff ID is the digest of the uncompressed tar. For the gzip and zstd images it differs
    // from the blob's digest, so this fails if the client hands out the wrong one of the two.
    EXPECT_EQ(*(*layers)[0].DiffID(), testing::Sha256Digest(*tar));
  }
  auto multi = client_.FetchImage(util::Background(), reg_->host() + "/hand:multi", "", true);
  // An image fetched through an index reports the digest of the chosen manifest, not that of the
  // index.
  EXPECT_EQ((*multi)->Digest(), plainDigest_);
  // The direct road never falls back to plain HTTP.
  EXPECT_FALSE(client_.FetchImage(util::Background(), reg_->host() + "/app:gzip", "", false));
}

// Changes the stored blob behind the registry's back and expects the client, not the server, to
// notice. The damage lasts for the rest of the suite, so no other test may use "hand:altered".
TEST_F(RegistryTest, AlteredBlobFailsAtItsEnd) {
  const std::string path = reg_->BlobPath(alteredLayer_);
  std::string data = testsupport::ReadText(path);
  ASSERT_FALSE(data.empty());
  data[600] ^= 1;  // inside the file content, so the tar still reads
  // The blob keeps its length, so a check of the size alone would not find the change.
  testsupport::WriteText(path, data);
  const std::string ref = reg_->host() + "/hand:altered";
  auto img = client_.FetchImage(util::Background(), ref, "", true);
  // The fetch itself still succeeds, because the manifest and configuration are intact and the
  // layer has not been read yet.
  ASSERT_TRUE(img) << img.error().Message();
  auto layers = (*img)->Layers(util::Background());
  auto tar = ReadLayer((*layers)[0]);
  ASSERT_FALSE(tar);
  EXPECT_THAT(tar.error().Message(), HasSubstr("digest mismatch"));
  EXPECT_THAT(tar.error().Message(), HasSubstr(ref));
}

// Covers the three roads of the fall-back: a working proxy, no proxy at all, and a proxy URL that
// cannot be parsed.
TEST_F(RegistryTest, ThroughTheProxy) {
  const int port = testing::FreePort();
  testsupport::WriteText(dir_->Sub("tinyproxy.conf"),
                         "Port " + std::to_string(port) + "\nListen 127.0.0.1\nAllow 127.0.0.1\nLogFile \"" +
                             dir_->Sub("tinyproxy.log") + "\"\nLogLevel Connect\nMaxClients 20\n");
  auto proxy = testing::Daemon::Start({"tinyproxy", "-d", "-c", dir_->Sub("tinyproxy.conf")}, port);
  ASSERT_NE(proxy, nullptr);
  const std::string proxyURL = "http://127.0.0.1:" + std::to_string(port);

  logging::Capture capture;
  // The scheme before the reference is dropped on this road.
  auto img = client_.FetchImageWithFallback(util::Background(), "http://" + reg_->host() + "/app:gzip", proxyURL);
  ASSERT_TRUE(img) << img.error().Message();
  auto layers = (*img)->Layers(util::Background());
  ASSERT_TRUE(ReadLayer((*layers)[0]));
  // The proxy's own log proves that the layer went through it as well, not just the manifest.
  EXPECT_THAT(testsupport::ReadText(dir_->Sub("tinyproxy.log")), HasSubstr("/v2/app/blobs/"));
  for (const auto& line : capture.Lines()) EXPECT_THAT(line, Not(HasSubstr("fallback"))) << line;

  // Without a proxy there is one direct attempt and no warning.
  EXPECT_FALSE(client_.FetchImageWithFallback(util::Background(), reg_->host() + "/app:gzip", ""));
  // The fetch above fails because the registry speaks plain HTTP and the direct road uses only
  // HTTPS. With no proxy there was nothing to fall back from, so the log must not speak of a
  // fallback.
  for (const auto& line : capture.Lines()) EXPECT_THAT(line, Not(HasSubstr("fallback"))) << line;

  // A proxy URL that does not parse is logged once; its transport is kept all the same.
  auto t = client_.getOrCreateTransport("http://[::1");
  // The bracket in this URL is never closed. The second call must return the very same transport,
  // which is also why the warning is not repeated.
  EXPECT_EQ(client_.getOrCreateTransport("http://[::1"), t);
  int warned = 0;
  for (const auto& line : capture.Lines()) warned += line.find("Failed to parse proxy URL http://[::1") != std::string::npos;
  EXPECT_EQ(warned, 1);
}

TEST_F(RegistryTest, FetchDetailsOnTheSpan) {
  // A span that records only its events. The other overrides do nothing, as the test never looks
  // at them.
  struct Rec : timedtrace::Span {
    std::vector<std::string> events;
    bool IsRecording() const override { return true; }
    void AddEvent(std::string_view n, const std::vector<timedtrace::Attribute>& a) override {
      // Flattens an event to its name followed by its attribute keys. The values are left out
      // because they are timings and differ from run to run.
      std::string e(n);
      for (const auto& at : a) e += " " + at.key;
      events.push_back(e);
    }
    void SetAttributes(const std::vector<timedtrace::Attribute>&) override {}
    void RecordError(const errord::Error&) override {}
    void End() override {}
    std::shared_ptr<timedtrace::TracerProvider> Provider() const override { return nullptr; }
  };
  auto span = std::make_shared<Rec>();
  auto ctx = timedtrace::ContextWithSpan(util::Background(), span);
  ASSERT_TRUE(client_.FetchImage(ctx, reg_->host() + "/hand:plain", "", true));
  // ElementsAre is exact: one event and no more, with its three keys in this order. Renaming,
  // adding or reordering an attribute breaks it.
  EXPECT_THAT(span->events,
              ::testing::ElementsAre("fetch_image_details parse_reference_ms setup_transport_ms registry_fetch_ms"));
}

}  // namespace
}  // namespace corvalod::imageregistry
