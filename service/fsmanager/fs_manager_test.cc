/*
 * Drives a real filesystem manager over an in-memory image service and store and judges it from
 * outside: by the mount and unmount calls the image service saw, by the reference counts and by
 * the exact text of the stored record. The usual path is to build a start request with the
 * helpers, Prepare it, Commit or Rollback, then Release, with checks between the steps. Tests of a
 * restart first write the record through a second manager that shares the store but has its own
 * image service, so the calls seen in fake_ come from Restore onwards. Call counts run on through
 * a whole test, so an expected number depends on every step before it.
 */
#include "service/fsmanager/fs_manager.h"

#include <algorithm>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/logging/logging.h"
#include "test/fakes/image_service_fake.h"
#include "test/fakes/neighbour_fakes.h"

namespace corvalod::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Endpoint and bucket are fixed, so two configs name the same object exactly when `object` is
// equal, and the keys alone decide whether they may share a mount. The defaults also serve for
// lookups: Refcount ignores credentials, so s3("obj") counts the holders under any set.
v1::S3Config s3(const std::string& object, const std::string& ak = "AK", const std::string& sk = "SK") {
  v1::S3Config c;
  c.set_endpoint("oss.example");
  c.set_bucket("bkt");
  c.set_object(object);
  c.set_access_key_id(ak);
  c.set_access_key_secret(sk);
  return c;
}

// The ID in the request matters as much as the one given to Commit: start() commits under it.
// Tests that need another kind of root filesystem start from this request and overwrite its type
// and source.
v1::StartRequest imageStart(const std::string& id, const std::string& url) {
  v1::StartRequest req;
  req.set_sandbox_id(id);
  req.mutable_rootfs()->set_type(v1::IMAGE);
  req.mutable_rootfs()->set_image_url(url);
  return req;
}

// The default option is the one that a mount with an object or image source must carry; tests of
// the refusal pass a list without it.
void addS3Mount(v1::StartRequest* req, const std::string& target, const v1::S3Config& cfg,
                std::vector<std::string> options = {"ro"}) {
  auto* m = req->add_mounts();
  m->set_type("bind");
  m->set_target(target);
  for (auto& o : options) m->add_options(o);
  *m->mutable_s3_config() = cfg;
}

void addImageMount(v1::StartRequest* req, const std::string& target, const std::string& url,
                   std::vector<std::string> options = {"ro"}) {
  auto* m = req->add_mounts();
  m->set_type("bind");
  m->set_target(target);
  for (auto& o : options) m->add_options(o);
  m->set_image_url(url);
}

