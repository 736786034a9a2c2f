#include "pkg/rootfscache/shared_image_service.h"

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/fakes/image_service_fake.h"

namespace corvalod::langrtmanager {
namespace {

namespace imgapi = imagemanager::api;
using namespace std::chrono_literals;

class SharedImageServiceTest : public ::testing::Test {
 protected:
  std::shared_ptr<fakes::FakeImageService> fake_ = std::make_shared<fakes::FakeImageService>();
  std::shared_ptr<SharedImageService> sharedPtr_ = std::make_shared<SharedImageService>(fake_);
  SharedImageService& shared_ = *sharedPtr_;
};

TEST_F(SharedImageServiceTest, LastUserUnmountsAndLaterUsersGetTheFirstAnswer) {
  fake_->setImage("reg/app:1", {"A=1"}, std::nullopt);
  auto first = shared_.MountOCI({"reg/app:1"});
  auto second = shared_.MountOCI({"reg/app:1"});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->MountPath, first->MountPath);
  EXPECT_EQ(second->Env, std::vector<std::string>{"A=1"});
  EXPECT_EQ(fake_->count("MountOCI"), 1);
  EXPECT_EQ(shared_.OCIRefs("reg/app:1"), 2);

  EXPECT_FALSE(shared_.UmountOCI({"reg/app:1"}));
  EXPECT_EQ(fake_->count("UmountOCI"), 0);
  EXPECT_TRUE(fake_->mountedOCI("reg/app:1"));
  EXPECT_FALSE(shared_.UmountOCI({"reg/app:1"}));
  EXPECT_EQ(fake_->count("UmountOCI"), 1);
  EXPECT_FALSE(fake_->mountedOCI("reg/app:1"));
  EXPECT_EQ(shared_.OCIRefs("reg/app:1"), 0);

  // Nothing held here any more: the service answers for itself.
  auto err = shared_.UmountOCI({"reg/app:1"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "image reg/app:1 is not mounted");
}

// Each credential set is put to the service; the ones it accepts share its one mount, which the
// last of them unmounts.
TEST_F(SharedImageServiceTest, ObjectWithTwoCredentialSetsIsOneMount) {
  imgapi::OSSMountRequest a{.Endpoint = "ep", .Bucket = "b", .Object = "dir/obj",
                            .AccessKeyID = "ak1", .AccessKeySecret = "s1"};
  imgapi::OSSMountRequest b = a;
  b.AccessKeyID = "ak2";
  b.AccessKeySecret = "s2";
  auto ma = shared_.MountOSS(a);
  auto mb = shared_.MountOSS(b);
  ASSERT_TRUE(ma && mb);
  EXPECT_EQ(mb->FilePath, ma->FilePath);
  EXPECT_THAT(fake_->calls(), ::testing::ElementsAre("MountOSS ep b dir/obj ak1",
                                                     "MountOSS ep b dir/obj ak2"));
  EXPECT_EQ(shared_.OSSRefs("ep", "b", "dir/obj"), 2);

  EXPECT_FALSE(shared_.UmountOSS({"ep", "b", "dir/obj"}));
  EXPECT_TRUE(fake_->mountedOSS("ep", "b", "dir/obj"));
  EXPECT_FALSE(shared_.UmountOSS({"ep", "b", "dir/obj"}));
  EXPECT_FALSE(fake_->mountedOSS("ep", "b", "dir/obj"));
  EXPECT_EQ(fake_->count("UmountOSS"), 1);
}

// An object is mounted with its user's own credentials, through the root-filesystem view and
// the extra-mount path alike: every new credential set reaches the service, which may refuse it,
// and the accepted ones share the one mount.
TEST_F(SharedImageServiceTest, RootfsViewPutsEveryCredentialSetToTheService) {
  auto rootfs = shared_.RootfsView();
  imgapi::OSSMountRequest a{.Endpoint = "ep", .Bucket = "b", .Object = "dir/obj",
                            .AccessKeyID = "ak1", .AccessKeySecret = "s1"};
  imgapi::OSSMountRequest b = a;
  b.AccessKeyID = "ak2";
  b.AccessKeySecret = "s2";
  imgapi::OSSMountRequest wrongSecret = a;
  wrongSecret.AccessKeySecret = "guess";
  imgapi::OSSMountRequest denied = a;
  denied.AccessKeyID = "ak-bad";
  fake_->denyAccessKey("ak-bad");

  ASSERT_TRUE(rootfs->MountOSS(a));
  ASSERT_TRUE(rootfs->MountOSS(b));
  EXPECT_EQ(fake_->count("MountOSS"), 2);
  EXPECT_EQ(shared_.OSSRefs("ep", "b", "dir/obj"), 2);
  // The same set again is known: no call.
  ASSERT_TRUE(rootfs->MountOSS(b));
  EXPECT_EQ(fake_->count("MountOSS"), 2);
  // A known ID with another secret is another set.
  ASSERT_TRUE(rootfs->MountOSS(wrongSecret));
  EXPECT_EQ(fake_->count("MountOSS"), 3);
  EXPECT_EQ(shared_.OSSRefs("ep", "b", "dir/obj"), 4);

  auto refused = rootfs->MountOSS(denied);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "access denied to b/dir/obj: invalid access key");
  EXPECT_EQ(fake_->count("MountOSS"), 4);
  EXPECT_EQ(shared_.OSSRefs("ep", "b", "dir/obj"), 4);  // the others keep their mount
  EXPECT_TRUE(fake_->mountedOSS("ep", "b", "dir/obj"));
  EXPECT_FALSE(rootfs->MountOSS(denied));  // and it is asked again, not remembered
  EXPECT_EQ(fake_->count("MountOSS"), 5);

