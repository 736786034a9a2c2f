/*
 * Drives the metadata store through its public operations on a real file, then checks both the
 * returned records and the exact bytes kept on disk. The fixture opens a new store for each test,
 * and that store holds the file's lock, so a test must close it before opening the same path
 * again. Raw reads pin down the stored JSON, and raw writes plant records that the typed
 * operations would not produce. An error converts to true when it holds a failure, a result on
 * success, so ASSERT_FALSE around a write means it worked.
 */
#include "pkg/imagemanager/oci/metadata_store.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/support/temp_dir.h"

namespace corvalod::oci {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Members are destroyed in reverse order, so store_ goes before dir_, while the directory it lives
// in still exists.
class MetadataStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Sub("metadata.db");
    auto s = openMetadataStore(path_);
    // A fatal failure in SetUp keeps the test body from running, so the bodies may use store_
    // without a null check.
    ASSERT_TRUE(s) << s.error().Message();
    store_ = std::move(*s);
  }
  testsupport::TempDir dir_;
  std::string path_;
  std::unique_ptr<metadataStore> store_;
};

TEST_F(MetadataStoreTest, DirectoryNamesAreNeverGivenTwice) {
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Asking twice for one digest gives the same name. Layers and chains count separately, so the
  // first chain gets c1 although l1 is already taken.
  EXPECT_EQ(*store_->getOrCreateLayerDir("sha256:a"), "l1");
  EXPECT_EQ(*store_->getOrCreateLayerDir("sha256:a"), "l1");
  EXPECT_EQ(*store_->getOrCreateChainDir("sha256:c"), "c1");
  ASSERT_FALSE(store_->putLayer({.Digest = "sha256:a", .Path = "/p", .RefCount = 1}));
  // Deleting the record leaves the name mapping in place: the same digest gets l1 back, and the
  // next new digest moves on to l2 instead of taking over l1.
  ASSERT_FALSE(store_->deleteLayer("sha256:a"));
  EXPECT_EQ(*store_->getOrCreateLayerDir("sha256:a"), "l1");
  EXPECT_EQ(*store_->getOrCreateLayerDir("sha256:b"), "l2");
  // The mapping is stored as the plain name, not as JSON.
  EXPECT_EQ(*store_->rawValue("layer_dir_map", "sha256:b"), std::optional<std::string>("l2"));

  // The sequence survives a reopen.
  ASSERT_FALSE(store_->close());
  ASSERT_FALSE(store_->close());  // twice is fine
  auto again = openMetadataStore(path_);
  ASSERT_TRUE(again) << again.error().Message();
  // l1 and l2 were handed out before the close, so the next layer name is l3; in the same way c1
  // is followed by c2.
  EXPECT_EQ(*(*again)->getOrCreateLayerDir("sha256:z"), "l3");
  EXPECT_EQ(*(*again)->getOrCreateChainDir("sha256:y"), "c2");
}