// Substring match, so an expectation holds whatever prefix or fields the logger puts around the
// message.
bool anyLineHas(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// Each test gets a fresh fixture from the framework, hence empty tables, an empty store and call
// counts from zero. Several managers may be built over the same store_ to play successive runs of
// the daemon.
class FSManagerTest : public ::testing::Test {
 protected:
  // Gives null after recording the failure, because a fatal assertion cannot be used in a function
  // that returns a value. Callers therefore assert on the pointer before they use it.
  std::shared_ptr<preparedFS> prepare(const v1::StartRequest& req) {
    auto p = mgr_->Prepare(req);
    EXPECT_TRUE(p) << (p ? "" : p.error().Message());
    return p ? *p : nullptr;
  }
  // Prepare and Commit in one step. The assertions end only this helper when they fail, not the
  // calling test, which goes on with the sandbox not committed.
  void start(const v1::StartRequest& req) {
    auto p = prepare(req);
    ASSERT_TRUE(p);
    auto err = mgr_->Commit(req.sandbox_id(), p);
    ASSERT_FALSE(err) << err.Message();
  }
  std::string record() const { return store_->raw(kSandboxFSStateKey).value_or("<none>"); }

  std::shared_ptr<fakes::FakeImageService> fake_ = std::make_shared<fakes::FakeImageService>();
  std::shared_ptr<fakes::MemoryStore> store_ = std::make_shared<fakes::MemoryStore>();
  // Has to stay below fake_ and store_: members are initialized in declaration order, and this
  // initializer reads both.
  std::shared_ptr<fsManager> mgr_ = newFSManager(fake_, {store_});
};

TEST_F(FSManagerTest, PrepareRewritesSourcesAndCommitWritesTheRecord) {
  // Opened before the first Prepare so that the search for credentials at the end covers the lines
  // logged by preparing as well as by committing.
  logging::Capture capture;
  auto req = imageStart("sbox-b", "reg/app:1");
  addS3Mount(&req, "/data", s3("dir/obj.bin", "AKID-B", "SECRET-B"), {"rbind", "ro"});
  // The URL holds the three characters that the record escapes, and must come back unescaped in
  // both the host path and the decoded record.
  addImageMount(&req, "/tools", "reg/tool:<b&c>");
  auto* host = req.add_mounts();
  host->set_target("/host");
  // An empty host path is still a source that has been set, which is different from no source at
  // all: this mount must pass through without the warning that the next one gets.
  host->set_host_path("");
  auto* none = req.add_mounts();
  none->set_target("/nothing");
  const v1::StartRequest original = req;

  auto p = prepare(req);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->RootfsPath(), fake_->ociPath("reg/app:1"));
  // The mount without a source is warned about but stays in the list, so the result has as many
  // entries as the request, in the same order.
  ASSERT_EQ(p->Mounts().size(), 4u);
  EXPECT_EQ(p->Mounts()[0].host_path(), fake_->ossFilePath("oss.example", "bkt", "dir/obj.bin"));
  EXPECT_THAT(p->Mounts()[0].options(), ElementsAre("rbind", "ro"));
  EXPECT_EQ(p->Mounts()[1].host_path(), fake_->ociPath("reg/tool:<b&c>"));
  EXPECT_EQ(p->Mounts()[2].source_case(), v1::Mount::kHostPath);
  EXPECT_EQ(p->Mounts()[3].source_case(), v1::Mount::SOURCE_NOT_SET);
  EXPECT_TRUE(anyLineHas(capture.Lines(), "mount /nothing has no source, skipping"));
  EXPECT_FALSE(anyLineHas(capture.Lines(), "mount /host has no source"));
  // Compares whole encodings: the host paths are put into the prepared copy, and the caller's
  // request must keep its object and image sources.
  EXPECT_EQ(req.SerializeAsString(), original.SerializeAsString());

  ASSERT_FALSE(mgr_->Commit("sbox-b", p));
  start(imageStart("sbox-a", "reg/app:2"));
  EXPECT_EQ(record(),
            R"({"items":{"sbox-a":{"rootfs":"EAEaCXJlZy9hcHA6Mg=="},)"
            R"("sbox-b":{"rootfs":"EAEaCXJlZy9hcHA6MQ==",)"
            R"("s3":[{"endpoint":"oss.example","bucket":"bkt","object":"dir/obj.bin",)"
            R"("access_key_id":"AKID-B","access_key_secret":"SECRET-B"}],)"
            R"("oci":["reg/tool:\u003cb\u0026c\u003e"]}}})");
  auto decoded = decodeSandboxFSStates(record());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->at("sbox-b").oci, std::vector<std::string>{"reg/tool:<b&c>"});
  EXPECT_EQ(decoded->at("sbox-b").s3.at(0).access_key_secret(), "SECRET-B");

  // The record just checked holds both values in clear, so the log is the place where they must
  // not show up.
  for (const auto& line : capture.Lines()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("AKID-B")));
    EXPECT_THAT(line, ::testing::Not(HasSubstr("SECRET-B")));
  }
}

// An object mount is shared only under the same credentials: another set is put to the image
// service, which mounts it or refuses it, and a refusal fails that prepare alone.
TEST_F(FSManagerTest, ObjectMountIsSharedOnlyUnderTheSameCredentials) {
  logging::Capture capture;
  // The refusal is tied to the access key, so it affects only requests that use this key and
  // leaves the mounts of the other two sets alone.
  fake_->denyAccessKey("AK-WRONG");
  auto a = imageStart("sbox-a", "reg/app:1");
  addS3Mount(&a, "/data", s3("obj", "AK-ONE", "SK-ONE"));
  auto b = imageStart("sbox-b", "reg/app:1");
  addS3Mount(&b, "/data", s3("obj", "AK-TWO", "SK-TWO"));
  addS3Mount(&b, "/again", s3("obj", "AK-TWO", "SK-TWO"));  // twice in one request: two references
  auto same = imageStart("sbox-same", "reg/app:1");
  addS3Mount(&same, "/data", s3("obj", "AK-ONE", "SK-ONE"));
  start(a);
  start(b);
  // sbox-b has two references under AK-TWO but caused one call: the second found the entry of its
  // own set. The image is missing from its calls because sbox-a's root filesystem already had it
  // mounted.
  EXPECT_THAT(fake_->calls(), ElementsAre("MountOCI reg/app:1", "MountOSS oss.example bkt obj AK-ONE",
                                          "MountOSS oss.example bkt obj AK-TWO"));
  start(same);
  EXPECT_EQ(fake_->count("MountOSS"), 2);  // the same set shares its mount without a call
  // One from sbox-a, two from sbox-b and one from sbox-same, summed over both credential sets.
  EXPECT_EQ(mgr_->s3().Refcount(s3("obj")), 4);

  // A known ID with another secret, or a key the store refuses, is put to the image service too.
  for (const auto& [ak, sk] : {std::pair{"AK-ONE", "SK-GUESS"}, std::pair{"AK-WRONG", "SK-ONE"}}) {
    auto c = imageStart("sbox-c", "reg/app:1");
    addS3Mount(&c, "/data", s3("obj", ak, sk));
    // Taken anew in each round, since the attempt counts as a call whether it is mounted or
    // refused: the total goes from 2 to 3 for the guessed secret and to 4 for the refused key.
    const int before = fake_->count("MountOSS");
    auto p = mgr_->Prepare(c);
    // `ak` is a plain character pointer here; without the conversion this would compare addresses
    // instead of text.
    if (std::string(ak) == "AK-WRONG") {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().Message(),
                "failed to mount S3: failed to mount S3 bkt/obj: access denied to bkt/obj: invalid "
                "access key");
    } else {
      ASSERT_TRUE(p);
      (*p)->Rollback();
    }
    EXPECT_EQ(fake_->count("MountOSS"), before + 1) << ak << " " << sk;
  }
  // Neither round leaves a trace: the rollback gave back the reference taken under SK-GUESS, and
  // the refused mount never became one.
  EXPECT_EQ(mgr_->s3().Refcount(s3("obj")), 4);

  // These two releases empty the AK-ONE set, but the image service knows one mount for the object
  // whatever the credentials, so it must stay until sbox-b's two references are gone as well.
  // Unmounting per set would pull it from under sbox-b.
  ASSERT_FALSE(mgr_->Release("sbox-a"));
  ASSERT_FALSE(mgr_->Release("sbox-same"));
  EXPECT_TRUE(fake_->mountedOSS("oss.example", "bkt", "obj"));  // sbox-b holds it still
  ASSERT_FALSE(mgr_->Release("sbox-b"));
  EXPECT_FALSE(fake_->mountedOSS("oss.example", "bkt", "obj"));
  // Three credential sets were mounted in this test, and still there is a single unmount, made by
  // the last holder.
  EXPECT_EQ(fake_->count("UmountOSS"), 1);
  EXPECT_EQ(fake_->count("UmountOCI"), 1);
  EXPECT_EQ(mgr_->s3().Size(), 0u);
  EXPECT_EQ(record(), R"({"items":{}})");
  for (const auto& line : capture.Lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("SK-")));
}

