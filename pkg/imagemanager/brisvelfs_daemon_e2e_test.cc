// Sandboxes whose root filesystem is an object-store object (an EROFS image) served by a
// lazy-image daemon, through the daemon process with real runc and the brisvel_fs stand-in, in
// the isolation helper's namespaces. After a SIGKILL of the daemon process the sandbox's
// lazy-image daemon keeps serving; the restart adopts it again and removes the one that no
// sandbox uses before it serves a Start; Delete stops it. Sandboxes that name one object with
// different key pairs never read it through each other's daemon.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/util/path.h"
#include "internal/util/process.h"
#include "pkg/imagemanager/brisvelfs/ids.h"
#include "test/support/client/api_client.h"
#include "test/support/client/requests.h"
#include "test/support/daemon.h"
#include "test/support/files.h"
#include "test/support/fixtures.h"
#include "test/support/isolation.h"
#include "test/support/runc_daemon.h"
#include "test/support/temp_dir.h"

namespace corvalod {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReadText;
using testsupport::ReadTrimmed;

v1::StartRequest startRequest(const testsupport::TempDir& dir, const std::string& id, const std::string& object,
                              const std::string& accessKeyID = "", const std::string& accessKeySecret = "") {
  v1::StartRequest req = testsupport::MakeStartRequest(
      {.id = id,
       .command = {"/bin/busybox", "sh", "-c", "/bin/busybox cat /hello; sleep 600 & wait"},
       .cwd = "/",
       .cpu = 500,
       .memory = 64,
       .stdoutPath = dir.Sub(id + ".out"),
       .stderrPath = dir.Sub(id + ".err")});
  req.mutable_rootfs()->set_type(v1::S3);
  auto* s3 = req.mutable_rootfs()->mutable_s3_config();
  s3->set_endpoint("oss.example");
  s3->set_bucket("rootfs");
  s3->set_object(object);
  s3->set_access_key_id(accessKeyID);
  s3->set_access_key_secret(accessKeySecret);
  return req;
}

// An EROFS image of busybox whose /hello holds `hello`.
std::string objectImage(const testsupport::TempDir& dir, const std::string& hello) {
  std::string rootfsError;
  EXPECT_TRUE(testsupport::MakeBusyboxRootfs(dir.Sub("busybox"), &rootfsError)) << rootfsError;
  testsupport::WriteText(dir.Sub("busybox/hello"), hello);
  auto mk = util::Run(util::Background(), util::Command{.args = {"mkfs.erofs", dir.Sub("rootfs.img"), dir.Sub("busybox")}});
  EXPECT_FALSE(mk.err) << mk.err.Message() << mk.stderr_data;
  return ReadText(dir.Sub("rootfs.img"));
}

std::string daemonPid(const testsupport::TempDir& dir, const std::string& object) {
  return ReadTrimmed(util::Join(dir.Sub("state/image/daemons"),
                                imagemanager::brisvelfs::OSSDaemonID("oss.example", "rootfs", object), "pid"));
}

TEST(LazyImageDaemonE2ETest, ObjectRootfsSurvivesARestartAndDeleteStopsItsDaemon) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    std::random_device rd;
    const std::string cgroupRoot = "/corvalod-lazy-e2e-" + std::to_string(rd() % 1000000);
    testsupport::LeftoverGuard leftovers(dir, cgroupRoot);

    std::string rootfsError;
    ASSERT_TRUE(testsupport::MakeBusyboxRootfs(dir.Sub("busybox"), &rootfsError)) << rootfsError;
    testsupport::WriteText(dir.Sub("busybox/hello"), "from the object");
    auto mk = util::Run(util::Background(), util::Command{.args = {"mkfs.erofs", dir.Sub("rootfs.img"), dir.Sub("busybox")}});
    ASSERT_FALSE(mk.err) << mk.err.Message() << mk.stderr_data;
    // The stand-in serves each object with the bytes of its "content" knob.
    const std::string image = ReadText(dir.Sub("rootfs.img"));
    for (const char* name : {"a.img", "b.img", "c.img"}) {
      fs::create_directories(dir.Sub(std::string("ctl/") + name));
      testsupport::WriteText(dir.Sub(std::string("ctl/") + name + "/content"), image);
    }
    ::setenv("BRISVEL_STANDIN_CTL", dir.Sub("ctl").c_str(), 1);

