// The Nydus client against fake image handles (manifests, configurations, layer tars written with
// libarchive, the registry client's HTTP errors), and the bootstrap cache on real files with a
// fake clock.
#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/logging/logging.h"
#include "internal/util/fileutil.h"
#include "pkg/imagemanager/imageregistry/transport.h"
#include "pkg/imagemanager/nydus/client.h"
#include "test/support/temp_dir.h"

namespace corvalod::imagemanager::nydus {
namespace {

using errord::Error;
using errord::Errorf;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// ---- fixtures ---------------------------------------------------------------------------------

// A pax tar of regular files, written by libarchive.
std::string TarOf(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  // libarchive passes its output blocks to the write callback, which appends them to `out` and
  // reports all n bytes as taken. No open or close callback is needed for a string.
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& [name, content] : files) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // The size goes into the entry's header, so it must be set before archive_write_header;
    // libarchive takes no more content for the entry than it declares.
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    archive_write_header(a, e);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  // Closing writes the padding and the end-of-archive blocks through the callback, so `out` is not
  // a complete tar before this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// The registry client's error for an HTTP answer.
Error HTTPError(int code) {
  // Wraps the sentinel with %w, so HTTPStatusCode still finds the code under further wrapping. The
  // manifest address in the text is fixed, also where a test uses the error for a layer or a
  // configuration.
  return Errorf("GET https://reg.test/v2/app/manifests/1: %w", imageregistry::HTTPStatusSentinel(code));
}

// Serves a string in pieces and then either ends normally or fails with the given error, which
// imitates a connection that breaks in the middle of a blob.
class stringStream final : public imageregistry::ReadCloser {
 public:
  stringStream(std::string data, Error cutWith) : data_(std::move(data)), cut_(std::move(cutWith)) {}
  errord::Result<size_t> Read(char* buf, size_t n) override {
    // The end is reached only once the bytes are handed out, so the reader works through the whole
    // prefix before it meets the error. A result of 0 is the normal end.
    if (off_ == data_.size()) {
      if (cut_) return cut_;
      return size_t{0};
    }
    // With 1500 bytes and a 1000-byte buffer the reads return 1000, then 500, then the end or the
    // error.
    const size_t k = std::min(n, data_.size() - off_);
    std::memcpy(buf, data_.data() + off_, k);
    off_ += k;
    return k;
  }
  void Close() override { closed = true; }
  bool closed = false;

 private:
  std::string data_;
  size_t off_ = 0;
  Error cut_;
};

// Each call of Uncompressed opens a new stream from the first byte, so a retry can read the same
// layer again. A set `openErr` fails before there is a stream.
struct FakeLayer final : Layer {
  std::string tar;
  Error openErr;
  Error cutWith;  // returned once the tar bytes are read
  errord::Result<std::unique_ptr<imageregistry::ReadCloser>> Uncompressed(const util::Context&) const override {
    if (openErr) return openErr;
    return std::unique_ptr<imageregistry::ReadCloser>(std::make_unique<stringStream>(tar, cutWith));
  }
};

// An error that is set takes the place of that read's data. Manifest and layers are separate
// members that nothing keeps in step, so a test can spoil one and leave the other intact.
struct FakeImage final : Image {
  Manifest manifest;
  Error manifestErr, layersErr, configErr;
  std::shared_ptr<imageregistry::ConfigFile> config = std::make_shared<imageregistry::ConfigFile>();
  std::vector<std::shared_ptr<const Layer>> layers;

  errord::Result<Manifest> GetManifest() const override {
    if (manifestErr) return manifestErr;
    return manifest;
  }
  errord::Result<std::shared_ptr<const imageregistry::ConfigFile>> GetConfigFile(const util::Context&) const override {
    if (configErr) return configErr;
    return std::shared_ptr<const imageregistry::ConfigFile>(config);
  }
  errord::Result<std::vector<std::shared_ptr<const Layer>>> Layers(const util::Context&) const override {
    if (layersErr) return layersErr;
    return layers;
  }
};

// A Nydus image whose last layer holds `boot` as "image/image.boot" (and `extra` entries first).
std::shared_ptr<FakeImage> NydusImage(const std::string& boot,
                                      std::vector<std::pair<std::string, std::string>> extra = {}) {
  auto img = std::make_shared<FakeImage>();
  auto base = std::make_shared<FakeLayer>();
  base->tar = TarOf({{"bin/sh", "x"}});
  // Appended last, so a reader passes each of the `extra` entries before it gets to the real
  // bootstrap.
  extra.emplace_back(kBootstrapTarEntry, boot);
  auto last = std::make_shared<FakeLayer>();
  last->tar = TarOf(extra);
  img->layers = {base, last};
  // The digests are labels, not hashes of the tars; detection looks at the annotation on the
  // second descriptor.
  img->manifest.Layers = {LayerDescriptor{.Digest = "sha256:a"},
                          LayerDescriptor{.Digest = "sha256:b", .Annotations = {{kBootstrapLayerAnnotation, "true"}}}};
  // This configuration is where the process {"/bin/sh"}, {"-c", "echo hi"}, "/w" expected by the
  // success test comes from.
  img->config->Env = {"PATH=/bin"};
  img->config->Entrypoint = {"/bin/sh"};
  img->config->Cmd = {"-c", "echo hi"};
  img->config->WorkingDir = "/w";
  return img;
}

// What one fetch was asked for. `withFallback` tells which of the two methods was called; that
// method takes no HTTP flag, so `useHTTP` is recorded as false for it.
struct FetchCall {
  std::string ref, proxy;
  bool useHTTP = false;
  bool withFallback = false;
};

// Answers each fetch from `answers` in turn (the last one repeats), recording the calls.
class FakeFetcher final : public ImageFetcher {
 public:
  // Must hold at least one answer before a fetch: with none, size() - 1 wraps round and the index
  // falls outside the list.
  std::vector<std::function<errord::Result<std::shared_ptr<Image>>()>> answers;
  std::vector<FetchCall> calls;
  std::mutex mu;