// Restored sandboxes hold the object under the credentials their records carry: after a restart,
// a new sandbox with the same set shares the mount, one with another set is asked for.
TEST_F(FSManagerTest, RestoredObjectMountKeepsItsRecordedCredentials) {
  {
    // The earlier run has its own image service, so its mounts do not show in fake_. It ends
    // without Shutdown or Release, either of which would take sbox-a out of the record that the
    // restart depends on.
    auto earlier = newFSManager(std::make_shared<fakes::FakeImageService>(), {store_});
    auto a = imageStart("sbox-a", "reg/app:1");
    addS3Mount(&a, "/data", s3("obj", "AK-ONE", "SK-ONE"));
    auto p = earlier->Prepare(a);
    ASSERT_TRUE(p);
    ASSERT_FALSE(earlier->Commit("sbox-a", *p));
  }
  ASSERT_FALSE(mgr_->Restore([](const std::string&) { return true; }));
  // Restoring repeats the mounts with the access key from the record. That the secret came along
  // too shows below, where the same pair shares the mount and a different secret does not.
  EXPECT_THAT(fake_->calls(), ElementsAre("MountOCI reg/app:1", "MountOSS oss.example bkt obj AK-ONE"));
  auto same = imageStart("sbox-same", "reg/app:1");
  addS3Mount(&same, "/data", s3("obj", "AK-ONE", "SK-ONE"));
  start(same);
  EXPECT_EQ(fake_->count("MountOSS"), 1);
  auto other = imageStart("sbox-other", "reg/app:1");
  addS3Mount(&other, "/data", s3("obj", "AK-ONE", "SK-OTHER"));
  start(other);
  EXPECT_EQ(fake_->count("MountOSS"), 2);
  // The restored sandbox, the one that shares its set and the one with the other secret count one
  // each.
  EXPECT_EQ(mgr_->s3().Refcount(s3("obj")), 3);
  for (const auto* id : {"sbox-a", "sbox-same", "sbox-other"}) ASSERT_FALSE(mgr_->Release(id));
  EXPECT_FALSE(fake_->mountedOSS("oss.example", "bkt", "obj"));
  EXPECT_EQ(fake_->count("UmountOSS"), 1);
}

