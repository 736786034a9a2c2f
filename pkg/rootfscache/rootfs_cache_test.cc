/*
 * Runs the root-filesystem cache against a fake image service whose calls can be counted, blocked
 * or made to fail. Requests go in through the manager, and the tests then check the mount and
 * unmount counts, the table sizes, the reference counts and the captured log lines. The threaded
 * tests hold one service call blocked, start a second thread against it, then unblock and join
 * before reading what the threads wrote.
 */
#include "pkg/rootfscache/rootfs_cache.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/logging/logging.h"
#include "test/fakes/image_service_fake.h"
#include "test/support/temp_dir.h"

namespace corvalod::langrtmanager {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Two requests with the same url and different ids give two runtimes on one root filesystem,
// because the id plays no part in the cache key.
v1::StartRequest imageRequest(const std::string& id, const std::string& url) {
  v1::StartRequest req;
  req.set_sandbox_id(id);
  req.mutable_rootfs()->set_type(v1::IMAGE);
  req.mutable_rootfs()->set_image_url(url);
  return req;
}

// Endpoint, bucket and object are fixed, so two of these requests can differ in their cache key by
// credentials alone.
v1::StartRequest s3Request(const std::string& id, const std::string& ak, const std::string& sk) {
  v1::StartRequest req;
  req.set_sandbox_id(id);
  req.mutable_rootfs()->set_type(v1::S3);
  auto* s3 = req.mutable_rootfs()->mutable_s3_config();
  s3->set_endpoint("oss.example");
  s3->set_bucket("bkt");
  s3->set_object("images/base.img");
  s3->set_access_key_id(ak);
  s3->set_access_key_secret(sk);
  return req;
}

v1::StartRequest localRequest(const std::string& id, const std::string& path) {
  v1::StartRequest req;
  req.set_sandbox_id(id);
  req.mutable_rootfs()->set_type(v1::LOCAL);
  req.mutable_rootfs()->set_path(path);
  return req;
}

// Matches anywhere in a line, so whatever the logger puts around the message does not matter.
bool anyLineHas(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// The framework builds a new fixture for each test, so call counts start at zero and no cache
// entry carries over.
class LangRTManagerTest : public ::testing::Test {
 protected:
  // Adds a temporary runtime and takes the caller's reference, so one DecRef by the test releases
  // it. A failure is reported with the non-fatal EXPECT and gives null, since ASSERT cannot be
  // used in a function that returns a value; callers check the pointer themselves.
  std::shared_ptr<LanguageRuntime> add(const v1::StartRequest& req) {
    auto rt = mgr_->AddLangRuntime(&req, true);
    EXPECT_TRUE(rt) << (rt ? "" : rt.error().Message());
    if (!rt) return nullptr;
    (*rt)->IncRef();
    return *rt;
  }

  // Declared before mgr_, whose initializer hands it to the mounter.
  std::shared_ptr<fakes::FakeImageService> fake_ = std::make_shared<fakes::FakeImageService>();
  std::shared_ptr<LangRTManager> mgr_ = NewLanguageRuntimeManager(NewDefaultMounter(fake_));
};

TEST_F(LangRTManagerTest, ConcurrentStartsOfOneImageMountOnce) {
  fake_->setImage("reg/app:1", {"PATH=/bin", "LANG=C"}, std::nullopt);
  fake_->block("MountOCI");
  std::shared_ptr<LanguageRuntime> a, b;
  std::jthread ta([&] { a = add(imageRequest("sbox-a", "reg/app:1")); });
  // Starting the second thread only once the first is inside the mount makes sbox-a the creator.
  ASSERT_TRUE(fake_->waitBlocked("MountOCI", 1));
  std::jthread tb([&] { b = add(imageRequest("sbox-b", "reg/app:1")); });
  // Gives sbox-b time to reach the wait. Should it arrive later, it finds the finished mount and
  // the checks below still hold.
  std::this_thread::sleep_for(50ms);
  fake_->unblock("MountOCI");
  ta.join();
  tb.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(fake_->count("MountOCI"), 1);
  EXPECT_EQ(a->Rootfs(), b->Rootfs());
  EXPECT_EQ(b->Rootfs()->Path(), fake_->ociPath("reg/app:1"));
  EXPECT_EQ(b->Rootfs()->Env(), (std::vector<std::string>{"PATH=/bin", "LANG=C"}));
  // One reference for each runtime: sbox-a and sbox-b make 2.
  EXPECT_EQ(a->Rootfs()->RefCount(), 2);

  // The first of the two to go unmounts nothing; the second unmounts once.
  a->DecRef();
  // The count went from 2 to 1, so the mount stays, while the temporary sbox-a has already left
  // the runtime table.
  EXPECT_EQ(fake_->count("UmountOCI"), 0);
  EXPECT_EQ(mgr_->RuntimeCount(), 1u);
  b->DecRef();
  EXPECT_EQ(fake_->count("UmountOCI"), 1);
  // The runtime still owns its RootFS object after the release, so the deleted mark can be read
  // here.
  EXPECT_TRUE(b->Rootfs()->Deleted());
  EXPECT_EQ(mgr_->RuntimeCount(), 0u);
  EXPECT_EQ(mgr_->RootfsCount(), 0u);
}

TEST_F(LangRTManagerTest, ObjectWithOtherCredentialsIsAnotherEntryAndNeverLogsThem) {
  // Starts before the first add so that the lines about creation are captured too.
  logging::Capture capture;
  auto a = add(s3Request("sbox-a", "AKID-ONE", "SECRET-ONE"));
  auto b = add(s3Request("sbox-b", "AKID-TWO", "SECRET-TWO"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Rootfs(), b->Rootfs());
  EXPECT_EQ(fake_->count("MountOSS"), 2);
  EXPECT_EQ(mgr_->RootfsCount(), 2u);
  // The object's file inside the service's mount, not the mount point.
  EXPECT_EQ(a->Rootfs()->Path(), fake_->ossFilePath("oss.example", "bkt", "images/base.img"));
  a->DecRef();
  b->DecRef();
  // Read after both releases, so the unmount path is covered by the search for credentials as
  // well.
  auto lines = capture.Lines();
  // The two spaces before the closing brace are the separators of the empty image URL and path.
  EXPECT_TRUE(anyLineHas(lines, "rootfs {S3 oss.example bkt images/base.img ****** ******  } "
                                "not exists, try to create it"));
  for (const auto& line : lines) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("AKID")));
    EXPECT_THAT(line, ::testing::Not(HasSubstr("SECRET")));
  }
}