    testsupport::DaemonProcess daemon(
        dir, CORVALOD_BINARY,
        testsupport::RuncDaemonConfig(
            dir, {.shim = RUNC_SHIM_PATH, .ipRange = "10.215.0.1/22", .cgroupRoot = cgroupRoot, .maxInstances = 3}),
        "brisvel_fs_bin = \"" BRISVEL_FS_STANDIN "\"\n");
    daemon.Start({"-log-level", "debug"});
    auto client = testsupport::ApiClient::Dial(daemon.Socket(), 20s);
    ASSERT_TRUE(client) << daemon.Diagnostics();
    auto& c = *client;
    for (const char* id : {"sbox-a", "sbox-b"}) {
      const std::string object = std::string(id == std::string("sbox-a") ? "images/a.img" : "images/b.img");
      auto started = testsupport::RetryWhileUnavailable([&] { return c->Start(startRequest(dir, id, object)); });
      ASSERT_TRUE(started.ok()) << started.status.error_message() << daemon.Diagnostics();
    }
    for (int i = 0; i < 400 && ReadText(dir.Sub("sbox-a.out")).empty(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ReadText(dir.Sub("sbox-a.out")), "from the object") << ReadText(dir.Sub("sbox-a.err"));
    // sbox-b goes: its daemon stops, and its record stays until someone removes it.
    v1::DeleteRequest delB;
    delB.set_id("sbox-b");
    ASSERT_TRUE(c->Delete(delB).ok()) << daemon.Diagnostics();
    // The root filesystem is released behind the answer.
    const std::string pidB = daemonPid(dir, "images/b.img");
    for (int i = 0; i < 200 && testsupport::ProcessAlive(pidB); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(testsupport::ProcessAlive(pidB));
    const std::string pidA = daemonPid(dir, "images/a.img");
    ASSERT_TRUE(testsupport::ProcessAlive(pidA));

    client->reset();
    daemon.Kill();
    EXPECT_TRUE(testsupport::ProcessAlive(pidA)) << "the sandbox's lazy-image daemon outlives the daemon process";
    EXPECT_EQ(ReadText(util::Join(dir.Sub("state/image/mnt"),
                                  imagemanager::brisvelfs::OSSDaemonID("oss.example", "rootfs", "images/a.img"),
                                  "a.img")).size(),
              image.size());

    daemon.Start({"-log-level", "debug"});
    client = testsupport::ApiClient::Dial(daemon.Socket(), 20s);
    ASSERT_TRUE(client) << daemon.Diagnostics();
    auto& c2 = *client;
    // A Start is served only after reconciliation, which removed b's unreferenced daemon.
    auto third = testsupport::RetryWhileUnavailable([&] { return c2->Start(startRequest(dir, "sbox-c", "images/c.img")); });
    ASSERT_TRUE(third.ok()) << third.status.error_message() << daemon.Diagnostics();
    EXPECT_FALSE(fs::exists(util::Join(dir.Sub("state/image/daemons"),
                                       imagemanager::brisvelfs::OSSDaemonID("oss.example", "rootfs", "images/b.img"))))
        << daemon.Diagnostics();
    EXPECT_EQ(daemonPid(dir, "images/a.img"), pidA) << "adopted, not restarted";
    EXPECT_TRUE(testsupport::ProcessAlive(pidA));

    for (const char* id : {"sbox-a", "sbox-c"}) {
      v1::DeleteRequest del;
      del.set_id(id);
      auto deleted = testsupport::RetryWhileUnavailable([&] { return c2->Delete(del); });
      ASSERT_TRUE(deleted.ok()) << deleted.status.error_message() << daemon.Diagnostics();
    }
    for (int i = 0; i < 200 && testsupport::ProcessAlive(pidA); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(testsupport::ProcessAlive(pidA)) << daemon.Diagnostics();
    client->reset();
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Diagnostics();
  });
}

// Two tenants, one object, two key pairs: the object store (the stand-in) serves each pair it
// knows, so a second sandbox that got the first one's daemon would read with the first one's keys.
// It gets a refusal instead while that daemon serves, and a daemon started with its own pair once
// the first sandbox is gone.
TEST(LazyImageDaemonE2ETest, SandboxesOfOneObjectWithOtherKeysNeverShareItsDaemon) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    std::random_device rd;
    const std::string cgroupRoot = "/corvalod-lazy-keys-e2e-" + std::to_string(rd() % 1000000);
    testsupport::LeftoverGuard leftovers(dir, cgroupRoot);
    const std::string image = objectImage(dir, "tenant data");
    fs::create_directories(dir.Sub("ctl/shared.img"));
    testsupport::WriteText(dir.Sub("ctl/shared.img/content"), image);
    testsupport::WriteText(dir.Sub("ctl/shared.img/access_keys"), "one AK-ONE SK-ONE\ntwo AK-TWO SK-TWO\n");
    ::setenv("BRISVEL_STANDIN_CTL", dir.Sub("ctl").c_str(), 1);

