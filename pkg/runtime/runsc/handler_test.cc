// The runsc handler with an in-process client and the private root's mount operations replaced
// (the mounts themselves are covered by the root tests).
#include "pkg/runtime/runsc/handler.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "pkg/runtime/rootfs_mount_targets.h"
#include "test/support/files.h"
#include "test/support/temp_dir.h"

namespace corvalod::runtime::runsc {
namespace {

using namespace std::chrono_literals;
using errord::Error;

// Stands in for the runsc client: Checkpoint, Create, Start, Restore and Delete each append one
// line of text to calls, then return the error a test has set. Tests compare those lines word for
// word, so a changed format string breaks them. ListJSON and Wait leave no line. A default Error
// means success and tests false, which is why the tests use ASSERT_FALSE on calls that must
// succeed.
struct FakeClient final : runscClient {
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<StartArgs> created;
  std::string restoreImage;
  Error createErr, startErr, restoreErr, deleteErr;
  bool blockStart = false;  // Start and Restore wait for the request's end
  std::string listOut = "[]";
  Error listErr;
  // Starts as true so that a Delete that never ran cannot pass the check for a live context.
  bool deleteCtxDone = true;
  std::optional<util::Clock::time_point> deleteDeadline;

  void record(std::string call) {
    std::lock_guard l(mu);
    calls.push_back(std::move(call));
  }
  Error Checkpoint(const util::Context&, const std::string& id, const std::string& dir, bool compress,
                   bool leave) override {
    record(errord::Sprintf("checkpoint %s %s %t %t", id, dir, compress, leave));
    return Error();
  }
  Error Create(const util::Context&, const StartArgs& a) override {
    record("create " + a.ID);
    // The recorded line holds just the identifier, so the full arguments are kept here for tests
    // that look at the overlay, bundle and network values.
    created.push_back(a);
    return createErr;
  }
  Error Start(const util::Context& ctx, const StartArgs& a) override {
    record("start " + a.ID);
    // The call is recorded before it blocks, and it returns the context's own error. A test can so
    // tell an expired request from a failure set through startErr.
    if (blockStart) return ctx.WaitDone();
    return startErr;
  }
  Error Restore(const util::Context& ctx, const StartArgs& a, const std::string& image) override {
    record("restore " + a.ID);
    restoreImage = image;
    if (blockStart) return ctx.WaitDone();
    return restoreErr;
  }
  Error Delete(const util::Context& ctx, const std::string& id, bool force) override {
    record(errord::Sprintf("delete %s %t", id, force));
    deleteCtxDone = ctx.Done();
    deleteDeadline = ctx.Deadline();
    return deleteErr;
  }
  errord::Result<std::string> ListJSON(const util::Context&) override {
    if (listErr) return listErr;
    return listOut;
  }
  // A fixed exit code that the handler has to pass on unchanged.
  errord::Result<int> Wait(const util::Context&, const std::string&) override { return 5; }
};

class HandlerTest : public testing::Test {
 protected:
  // Builds the handler over a temporary directory. The loader and sandboxRoot share the containers
  // directory, which is where Bundle and WrittenSpec look. The mount callbacks only note their
  // arguments in the fixture's vectors, so no test needs the privilege to mount.
  void SetUp() override {
    auto loader = NewBundleLoader("", dir_.Sub("containers"));
    ASSERT_TRUE(loader) << loader.error().Message();
    loader_ = *loader;
    client_ = std::make_shared<FakeClient>();
    handler_ = std::make_unique<Handler>(Handler::Fields{
        .runsc = client_,
        .ociLoader = loader_,
        .rootfsOverlayTmpfsSize = "10g",
        .filestoreDir = dir_.Sub("fs"),
        .sandboxRoot = dir_.Sub("containers"),
        .mountEROFS = [this](const std::string& image, const std::string& target) {
          erofsMounts_.push_back(image + " -> " + target);
          return Error();
        },
        .rootfsOps = {
            .mountOverlay = [this](const std::string& lower, const std::string& upper,
                                   const std::string& work, const std::string& target) {
              overlays_.push_back({lower, upper, work, target});
              return Error();
            },
            .unmount = [this](const std::string& target, int flags) {
              // This comes before the recording, so attempts refused under alwaysBusy_ do not show
              // up in unmounts_.
              if (alwaysBusy_) return Error::FromErrno(EBUSY);
              unmounts_.push_back(errord::Sprintf("%s %d", target, flags));
              // With busy_ set, the private root refuses a plain unmount (flags 0) and accepts one
              // with flags, which forces Delete through its detach step. Other targets fall
              // through to EINVAL, the kernel's answer for a path that is not a mount point, and
              // Delete has to accept that as nothing left to unmount.
              if (busy_ && target.ends_with("/nvproxy-rootfs")) {
                return flags == 0 ? Error::FromErrno(EBUSY) : Error();
              }
              return Error::FromErrno(EINVAL);
            }}});
    std::filesystem::create_directories(dir_.Sub("rootfs"));
    // Gives the root every mount point the base spec needs, so a plain Start uses it directly. A
    // test that wants a private root must ask for one or add a mount whose target is missing.
    ASSERT_FALSE(CreateRootfsMountTargets(dir_.Sub("rootfs"), loader_->BaseSpec().mounts));
  }
  // The smallest configuration that Start accepts, with a network and a read-only root. Tests
  // change single fields of the returned copy.
  StartConfig Config(const std::string& id = "sbox-1") {
    StartConfig c;
    c.ID = id;
    c.Rootfs = dir_.Sub("rootfs");
    c.RootfsReadonly = true;
    c.DisableCgroup = true;
    c.Network = networkmanager::NetResource{
        .GuestMAC = {0x02, 0xfc, 10, 0, 0, 2},
        .Interface = networkmanager::HostInterface{.Index = 3, .MTU = 1500, .Name = "tap0"},
        .Ip = "10.0.0.2",
        .Mask = {255, 255, 255, 0},
        .Gateway = "10.0.0.1"};
    return c;
  }
  // Reads config.json back from disk, so the checks cover what was really written and not a value
  // in memory. A parse error marks the test as failed and yields an empty Spec, so callers that
  // dereference root should assert it first.
  Spec WrittenSpec(const std::string& id = "sbox-1") {
    auto s = UnmarshalSpec(testsupport::ReadText(dir_.Sub("containers/" + id + "/config.json")));
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : Spec{};
  }
  std::string Bundle(const std::string& id = "sbox-1") { return dir_.Sub("containers/" + id); }