// An object root filesystem is mounted with its own request's credentials, even when the object
// is mounted already: the image service sees each access key, and a key it refuses fails the
// prepare without touching the others' mount.
TEST_F(FSManagerTest, ObjectRootfsIsMountedWithItsOwnCredentials) {
  auto s3Rootfs = [](const std::string& id, const std::string& ak) {
    auto req = imageStart(id, "");
    // The type is what selects the object source; the image URL that imageStart set is empty.
    req.mutable_rootfs()->set_type(v1::S3);
    *req.mutable_rootfs()->mutable_s3_config() = s3("root.img", ak, "SK-" + ak);
    return req;
  };
  fake_->denyAccessKey("AK-WRONG");
  start(s3Rootfs("sbox-a", "AK-ONE"));
  start(s3Rootfs("sbox-b", "AK-TWO"));
  // Extra mounts with equal credentials may share without a call, but here two sets are in play,
  // so the second start must reach the image service although the object is mounted already.
  EXPECT_EQ(fake_->count("MountOSS"), 2);
  EXPECT_THAT(fake_->calls(), ElementsAre("MountOSS oss.example bkt root.img AK-ONE",
                                          "MountOSS oss.example bkt root.img AK-TWO"));

  auto refused = mgr_->Prepare(s3Rootfs("sbox-c", "AK-WRONG"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("access denied to bkt/root.img"));
  // The refused attempt is counted as a call, which shows that the key was put to the image
  // service and not turned down by the manager itself.
  EXPECT_EQ(fake_->count("MountOSS"), 3);
  // No key of the call, nor the secret, shows in the error.
  EXPECT_THAT(refused.error().Message(), ::testing::Not(HasSubstr("AK-")));

  ASSERT_FALSE(mgr_->Release("sbox-a"));
  EXPECT_TRUE(fake_->mountedOSS("oss.example", "bkt", "root.img"));
  ASSERT_FALSE(mgr_->Release("sbox-b"));
  EXPECT_FALSE(fake_->mountedOSS("oss.example", "bkt", "root.img"));
  EXPECT_EQ(fake_->count("UmountOSS"), 1);
}

// The root-filesystem cache and the mount tables count separately, each seeing only its own
// holders. These steps check that the count beneath them joins the two, in both orders of release.
TEST_F(FSManagerTest, OneImageAsRootfsAndAsMountIsOneMountAndOneUnmount) {
  auto req = imageStart("sbox-a", "reg/app:1");
  addImageMount(&req, "/same", "reg/app:1");
  v1::RootfsConfig s3Root;
  s3Root.set_type(v1::S3);
  *s3Root.mutable_s3_config() = s3("root.img", "AK-ROOT");
  auto other = imageStart("sbox-b", "");
  *other.mutable_rootfs() = s3Root;
  addS3Mount(&other, "/root-again", s3("root.img", "AK-MOUNT"));

  start(req);
  start(other);
  // sbox-a uses reg/app:1 twice, once through the cache and once through the mount table, and the
  // second use finds it mounted.
  EXPECT_EQ(fake_->count("MountOCI"), 1);
  // The object's two credential sets are each put to the service, for one mount.
  EXPECT_EQ(fake_->count("MountOSS"), 2);

  // The root filesystem's release comes first; the mount still holds the image.
  ASSERT_FALSE(mgr_->Release("sbox-a"));
  ASSERT_FALSE(mgr_->Release("sbox-b"));
  // Each sandbox gave back two references to one mount. An unmount for each table would make this
  // 2.
  EXPECT_EQ(fake_->count("UmountOCI"), 1);
  EXPECT_EQ(fake_->count("UmountOSS"), 1);
  EXPECT_FALSE(fake_->mountedOCI("reg/app:1"));

  // And the other way round: the mount table lets go first while a root filesystem still holds
  // the image.
  start(imageStart("sbox-d", "reg/app:1"));
  auto mountOnly = imageStart("sbox-c", "reg/base:1");
  addImageMount(&mountOnly, "/app", "reg/app:1");
  start(mountOnly);
  // One from the first half plus two here. sbox-c's mount of reg/app:1 adds none, since sbox-d
  // holds that image as its root filesystem.
  EXPECT_EQ(fake_->count("MountOCI"), 3);  // reg/app:1 again, and reg/base:1
  // Takes the mount table's count of reg/app:1 to zero while the cache still has a holder, so only
  // reg/base:1, which nobody else uses, may be unmounted.
  ASSERT_FALSE(mgr_->Release("sbox-c"));
  EXPECT_TRUE(fake_->mountedOCI("reg/app:1"));
  EXPECT_EQ(fake_->count("UmountOCI"), 2);  // reg/base:1 only
  ASSERT_FALSE(mgr_->Release("sbox-d"));
  EXPECT_FALSE(fake_->mountedOCI("reg/app:1"));
  EXPECT_EQ(fake_->count("UmountOCI"), 3);
}

// Each case adds one bad mount behind a root filesystem, an object and an image that are all good,
// then checks that none of the three stays mounted and that the cache is empty.
TEST_F(FSManagerTest, PrepareFailuresDropEverythingTaken) {
  struct Case {
    std::string name;
    // Appends the bad mount to a request that already has two good ones, so that the failure comes
    // last in request order.
    std::function<void(v1::StartRequest*)> mounts;
    std::string want;
  } cases[] = {
      {"object without ro",
       [](v1::StartRequest* r) { addS3Mount(r, "/data", s3("obj"), {"rbind", "rw"}); },
       "invalid S3 mount: mount target \"/data\" must include the \"ro\" option: S3/image mounts "
       "are read-only"},
      {"image without ro", [](v1::StartRequest* r) { addImageMount(r, "/img", "reg/t:1", {}); },
       "invalid image mount: mount target \"/img\" must include the \"ro\" option: S3/image "
       "mounts are read-only"},
      {"object without bucket",
       [](v1::StartRequest* r) {
         auto c = s3("obj");
         // Cleared after the helper filled it in: the config is present but incomplete, which is
         // an error and not a mount without a source. The message names the three fields and
         // leaves the credentials out.
         c.clear_bucket();
         addS3Mount(r, "/data", c);
       },
       "failed to mount S3: s3_config missing required fields: endpoint=\"oss.example\", "
       "bucket=\"\", object=\"obj\""},
      {"image that does not mount",
       [](v1::StartRequest* r) { addImageMount(r, "/img", "reg/broken:1"); },
       "failed to mount OCI image: failed to mount OCI image reg/broken:1: pull failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = imageStart("sbox-a", "reg/app:1");
    addS3Mount(&req, "/first", s3("first"));
    addImageMount(&req, "/ok", "reg/ok:1");
    c.mounts(&req);
    fake_->failImage("reg/broken:1", errord::Error::New("pull failed"));
    auto p = mgr_->Prepare(req);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), c.want);
    EXPECT_FALSE(fake_->mountedOCI("reg/app:1"));
    EXPECT_FALSE(fake_->mountedOCI("reg/ok:1"));
    EXPECT_FALSE(fake_->mountedOSS("oss.example", "bkt", "first"));
    // An image that is not mounted could still have an entry in the cache; zero here rules that
    // out. The manager is shared by all the cases, so a leftover would also disturb the next one.
    EXPECT_EQ(mgr_->rootfs().RuntimeCount(), 0u);
  }
}