// A local source is checked with stat and used at its own path, with no environment and no image
// process.
TEST_F(LangRTManagerTest, LocalRootfsIsUsedInPlace) {
  testsupport::TempDir dir;
  auto missing = dir.Sub("nope");
  auto req = localRequest("sbox-a", missing);
  auto failed = mgr_->AddLangRuntime(&req, true);
  ASSERT_FALSE(failed);
  // Seven spaces follow LOCAL: one for each of the six empty fields between, and one before the
  // path.
  EXPECT_EQ(failed.error().Message(),
            "failed to create rootfs with config {LOCAL       " + missing +
                "}: failed to stat local rootfs path " + missing + ": stat " + missing +
                ": no such file or directory");
  EXPECT_EQ(mgr_->RootfsCount(), 0u);
  EXPECT_EQ(mgr_->RuntimeCount(), 0u);

  // The same id can be used again because the failed attempt left no runtime behind.
  auto rt = add(localRequest("sbox-a", dir.path()));
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->Rootfs()->Path(), dir.path());
  EXPECT_TRUE(rt->Rootfs()->Env().empty());
  auto process = rt->Rootfs()->ResolveImageProcess();
  ASSERT_FALSE(process);
  EXPECT_EQ(process.error().Message(), "image process config requires an image rootfs");
  rt->DecRef();
  // Covers the release too: neither mounting nor unmounting a local path reaches the image
  // service.
  EXPECT_TRUE(fake_->calls().empty());
}