  errord::Result<std::shared_ptr<Image>> FetchImage(const util::Context&, const std::string& ref,
                                                   const std::string& proxy, bool useHTTP) override {
    return answer({ref, proxy, useHTTP, false});
  }
  errord::Result<std::shared_ptr<Image>> FetchImageWithFallback(const util::Context&, const std::string& ref,
                                                               const std::string& proxy) override {
    return answer({ref, proxy, false, true});
  }

 private:
  errord::Result<std::shared_ptr<Image>> answer(FetchCall c) {
    std::lock_guard g(mu);
    // The number of earlier calls is the index, held at the last answer: one answer and three
    // calls give 0, 0, 0. Clearing `calls` therefore starts the sequence again.
    const size_t i = std::min(calls.size(), answers.size() - 1);
    calls.push_back(std::move(c));
    return answers[i]();
  }
};

// Hands out the same image handle on each call, so changes a test makes to the image later are
// seen by later fetches.
auto Answer(std::shared_ptr<Image> img) {
  return [img]() -> errord::Result<std::shared_ptr<Image>> { return img; };
}
auto Fails(Error err) {
  return [err]() -> errord::Result<std::shared_ptr<Image>> { return err; };
}

// Plain substring match over the captured lines; tests check the size of the result to prove that
// something was logged exactly once or not at all.
std::vector<std::string> LinesWith(const logging::Capture& cap, const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& l : cap.Lines()) {
    if (l.find(text) != std::string::npos) out.push_back(l);
  }
  return out;
}

// A file that cannot be read gives a marker and not a failure, so one comparison can also express
// that a file is absent.
std::string ReadAll(const std::string& path) {
  auto r = util::ReadFile(path);
  return r ? *r : std::string("<missing>");
}

// Gives 0 when stat fails, so two absent files compare equal; an equality check proves a shared
// inode only where one of the files is known to exist.
ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// ---- detection and extraction -----------------------------------------------------------------

TEST(NydusDetect, OnlyTheLastLayersAnnotationCounts) {
  struct Case {
    const char* name;
    std::vector<LayerDescriptor> layers;
    bool want;
  };
  const LayerDescriptor plain{.Digest = "sha256:p"};
  // The value is empty on purpose: the first case must still answer true, because the key's
  // presence decides and not its value.
  const LayerDescriptor empty{.Digest = "sha256:e", .Annotations = {{kBootstrapLayerAnnotation, ""}}};
  const Case cases[] = {
      {"key with an empty value on the last layer", {plain, empty}, true},
      {"key on an earlier layer only", {empty, plain}, false},
      {"a similar key on the last layer", {plain, {.Annotations = {{"containerd.io/snapshot/nydus-blob", "true"}}}}, false},
      {"no layers", {}, false},
  };
  for (const Case& c : cases) {
    FakeImage img;
    img.manifest.Layers = c.layers;
    auto r = IsNydusImage(img);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.want) << c.name;
  }
  FakeImage broken;
  // An unreadable manifest has to come back as an error, not as "not a Nydus image", and the 401
  // must still be found under the added prefix.
  broken.manifestErr = HTTPError(401);
  auto r = IsNydusImage(broken);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("failed to get manifest: "));
  EXPECT_EQ(imageregistry::HTTPStatusCode(r.error()), 401);
}

TEST(NydusExtract, CopiesTheExactEntryOfTheLastLayer) {
  testsupport::TempDir dir;
  // The decoys stand before the real entry, so a match that ignored a leading "./" or "/" would
  // stop early and copy "decoy".
  auto img = NydusImage("BOOT", {{"./image/image.boot", "decoy"}, {"/image/image.boot", "decoy"}, {"image/x", "y"}});
  // Neither "d" nor "d/out" exists yet, so this also needs the output directory to be created with
  // its parents.
  auto path = ExtractBootstrap(util::Background(), *img, dir.Sub("d/out"));
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, dir.Sub("d/out/bootstrap"));
  EXPECT_EQ(ReadAll(*path), "BOOT");
  // No temporary file is left beside it.
  size_t n = 0;
  // A count of 1 is "bootstrap" itself; a second file would be the temporary copy.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Sub("d/out"))) ++n;
  EXPECT_EQ(n, 1u);
}