TEST_F(FSManagerTest, CommitRules) {
  auto req = imageStart("sbox-a", "reg/app:1");
  auto p = prepare(req);
  ASSERT_TRUE(p);
  EXPECT_EQ(mgr_->Commit("", p).Message(),
            "sandbox filesystem commit requires an ID and prepared state");
  EXPECT_EQ(mgr_->Commit("sbox-a", nullptr).Message(),
            "sandbox filesystem commit requires an ID and prepared state");

  // A failed write leaves the references with the prepared filesystem.
  store_->failOn("StoreRaw", errord::Error::New("disk full"));
  // The manager's tables are rolled back with the failed write: the sandbox is not committed, yet
  // the image stays mounted, because the references are still the prepared filesystem's. That lets
  // the same object be committed again below.
  EXPECT_EQ(mgr_->Commit("sbox-a", p).Message(),
            "persist filesystem state for sandbox sbox-a: store sandbox filesystem state: disk full");
  EXPECT_FALSE(mgr_->Committed("sbox-a"));
  EXPECT_TRUE(fake_->mountedOCI("reg/app:1"));
  // An empty error ends the injected failure.
  store_->failOn("StoreRaw", {});

  ASSERT_FALSE(mgr_->Commit("sbox-a", p));
  const std::string written = record();
  auto second = prepare(imageStart("sbox-b", "reg/other:1"));
  // A second commit under a taken ID must change neither the tables nor the record. `second` keeps
  // its references, so the caller has to roll it back, and its image goes then.
  EXPECT_EQ(mgr_->Commit("sbox-a", second).Message(),
            "filesystem state for sandbox sbox-a already exists");
  EXPECT_EQ(record(), written);
  second->Rollback();
  EXPECT_FALSE(fake_->mountedOCI("reg/other:1"));

  // After the hand-over a stray rollback must not drop what the manager now holds.
  p->Rollback();
  EXPECT_TRUE(fake_->mountedOCI("reg/app:1"));
  EXPECT_TRUE(mgr_->Committed("sbox-a"));
}

TEST_F(FSManagerTest, RollbackTwiceDropsEachReferenceOnce) {
  auto a = imageStart("sbox-a", "reg/app:1");
  addImageMount(&a, "/t", "reg/tool:1");
  start(a);
  auto b = imageStart("sbox-b", "reg/app:1");
  addImageMount(&b, "/t", "reg/tool:1");
  auto p = prepare(b);
  ASSERT_TRUE(p);
  // One reference each for the committed sbox-a and the prepared sbox-b.
  EXPECT_EQ(mgr_->oci().Refcount("reg/tool:1"), 2);
  p->Rollback();
  // If this call dropped again what the first had dropped, the count would go from 1 to 0 and the
  // image would be unmounted under sbox-a.
  p->Rollback();
  EXPECT_EQ(p->RootfsPath(), "");
  EXPECT_EQ(mgr_->oci().Refcount("reg/tool:1"), 1);
  EXPECT_TRUE(fake_->mountedOCI("reg/app:1"));
  EXPECT_TRUE(fake_->mountedOCI("reg/tool:1"));
  // Both images still have sbox-a as a holder, so the rollback gives back counts without reaching
  // the image service.
  EXPECT_EQ(fake_->count("UmountOCI"), 0);
}