TEST_F(MetadataStoreTest, ReferenceCounts) {
  using RefFn = errord::Result<LayerRecord> (metadataStore::*)(const std::string&, int64_t);
  for (RefFn fn : {&metadataStore::incrementLayerRef, &metadataStore::decrementLayerRef}) {
    // unique_ptr has no ->* operator, so the member pointer is applied to the raw pointer.
    auto r = (store_.get()->*fn)("sha256:none", 5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().SentinelIdentity(), &ErrLayerNotFound);  // the sentinel itself, unwrapped
    EXPECT_EQ(r.error().Message(), "layer not found");
  }
  auto c = store_->decrementChainRef("sha256:none", 5);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().SentinelIdentity(), &ErrChainNotFound);

  ASSERT_FALSE(store_->putLayer({.Digest = "sha256:a", .Path = "/l1/fs", .SizeBytes = 9, .RefCount = 1}));
  // The drop from 1 to 0 stamps the zero time with 100. The next decrement, at 200, holds the
  // count at 0 and keeps that first stamp, moving just the last use to 200. The increment at 300
  // brings the count to 1 and clears the stamp to 0.
  auto r = store_->decrementLayerRef("sha256:a", 100);
  EXPECT_EQ(r->RefCount, 0);
  EXPECT_EQ(r->RefZeroAtUnix, 100);
  r = store_->decrementLayerRef("sha256:a", 200);
  EXPECT_EQ(r->RefCount, 0);
  EXPECT_EQ(r->RefZeroAtUnix, 100);
  EXPECT_EQ(r->LastUsedUnix, 200);
  r = store_->incrementLayerRef("sha256:a", 300);
  EXPECT_EQ(r->RefCount, 1);
  EXPECT_EQ(r->RefZeroAtUnix, 0);
  // Pins the key order, and that a zero stamp is written out instead of being dropped.
  EXPECT_EQ(*store_->rawValue("layer_records", "sha256:a"),
            std::optional<std::string>(R"({"digest":"sha256:a","path":"/l1/fs","size_bytes":9,)"
                                       R"("ref_count":1,"ref_zero_at_unix":0,"last_used_unix":300})"));

  ASSERT_FALSE(store_->putChain({.ChainID = "sha256:c", .Path = "/c1/fs", .RefCount = 0}));
  auto ch = store_->incrementChainRef("sha256:c", 7);
  EXPECT_EQ(ch->RefCount, 1);
  EXPECT_EQ(*store_->rawValue("chain_records", "sha256:c"),
            std::optional<std::string>(R"({"chain_id":"sha256:c","path":"/c1/fs","ref_count":1,)"
                                       R"("ref_zero_at_unix":0,"last_used_unix":7})"));
}

TEST_F(MetadataStoreTest, RecordsListsAndAbsentKeys) {
  // An absent key is a successful result holding an empty optional, so callers must check both
  // levels. The reference count operations differ: they report a missing record as an error.
  EXPECT_EQ(*store_->getLayer("sha256:x"), std::nullopt);
  EXPECT_EQ(*store_->getChain("sha256:x"), std::nullopt);
  EXPECT_EQ(*store_->getMount("reg/x:1"), std::nullopt);
  // Deleting an absent key succeeds, so a cleanup can be repeated.
  EXPECT_FALSE(store_->deleteMount("reg/x:1"));
  EXPECT_FALSE(store_->deleteMountTxn("reg/x:1"));
  EXPECT_FALSE(store_->deleteChain("sha256:x"));

  // A bare mount: the two unconditional lists are null until set, the optional keys absent.
  OciMountRecord bare{.ImageURL = "reg/b:1", .MountID = "m", .MountPath = "/m/merged"};
  ASSERT_FALSE(store_->putMount(bare));
  EXPECT_EQ(*store_->rawValue("mount_records", "reg/b:1"),
            std::optional<std::string>(R"({"image_url":"reg/b:1","mount_id":"m","mount_path":"/m/merged",)"
                                       R"("layer_digests":null,"lower_dirs":null,"created_at_unix":0})"));
  OciMountRecord full{.ImageURL = "reg/a:1", .MountID = "id", .MountPath = "/p",
                      .LayerDigests = std::vector<std::string>{"sha256:1", "sha256:2"},
                      .ChainIDs = {"sha256:c1", "sha256:c2"},
                      .LowerDirs = std::vector<std::string>{},
                      .Env = {"A=<&>"},
                      .ImageProcess = imageconfig::Process{.Entrypoint = {"/bin/sh"}, .Cwd = "/"},
                      .CreatedAtUnix = 42};
  ASSERT_FALSE(store_->putMount(full));
  EXPECT_EQ(*store_->rawValue("mount_records", "reg/a:1"),
            std::optional<std::string>(
                R"({"image_url":"reg/a:1","mount_id":"id","mount_path":"/p","layer_digests":["sha256:1","sha256:2"],)"
                R"("chain_ids":["sha256:c1","sha256:c2"],"lower_dirs":[],"env":["A=<&>"],)"
                R"("image_process":{"entrypoint":["/bin/sh"],"cwd":"/"},"created_at_unix":42})"));
  // The first * opens the result, the second the optional. Equality also tells an unset list from
  // an empty one, so this proves that the difference survives the round trip.
  EXPECT_EQ(**store_->getMount("reg/a:1"), full);
  auto mounts = store_->listMounts();
  ASSERT_TRUE(mounts);
  ASSERT_EQ(mounts->size(), 2u);
  EXPECT_EQ((*mounts)[0].ImageURL, "reg/a:1");  // byte order, not write order
  EXPECT_EQ((*mounts)[1], bare);

  for (const char* url : {"z", "a", "m"}) {
    ASSERT_FALSE(store_->putMountTxn({.ImageURL = url, .LayerDigests = std::vector<std::string>{}}));
    // Layers use the same keys as the mount transactions but sit in another bucket, so neither
    // overwrites the other.
    ASSERT_FALSE(store_->putLayer({.Digest = url}));
  }
  auto txns = store_->listMountTxns();
  ASSERT_TRUE(txns);
  std::vector<std::string> urls;
  for (const auto& t : *txns) urls.push_back(t.ImageURL);
  EXPECT_THAT(urls, ElementsAre("a", "m", "z"));
  EXPECT_EQ(*store_->rawValue("mount_txn_records", "a"),
            std::optional<std::string>(R"({"image_url":"a","mount_id":"","mount_path":"",)"
                                       R"("layer_digests":[],"lower_dirs":null,"created_at_unix":0})"));
  auto layers = store_->listLayers();
  ASSERT_EQ(layers->size(), 3u);
  EXPECT_EQ((*layers)[0].Digest, "a");
}

