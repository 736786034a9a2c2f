// The mount and unmount roads against a real registry on loopback, with the mount functions
// replaced (no privileges): identifiers, counts, reuse, failures and the listings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "internal/logging/logging.h"
#include "pkg/imagemanager/imageregistry/registry_test_harness.h"
#include "pkg/imagemanager/oci/manager.h"
#include "test/support/files.h"
#include "test/support/temp_dir.h"

namespace corvalod::oci {
namespace {

namespace fs = std::filesystem;
namespace rt = imageregistry::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// A failed ASSERT leaves only this helper: the test is marked as failed but its body runs on.
void PushImage(const rt::TestRegistry& reg, const std::string& repo, const std::string& tag,
               const std::vector<std::string>& tars, const std::string& configBody = "") {
  ASSERT_TRUE(rt::PushTarImage(reg, repo, tag, tars, configBody));
}

TEST(MountIDTest, Form) {
  const std::string id = generateContainerID("registry:5000/ns/app:1.0");
  // Slashes and colons become dashes, while the dot of the tag is kept.
  EXPECT_THAT(id, MatchesRegex("vostrel-oci-registry-5000-ns-app-1\\.0-[0-9a-f]{16}"));
  // This is 62 characters long. The cut at 50 keeps "r-" and 48 letters, so the final x or y is
  // lost from the readable part and only the hash tells the two names apart.
  const std::string longURL = "r/" + std::string(60, 'a');
  const std::string a = generateContainerID(longURL + "x");
  const std::string b = generateContainerID(longURL + "y");
  EXPECT_EQ(a.substr(0, 12 + 50), "vostrel-oci-r-" + std::string(48, 'a'));
  // The parts are the fixed prefix, the cut URL, a dash and the hash digits: 79 in total.
  EXPECT_EQ(a.size(), 12u + 50 + 1 + 16);
  EXPECT_NE(a, b);
}

TEST(NewManagerTest, Template) {
  testsupport::TempDir dir;
  // The cases cover a registry proxy that wins over oss, an empty one that falls back to oss
  // beside an unknown member, no proxy at all, and JSON that breaks off.
  struct Case {
    std::string body, proxy, err;
  } cases[] = {
      {R"({"registry":{"proxy":{"url":"http://p1"}},"oss":{"proxy":{"url":"http://p2"}}})", "http://p1", ""},
      {R"({"registry":{"proxy":{"url":""}},"oss":{"proxy":{"url":"http://p2"}},"other":1})", "http://p2", ""},
      {R"({})", "", ""},
      {R"({"registry":)", "", "failed to load config: failed to parse config file: "},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case gets its own root, so the directories checked below come from this very call.
    const std::string root = dir.Sub("r" + std::to_string(i++));
    testsupport::WriteText(dir.Sub("t.json"), c.body);
    auto m = NewManager(root, dir.Sub("t.json"));
    if (!c.err.empty()) {
      ASSERT_FALSE(m);
      EXPECT_THAT(m.error().Message(), StartsWith(c.err));
      continue;
    }
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ((*m)->proxy, c.proxy);
    for (const char* sub : {"oci/layers", "oci/lowerdirs", "oci/mounts", "oci/metadata.db"}) {
      EXPECT_TRUE(fs::exists(root + "/" + sub)) << sub;
    }
    // An Error tests true when it holds a failure, so EXPECT_FALSE here means that closing went
    // well.
    EXPECT_FALSE((*m)->Close());
  }
  // A file that cannot be opened gives a different message from one that cannot be parsed.
  auto missing = NewManager(dir.Sub("x"), dir.Sub("absent.json"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), StartsWith("failed to load config: failed to open config file: "));
}

class RoadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg_ = rt::TestRegistry::Start(regDir_.Sub("reg"), {});
    ASSERT_NE(reg_, nullptr);
    auto m = NewManager(dir_.Sub("img"), "");
    ASSERT_TRUE(m) << m.error().Message();
    m_ = std::move(*m);
    // Plain HTTP is taken only through a proxy. The registry answers proxy-form requests by their
    // path, so it serves as its own proxy.
    m_->proxy = reg_->base();
    // `mounted_` stands in for the kernel's mount table. It keeps the lower directories in the
    // order given, so that a test can check which comes first.
    m_->mountFn = [this](const std::string& target, const std::vector<std::string>& lowers) -> errord::Error {
      if (failMount_) return errord::Errorf("refused");
      mounted_[target] = lowers;
      return {};
    };
    m_->unmountFn = [this](const std::string& target) -> errord::Error {
      // EINVAL is what Linux reports for unmounting something that is not a mount point. The
      // unmount road has to take it as already gone.
      if (mounted_.erase(target) == 0) return errord::Error::FromErrno(EINVAL);
      return {};
    };
  }
  // Closing here rather than leaving it to destruction matters: Close calls unmountFn, which uses
  // `mounted_`, and that member is declared after `m_` and so destroyed before it. `m_` is null
  // when a test has already let go of the manager.
  void TearDown() override {
    if (m_) {
      EXPECT_FALSE(m_->Close());
    }
  }
  std::string URL(const std::string& repoTag) { return reg_->host() + "/" + repoTag; }
  // -1 stands for a record that is missing or unreadable, which keeps it apart from a record with
  // a count of 0.
  int LayerRefs(const std::string& digest) {
    auto r = m_->store->getLayer(digest);
    return r && *r ? (*r)->RefCount : -1;
  }
  int ChainRefs(const std::string& id) {
    auto r = m_->store->getChain(id);
    return r && *r ? (*r)->RefCount : -1;
  }
  // Counts what is left in the mounts directory, so 0 shows that the directory of each mount went
  // too, not just the mount.
  size_t MountDirs() {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_.Sub("img/oci/mounts"))) ++n;
    return n;
  }