TEST_F(FSManagerTest, ReleaseRules) {
  // Never committed: nothing unmounted, the record written unchanged.
  ASSERT_FALSE(mgr_->Release("sbox-x"));
  // The store had no record before, so this text proves that even a release of an unknown ID
  // writes one.
  EXPECT_EQ(record(), R"({"items":{}})");
  EXPECT_FALSE(mgr_->Release(""));

  auto a = imageStart("sbox-a", "reg/app:1");
  addS3Mount(&a, "/d", s3("obj"));
  start(a);
  store_->failOn("StoreRaw", errord::Error::New("disk full"));
  EXPECT_EQ(mgr_->Release("sbox-a").Message(),
            "persist released filesystem state for sandbox sbox-a: store sandbox filesystem "
            "state: disk full");
  // The write comes before the references are dropped. When it fails, the sandbox is still
  // committed and its mounts are up, in step with the record that still lists it, and the release
  // can be repeated.
  EXPECT_TRUE(mgr_->Committed("sbox-a"));
  EXPECT_TRUE(fake_->mountedOCI("reg/app:1"));
  EXPECT_TRUE(fake_->mountedOSS("oss.example", "bkt", "obj"));
  store_->failOn("StoreRaw", {});

  // A failing unmount is a warning; the release succeeds and the entry is gone.
  logging::Capture capture;
  // From here on the write succeeds and the unmount fails. By then the record no longer lists the
  // sandbox, so the failure is only logged, once by the mount table and once by the manager with
  // the sandbox's ID.
  fake_->failOn("UmountOSS", errord::Error::New("daemon busy"));
  ASSERT_FALSE(mgr_->Release("sbox-a"));
  EXPECT_FALSE(mgr_->Committed("sbox-a"));
  EXPECT_EQ(mgr_->s3().Size(), 0u);
  EXPECT_TRUE(anyLineHas(capture.Lines(), "failed to unmount S3 for sandbox sbox-a: daemon busy"));
  EXPECT_TRUE(anyLineHas(capture.Lines(), "s3mount: failed to unmount S3 bkt/obj: daemon busy"));
}

TEST_F(FSManagerTest, RestoreWithoutARecordDoesNothing) {
  ASSERT_FALSE(mgr_->Restore([](const std::string&) { return true; }));
  EXPECT_TRUE(fake_->calls().empty());
  // Restore must not leave an empty record behind when it found none.
  EXPECT_FALSE(store_->raw(kSandboxFSStateKey));

  auto storeless = newFSManager(fake_);
  // A null predicate would throw if it were called; with no store there is no sandbox to ask
  // about.
  ASSERT_FALSE(storeless->Restore(nullptr));
  start(imageStart("sbox-a", "reg/app:1"));
}

TEST_F(FSManagerTest, RestoreTakesOverLiveSandboxesFirstAndDropsOrphans) {
  {
    // What an earlier run left: "sbox-0" is gone now, "sbox-9" and "sbox-5" still run.
    auto earlier = newFSManager(std::make_shared<fakes::FakeImageService>(), {store_});
    // The orphan has the lowest ID and shares an image with sbox-9. In plain ID order it would
    // mount reg/shared:1 and unmount it again before sbox-9 came to take it.
    auto orphan = imageStart("sbox-0", "reg/orphan:1");
    addImageMount(&orphan, "/shared", "reg/shared:1");
    addS3Mount(&orphan, "/obj", s3("obj"));
    auto live = imageStart("sbox-9", "reg/live:1");
    addImageMount(&live, "/shared", "reg/shared:1");
    auto other = imageStart("sbox-5", "reg/live:1");
    for (const auto* r : {&orphan, &live, &other}) {
      auto p = earlier->Prepare(*r);
      ASSERT_TRUE(p);
      ASSERT_FALSE(earlier->Commit(r->sandbox_id(), *p));
    }
  }
  ASSERT_FALSE(mgr_->Restore([](const std::string& id) { return id != "sbox-0"; }));
  // sbox-5 mounts reg/live:1, then sbox-9 shares that and mounts reg/shared:1. The orphan then
  // mounts only what is its own, an image and an object, and gives both back at once. Its use of
  // reg/shared:1 causes no call, as sbox-9 holds it: the count goes from 1 to 2 and back.
  EXPECT_THAT(fake_->calls(),
              ElementsAre("MountOCI reg/live:1", "MountOCI reg/shared:1", "MountOCI reg/orphan:1",
                          "MountOSS oss.example bkt obj AK", "UmountOCI reg/orphan:1",
                          "UmountOSS oss.example bkt obj"));
  EXPECT_EQ(mgr_->oci().Refcount("reg/shared:1"), 1);
  EXPECT_TRUE(fake_->mountedOCI("reg/shared:1"));
  EXPECT_TRUE(mgr_->Committed("sbox-5"));
  EXPECT_TRUE(mgr_->Committed("sbox-9"));
  EXPECT_FALSE(mgr_->Committed("sbox-0"));
  // The record is written again without the orphan, so the next restart does not take it up a
  // second time.
  EXPECT_EQ(record(), R"({"items":{"sbox-5":{"rootfs":"EAEaCnJlZy9saXZlOjE="},)"
                      R"("sbox-9":{"rootfs":"EAEaCnJlZy9saXZlOjE=","oci":["reg/shared:1"]}}})");

  // The restored sandboxes release like any other.
  ASSERT_FALSE(mgr_->Release("sbox-9"));
  ASSERT_FALSE(mgr_->Release("sbox-5"));
  EXPECT_FALSE(fake_->mountedOCI("reg/shared:1"));
  EXPECT_FALSE(fake_->mountedOCI("reg/live:1"));
}