TEST_F(MetadataStoreTest, SecondHolderIsKeptOut) {
  // Another process, and a second store in this process, are refused while the file is held.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // flock belongs to the open file description. The child inherits the parent's, but this call
    // makes a new one, which conflicts with the lock already held. The outcome travels back as the
    // exit code, because a failed expectation in the child would not reach the parent's test run.
    // Leaving by _exit keeps the child from running the rest of the test and the teardown it
    // inherited.
    auto other = openMetadataStore(path_);
    const bool refused = !other && other.error().Message().starts_with("failed to open oci metadata db: ") &&
                         errord::IsErrno(other.error(), EWOULDBLOCK);
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(openMetadataStore(path_));

  ASSERT_FALSE(store_->close());
  auto after = openMetadataStore(path_);
  EXPECT_TRUE(after) << after.error().Message();
  // The closed store object still exists; its operations return an error instead of touching the
  // file that the new store now holds.
  EXPECT_THAT(store_->putLayer({.Digest = "d"}).Message(), HasSubstr("is closed"));
}

TEST_F(MetadataStoreTest, UndecodableRecordFailsReadAndList) {
  ASSERT_FALSE(store_->putLayer({.Digest = "sha256:a"}));
  // A string where a number belongs, placed between two good records: the list must fail as a
  // whole, not skip the bad entry and return two.
  ASSERT_FALSE(store_->putRaw("layer_records", "sha256:b", R"({"digest":"sha256:b","ref_count":"1"})"));
  ASSERT_FALSE(store_->putLayer({.Digest = "sha256:c"}));
  auto get = store_->getLayer("sha256:b");
  ASSERT_FALSE(get);
  EXPECT_THAT(get.error().Message(), HasSubstr("ref_count"));
  EXPECT_FALSE(store_->listLayers());
  // An increment has to decode the old record before it can write the new one, so it fails as
  // well.
  EXPECT_FALSE(store_->incrementLayerRef("sha256:b", 1));
  // Unknown keys are ignored and missing ones read as zero.
  ASSERT_FALSE(store_->putRaw("layer_records", "sha256:b", R"({"digest":"sha256:b","extra":[1]})"));
  EXPECT_EQ((*store_->getLayer("sha256:b"))->RefCount, 0);
}

TEST(MetadataStoreOpenTest, Errors) {
  // The parent directory does not exist, and opening does not create it.
  auto missing = openMetadataStore("/nonexistent/i26/metadata.db");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("failed to open oci metadata db: "));
  testsupport::TempDir dir;
  // A file that is not a store is refused, not mapped.
  FILE* f = ::fopen(dir.Sub("metadata.db").c_str(), "w");
  ASSERT_NE(f, nullptr);
  // 5000 bytes are more than a 4096-byte page, so the file is not merely empty or shorter than one
  // page.
  for (int i = 0; i < 5000; ++i) ::fputc('x', f);
  ::fclose(f);
  EXPECT_FALSE(openMetadataStore(dir.Sub("metadata.db")));
}

}  // namespace
}  // namespace corvalod::oci