    testsupport::DaemonProcess daemon(
        dir, CORVALOD_BINARY,
        testsupport::RuncDaemonConfig(
            dir, {.shim = RUNC_SHIM_PATH, .ipRange = "10.216.0.1/22", .cgroupRoot = cgroupRoot, .maxInstances = 4}),
        "brisvel_fs_bin = \"" BRISVEL_FS_STANDIN "\"\n");
    daemon.Start({"-log-level", "debug"});
    auto client = testsupport::ApiClient::Dial(daemon.Socket(), 20s);
    ASSERT_TRUE(client) << daemon.Diagnostics();
    auto& c = *client;
    const std::string object = "tenants/shared.img";
    auto start = [&](const std::string& id, const std::string& key, const std::string& secret) {
      return testsupport::RetryWhileUnavailable([&] { return c->Start(startRequest(dir, id, object, key, secret)); });
    };
    auto served = [&] { return ReadText(dir.Sub("ctl/shared.img/served_with")); };

    auto a = start("sbox-one", "AK-ONE", "SK-ONE");
    ASSERT_TRUE(a.ok()) << a.status.error_message() << daemon.Diagnostics();
    for (int i = 0; i < 400 && ReadText(dir.Sub("sbox-one.out")).empty(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ReadText(dir.Sub("sbox-one.out")), "tenant data") << ReadText(dir.Sub("sbox-one.err"));
    const std::string pidOne = daemonPid(dir, object);

    // Another tenant's pair, a wrong secret, or none: refused, and no second daemon ran.
    struct Case {
      const char* id;
      const char* key;
      const char* secret;
    } others[] = {{"sbox-two", "AK-TWO", "SK-TWO"}, {"sbox-guess", "AK-ONE", "SK-GUESS"}, {"sbox-none", "", ""}};
    for (const Case& o : others) {
      auto r = start(o.id, o.key, o.secret);
      EXPECT_FALSE(r.ok()) << o.id;
      EXPECT_THAT(r.status.error_message(), ::testing::HasSubstr("serves its object with other credentials")) << o.id;
      EXPECT_THAT(r.status.error_message(), ::testing::Not(::testing::HasSubstr("SK-"))) << o.id;
    }
    // An extra mount of the object under another pair is refused the same way, though the
    // sandbox's root filesystem shares the daemon under the first pair.
    v1::StartRequest mounted = startRequest(dir, "sbox-mount", object, "AK-ONE", "SK-ONE");
    auto* m = mounted.add_mounts();
    m->set_type("bind");
    m->set_target("/data.img");
    m->add_options("ro");
    auto* extra = m->mutable_s3_config();
    extra->set_endpoint("oss.example");
    extra->set_bucket("rootfs");
    extra->set_object(object);
    extra->set_access_key_id("AK-TWO");
    extra->set_access_key_secret("SK-TWO");
    auto refusedMount = testsupport::RetryWhileUnavailable([&] { return c->Start(mounted); });
    EXPECT_FALSE(refusedMount.ok());
    EXPECT_THAT(refusedMount.status.error_message(),
                ::testing::HasSubstr("failed to mount S3 rootfs/" + object + ": "));
    EXPECT_THAT(refusedMount.status.error_message(), ::testing::HasSubstr("serves its object with other credentials"));
    EXPECT_THAT(refusedMount.status.error_message(), ::testing::Not(::testing::HasSubstr("SK-")));
    EXPECT_EQ(served(), "one\n");
    EXPECT_EQ(daemonPid(dir, object), pidOne);
    // The same pair shares the running daemon.
    auto again = start("sbox-one-b", "AK-ONE", "SK-ONE");
    ASSERT_TRUE(again.ok()) << again.status.error_message() << daemon.Diagnostics();
    EXPECT_EQ(served(), "one\n");

    for (const char* id : {"sbox-one", "sbox-one-b"}) {
      v1::DeleteRequest del;
      del.set_id(id);
      ASSERT_TRUE(c->Delete(del).ok()) << daemon.Diagnostics();
    }
    for (int i = 0; i < 200 && testsupport::ProcessAlive(pidOne); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(testsupport::ProcessAlive(pidOne)) << daemon.Diagnostics();

    // The second tenant now gets the object read with its own pair.
    auto two = start("sbox-two", "AK-TWO", "SK-TWO");
    ASSERT_TRUE(two.ok()) << two.status.error_message() << daemon.Diagnostics();
    for (int i = 0; i < 400 && ReadText(dir.Sub("sbox-two.out")).empty(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ReadText(dir.Sub("sbox-two.out")), "tenant data") << ReadText(dir.Sub("sbox-two.err"));
    EXPECT_EQ(served(), "one\ntwo\n");
    EXPECT_NE(daemonPid(dir, object), pidOne);
    EXPECT_THAT(ReadText(daemon.LogFile()), ::testing::Not(::testing::HasSubstr("SK-")));

    v1::DeleteRequest del;
    del.set_id("sbox-two");
    ASSERT_TRUE(c->Delete(del).ok()) << daemon.Diagnostics();
    client->reset();
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Diagnostics();
  });
}

}  // namespace
}  // namespace corvalod