TEST(NydusExtract, Failures) {
  // `spoil` changes an otherwise good image and `want` is matched as a prefix. A `status` of 0
  // means that no HTTP code is to be found in the error chain.
  struct Case {
    const char* name;
    std::function<void(FakeImage&)> spoil;
    std::string want;
    int status = 0;
    bool unexpectedEOF = false;
  };
  const Case cases[] = {
      {"only a dot-slash entry",
       [](FakeImage& i) {
         auto l = std::make_shared<FakeLayer>();
         l->tar = TarOf({{"./image/image.boot", "B"}});
         // Replacing the layer is enough: the extraction does not look at the manifest, which
         // still describes the old one.
         i.layers.back() = l;
       },
       "failed to extract bootstrap from last layer: bootstrap file not found at image/image.boot"},
      {"the entry only in an earlier layer",
       [](FakeImage& i) { std::swap(i.layers.front(), i.layers.back()); },
       "failed to extract bootstrap from last layer: bootstrap file not found at image/image.boot"},
      {"no layers", [](FakeImage& i) { i.layers.clear(); }, "image has no layers"},
      {"layers unreadable", [](FakeImage& i) { i.layersErr = HTTPError(500); },
       "failed to get layers: GET https://reg.test/v2/app/manifests/1: 500 Internal Server Error", 500},
      {"blob refused",
       [](FakeImage& i) {
         auto l = std::make_shared<FakeLayer>();
         l->openErr = HTTPError(404);
         i.layers.back() = l;
       },
       "failed to extract bootstrap from last layer: failed to decompress layer: ", 404},
      {"stream cut inside the archive",
       [](FakeImage& i) {
         auto l = std::make_shared<FakeLayer>();
         l->tar = TarOf({{kBootstrapTarEntry, std::string(4096, 'b')}});
         // The entry alone has 4096 content bytes, so a cut at 1500 falls inside the archive. The
         // temporary file may already be open by then, which makes this the case for the clean-up.
         l->tar.resize(1500);
         l->cutWith = Errorf("read blob: %w", imageregistry::ErrUnexpectedEOF);
         i.layers.back() = l;
       },
       "failed to extract bootstrap from last layer: ", 0, true},
  };
  for (const Case& c : cases) {
    // A new directory and image for each case, so neither a leftover file nor a spoiled layer
    // carries over to the next one.
    testsupport::TempDir dir;
    auto img = NydusImage("BOOT");
    c.spoil(*img);
    auto r = ExtractBootstrap(util::Background(), *img, dir.Sub("out"));
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().Message(), StartsWith(c.want)) << c.name;
    // Status and cut stream are checked through the whole chain because the retry decision depends
    // on finding them there, not on the message.
    EXPECT_EQ(imageregistry::HTTPStatusCode(r.error()), c.status) << c.name;
    EXPECT_EQ(errord::Is(r.error(), imageregistry::ErrUnexpectedEOF), c.unexpectedEOF) << c.name;
    // The final name appears with the rename, the last step, so no failure before it may leave a
    // "bootstrap" behind.
    EXPECT_FALSE(Exists(dir.Sub("out/bootstrap"))) << c.name;
  }
}

// The old "bootstrap" may be a hard link that daemons and the cache share: a new extraction
// replaces the name and leaves that inode's bytes alone.
TEST(NydusExtract, ReplacesALinkedBootstrapWithoutTouchingItsInode) {
  testsupport::TempDir dir;
  ASSERT_TRUE(util::AtomicWriteFile(dir.Sub("cached"), "OLD", 0644).ok());
  std::filesystem::create_directories(dir.Sub("out"));
  // Two names for one inode, the state in which a cache hit leaves a daemon's directory.
  ASSERT_EQ(::link(dir.Sub("cached").c_str(), dir.Sub("out/bootstrap").c_str()), 0);
  auto r = ExtractBootstrap(util::Background(), *NydusImage("NEW BOOTSTRAP"), dir.Sub("out"));
  ASSERT_TRUE(r) << r.error().Message();
  // Had the extraction opened and rewritten the linked file, this would read "NEW BOOTSTRAP" as
  // well.
  EXPECT_EQ(ReadAll(dir.Sub("cached")), "OLD");
  EXPECT_EQ(ReadAll(dir.Sub("out/bootstrap")), "NEW BOOTSTRAP");
  EXPECT_NE(Inode(dir.Sub("cached")), Inode(dir.Sub("out/bootstrap")));
}

// ---- the fetch with retries -------------------------------------------------------------------

class NydusFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The level is set for the whole process, so TearDown puts it back to info; otherwise the
    // tests that run later would inherit debug output.
    logging::SetLevel(logging::Level::kDebug);
    fetcher_ = std::make_shared<FakeFetcher>();
    // There is no shared client here: fetches go to the fake. The callbacks capture the fixture,
    // so waits, their random part and the clock are under the test's control.
    client_ = NewRegistryClient(nullptr, fetcher_,
                                RegistryClientOptions{
                                    .sleep =
                                        [this](const util::Context& ctx, std::chrono::nanoseconds d) {
                                          // Records the wait and returns at once, so the tests
                                          // spend no real time on retries.
                                          waits_.push_back(d);
                                          if (onSleep_) onSleep_();
                                          // Read after `onSleep_`, so a cancellation made by the
                                          // hook already ends the wait in which it happens.
                                          return ctx.Err();
                                        },
                                    .jitter = [] { return 42ms; },
                                    .now = [this] { return now_; },
                                });
  }
  void TearDown() override { logging::SetLevel(logging::Level::kInfo); }

  errord::Result<BootstrapFetch> Fetch(const std::string& proxy, const util::Context& ctx = util::Background()) {
    return client_->FetchAndExtractBootstrapWithImageConfig(ctx, kURL, daemonDir(), proxy);
  }
  // The directories for different ids are siblings, which is why they share the one cache
  // directory "daemons/.bootstrap_cache".
  std::string daemonDir(const std::string& id = "d1") const { return dir_.Sub("daemons/" + id); }

  static constexpr const char* kURL = "reg.test/app:1";
  testsupport::TempDir dir_;
  logging::Capture cap_;
  std::shared_ptr<FakeFetcher> fetcher_;
  std::shared_ptr<RegistryClient> client_;
  std::vector<std::chrono::nanoseconds> waits_;
  std::function<void()> onSleep_;
  // A fixed point in time: the cache sees the clock move only when a test changes this member.
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::time_point(std::chrono::hours(480000));
};