  testsupport::TempDir dir_, regDir_;
  std::unique_ptr<rt::TestRegistry> reg_;
  std::unique_ptr<Manager> m_;
  std::map<std::string, std::vector<std::string>> mounted_;
  bool failMount_ = false;
};

TEST_F(RoadsTest, MountReuseUnmount) {
  const std::string base = rt::TarOf({{"a", "1"}});
  const std::string top = rt::TarOf({{"b", "2"}});
  PushImage(*reg_, "app", "1", {base, top},
            R"({"Env":["A=1"],"Entrypoint":["/bin/sh"],"Cmd":["-c","x"],"WorkingDir":"/w","User":"u"})");
  const std::string url = URL("app:1");
  // The capture starts before the first mount because the stage summary of that mount is read back
  // at the end of the test.
  logging::Capture logs;

  auto first = m_->MountImageConfigWithContext(util::Background(), url);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->MountPath, dir_.Sub("img/oci/mounts/" + generateContainerID(url) + "/merged"));
  EXPECT_THAT(first->Env, ElementsAre("A=1"));
  ASSERT_TRUE(first->ImageProcess);
  EXPECT_EQ(*first->ImageProcess, (imageconfig::Process{{"/bin/sh"}, {"-c", "x"}, "/w", "u"}));
  ASSERT_EQ(mounted_.size(), 1u);
  auto rec = m_->store->getMount(url);
  ASSERT_TRUE(rec && *rec);
  const auto chains = (*rec)->ChainIDs;
  // There is one chain per layer, bottom first, so chains[1] belongs to `top`.
  ASSERT_EQ(chains.size(), 2u);
  // The top layer's chain directory comes first.
  EXPECT_EQ(mounted_[first->MountPath][0], (*m_->store->getChain(chains[1]))->Path);
  EXPECT_TRUE(m_->store->listMountTxns()->empty());

  // A second mount, from the table and after a restart from the store: same answer, no counts.
  auto again = m_->MountImageConfigWithContext(util::Background(), url);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->MountPath, first->MountPath);
  m_->deleteContainer(url);
  reg_.reset();  // the registry is gone: stored reuse needs none
  auto stored = m_->MountImageConfigWithContext(util::Background(), url);
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->Env, first->Env);
  EXPECT_EQ(stored->ImageProcess, first->ImageProcess);
  // The process was stored with the first mount, so this answer needs no fetch either.
  auto proc = m_->ImageProcessWithContext(util::Background(), url);
  ASSERT_TRUE(proc);
  EXPECT_EQ(*proc, first->ImageProcess);
  EXPECT_EQ(mounted_.size(), 1u);
  // After three mount calls the count is still 1, because only the first one mounted anything.
  EXPECT_EQ(LayerRefs(rt::Sha256Digest(base)), 1);
  EXPECT_EQ(ChainRefs(chains[1]), 1);

  auto urls = m_->ListMountedImageURLs();
  ASSERT_TRUE(urls);
  EXPECT_THAT(*urls, ElementsAre(url));
  auto details = m_->ListMountedDetails();
  ASSERT_TRUE(details);
  // The listing leaves these out, although the stored record has both.
  EXPECT_TRUE((*details)[0].Env.empty());
  EXPECT_FALSE((*details)[0].ImageProcess);

  ASSERT_FALSE(m_->UnmountImageWithContext(util::Background(), url));
  EXPECT_TRUE(mounted_.empty());
  // The result is 0 and not -1: unmounting gives back the reference but keeps the layer record.
  EXPECT_EQ(LayerRefs(rt::Sha256Digest(base)), 0);
  EXPECT_EQ(ChainRefs(chains[0]), 0);
  EXPECT_EQ(MountDirs(), 0u);
  errord::Error second = m_->UnmountImageWithContext(util::Background(), url);
  EXPECT_EQ(second.Message(), "image " + url + " is not mounted");
  EXPECT_EQ(m_->ImageProcessWithContext(util::Background(), url).error().Message(),
            "OCI image " + url + " is not mounted");

  // The summary of the first mount has the stages in order.
  std::string summary;
  // The later calls return before the fetch, so asking for fetch_image as well picks out the line
  // of the first mount.
  for (const auto& l : logs.Lines()) {
    if (l.find("operation=oci.MountImage") != std::string::npos && l.find("fetch_image") != std::string::npos) {
      summary = l;
      break;
    }
  }
  // Each search starts at the previous hit, so a stage that appears too early in the line is not
  // found and the test fails.
  size_t pos = 0;
  for (const char* st : {"validate_request", "check_existing_mount", "prepare_mount_id", "fetch_image", "list_layers",
                         "build_chain_ids", "extract_layers", "prepare_lowerdirs", "persist_mount_txn",
                         "overlay_mount", "persist_mount_record"}) {
    size_t at = summary.find(st, pos);
    ASSERT_NE(at, std::string::npos) << st << " in " << summary;
    pos = at;
  }
}