TEST_F(LangRTManagerTest, FailedMountIsNotCached) {
  // The failure is set together with a block, so the second caller can arrive while the doomed
  // mount is still running.
  fake_->failOn("MountOCI", errord::Error::New("manifest unknown"));
  fake_->block("MountOCI");
  // Each thread writes only its own element, and both are read after the joins.
  std::vector<errord::Error> errs(2);
  auto req1 = imageRequest("sbox-a", "reg/app:1");
  auto req2 = imageRequest("sbox-b", "reg/app:1");
  std::jthread t1([&] {
    auto r = mgr_->AddLangRuntime(&req1, true);
    if (!r) errs[0] = r.error();
  });
  ASSERT_TRUE(fake_->waitBlocked("MountOCI", 1));
  std::jthread t2([&] {
    auto r = mgr_->AddLangRuntime(&req2, true);
    if (!r) errs[1] = r.error();
  });
  std::this_thread::sleep_for(50ms);
  fake_->unblock("MountOCI");
  t1.join();
  t2.join();
  // The creator wraps the failure; a caller that waited on it receives it as it is (or, when it
  // came late, tries itself and wraps its own).
  EXPECT_EQ(errs[0].Message(),
            "failed to create rootfs with config {IMAGE      reg/app:1 }: manifest unknown");
  EXPECT_THAT(errs[1].Message(), HasSubstr("manifest unknown"));
  EXPECT_EQ(mgr_->RootfsCount(), 0u);

  // An empty error switches the failure off again.
  fake_->failOn("MountOCI", {});
  // This is 1 if the second caller waited on the first, or 2 if it came late and tried itself, so
  // the check below is relative.
  int before = fake_->count("MountOCI");
  auto rt = add(imageRequest("sbox-c", "reg/app:1"));
  ASSERT_TRUE(rt);
  EXPECT_EQ(fake_->count("MountOCI"), before + 1);
}

TEST_F(LangRTManagerTest, StartDuringLastReleaseRetriesWithAFreshMount) {
  logging::Capture capture;
  auto a = add(imageRequest("sbox-a", "reg/app:1"));
  ASSERT_TRUE(a);
  // Keeping the old object alive means its address cannot be reused, which makes the later pointer
  // comparison meaningful.
  auto old = a->Rootfs();
  fake_->block("UmountOCI");
  std::jthread releaser([&] { a->DecRef(); });
  // From here the release is inside its unmount and holds the old root filesystem's lock.
  ASSERT_TRUE(fake_->waitBlocked("UmountOCI", 1));
  std::shared_ptr<LanguageRuntime> b;
  std::jthread starter([&] { b = add(imageRequest("sbox-b", "reg/app:1")); });
  // The starter finds the root filesystem that is being released and waits for its lock.
  std::this_thread::sleep_for(200ms);
  // The retry line expected at the end is logged only if the starter found the old entry before
  // this point.
  fake_->unblock("UmountOCI");
  releaser.join();
  starter.join();
  ASSERT_TRUE(b);
  EXPECT_NE(b->Rootfs(), old);
  EXPECT_FALSE(b->Rootfs()->Deleted());
  // Only sbox-b counts here; the reference of sbox-a ended with the old root filesystem.
  EXPECT_EQ(b->Rootfs()->RefCount(), 1);
  EXPECT_EQ(fake_->count("MountOCI"), 2);
  // The second mount must come after the unmount of the first. In the other order the image would
  // end up unmounted under sbox-b.
  EXPECT_TRUE(fake_->mountedOCI("reg/app:1"));
  EXPECT_TRUE(anyLineHas(capture.Lines(),
                         "Get reference of rootfs {IMAGE      reg/app:1 } failed: this rootfs has "
                         "already been deleted, retry"));
}

TEST_F(LangRTManagerTest, ExistingRuntimeIsReturnedWithoutMounting) {
  auto a = add(imageRequest("sbox-a", "reg/app:1"));
  ASSERT_TRUE(a);
  // The same id with another image: the runtime that exists wins and the new source is not
  // mounted.
  auto again = imageRequest("sbox-a", "reg/other:2");
  // No IncRef follows, so the count stays at 1. The false flag is applied to the existing runtime.
  auto same = mgr_->AddLangRuntime(&again, false);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, a);
  EXPECT_EQ(fake_->count("MountOCI"), 1);
  // Now not temporary: dropping the count to zero keeps the runtime and its mount.
  a->DecRef();
  EXPECT_EQ(mgr_->RuntimeCount(), 1u);
  EXPECT_EQ(fake_->count("UmountOCI"), 0);
}