TEST_F(FSManagerTest, RestoreFailureKeepsTheRecord) {
  {
    auto earlier = newFSManager(std::make_shared<fakes::FakeImageService>(), {store_});
    for (const auto* id : {"sbox-1", "sbox-2", "sbox-3"}) {
      auto req = imageStart(id, std::string("reg/") + id);
      // This manager's image service has no failures set, so all three sandboxes commit; the
      // images fail only for the manager that restores them.
      if (std::string(id) == "sbox-3") addImageMount(&req, "/m", "reg/broken:1");
      auto p = earlier->Prepare(req);
      ASSERT_TRUE(p);
      ASSERT_FALSE(earlier->Commit(id, *p));
    }
  }
  const std::string written = record();
  fake_->failImage("reg/sbox-2", errord::Error::New("gone"));
  fake_->failImage("reg/broken:1", errord::Error::New("gone too"));
  auto err = mgr_->Restore([](const std::string&) { return true; });
  ASSERT_TRUE(err);
  // One failed sandbox does not stop the rest: sbox-3 is tried after sbox-2, and their errors are
  // joined by a newline in ID order.
  EXPECT_EQ(err.Message(),
            "sandbox sbox-2: restore rootfs: failed to create rootfs with config "
            "{IMAGE      reg/sbox-2 }: gone\n"
            "sandbox sbox-3: restore OCI mount: failed to mount OCI image reg/broken:1: gone too");
  // sbox-2 and sbox-3 stay on record although they were not taken over, so a later start can try
  // them again.
  EXPECT_EQ(record(), written);
  EXPECT_TRUE(mgr_->Committed("sbox-1"));
  EXPECT_FALSE(mgr_->Committed("sbox-3"));
  // sbox-3 had its root filesystem before its mount failed, and has to give it back.
  EXPECT_FALSE(fake_->mountedOCI("reg/sbox-3"));  // what the failed sandbox took is dropped

  store_->setRaw(kSandboxFSStateKey, "{not json");
  // Each of these checks uses a new manager, since mgr_ already holds sbox-1. They go from the
  // outside in: text that is not JSON, a sandbox without a root filesystem, then one whose bytes
  // do not parse as a RootfsConfig.
  EXPECT_THAT(newFSManager(fake_, {store_})->Restore(nullptr).Message(),
              ::testing::StartsWith("decode sandbox filesystem state: "));
  store_->setRaw(kSandboxFSStateKey, R"({"items":{"sbox-1":{}}})");
  EXPECT_EQ(newFSManager(fake_, {store_})->Restore(nullptr).Message(),
            "sandbox sbox-1: rootfs source is missing");
  store_->setRaw(kSandboxFSStateKey, R"({"items":{"sbox-1":{"rootfs":"/w=="}}})");
  EXPECT_THAT(newFSManager(fake_, {store_})->Restore(nullptr).Message(),
              ::testing::StartsWith("sandbox sbox-1: unmarshal rootfs source: "));
  // A store that cannot be read is an error, unlike a store without a record, which counts as
  // nothing to restore.
  store_->failOn("LoadRaw", errord::Error::New("locked"));
  EXPECT_EQ(newFSManager(fake_, {store_})->Restore(nullptr).Message(),
            "load sandbox filesystem state: locked");
}

TEST_F(FSManagerTest, ShutdownUnmountsEverythingOnceAndRecordsNoSandbox) {
  auto a = imageStart("sbox-a", "reg/app:1");
  addImageMount(&a, "/t", "reg/tool:1");
  addS3Mount(&a, "/o", s3("obj"));
  auto b = imageStart("sbox-b", "reg/app:1");
  addImageMount(&b, "/t", "reg/tool:1");
  auto nul = s3("obj");
  // The explicit length keeps the NUL, 3 + 1 + 4 = 8 bytes; without it the name would end at
  // "bad". Table keys join endpoint, bucket and object by NUL, so this one splits into four parts
  // instead of three.
  nul.set_object(std::string("bad\0name", 8));
  addS3Mount(&b, "/n", nul);
  start(a);
  start(b);
  logging::Capture capture;
  mgr_->Shutdown();
  EXPECT_EQ(record(), R"({"items":{}})");
  // One for reg/app:1 and one for reg/tool:1, although two sandboxes hold each of them.
  EXPECT_EQ(fake_->count("UmountOCI"), 2);
  EXPECT_EQ(fake_->count("UmountOSS"), 1);
  EXPECT_FALSE(fake_->mountedOCI("reg/app:1"));
  EXPECT_FALSE(fake_->mountedOCI("reg/tool:1"));
  EXPECT_FALSE(fake_->mountedOSS("oss.example", "bkt", "obj"));
  // The count of 2 shows that extra mounts are not given back sandbox by sandbox at shutdown: the
  // table unmounts the key once, whatever its count.
  EXPECT_TRUE(anyLineHas(capture.Lines(), "ocimount: cleanup remaining mount refcount=2 at " +
                                              fake_->ociPath("reg/tool:1")));
  // In this raw string the backslashes are part of the log line, where the key appears quoted and
  // then escaped once more.
  EXPECT_TRUE(anyLineHas(capture.Lines(), R"(s3mount: invalid key format, skipping: \"oss.example\\x00bkt\\x00bad\\x00name\")"));
  EXPECT_FALSE(mgr_->Committed("sbox-a"));

  store_->failOn("StoreRaw", errord::Error::New("disk full"));
  // Nothing is held any more, but the record is written all the same. Shutdown returns nothing, so
  // a failed write shows only in the log.
  mgr_->Shutdown();
  EXPECT_TRUE(anyLineHas(capture.Lines(),
                         "persist filesystem shutdown state: store sandbox filesystem state: disk full"));
}

