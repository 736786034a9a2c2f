/*
 * Tests layer extraction with in-memory layers whose download the test can hold back, and then
 * against a test registry. The gates fix the order of events between threads: a worker announces
 * that it has entered a download and blocks until the test opens the layer. Results are checked
 * through the store's reference counts and the files on disk. A gated layer has to be opened at
 * some point, or the worker inside it never finishes and the Manager's destructor waits for it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "pkg/imagemanager/imageregistry/registry_test_harness.h"
#include "pkg/imagemanager/oci/manager.h"
#include "test/support/files.h"
#include "test/support/temp_dir.h"

namespace corvalod::oci {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A tar stream from memory.
class MemStream : public imageregistry::ReadCloser {
 public:
  explicit MemStream(std::string data) : data_(std::move(data)) {}
  errord::Result<size_t> Read(char* buf, size_t n) override {
    // Never takes more than what is left, so at the end of the data it returns 0, which readers
    // treat as the end of the stream.
    const size_t take = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, take);
    pos_ += take;
    return take;
  }
  void Close() override {}

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A layer whose stream opens only once the test lets it, and that counts its downloads.
class GatedLayer : public ociLayer {
 public:
  // With open set to true the gate never blocks, and the layer behaves like an ordinary one.
  GatedLayer(std::string digest, std::string tar, bool open) : digest_(std::move(digest)), tar_(std::move(tar)), open_(open) {}
  errord::Result<std::string> Digest() const override { return digest_; }
  errord::Result<std::string> DiffID() const override { return digest_; }
  errord::Result<std::unique_ptr<imageregistry::ReadCloser>> Uncompressed() const override {
    std::unique_lock<std::mutex> lock(mu_);
    // Announced before the wait, so WaitEntered can return while the download is still held back.
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    ++downloads_;
    // Each call gets a new stream from the start of the archive, so a layer can be downloaded more
    // than once.
    return std::unique_ptr<imageregistry::ReadCloser>(std::make_unique<MemStream>(tar_));
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void WaitEntered() const {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  int downloads() const { return downloads_.load(); }

 private:
  std::string digest_, tar_;
  mutable std::mutex mu_;
  // The lock, condition and flags are mutable because the interface's Uncompressed is const but
  // has to record its progress.
  mutable std::condition_variable cv_;
  mutable bool open_;
  mutable bool entered_ = false;
  mutable std::atomic<int> downloads_{0};
};

// Builds a digest of full length from one repeated character, which keeps the tests' layers easy
// to tell apart.
std::string Digest(char c) { return "sha256:" + std::string(64, c); }

// A Manager over a fresh store for each test; dir_ is declared before m_, so the Manager is
// destroyed before its directory.
class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.Sub("oci/layers"));
    auto s = openMetadataStore(dir_.Sub("oci/metadata.db"));
    ASSERT_TRUE(s);
    m_ = std::make_unique<Manager>(dir_.Sub("oci"), "", nullptr, std::move(*s));
  }
  // Returns -1 when there is no record, which tells a layer that was never stored from one whose
  // count fell back to 0.
  int64_t Refs(const std::string& digest) {
    auto r = m_->store->getLayer(digest);
    return r && *r ? (*r)->RefCount : -1;
  }
  testsupport::TempDir dir_;
  std::unique_ptr<Manager> m_;
};

TEST_F(ExtractTest, ChainIDs) {
  EXPECT_THAT(*buildChainIDs({Digest('a')}), ElementsAre(Digest('a')));
  auto ids = buildChainIDs({Digest('a'), Digest('b')});
  ASSERT_TRUE(ids);
  // The helper's digest already carries "sha256:", seven characters, which are cut off before the
  // prefix is added again.
  EXPECT_EQ((*ids)[1], "sha256:" + imageregistry::testing::Sha256Digest(Digest('a') + " " + Digest('b')).substr(7));
}

// The bottom layer is opened only after the top one has been stored, so results arrive in reverse.
// The bottom layer occupies a worker meanwhile, so the pool needs at least two for this test to
// end.
TEST_F(ExtractTest, OrderKeptWhenAHigherLayerFinishesFirst) {
  auto bottom = std::make_shared<GatedLayer>(Digest('a'), imageregistry::testing::TarOf({{"bottom", "1"}}), false);
  auto top = std::make_shared<GatedLayer>(Digest('b'), imageregistry::testing::TarOf({{"top", "22"}}), true);
  std::thread opener([&] {
    // The top layer is placed before the bottom one may even start downloading.
    for (;;) {
      if (Refs(Digest('b')) == 1) break;
      std::this_thread::yield();
    }
    bottom->Open();
  });
  auto r = m_->extractLayersWithWorkers(util::Background(), {bottom, top});
  opener.join();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_THAT(r->first, ElementsAre(Digest('a'), Digest('b')));
  EXPECT_EQ(testsupport::ReadText(r->second[0] + "/bottom"), "1");
  EXPECT_EQ(testsupport::ReadText(r->second[1] + "/top"), "22");
  // The size counts file content, and "22" has two bytes.
  EXPECT_EQ((*m_->store->getLayer(Digest('b')))->SizeBytes, 2);
}

// Cancels while one layer is finished and the other is in the middle of its download. The call
// must wait for both, report the cancellation and give back both references.
TEST_F(ExtractTest, CanceledAfterSubmissionWaitsAndGivesBack) {
  auto slow = std::make_shared<GatedLayer>(Digest('a'), imageregistry::testing::TarOf({{"a", "1"}}), false);
  auto fast = std::make_shared<GatedLayer>(Digest('b'), imageregistry::testing::TarOf({{"b", "1"}}), true);
  auto [ctx, cancel] = util::WithCancel(util::Background());
  std::thread t([&, cancel = cancel] {
    slow->WaitEntered();  // taken by a worker: submitted
    while (Refs(Digest('b')) != 1) std::this_thread::yield();
    // Cancelled before the gate opens, so the cancellation is already visible when the slow
    // layer's result arrives.
    cancel();
    slow->Open();
  });
  auto r = m_->extractLayersWithWorkers(ctx, {slow, fast});
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "layer extraction canceled: context canceled");
  // Both ran to their end, and both references were given back.
  EXPECT_EQ(Refs(Digest('a')), 0);
  EXPECT_EQ(Refs(Digest('b')), 0);
}

// Three jobs from two calls want one digest. The lock per digest lets one of them download, while
// the others find its tree.
TEST_F(ExtractTest, SameLayerOnceAcrossConcurrentCalls) {
  auto layer = std::make_shared<GatedLayer>(Digest('c'), imageregistry::testing::TarOf({{"f", "x"}}), false);
  // Both need a value before the threads assign them; an untouched one would fail the later check.
  errord::Result<std::pair<std::vector<std::string>, std::vector<std::string>>> a = errord::Error::New("unset"), b = a;
  std::thread ta([&] { a = m_->extractLayersWithWorkers(util::Background(), {layer, layer}); });
  std::thread tb([&] { b = m_->extractLayersWithWorkers(util::Background(), {layer}); });
  layer->WaitEntered();
  layer->Open();
  ta.join();
  tb.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(layer->downloads(), 1);
  // Two references for the layer listed twice in the first call and one for the second call.
  EXPECT_EQ(Refs(Digest('c')), 3);
  EXPECT_EQ(a->second[0], a->second[1]);
  EXPECT_EQ(a->second[0], b->second[0]);
}

// Goes through the two states in which record and tree disagree, and then through a failed
// extraction.
TEST_F(ExtractTest, RecoveryAndRedownload) {
  auto layer = std::make_shared<GatedLayer>(Digest('d'), imageregistry::testing::TarOf({{"f", "12345"}}), true);
  ASSERT_TRUE(m_->ensureLayerExtracted(*layer));
  const std::string tree = (*m_->store->getLayer(Digest('d')))->Path;
  // A tree without its record is taken over, counting every non-directory entry.
  ASSERT_FALSE(m_->store->deleteLayer(Digest('d')));
  // Makes the tree differ from what the archive held, so that the size shows whether it was
  // measured anew.
  ASSERT_EQ(::symlink("abc", (tree + "/l").c_str()), 0);
  auto rec = m_->ensureLayerExtracted(*layer);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->RefCount, 1);
  // Five bytes of "12345" plus the three of the link text "abc".
  EXPECT_EQ(rec->SizeBytes, 8);
  EXPECT_EQ(layer->downloads(), 1);
  // A record whose tree is gone: downloaded again, counted 1.
  ASSERT_FALSE(m_->store->putLayer({.Digest = Digest('d'), .Path = tree, .RefCount = 3}));
  fs::remove_all(tree);
  rec = m_->ensureLayerExtracted(*layer);
  ASSERT_TRUE(rec);
  // The stored 3 is not continued, because a downloaded tree starts its own count.
  EXPECT_EQ(rec->RefCount, 1);
  EXPECT_EQ(rec->Path, tree);
  EXPECT_EQ(layer->downloads(), 2);

  // A broken archive leaves no tree, no work directory and no record; the name stays.
  std::string bad = imageregistry::testing::TarOf({{"g", std::string(2000, 'g')}});
  // The header takes 512 bytes and the content should follow with 2000; cutting at 1200 leaves 688
  // of them, so the archive ends inside the file.
  bad.resize(1200);
  auto broken = std::make_shared<GatedLayer>(Digest('e'), bad, true);
  auto failed = m_->ensureLayerExtracted(*broken);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), StartsWith("failed to extract layer " + Digest('e') + ": "));
  EXPECT_EQ(*m_->store->getLayer(Digest('e')), std::nullopt);
  // The name was allocated before the download, and asking again returns the same one, which leads
  // to the directory to inspect.
  const std::string dirName = *m_->store->getOrCreateLayerDir(Digest('e'));
  EXPECT_TRUE(fs::is_empty(dir_.Sub("oci/layers/" + dirName)));
}

// Against a real registry: a layer listed twice, and a blob altered in the registry's storage.
TEST_F(ExtractTest, RegistryLayers) {
  testsupport::TempDir regDir;
  auto reg = imageregistry::testing::TestRegistry::Start(regDir.Sub("reg"), {});
  ASSERT_NE(reg, nullptr);
  // Pushes the layers, then a config listing their diffIDs, then the manifest that refers to both
  // by digest and size. The blobs are uncompressed archives, so the digest of a blob is also its
  // diffID.
  auto push = [&](const std::string& tag, const std::vector<std::string>& tars) {
    std::string layersJson, diffIDs;
    for (const auto& tar : tars) {
      const std::string d = imageregistry::testing::PushBlob(*reg, "x", tar);
      layersJson += std::string(layersJson.empty() ? "" : ",") +
                    R"({"mediaType":"application/vnd.oci.image.layer.v1.tar","digest":")" + d + R"(","size":)" +
                    std::to_string(tar.size()) + "}";
      diffIDs += std::string(diffIDs.empty() ? "" : ",") + "\"" + d + "\"";
    }
    const std::string config = R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[)" + diffIDs + "]}}";
    const std::string cd = imageregistry::testing::PushBlob(*reg, "x", config);
    const std::string manifest = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" +
                                 cd + R"(","size":)" + std::to_string(config.size()) + R"(},"layers":[)" + layersJson + "]}";
    EXPECT_FALSE(imageregistry::testing::PushManifest(*reg, "x", tag, imageregistry::kMediaTypeOCIManifest, manifest).empty());
  };
  const std::string tar = imageregistry::testing::TarOf({{"twice", "t"}});
  const std::string altered = imageregistry::testing::TarOf({{"altered", std::string(100, 'a')}});
  push("twice", {tar, tar});
  push("altered", {altered});
  const std::string alteredDigest = imageregistry::testing::Sha256Digest(altered);
  std::string blob = testsupport::ReadText(reg->BlobPath(alteredDigest));
  // Byte 520 lies behind the 512-byte header, inside the file's content. The archive stays well
  // formed and extracts without complaint, so only the digest check at the end of the stream can
  // notice the change.
  blob[520] ^= 1;
  testsupport::WriteText(reg->BlobPath(alteredDigest), blob);

  imageregistry::Client client{imageregistry::registryKeychain()};
  auto layersOf = [&](const std::string& tag) {
    auto img = client.FetchImage(util::Background(), reg->host() + "/x:" + tag, "", true);
    EXPECT_TRUE(img) << img.error().Message();
    std::vector<std::shared_ptr<const ociLayer>> out;
    auto layers = (*img)->Layers(util::Background());
    for (auto& l : *layers) out.push_back(registryLayer(l));
    auto ids = resolveImageLayerDiffIDs(util::Background(), **img, out);
    EXPECT_TRUE(ids);
    return out;
  };
  // One digest listed twice: both entries share a tree, and each holds a reference.
  auto twice = m_->extractLayersWithWorkers(util::Background(), layersOf("twice"));
  ASSERT_TRUE(twice) << twice.error().Message();
  EXPECT_EQ(twice->second[0], twice->second[1]);
  EXPECT_EQ(Refs(imageregistry::testing::Sha256Digest(tar)), 2);

  auto bad = m_->extractLayersWithWorkers(util::Background(), layersOf("altered"));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("digest mismatch"));
  // The mismatch is found before anything is placed, so no record exists and the layer's directory
  // stays empty.
  EXPECT_EQ(Refs(alteredDigest), -1);
  const std::string dirName = *m_->store->getOrCreateLayerDir(alteredDigest);
  EXPECT_TRUE(fs::is_empty(dir_.Sub("oci/layers/" + dirName)));
}

// Raises the stop signal while a worker is held inside a download. The call has to return although
// its job is unfinished, and the job must still be able to deliver afterwards.
TEST_F(ExtractTest, ClosingManagerInterrupts) {
  auto slow = std::make_shared<GatedLayer>(Digest('f'), imageregistry::testing::TarOf({{"a", "1"}}), false);
  std::thread t([&] {
    slow->WaitEntered();
    m_->raiseStop();
  });
  // The worker stays inside the download until the call has returned.
  auto r = m_->extractLayersWithWorkers(util::Background(), {slow});
  t.join();
  // Opened only after the call has returned, which proves that the call did not wait for the
  // worker.
  slow->Open();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "oci manager is closing");
  m_->stopLayerWorkers();  // the busy worker finished its layer
  // The interrupted call returned without a rollback, so the reference taken by the finished job
  // is still counted.
  EXPECT_EQ(Refs(Digest('f')), 1);
}

}  // namespace
}  // namespace corvalod::oci