TEST_F(NydusFetchTest, SuccessExtractsStoresAndTracesOnce) {
  fetcher_->answers = {Answer(NydusImage("BOOT"))};
  auto r = Fetch("http://proxy.test:3128");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Path, daemonDir() + "/bootstrap");
  EXPECT_EQ(ReadAll(r->Path), "BOOT");
  EXPECT_EQ(r->Env, std::vector<std::string>{"PATH=/bin"});
  ASSERT_TRUE(r->ImageProcess);
  EXPECT_EQ(*r->ImageProcess, (imageconfig::Process{{"/bin/sh"}, {"-c", "echo hi"}, "/w", ""}));
  ASSERT_EQ(fetcher_->calls.size(), 1u);
  // With a proxy given, the attempt must go through the method that can fall back, carrying the
  // proxy unchanged.
  EXPECT_TRUE(fetcher_->calls[0].withFallback);
  EXPECT_EQ(fetcher_->calls[0].proxy, "http://proxy.test:3128");
  auto trace = LinesWith(cap_, "Nydus trace operation=nydus.FetchAndExtractBootstrap image_url=reg.test/app:1");
  // One summary line belongs to the whole call; the checks below look for the fetch and extract
  // stages inside it.
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_THAT(trace[0], HasSubstr("fetch_image="));
  EXPECT_THAT(trace[0], HasSubstr("extract_bootstrap="));
  const std::string cached = dir_.Sub("daemons/.bootstrap_cache/" + bootstrapCacheKey(kURL) + ".bootstrap");
  // The same inode shows that the cache entry is a hard link to the extracted file and not a copy
  // of it.
  EXPECT_EQ(Inode(cached), Inode(r->Path));
}

TEST_F(NydusFetchTest, ThreeServerErrorsThroughAProxyEndWithOneDirectAttempt) {
  // Three answers for the attempts through the proxy and a fourth for the direct one, so a fifth
  // call would show up in the count below.
  fetcher_->answers = {Fails(HTTPError(500)), Fails(HTTPError(500)), Fails(HTTPError(500)), Fails(HTTPError(500))};
  auto r = Fetch("http://proxy.test:3128");
  ASSERT_FALSE(r);
  for (int n = 1; n <= 3; ++n) {
    // Each of the three failed attempts is logged once, although only two waits follow: after the
    // third there is nothing left to wait for in this round.
    EXPECT_EQ(LinesWith(cap_, "Retry attempt " + std::to_string(n) + " for image reg.test/app:1: failed to fetch image").size(), 1u) << n;
  }
  EXPECT_TRUE(LinesWith(cap_, "Retry attempt 4").empty());
  // The delay starts at 1 s and doubles, and the fixed 42 ms is added to each: 1000 + 42 and 2000
  // + 42. The 5 s limit is not reached with three attempts.
  EXPECT_EQ(waits_, (std::vector<std::chrono::nanoseconds>{1042ms, 2042ms}));
  EXPECT_EQ(LinesWith(cap_, "proxy retries exhausted for image reg.test/app:1, retry once without proxy: All attempts fail:").size(), 1u);
  ASSERT_EQ(fetcher_->calls.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(fetcher_->calls[i].withFallback) << i;
  // The last attempt uses the plain method with an empty proxy and HTTP off, that is, straight to
  // the registry over HTTPS.
  EXPECT_FALSE(fetcher_->calls[3].withFallback);
  EXPECT_EQ(fetcher_->calls[3].proxy, "");
  EXPECT_FALSE(fetcher_->calls[3].useHTTP);
  // The message has to carry both halves, the collected proxy failures and the direct attempt's
  // own error, so neither hides the other.
  EXPECT_THAT(r.error().Message(), StartsWith("proxy retries exhausted for image reg.test/app:1: All attempts fail:\n#1: "));
  EXPECT_THAT(r.error().Message(), HasSubstr("; final non-proxy attempt failed: failed to fetch image reg.test/app:1: "));
  EXPECT_EQ(imageregistry::HTTPStatusCode(r.error()), 500);
  // Four attempts still give one trace line, since the line is written for the call and not for an
  // attempt.
  EXPECT_EQ(LinesWith(cap_, "Nydus trace operation=").size(), 1u);
}

TEST_F(NydusFetchTest, TheDirectAttemptAfterTheProxyRetriesCanSucceed) {
  // The success comes from the fourth answer, so the file read below can only stem from the direct
  // attempt.
  fetcher_->answers = {Fails(HTTPError(500)), Fails(HTTPError(500)), Fails(HTTPError(500)), Answer(NydusImage("B"))};
  auto r = Fetch("http://proxy.test:3128");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ReadAll(r->Path), "B");
  EXPECT_EQ(fetcher_->calls.size(), 4u);
}

TEST_F(NydusFetchTest, WithoutAProxyTheRetriesEndTheCall) {
  // The fake repeats its last answer, so this one failure serves however many attempts are made.
  fetcher_->answers = {Fails(HTTPError(500))};
  auto r = Fetch("");
  ASSERT_FALSE(r);
  // Three and not four: without a proxy the attempts were direct already, and no extra one
  // follows.
  EXPECT_EQ(fetcher_->calls.size(), 3u);
  const std::string one = "failed to fetch image reg.test/app:1: GET https://reg.test/v2/app/manifests/1: 500 Internal Server Error";
  EXPECT_EQ(r.error().Message(), "All attempts fail:\n#1: " + one + "\n#2: " + one + "\n#3: " + one);
  // The list of three errors must still let a caller find the status of an attempt inside it.
  EXPECT_EQ(imageregistry::HTTPStatusCode(r.error()), 500);
  EXPECT_TRUE(LinesWith(cap_, "proxy retries exhausted").empty());
}