TEST_F(FSManagerTest, WithoutAnImageServiceOnlyLocalSourcesWork) {
  // Has neither an image service nor a store, so the commit and release at the end also show that
  // both work with nothing to record.
  auto bare = newFSManager(nullptr);
  auto req = imageStart("sbox-a", "reg/app:1");
  auto p = bare->Prepare(req);
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().Message(), HasSubstr("image service is not available"));
  v1::StartRequest local;
  local.set_sandbox_id("sbox-l");
  local.mutable_rootfs()->set_type(v1::LOCAL);
  local.mutable_rootfs()->set_path("/");
  // With a local root filesystem the first step succeeds, and the extra mount alone makes this
  // Prepare fail.
  addImageMount(&local, "/m", "reg/app:1");
  p = bare->Prepare(local);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(),
            "failed to mount OCI image: failed to mount OCI image reg/app:1: image service is not "
            "available");
  local.clear_mounts();
  p = bare->Prepare(local);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->RootfsPath(), "/");
  ASSERT_FALSE(bare->Commit("sbox-l", *p));
  ASSERT_FALSE(bare->Release("sbox-l"));
}

// Starts and deletes of sandboxes that share one image, as root filesystem and as mount, never
// leave a holder without its mount, and leave nothing mounted at the end.
TEST_F(FSManagerTest, ConcurrentStartsAndReleasesKeepSharedMountsWhileHeld) {
  constexpr int kThreads = 6, kRounds = 30;
  // Counted across the threads and checked once they are done: a failed Prepare, a mount missing
  // while held, or an error from Commit or Release.
  std::atomic<int> violations{0};
  {
    // The inner scope is needed: a jthread joins when it is destroyed, so the checks below start
    // only after all the workers have ended.
    std::vector<std::jthread> workers;
    for (int t = 0; t < kThreads; t++) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < kRounds; i++) {
          std::string id = "sbox-" + std::to_string(t) + "-" + std::to_string(i);
          // Odd threads use reg/app:1 as root filesystem and as mount, even ones only as mount, so
          // the cache and the mount table keep competing to be its first and last holder.
          auto req = imageStart(id, t % 2 ? "reg/app:1" : "reg/base:1");
          addImageMount(&req, "/app", "reg/app:1");
          addS3Mount(&req, "/o", s3("obj", "AK" + std::to_string(t)));
          auto p = mgr_->Prepare(req);
          if (!p) {
            violations++;
            continue;
          }
          // Checked between Prepare and giving the references back, while this thread surely holds
          // both; another thread's last release must not have unmounted them.
          if (!fake_->mountedOCI("reg/app:1") || !fake_->mountedOSS("oss.example", "bkt", "obj")) {
            violations++;
          }
          // Rounds 0, 3, 6 and so on roll back: 10 of each thread's 30, while the other 20 commit
          // and release.
          if (i % 3 == 0) {
            (*p)->Rollback();
            continue;
          }
          // Release runs only if Commit gave no error, and an error from either counts as one
          // violation.
          if (mgr_->Commit(id, *p) || mgr_->Release(id)) violations++;
        }
      });
    }
  }
  EXPECT_EQ(violations.load(), 0);
  EXPECT_FALSE(fake_->mountedOCI("reg/app:1"));
  EXPECT_FALSE(fake_->mountedOCI("reg/base:1"));
  EXPECT_FALSE(fake_->mountedOSS("oss.example", "bkt", "obj"));
  // Images have no credentials, so each mount call has exactly one unmount. For the object several
  // sets may be mounted before one unmount, hence the weaker comparison below.
  EXPECT_EQ(fake_->count("MountOCI") , fake_->count("UmountOCI"));
  // Every thread has its own credential set, each put to the service; only the last holder of
  // the object unmounts it.
  EXPECT_GE(fake_->count("MountOSS"), fake_->count("UmountOSS"));
  EXPECT_GE(fake_->count("UmountOSS"), 1);
  EXPECT_EQ(mgr_->oci().Size(), 0u);
  EXPECT_EQ(mgr_->s3().Size(), 0u);
  EXPECT_EQ(record(), R"({"items":{}})");
}

}  // namespace
}  // namespace corvalod::server