  testsupport::TempDir dir_;
  std::shared_ptr<BundleLoader> loader_;
  std::shared_ptr<FakeClient> client_;
  std::unique_ptr<Handler> handler_;
  // These vectors grow over all the Starts and Deletes of one test. Clear them before an action
  // whose exact entries are to be compared.
  std::vector<std::string> erofsMounts_;
  std::vector<std::vector<std::string>> overlays_;
  std::vector<std::string> unmounts_;
  bool busy_ = false;
  bool alwaysBusy_ = false;  // every unmount and detach fails with EBUSY
};

TEST_F(HandlerTest, StartWithoutNetworkWritesNothing) {
  auto c = Config();
  // The network must be checked before the bundle is written and before the client is called;
  // otherwise a refused request would leave a directory behind with no sandbox to go with it.
  c.Network.reset();
  EXPECT_EQ(handler_->Start(util::Background(), c).Message(), "network is required");
  EXPECT_EQ(handler_->Restore(util::Background(), c).Message(), "network is required");
  EXPECT_FALSE(std::filesystem::exists(Bundle()));
  EXPECT_TRUE(client_->calls.empty());
}

TEST_F(HandlerTest, RootOverlayFromTheLimitOrTheConfiguredSize) {
  auto c = Config();
  c.WritableLayerLimitBytes = 1073741824;
  ASSERT_FALSE(handler_->Start(util::Background(), c));
  ASSERT_EQ(client_->created.size(), 1u);
  const auto& a = client_->created[0];
  // The request's limit wins over the configured "10g" and is written as a plain byte count: 1 GiB
  // becomes size=1073741824.
  EXPECT_EQ(a.RootOverlay, "root:dir=" + dir_.Sub("fs") + ",size=1073741824");
  EXPECT_EQ(a.BundleDir, Bundle());
  EXPECT_EQ(addressText(a.Network.IP), "10.0.0.2");
  EXPECT_EQ(addressText(a.Network.Gateway), "10.0.0.1");
  EXPECT_EQ(a.Network.LinkAddress, (Bytes{0x02, 0xfc, 10, 0, 0, 2}));
  EXPECT_EQ(client_->calls, (std::vector<std::string>{"create sbox-1", "start sbox-1"}));
  // Mount points all there: no private root.
  EXPECT_TRUE(overlays_.empty());
  EXPECT_EQ(WrittenSpec().root->path, dir_.Sub("rootfs"));

  // A writable EROFS image root: the loader gets the same size.
  testsupport::WriteText(dir_.Sub("image.erofs"), "not really erofs");
  c = Config("sbox-2");
  c.Rootfs = dir_.Sub("image.erofs");
  c.RootfsReadonly = false;
  c.WritableLayerLimitBytes = 1073741824;
  ASSERT_FALSE(handler_->Start(util::Background(), c));
  EXPECT_NE(testsupport::ReadText(Bundle("sbox-2") + "/config.json").find("size=1073741824"),
            std::string::npos);

  // With a limit of 0 and no configured size, the size option is left out entirely instead of
  // being written as zero. Without a filestore directory there is nowhere to put the writable
  // layer, so resolving fails.
  Handler bare(Handler::Fields{.runsc = client_, .ociLoader = loader_, .filestoreDir = "/fs"});
  auto o = bare.resolveRootOverlay(0);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Value, "root:dir=/fs");
  EXPECT_EQ(o->Size, "");
  Handler none(Handler::Fields{.runsc = client_, .ociLoader = loader_});
  EXPECT_EQ(none.resolveRootOverlay(0).error().Message(),
            "writable layers require a configured filestore directory");
}

// Two independent reasons lead to a private overlay root. A GPU sandbox gets a writable one
// although Config asks for read-only, while a missing mount point alone keeps the requested
// read-only setting.
TEST_F(HandlerTest, PrivateRootForGPUsAndForMissingMountPoints) {
  struct Case {
    const char* name;
    bool gpu;
    bool missingTarget;
    bool wantReadonly;
  };
  for (const Case& tc : {Case{"gpu", true, false, false}, Case{"missing target", false, true, true}}) {
    SCOPED_TRACE(tc.name);
    const std::string id = std::string("sbox-") + (tc.gpu ? "gpu" : "plain");
    auto c = Config(id);
    if (tc.gpu) c.SpecUpdates = SpecUpdates{.RequiresHostWritableRootfs = true};
    if (tc.missingTarget) {
      // SetUp did not create /data in the root, so this bind mount has no place to land. Its
      // source is the temporary directory, which does exist.
      c.Mounts.push_back(v1::Mount());
      c.Mounts.back().set_target("/data");
      c.Mounts.back().set_host_path(dir_.path());
      c.Mounts.back().set_type("bind");
    }
    overlays_.clear();
    ASSERT_FALSE(handler_->Start(util::Background(), c));
    const Spec spec = WrittenSpec(id);
    ASSERT_TRUE(spec.root);
    // The spec names the root relative to the bundle, as OCI allows, while the overlay mount below
    // gets the absolute path.
    EXPECT_EQ(spec.root->path, "nvproxy-rootfs");
    EXPECT_EQ(spec.root->readonly, tc.wantReadonly);
    const std::string b = Bundle(id);
    ASSERT_EQ(overlays_.size(), 1u);
    // The order is lower, upper, work, target. The caller's root is only the lower layer, so
    // writes land in the bundle and leave it unchanged.
    EXPECT_EQ(overlays_[0], (std::vector<std::string>{dir_.Sub("rootfs"), b + "/nvproxy-upper",
                                                      b + "/nvproxy-work", b + "/nvproxy-rootfs"}));
    struct stat st;
    ASSERT_EQ(stat((b + "/nvproxy-upper/proc/driver/nvidia").c_str(), &st), 0);
    // The mask drops the file type bits from st_mode, leaving the permissions: readable and
    // searchable by all, writable by none.
    EXPECT_EQ(st.st_mode & 0777, 0555u);
    if (tc.missingTarget) {
      // The missing mount point is made in the upper layer and shows through the overlay, so
      // nothing is created in the caller's root.
      EXPECT_TRUE(std::filesystem::is_directory(b + "/nvproxy-upper/data"));
    }
    EXPECT_FALSE(std::filesystem::exists(b + "/config.json.nvproxy.tmp"));
  }
}

// The local root's path is the client's: a comma, a colon or a backslash in it (or in the
// sandbox's identifier, which names the bundle) reaches the overlay's options escaped, so it can
// neither add a lower layer nor an option.
TEST_F(HandlerTest, PrivateRootOverlayPathsAreEscaped) {
  // In the literal, the doubled backslash is one character, so the directory is named
  // r,upperdir=x:y\z. Unescaped, the comma would end the lowerdir option and the colon would split
  // it into two layers.
  const std::string root = dir_.Sub("r,upperdir=x:y\\z");
  std::filesystem::create_directories(root);
  ASSERT_FALSE(CreateRootfsMountTargets(root, loader_->BaseSpec().mounts));
  auto c = Config("sbox-a,b:c");
  c.Rootfs = root;
  c.SpecUpdates = SpecUpdates{.RequiresHostWritableRootfs = true};
  ASSERT_FALSE(handler_->Start(util::Background(), c));
  ASSERT_EQ(overlays_.size(), 1u);
  // Lower, upper and work are parts of the option text and appear escaped. The target is passed to
  // the mount as a path of its own, so it keeps the plain bundle name; escaping it would point at
  // a directory that does not exist.
  const std::string b = dir_.Sub("containers/sbox-a\\,b\\:c");
  EXPECT_EQ(overlays_[0], (std::vector<std::string>{dir_.Sub("r\\,upperdir=x\\:y\\\\z"), b + "/nvproxy-upper",
                                                    b + "/nvproxy-work", Bundle("sbox-a,b:c") + "/nvproxy-rootfs"}));
}

TEST_F(HandlerTest, EROFSLowerDropsTheImageAnnotations) {
  testsupport::WriteText(dir_.Sub("image.erofs"), "not really erofs");
  auto c = Config();
  c.Rootfs = dir_.Sub("image.erofs");
  c.SpecUpdates = SpecUpdates{.RequiresHostWritableRootfs = true};
  ASSERT_FALSE(handler_->Start(util::Background(), c));
  // The image is first mounted on the host at nvproxy-lower, and that directory then serves as the
  // overlay's lower layer, since overlayfs stacks directories and not image files.
  EXPECT_EQ(erofsMounts_, (std::vector<std::string>{dir_.Sub("image.erofs") + " -> " + Bundle() +
                                                    "/nvproxy-lower"}));
  ASSERT_EQ(overlays_.size(), 1u);
  EXPECT_EQ(overlays_[0][0], Bundle() + "/nvproxy-lower");
  // Annotations with this prefix tell gVisor to take the root from an image. The root is now the
  // overlay directory, so one left behind would contradict root.path.
  for (const auto& [k, v] : WrittenSpec().annotations) {
    EXPECT_FALSE(k.starts_with("dev.gvisor.spec.rootfs.")) << k;
  }
}

TEST_F(HandlerTest, DeleteRemovesThePrivateRootAndDetachesABusyMount) {
  // Never had a private root: twice.
  ASSERT_FALSE(handler_->Start(util::Background(), Config()));
  // Delete must be repeatable and must succeed when there is no private root. It clears the
  // private root's directories but leaves the bundle with its config.json.
  EXPECT_FALSE(handler_->Delete(util::Background(), "sbox-1"));
  EXPECT_FALSE(handler_->Delete(util::Background(), "sbox-1"));
  EXPECT_TRUE(std::filesystem::exists(Bundle() + "/config.json"));

  auto c = Config("sbox-gpu");
  c.SpecUpdates = SpecUpdates{.RequiresHostWritableRootfs = true};
  ASSERT_FALSE(handler_->Start(util::Background(), c));
  busy_ = true;
  unmounts_.clear();
  EXPECT_FALSE(handler_->Delete(util::Background(), "sbox-gpu"));
  const std::string b = Bundle("sbox-gpu");
  // The overlay goes before its lower layer, because it holds that layer in use. A plain unmount
  // is tried first, and only EBUSY leads to the lazy detach.
  EXPECT_EQ(unmounts_, (std::vector<std::string>{b + "/nvproxy-rootfs 0",
                                                 b + "/nvproxy-rootfs " + std::to_string(MNT_DETACH),
                                                 b + "/nvproxy-lower 0"}));
  for (const char* d : {"nvproxy-rootfs", "nvproxy-lower", "nvproxy-upper", "nvproxy-work"}) {
    EXPECT_FALSE(std::filesystem::exists(b + "/" + d)) << d;
  }
  EXPECT_EQ(client_->calls.back(), "delete sbox-gpu true");

  // A detach that fails too: both errors, nothing removed.
  ASSERT_FALSE(handler_->Start(util::Background(), c));
  // Start has set up the directories again. Now the plain unmount and the detach both fail, and
  // Delete joins the two errors with a newline. The upper directory has to stay, because a mounted
  // overlay is still using it.
  alwaysBusy_ = true;
  EXPECT_EQ(handler_->Delete(util::Background(), "sbox-gpu").Message(),
            "unmount nvproxy rootfs " + b + "/nvproxy-rootfs: device or resource busy\n" +
                "detach nvproxy rootfs " + b + "/nvproxy-rootfs: device or resource busy");
  EXPECT_TRUE(std::filesystem::exists(b + "/nvproxy-upper"));
}

TEST_F(HandlerTest, FailedStartsForceDeleteEvenWhenCancelled) {
  auto c = Config();
  c.SpecUpdates = SpecUpdates{.RequiresHostWritableRootfs = true};
  client_->startErr = Error::New("start root container sbox-1: boom");
  EXPECT_EQ(handler_->Start(util::Background(), c).Message(), "start root container sbox-1: boom");
  // A start that fails after create would leave a container behind, so a forced delete follows. As
  // that delete succeeds, the caller sees the start error unchanged.
  EXPECT_EQ(client_->calls,
            (std::vector<std::string>{"create sbox-1", "start sbox-1", "delete sbox-1 true"}));
  EXPECT_FALSE(std::filesystem::exists(Bundle() + "/nvproxy-upper"));

  client_->calls.clear();
  client_->startErr = Error();
  client_->createErr = Error::New("runsc create sbox-1 failed: exit status 1");
  client_->deleteErr = Error::New("runsc delete sbox-1 failed");
  // A failed create is cleaned up too, and start is not attempted. When the clean-up fails as
  // well, its error is added on a second line, so the original cause stays first.
  EXPECT_EQ(handler_->Start(util::Background(), c).Message(),
            "runsc create sbox-1 failed: exit status 1\nrunsc delete sbox-1 failed");
  EXPECT_EQ(client_->calls, (std::vector<std::string>{"create sbox-1", "delete sbox-1 true"}));
  EXPECT_FALSE(std::filesystem::exists(Bundle() + "/nvproxy-upper"));

  // A cancelled Start and a cancelled Restore: the forced delete runs under a live context that
  // ends within the clean-up limit.
  client_->createErr = Error();
  client_->deleteErr = Error();
  client_->blockStart = true;
  // Restore takes its image from this directory; the last check of the test expects checkpoint.img
  // inside it.
  c.CheckpointDir = dir_.Sub("ck");
  for (bool restore : {false, true}) {
    SCOPED_TRACE(restore);
    client_->calls.clear();
    // Set back for each round, so that the false left by the Start round cannot hide a Restore
    // that passes on its expired context.
    client_->deleteCtxDone = true;
    // The fake blocks until these 50 ms run out, so the error is an exceeded deadline; cancel is
    // called only after the handler has returned.
    auto [ctx, cancel] = util::WithTimeout(util::Background(), 50ms);
    const auto before = util::Clock::now();
    Error err = restore ? handler_->Restore(ctx, c) : handler_->Start(ctx, c);
    cancel();
    EXPECT_TRUE(errord::IsDeadlineExceeded(err)) << err.Message();
    ASSERT_EQ(client_->calls.back(), "delete sbox-1 true");
    EXPECT_FALSE(client_->deleteCtxDone);
    ASSERT_TRUE(client_->deleteDeadline);
    // The time before was taken ahead of the 50 ms wait, so the clean-up deadline lies slightly
    // more than the limit after it, and the extra second absorbs that. The lower bound of 10 s
    // proves the deadline is not the request's own 50 ms.
    EXPECT_LE(*client_->deleteDeadline - before, runscRestoreCleanupTimeout + 1s);
    EXPECT_GT(*client_->deleteDeadline - before, 10s);
  }
  EXPECT_EQ(client_->restoreImage, dir_.Sub("ck") + "/checkpoint.img");
}

TEST_F(HandlerTest, ListWaitCheckpointAndCapabilities) {
  auto empty = handler_->List(util::Background());
  // An empty JSON array is a successful, empty result, not an error.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  client_->listOut = R"([{"ociVersion":"1.0.2-dev","id":"sbox-1","status":"running","pid":42,"bundle":"/b","created":"2026-12-15T18:18:55.891424129Z"}])";
  auto one = handler_->List(util::Background());
  ASSERT_TRUE(one) << one.error().Message();
  ASSERT_EQ(one->size(), 1u);
  // The pid becomes InitProcessPid, and the creation time stays text, which keeps all nine
  // fractional digits.
  EXPECT_EQ((*one)[0], (runtime::State{.ID = "sbox-1", .InitProcessPid = 42, .Status = "running",
                                       .Created = "2026-12-15T18:18:55.891424129Z"}));
  client_->listErr = Error::New("runsc list failed: exit status 1");
  EXPECT_EQ(handler_->List(util::Background()).error().Message(), "runsc list failed: exit status 1");

  auto exit = handler_->Wait(util::Background(), "sbox-1");
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->ExitCode, 5);
  ASSERT_FALSE(handler_->Checkpoint(util::Background(),
                                    CheckpointConfig{.ID = "sbox-1", .Directory = "/ck", .Compress = true}));
  // The last word is the leave flag: the configuration does not ask for the sandbox to keep
  // running, so it is false.
  EXPECT_EQ(client_->calls.back(), "checkpoint sbox-1 /ck true false");
  const auto caps = handler_->CheckpointRestoreCapabilities();
  EXPECT_EQ(caps.CheckpointHandoffPath, "/proc/gvisor/checkpoint");
  EXPECT_EQ(caps.RestoreEnvPath, "/proc/gvisor/spec_environ");
  EXPECT_EQ(handler_->SandboxDefaults().Hostname, loader_->SandboxDefaults().Hostname);
}