TEST_F(NydusFetchTest, OnlyServerError500AndCutStreamsAreRetried) {
  // `attempts` is the number of fetches seen: 1 for an error that is not retried, 4 for three
  // tries through the proxy plus the direct one.
  struct Case {
    const char* name;
    std::function<errord::Result<std::shared_ptr<Image>>()> answer;
    size_t attempts;
  };
  // The fetch and the detection succeed for this image and the failure comes during the
  // extraction, so a retry has to cover the whole attempt and not just the fetch.
  auto cut = [] {
    auto img = NydusImage("BOOT");
    auto l = std::make_shared<FakeLayer>();
    l->tar = TarOf({{kBootstrapTarEntry, std::string(4096, 'b')}});
    l->tar.resize(1500);
    l->cutWith = Errorf("read blob: %w", imageregistry::ErrUnexpectedEOF);
    img->layers.back() = l;
    return img;
  };
  auto plain = NydusImage("BOOT");
  // The layer still contains the bootstrap entry; with the annotation gone the image must be
  // turned down by its manifest alone.
  plain->manifest.Layers.back().Annotations.clear();
  const Case cases[] = {
      {"404", Fails(HTTPError(404)), 1},
      {"503", Fails(HTTPError(503)), 1},
      {"not a Nydus image", Answer(plain), 1},
      {"a layer stream cut short", Answer(cut()), 4},
      {"a cut connection", Fails(Errorf("GET x: %w", imageregistry::ErrUnexpectedEOF)), 4},
  };
  for (const Case& c : cases) {
    // The fixture is shared by the cases, so the recorded calls must be emptied before the count
    // below means anything. Each case fails, so no cached bootstrap answers for the next.
    fetcher_->calls.clear();
    fetcher_->answers = {c.answer};
    waits_.clear();
    auto r = Fetch("http://proxy.test:3128");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(fetcher_->calls.size(), c.attempts) << c.name << ": " << r.error().Message();
    // An error that ends the retries at once still comes in the numbered list, with a single
    // entry.
    if (c.attempts == 1) {
      EXPECT_THAT(r.error().Message(), StartsWith("All attempts fail:\n#1: ")) << c.name;
    }
  }
  // No error at all and an error of no known kind both answer false: a retry needs a positive
  // match.
  EXPECT_FALSE(shouldRetryNydusFetch(Error()));
  EXPECT_FALSE(shouldRetryNydusFetch(Error::New("other")));
}