TEST_F(LangRTManagerTest, ImageProcessIsAskedOnceAndKept) {
  imageconfig::Process proc{{"/entry"}, {"run"}, "/app", "nobody"};
  // The mount answer carries no process here, so the first resolve has to ask the service.
  fake_->setImage("reg/app:1", {}, proc, /*processOnMount=*/false);
  auto rt = add(imageRequest("sbox-a", "reg/app:1"));
  ASSERT_TRUE(rt);
  auto first = rt->Rootfs()->ResolveImageProcess();
  auto second = rt->Rootfs()->ResolveImageProcess();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, proc);
  EXPECT_EQ(*second, proc);
  EXPECT_EQ(fake_->count("ImageProcess"), 1);

  // An image without a process, and a mount that brought one.
  fake_->setImage("reg/bare:1", {}, std::nullopt, false);
  auto bare = add(imageRequest("sbox-b", "reg/bare:1"));
  auto none = bare->Rootfs()->ResolveImageProcess();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "image process config is unavailable");
  fake_->setImage("reg/full:1", {}, proc, true);
  auto full = add(imageRequest("sbox-c", "reg/full:1"));
  ASSERT_TRUE(full->Rootfs()->ResolveImageProcess());
  // One question for reg/app:1 and one for reg/bare:1; reg/full:1 brought its process with the
  // mount and needed none.
  EXPECT_EQ(fake_->count("ImageProcess"), 2);
}

TEST_F(LangRTManagerTest, SecondDecRefOfAReleasedRuntimeIsALeakWarning) {
  logging::Capture capture;
  auto a = add(imageRequest("sbox-a", "reg/app:1"));
  ASSERT_TRUE(a);
  a->DecRef();
  // Takes the count from 0 to -1. Release happens only on the step from 1 to 0, so nothing is
  // unmounted a second time.
  a->DecRef();
  EXPECT_EQ(a->RefCount(), -1);
  EXPECT_EQ(fake_->count("UmountOCI"), 1);
  EXPECT_TRUE(anyLineHas(capture.Lines(), "Refcount -1 < 0, leak happens."));
}

TEST_F(LangRTManagerTest, RequestErrors) {
  EXPECT_EQ(mgr_->AddLangRuntime(nullptr, true).error().Message(), "start request is nil");
  // Has an id but no rootfs, so it passes the null check and stops at the next one.
  v1::StartRequest noRootfs;
  noRootfs.set_sandbox_id("sbox-a");
  EXPECT_EQ(mgr_->AddLangRuntime(&noRootfs, true).error().Message(), "rootfs is nil");

  // The first three cases set a source that belongs to another type, which must be refused rather
  // than used. The last has a type outside the known ones, and its number appears in the message.
  struct Case {
    v1::RootfsSrcType type;
    void (*source)(v1::RootfsConfig*);
    std::string want;
  } cases[] = {
      {v1::S3, [](v1::RootfsConfig* r) { r->set_image_url("reg/app:1"); },
       "S3Config is nil while rootfs type is S3."},
      {v1::IMAGE, [](v1::RootfsConfig* r) { r->set_path("/srv"); },
       "Image URL is empty while rootfs type is IMAGE."},
      {v1::LOCAL, [](v1::RootfsConfig* r) { r->set_image_url("reg/app:1"); },
       "Path empty while rootfs type is LOCAL."},
      {static_cast<v1::RootfsSrcType>(7), [](v1::RootfsConfig* r) { r->set_path("/srv"); },
       "Rootfs Type not supported: 7"},
  };
  for (const auto& c : cases) {
    v1::StartRequest req;
    req.set_sandbox_id("sbox-a");
    req.mutable_rootfs()->set_type(c.type);
    c.source(req.mutable_rootfs());
    auto r = mgr_->AddLangRuntime(&req, true);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // Every request was refused before the mounter was asked for anything.
  EXPECT_TRUE(fake_->calls().empty());
  EXPECT_EQ(mgr_->RootfsCount(), 0u);
}

TEST_F(LangRTManagerTest, UnmountFailureIsLoggedAndTheEntryLeavesAllTheSame) {
  logging::Capture capture;
  auto a = add(imageRequest("sbox-a", "reg/app:1"));
  ASSERT_TRUE(a);
  // Set after the add, so the mount succeeds and only the release fails.
  fake_->failOn("UmountOCI", errord::Error::New("device busy"));
  a->DecRef();
  EXPECT_EQ(mgr_->RootfsCount(), 0u);
  EXPECT_TRUE(anyLineHas(capture.Lines(), "Failed to umount image " + fake_->ociPath("reg/app:1") +
                                              ": device busy, just ignore"));
}

}  // namespace
}  // namespace corvalod::langrtmanager