// The same configuration is mended one setting at a time, so each call gets past the previous
// refusal and stops at the next: filestore, then platform, then relay.
TEST(NewHandler, RefusesAMissingFilestoreABadPlatformAndNoStdioRelay) {
  testsupport::TempDir dir;
  config::Config cfg;
  cfg.RootDir = dir.Sub("a/b/root");
  EXPECT_EQ(NewHandler("runsc", nullptr, cfg).error().Message(),
            "runsc requires plugin.runtime.filestore_dir");
  cfg.PluginConfig.RuntimeConfig.FilestoreDir = dir.Sub("fs");
  cfg.PluginConfig.RuntimeConfig.Runsc.Platform = "ptrace";
  EXPECT_EQ(NewHandler("runsc", nullptr, cfg).error().Message(),
            R"(configure runsc: runsc platform must be "systrap" or "kvm", got "ptrace")");
  cfg.PluginConfig.RuntimeConfig.Runsc.Platform = "";
  cfg.PluginConfig.RuntimeConfig.Runsc.StdioRelayBinary = dir.Sub("no-relay");
  EXPECT_EQ(NewHandler("runsc", nullptr, cfg).error().Message(),
            "runsc stdio relay " + dir.Sub("no-relay") + ": stat " + dir.Sub("no-relay") +
                ": no such file or directory");
  cfg.PluginConfig.RuntimeConfig.Runsc.StdioRelayBinary = "/bin/true";
  cfg.PluginConfig.ResourceConfig.DisableCgroup = true;
  auto h = NewHandler("/usr/bin/runsc", nullptr, cfg);
  ASSERT_TRUE(h) << h.error().Message();
  // The handler holds its client through the interface, so a cast is needed to reach the options
  // that NewHandler filled in.
  auto* c = dynamic_cast<Client*>((*h)->fields().runsc.get());
  ASSERT_NE(c, nullptr);
  // None of a/b/root existed beforehand, so NewHandler has to create the parents as well. The
  // empty platform has become systrap, and the log path lies two levels above RootDir, under
  // a/logs.
  EXPECT_EQ(c->RootDir, dir.Sub("a/b/root/runsc"));
  EXPECT_EQ(c->Options.Platform, "systrap");
  EXPECT_TRUE(c->Options.IgnoreCgroups);
  EXPECT_EQ(c->Options.DebugLogPath, dir.Sub("a/logs/runsc/runsc.log"));
  EXPECT_EQ(c->Options.StdioRelay, "/bin/true");
  struct stat st;
  ASSERT_EQ(stat(c->RootDir.c_str(), &st), 0);
  // Mode 0711 lets other users pass through to a known path but not list the directory.
  EXPECT_EQ(st.st_mode & 0777, 0711u);
}

}  // namespace
}  // namespace corvalod::runtime::runsc