TEST_F(NydusFetchTest, NotANydusImageIsNamed) {
  auto plain = NydusImage("BOOT");
  plain->manifest.Layers.back().Annotations.clear();
  fetcher_->answers = {Answer(plain)};
  auto r = Fetch("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "All attempts fail:\n#1: image reg.test/app:1 is not a Nydus image");
}

TEST_F(NydusFetchTest, AContextEndedDuringTheWaitsStopsWithoutTheDirectAttempt) {
  auto [ctx, cancel] = util::WithCancel(util::Background());
  fetcher_->answers = {Fails(HTTPError(500))};
  // The hook gets its own copy of the cancel function and refers to the fixture for the number of
  // waits.
  onSleep_ = [&, cancel = cancel] {
    // Attempt 1, wait 1, attempt 2, wait 2 with the cancellation: the third fetch must not start.
    if (waits_.size() == 2) cancel();
  };
  auto r = Fetch("http://proxy.test:3128", ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(fetcher_->calls.size(), 2u);
  EXPECT_THAT(r.error().Message(), StartsWith("All attempts fail:\n#1: "));
  // The context's error takes the third place in the list, after the two real failures, and stays
  // recognisable as a cancellation below.
  EXPECT_THAT(r.error().Message(), HasSubstr("\n#3: context canceled"));
  EXPECT_TRUE(errord::Is(r.error(), errord::ErrCanceled));
  EXPECT_TRUE(LinesWith(cap_, "proxy retries exhausted").empty());

  // Already ended: no attempt at all, the context's own error.
  fetcher_->calls.clear();
  auto again = Fetch("http://proxy.test:3128", ctx);
  ASSERT_FALSE(again);
  EXPECT_EQ(fetcher_->calls.size(), 0u);
  // The bare error, without the "All attempts fail" list, because no attempt was made.
  EXPECT_EQ(again.error().Message(), "context canceled");
}

TEST_F(NydusFetchTest, AnUnreadableConfigurationFailsAfterTheExtraction) {
  auto img = NydusImage("BOOT");
  // Manifest and layers stay readable, so the image is fetched, detected and extracted before the
  // configuration fails.
  img->configErr = HTTPError(404);
  fetcher_->answers = {Answer(img)};
  auto r = Fetch("");
  ASSERT_FALSE(r);
  // The returned message names the image but not the 404; the failed read has a log line of its
  // own, checked next.
  EXPECT_EQ(r.error().Message(), "failed to resolve image config for reg.test/app:1");
  EXPECT_EQ(LinesWith(cap_, "failed to read image config for env extraction: reg.test/app:1").size(), 1u);
  EXPECT_EQ(LinesWith(cap_, "Nydus trace operation=").size(), 1u);
}

TEST_F(NydusFetchTest, CacheHitPaths) {
  fetcher_->answers = {Answer(NydusImage("BOOT"))};
  // Fills the cache through an ordinary fetch into "d1"; the calls below go to other directories
  // and find this entry.
  ASSERT_TRUE(Fetch(""));
  // The common start of the entry's three files: ".bootstrap", ".env" and ".process" are appended
  // to it.
  const std::string base = dir_.Sub("daemons/.bootstrap_cache/" + bootstrapCacheKey(kURL));

  // Both sidecars: no registry at all.
  fetcher_->calls.clear();
  // An answer that would fail the call, so success together with a count of 0 proves the registry
  // was left alone.
  fetcher_->answers = {Fails(HTTPError(500))};
  auto hit = client_->FetchAndExtractBootstrapWithImageConfig(util::Background(), kURL, daemonDir("d2"), "p");
  ASSERT_TRUE(hit) << hit.error().Message();
  EXPECT_EQ(fetcher_->calls.size(), 0u);
  EXPECT_EQ(hit->Path, daemonDir("d2") + "/bootstrap");
  EXPECT_EQ(Inode(hit->Path), Inode(base + ".bootstrap"));
  EXPECT_EQ(hit->Env, std::vector<std::string>{"PATH=/bin"});
  EXPECT_EQ(hit->ImageProcess->Cmd, (std::vector<std::string>{"-c", "echo hi"}));

  // No process sidecar: one fetch without proxy, the sidecars written again.
  ASSERT_EQ(::unlink((base + ".process").c_str()), 0);
  // Both the bootstrap and the command differ from the cached ones, which makes it visible below
  // which of the two came from the registry.
  auto img = NydusImage("OTHER");
  img->config->Cmd = {"new"};
  fetcher_->answers = {Answer(img)};
  auto refreshed = client_->FetchAndExtractBootstrapWithImageConfig(util::Background(), kURL, daemonDir("d3"), "p");
  ASSERT_TRUE(refreshed) << refreshed.error().Message();
  ASSERT_EQ(fetcher_->calls.size(), 1u);
  // The proxy "p" was passed in, yet the configuration is fetched without it and without the
  // fallback method.
  EXPECT_FALSE(fetcher_->calls[0].withFallback);
  EXPECT_EQ(fetcher_->calls[0].proxy, "");
  EXPECT_EQ(ReadAll(refreshed->Path), "BOOT");  // never extracted again
  EXPECT_EQ(refreshed->ImageProcess->Cmd, std::vector<std::string>{"new"});
  // The new process must be stored again, otherwise each later hit on this image would need the
  // registry too.
  EXPECT_THAT(ReadAll(base + ".process"), HasSubstr("\"cmd\":[\"new\"]"));

  // The configuration cannot be fetched: the bootstrap was linked, the call still fails.
  ASSERT_EQ(::unlink((base + ".process").c_str()), 0);
  fetcher_->answers = {Fails(HTTPError(503))};
  auto failed = client_->FetchAndExtractBootstrapWithImageConfig(util::Background(), kURL, daemonDir("d4"), "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "failed to resolve image config for reg.test/app:1");
  // The link is made before the configuration is needed, so a failed call can leave a bootstrap in
  // the daemon's directory.
  EXPECT_EQ(Inode(daemonDir("d4") + "/bootstrap"), Inode(base + ".bootstrap"));

  // The process sidecar is back but the environment's is missing or unreadable: the cached
  // process alone does not answer, and no empty environment is stored in place of the image's.
  fetcher_->answers = {Answer(img)};
  ASSERT_TRUE(client_->FetchAndExtractBootstrapWithImageConfig(util::Background(), kURL, daemonDir("d5"), ""));
  // The empty string stands for a deleted sidecar, the other value for one that is not JSON. The
  // second round writes a file where the first left none.
  for (const char* broken : {"", "not json"}) {
    if (*broken == '\0') {
      ASSERT_EQ(::unlink((base + ".env").c_str()), 0);
    } else {
      ASSERT_TRUE(util::AtomicWriteFile(base + ".env", broken, 0644).ok());
    }
    fetcher_->answers = {Fails(HTTPError(503))};
    auto noEnv = client_->FetchAndExtractBootstrapWithImageConfig(util::Background(), kURL, daemonDir("d6"), "");
    ASSERT_FALSE(noEnv) << broken;
    EXPECT_EQ(noEnv.error().Message(), "failed to resolve image config for reg.test/app:1");
    // The sidecar has to be just as the test left it; an empty list stored here would later pass
    // for the image's real environment.
    EXPECT_EQ(ReadAll(base + ".env"), *broken == '\0' ? "<missing>" : broken);
  }
  // Seven calls were made: the filling one, "d2" to "d5", and "d6" twice. Hits and failures write
  // their line as well.
  EXPECT_EQ(LinesWith(cap_, "Nydus trace operation=").size(), 7u);
}

TEST_F(NydusFetchTest, WithoutARegistryClientOnlyACompleteHitSucceeds) {
  // With a null fetcher the shared client is used, and that is null too. The options leave out
  // jitter and clock, so the client has to work without them.
  auto bare = NewRegistryClient(nullptr, nullptr, RegistryClientOptions{.sleep = [](const util::Context&, auto) { return Error(); }});
  auto r = bare->FetchAndExtractBootstrapWithImageConfig(util::Background(), kURL, daemonDir(), "p");
  ASSERT_FALSE(r);
  // This error is not one that is retried, so the list has one entry, and the given proxy brings
  // no direct attempt either.
  EXPECT_EQ(r.error().Message(), "All attempts fail:\n#1: failed to fetch image reg.test/app:1: registry client is not initialized");
  // Two arguments select the detection overload, which reports the missing client without any
  // prefix.
  auto img = bare->FetchImage(util::Background(), kURL);
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().Message(), "registry client is not initialized");
}

// ---- the bootstrap cache ----------------------------------------------------------------------

class BootstrapCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { logging::SetLevel(logging::Level::kDebug); }
  void TearDown() override { logging::SetLevel(logging::Level::kInfo); }

  // The clock reads `now_` each time it is asked, so moving the member moves the time of a cache
  // already made.
  std::unique_ptr<bootstrapCache> Cache(int capacity) {
    return newBootstrapCacheWithCapacity(capacity, [this] { return now_; });
  }
  // Writes a fresh bootstrap into a daemon directory and stores it.
  void Put(bootstrapCache& c, const std::string& url, const std::string& id,
           std::vector<std::string> env = {"A=1"}) {
    const std::string out = daemons(id);
    std::filesystem::create_directories(out);
    // A newly written file has an inode of its own, so storing the same image again offers the
    // cache a different file from the one it holds.
    ASSERT_TRUE(util::AtomicWriteFile(out + "/bootstrap", "boot of " + url, 0644).ok());
    ASSERT_TRUE(c.Store(url, out, out + "/bootstrap", env, imageconfig::Process{.Cmd = {"sh"}}).ok());
    // One second between stores gives the entries distinct times, so which of them is oldest never
    // depends on the speed of the test.
    now_ += 1s;
  }
  std::string daemons(const std::string& id) const { return dir_.Sub("daemons/" + id); }
  std::string cacheFile(const std::string& url, const char* suffix) const {
    return dir_.Sub("daemons/.bootstrap_cache/" + bootstrapCacheKey(url) + suffix);
  }

  testsupport::TempDir dir_;
  logging::Capture cap_;
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::time_point(std::chrono::hours(480000));
};

TEST_F(BootstrapCacheTest, EvictsTheLeastRecentlyUsedWithItsSidecars) {
  auto c = Cache(2);
  Put(*c, "A", "a");
  Put(*c, "B", "b");
  // B was stored after A, so without this use A would be the one to go. The link makes A newer
  // than B, and with room for two the store of C pushes B out.
  auto a = c->Link("A", daemons("a2"));
  ASSERT_TRUE(a && a->hit);
  Put(*c, "C", "c");
  // The three files of an entry go or stay together; a sidecar left alone would have no bootstrap
  // to belong to.
  for (const char* s : {".bootstrap", ".env", ".process"}) {
    EXPECT_FALSE(Exists(cacheFile("B", s))) << s;
    EXPECT_TRUE(Exists(cacheFile("A", s))) << s;
    EXPECT_TRUE(Exists(cacheFile("C", s))) << s;
  }
  EXPECT_EQ(LinesWith(cap_, "evicted nydus bootstrap cache entry").size(), 1u);
  // A daemon's copy of the evicted entry stays.
  EXPECT_EQ(ReadAll(daemons("b") + "/bootstrap"), "boot of B");
  // An evicted image is an ordinary miss: the call succeeds and reports no hit.
  auto b = c->Link("B", daemons("b2"));
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->hit);
}