// The roads without a context or without the process are the same roads.
TEST_F(RoadsTest, MountImageAndUnmountImage) {
  PushImage(*reg_, "plain", "1", {rt::TarOf({{"a", "1"}})}, R"({"Env":["B=2"],"Cmd":["x"]})");
  const std::string url = URL("plain:1");
  auto m = m_->MountImage(url);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->MountPath, dir_.Sub("img/oci/mounts/" + generateContainerID(url) + "/merged"));
  EXPECT_THAT(m->Env, ElementsAre("B=2"));
  auto again = m_->MountImageWithContext(util::Background(), url);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->MountPath, m->MountPath);
  // The second call, through the other entry point, found the first mount instead of making a new
  // one.
  EXPECT_EQ(mounted_.size(), 1u);
  ASSERT_FALSE(m_->UnmountImage(url));
  EXPECT_TRUE(mounted_.empty());
  EXPECT_EQ(m_->UnmountImage(url).Message(), "image " + url + " is not mounted");
  EXPECT_EQ(m_->MountImage("").error().Message(), "imageURL is required");
  EXPECT_EQ(m_->UnmountImage("").Message(), "imageURL is required");
}

TEST_F(RoadsTest, FailuresLeaveNothing) {
  const std::string tar = rt::TarOf({{"a", "1"}});
  PushImage(*reg_, "ok", "1", {tar});
  PushImage(*reg_, "empty", "1", {});
  // The cases stop at different points: before the lock, at the layer list, at the fetch, and at
  // the mount itself. Only the last has a transaction, a directory and references to roll back.
  struct Case {
    std::string url, err;
    bool refuse;
  } cases[] = {
      {"", "imageURL is required", false},
      {URL("empty:1"), "image " + URL("empty:1") + " has no layers", false},
      {URL("absent:1"), "failed to fetch OCI image " + URL("absent:1") + ": ", false},
      {URL("ok:1"), "failed to mount overlay rootfs for " + URL("ok:1") + ": refused", true},
  };
  for (const auto& c : cases) {
    failMount_ = c.refuse;
    auto r = m_->MountImageConfigWithContext(util::Background(), c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_THAT(r.error().Message(), StartsWith(c.err));
    EXPECT_TRUE(m_->store->listMounts()->empty());
    EXPECT_TRUE(m_->store->listMountTxns()->empty());
    EXPECT_EQ(MountDirs(), 0u);
    // The per-image locks leave no entries behind once the call is over, even after a failure.
    EXPECT_EQ(m_->lockEntries(), 0u);
  }
  // The refused mount had already extracted the layer. Its record stays, and only the reference
  // was given back; -1 would mean that the record had gone as well.
  EXPECT_EQ(LayerRefs(rt::Sha256Digest(tar)), 0);
  EXPECT_EQ(m_->UnmountImageWithContext(util::Background(), "").Message(), "imageURL is required");
  EXPECT_EQ(m_->ImageProcessWithContext(util::Background(), "").error().Message(), "imageURL is required");

  // A mount point that is already gone still loses its record, counts and directory.
  failMount_ = false;
  // Mounting the image that was refused before also shows that the failed attempt does not block a
  // later one.
  auto ok = m_->MountImageConfigWithContext(util::Background(), URL("ok:1"));
  ASSERT_TRUE(ok);
  // Emptying the map acts like an unmount done behind the manager's back: unmountFn now answers
  // EINVAL.
  mounted_.clear();
  EXPECT_FALSE(m_->UnmountImageWithContext(util::Background(), URL("ok:1")));
  EXPECT_EQ(LayerRefs(rt::Sha256Digest(tar)), 0);
  EXPECT_EQ(MountDirs(), 0u);
}

TEST_F(RoadsTest, CloseUnmountsEverything) {
  PushImage(*reg_, "a", "1", {rt::TarOf({{"a", "1"}})});
  PushImage(*reg_, "b", "1", {rt::TarOf({{"b", "1"}})});
  ASSERT_TRUE(m_->MountImageConfigWithContext(util::Background(), URL("a:1")));
  ASSERT_TRUE(m_->MountImageConfigWithContext(util::Background(), URL("b:1")));
  EXPECT_EQ(mounted_.size(), 2u);
  EXPECT_FALSE(m_->Close());
  EXPECT_TRUE(mounted_.empty());
  // Closing twice must also be free of errors; the second call finds no images left to unmount.
  EXPECT_FALSE(m_->Close());
  // The first manager is destroyed before another opens the same root and its metadata.db.
  // TearDown then finds `m_` null and skips its own Close.
  m_.reset();
  // The records went with the mounts.
  auto again = NewManager(dir_.Sub("img"), "");
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->ListMountedImageURLs()->empty());
  EXPECT_FALSE((*again)->Close());
}

}  // namespace
}  // namespace corvalod::oci