  // Extra object mounts never share under a refused key either; a known set is shared there too,
  // and a new one is asked for.
  auto refusedExtra = shared_.MountOSS(denied);
  ASSERT_FALSE(refusedExtra);
  EXPECT_EQ(refusedExtra.error().Message(), "access denied to b/dir/obj: invalid access key");
  EXPECT_EQ(fake_->count("MountOSS"), 6);
  EXPECT_EQ(shared_.OSSRefs("ep", "b", "dir/obj"), 4);
  ASSERT_TRUE(shared_.MountOSS(a));
  EXPECT_EQ(fake_->count("MountOSS"), 6);
  imgapi::OSSMountRequest c = a;
  c.AccessKeyID = "ak3";
  ASSERT_TRUE(shared_.MountOSS(c));
  EXPECT_EQ(fake_->count("MountOSS"), 7);
  EXPECT_EQ(shared_.OSSRefs("ep", "b", "dir/obj"), 6);

  for (int i = 0; i < 4; i++) EXPECT_FALSE(rootfs->UmountOSS({"ep", "b", "dir/obj"}));
  EXPECT_FALSE(shared_.UmountOSS({"ep", "b", "dir/obj"}));
  EXPECT_EQ(fake_->count("UmountOSS"), 0);
  EXPECT_FALSE(shared_.UmountOSS({"ep", "b", "dir/obj"}));
  EXPECT_EQ(fake_->count("UmountOSS"), 1);
  EXPECT_FALSE(fake_->mountedOSS("ep", "b", "dir/obj"));

  // After the last unmount nothing is remembered: the first set is asked anew.
  ASSERT_TRUE(rootfs->MountOSS(a));
  EXPECT_EQ(fake_->count("MountOSS"), 8);
}

TEST_F(SharedImageServiceTest, FailedMountIsNotRemembered) {
  fake_->failOn("MountOCI", errord::Error::New("pull failed"));
  auto failed = shared_.MountOCI({"reg/app:1"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "pull failed");
  EXPECT_EQ(shared_.OCIRefs("reg/app:1"), 0);
  fake_->failOn("MountOCI", {});
  ASSERT_TRUE(shared_.MountOCI({"reg/app:1"}));
  EXPECT_EQ(fake_->count("MountOCI"), 2);
  EXPECT_EQ(shared_.OCIRefs("reg/app:1"), 1);
}

TEST_F(SharedImageServiceTest, ConcurrentFirstMountsWaitForOne) {
  fake_->block("MountOCI");
  std::jthread t1([&] { EXPECT_TRUE(shared_.MountOCI({"reg/app:1"})); });
  ASSERT_TRUE(fake_->waitBlocked("MountOCI", 1));
  std::jthread t2([&] { EXPECT_TRUE(shared_.MountOCI({"reg/app:1"})); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fake_->count("MountOCI"), 1);
  fake_->unblock("MountOCI");
  t1.join();
  t2.join();
  EXPECT_EQ(fake_->count("MountOCI"), 1);
  EXPECT_EQ(shared_.OCIRefs("reg/app:1"), 2);
}

TEST_F(SharedImageServiceTest, MountDuringLastUnmountWaitsAndMountsAnew) {
  ASSERT_TRUE(shared_.MountOCI({"reg/app:1"}));
  fake_->block("UmountOCI");
  std::jthread unmounter([&] { EXPECT_FALSE(shared_.UmountOCI({"reg/app:1"})); });
  ASSERT_TRUE(fake_->waitBlocked("UmountOCI", 1));
  std::jthread mounter([&] { EXPECT_TRUE(shared_.MountOCI({"reg/app:1"})); });
  std::this_thread::sleep_for(50ms);
  // The mount must not join the mount that is going away.
  EXPECT_EQ(fake_->count("MountOCI"), 1);
  fake_->unblock("UmountOCI");
  unmounter.join();
  mounter.join();
  EXPECT_EQ(fake_->count("MountOCI"), 2);
  EXPECT_TRUE(fake_->mountedOCI("reg/app:1"));
  EXPECT_EQ(shared_.OCIRefs("reg/app:1"), 1);
}

TEST_F(SharedImageServiceTest, FailedLastUnmountStillForgetsTheKey) {
  ASSERT_TRUE(shared_.MountOCI({"reg/app:1"}));
  fake_->failOn("UmountOCI", errord::Error::New("busy"));
  EXPECT_EQ(shared_.UmountOCI({"reg/app:1"}).Message(), "busy");
  EXPECT_EQ(shared_.OCIRefs("reg/app:1"), 0);
}

}  // namespace
}  // namespace corvalod::langrtmanager