TEST_F(BootstrapCacheTest, AfterARestartKeepsTheNewestOfTheDirectory) {
  const std::string root = dir_.Sub("daemons/.bootstrap_cache");
  std::filesystem::create_directories(root);
  // The files are written directly, as an earlier process would have left them, so the new cache
  // object knows nothing about them yet.
  for (int i = 0; i < 130; ++i) {
    const std::string base = root + "/" + bootstrapCacheKey("img" + std::to_string(i));
    ASSERT_TRUE(util::AtomicWriteFile(base + ".bootstrap", "b", 0644).ok());
    ASSERT_TRUE(util::AtomicWriteFile(base + ".env", "[]", 0644).ok());
    // Modification times one second apart, with "img0" the oldest; after a restart these are what
    // the order of use can be told from.
    const timespec t[2] = {{1700000000 + i, 0}, {1700000000 + i, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (base + ".bootstrap").c_str(), t, 0), 0);
  }
  // Not entries: a directory named like one, a left-over temporary file.
  std::filesystem::create_directories(root + "/x.bootstrap");
  ASSERT_TRUE(util::AtomicWriteFile(root + "/y.env.tmp", "[", 0644).ok());

  auto c = Cache(defaultBootstrapCacheCap);
  // The miss matters less than its side effect: this first use of the directory takes in the
  // entries found there and trims them to the capacity.
  auto miss = c->Link("unknown", daemons("z"));
  ASSERT_TRUE(miss) << miss.error().Message();
  EXPECT_FALSE(miss->hit);
  for (int i = 0; i < 130; ++i) {
    const std::string base = root + "/" + bootstrapCacheKey("img" + std::to_string(i));
    // Of 130 entries the two oldest, 0 and 1, are gone with their sidecars, and 128 remain.
    EXPECT_EQ(Exists(base + ".bootstrap"), i >= 2) << i;
    EXPECT_EQ(Exists(base + ".env"), i >= 2) << i;
  }
  EXPECT_TRUE(Exists(root + "/x.bootstrap"));
  EXPECT_TRUE(Exists(root + "/y.env.tmp"));
  auto hit = c->Link("img2", daemons("z"));
  ASSERT_TRUE(hit);
  EXPECT_TRUE(hit->hit);
  // "[]" reads as an environment that is present and empty, while the process, for which no file
  // was written, is absent. The two must not be confused: absence is what sends the client to the
  // registry.
  EXPECT_TRUE(hit->env && hit->env->empty());
  EXPECT_FALSE(hit->process);
}

TEST_F(BootstrapCacheTest, LinkSharesTheInodeAndReadsTheSidecars) {
  auto c = Cache(defaultBootstrapCacheCap);
  Put(*c, "reg/app:1", "first", {});
  // Put has already moved the clock on by a second, so this differs from the time of the store and
  // the check below can tell the two apart.
  const auto linkedAt = now_;
  auto r = c->Link("reg/app:1", daemons("second"));
  ASSERT_TRUE(r && r->hit);
  EXPECT_EQ(r->path, daemons("second") + "/bootstrap");
  // Three names are compared here and in the next line: the second daemon's file, the cache entry
  // and the first daemon's file are one inode.
  EXPECT_EQ(Inode(r->path), Inode(cacheFile("reg/app:1", ".bootstrap")));
  EXPECT_EQ(Inode(r->path), Inode(daemons("first") + "/bootstrap"));
  ASSERT_TRUE(r->env);  // stored empty, comes back present
  EXPECT_TRUE(r->env->empty());
  EXPECT_EQ(ReadAll(cacheFile("reg/app:1", ".env")), "[]");
  ASSERT_TRUE(r->process);
  EXPECT_EQ(r->process->Cmd, std::vector<std::string>{"sh"});
  struct stat st {};
  ASSERT_EQ(::stat(r->path.c_str(), &st), 0);
  // A hit sets the modification time to the cache's clock, which keeps the order of use on disk
  // for the next process.
  EXPECT_EQ(st.st_mtim.tv_sec, std::chrono::system_clock::to_time_t(linkedAt));

  // A refresh after a hit, with the output's bootstrap already the cached inode, changes no link.
  const ino_t before = Inode(r->path);
  // Source and cache entry are already the same inode here, so the store has to leave the link as
  // it is and still rewrite both sidecars.
  ASSERT_TRUE(c->Store("reg/app:1", daemons("second"), r->path, {"B=2"}, imageconfig::Process{}).ok());
  EXPECT_EQ(Inode(cacheFile("reg/app:1", ".bootstrap")), before);
  EXPECT_EQ(ReadAll(cacheFile("reg/app:1", ".env")), "[\"B=2\"]");
  // A process without any fields is stored as an empty object, which is different from having no
  // process to store.
  EXPECT_EQ(ReadAll(cacheFile("reg/app:1", ".process")), "{}");

  // Sidecars that are not JSON of their kind read as absent.
  ASSERT_TRUE(util::AtomicWriteFile(cacheFile("reg/app:1", ".env"), "{\"a\":1}", 0644).ok());
  ASSERT_TRUE(util::AtomicWriteFile(cacheFile("reg/app:1", ".process"), "not json", 0644).ok());
  auto bad = c->Link("reg/app:1", daemons("third"));
  // Unreadable sidecars do not undo the hit: the bootstrap is linked and just the two values are
  // missing.
  ASSERT_TRUE(bad && bad->hit);
  EXPECT_FALSE(bad->env);
  EXPECT_FALSE(bad->process);
}

TEST_F(BootstrapCacheTest, AVanishedEntryIsAWarnedMissAndStoreRecreatesIt) {
  auto c = Cache(defaultBootstrapCacheCap);
  Put(*c, "A", "a");
  // Removed behind the cache's back, so the cache still lists an entry whose file is gone.
  ASSERT_EQ(::unlink(cacheFile("A", ".bootstrap").c_str()), 0);
  auto r = c->Link("A", daemons("a2"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->hit);
  EXPECT_EQ(LinesWith(cap_, "nydus bootstrap cache entry disappeared, dropping it from cache").size(), 1u);
  // The dropped key must be free to be stored again, now from another daemon's file.
  Put(*c, "A", "a3");
  auto again = c->Link("A", daemons("a4"));
  ASSERT_TRUE(again && again->hit);
  EXPECT_EQ(ReadAll(again->path), "boot of A");
}

// The mend of the extraction: a new bootstrap written into a directory whose "bootstrap" is still
// the cached inode leaves the cache's bytes (and every other daemon's) unchanged.
TEST_F(BootstrapCacheTest, ANewExtractionBesideALinkedBootstrapKeepsTheCachedBytes) {
  auto c = Cache(defaultBootstrapCacheCap);
  Put(*c, "A", "a");
  auto r = c->Link("A", daemons("b"));
  ASSERT_TRUE(r && r->hit);
  // At this point "bootstrap" in "b" is the inode shared with "a" and the cache, so writing into
  // it would change all three names.
  auto path = ExtractBootstrap(util::Background(), *NydusImage("A NEWER BOOTSTRAP"), daemons("b"));
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(ReadAll(cacheFile("A", ".bootstrap")), "boot of A");
  EXPECT_EQ(ReadAll(daemons("a") + "/bootstrap"), "boot of A");
  EXPECT_EQ(ReadAll(daemons("b") + "/bootstrap"), "A NEWER BOOTSTRAP");
}

TEST_F(BootstrapCacheTest, KeysAndDirectories) {
  // References are not normalised: a trailing slash or another letter case gives another key, and
  // so a separate entry.
  EXPECT_NE(bootstrapCacheKey("reg/app:1"), bootstrapCacheKey("reg/app:1/"));
  EXPECT_NE(bootstrapCacheKey("reg/app:1"), bootstrapCacheKey("Reg/app:1"));
  // The length does not depend on the reference; even one character gives 64, so keys are usable
  // as file names of fixed size.
  EXPECT_EQ(bootstrapCacheKey("x").size(), 64u);
  // A trailing slash must not count as a directory level, or the cache would end up inside the
  // daemon's own directory instead of beside it.
  EXPECT_EQ(bootstrapCacheDir("/r/daemons/abc/"), "/r/daemons/.bootstrap_cache");
  EXPECT_EQ(bootstrapCacheDir("/r/daemons/abc"), "/r/daemons/.bootstrap_cache");
  auto c = Cache(defaultBootstrapCacheCap);
  EXPECT_EQ(c->rootForOutput(daemons("x") + "/"), c->rootForOutput(daemons("y")));
  EXPECT_EQ(c->Store("A", daemons("x"), "", {}, std::nullopt).Message(), "bootstrap path is empty");
  // No process: the sidecar is left out with a warning, the store succeeds.
  std::filesystem::create_directories(daemons("x"));
  ASSERT_TRUE(util::AtomicWriteFile(daemons("x") + "/bootstrap", "b", 0644).ok());
  // The image process is optional for the store; a later hit then lacks that sidecar and has to
  // ask the registry for the configuration.
  ASSERT_TRUE(c->Store("A", daemons("x"), daemons("x") + "/bootstrap", {}, std::nullopt).ok());
  EXPECT_FALSE(Exists(cacheFile("A", ".process")));
  EXPECT_EQ(LinesWith(cap_, "failed to write process sidecar for A").size(), 1u);
  EXPECT_THAT(LinesWith(cap_, "failed to write process sidecar for A")[0], HasSubstr("image process is unresolved"));
}

TEST_F(BootstrapCacheTest, AnUnusableDirectoryIsAnError) {
  std::filesystem::create_directories(dir_.Sub("daemons"));
  // A regular file occupies the name of the cache directory, so the directory cannot be created.
  ASSERT_TRUE(util::AtomicWriteFile(dir_.Sub("daemons/.bootstrap_cache"), "file", 0644).ok());
  auto c = Cache(defaultBootstrapCacheCap);
  auto r = c->Link("A", daemons("a"));
  // This must not pass for a miss, which would come back as a successful result with `hit` false.
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("failed to create bootstrap cache dir " + dir_.Sub("daemons/.bootstrap_cache") + ": "));
}

}  // namespace
}  // namespace corvalod::imagemanager::nydus
