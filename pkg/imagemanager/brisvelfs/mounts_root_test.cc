// The mounts and the manager against the brisvel_fs stand-in, each test in its own mount and
// network namespace. The stand-in's daemons outlive the isolated child, so every test kills the
// ones its image root names before it ends.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "internal/util/path.h"
#include "internal/util/scope_guard.h"
#include "pkg/imagemanager/brisvelfs/ids.h"
#include "pkg/imagemanager/brisvelfs/manager.h"
#include "pkg/imagemanager/brisvelfs/mounts.h"
#include "test/support/files.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod::imagemanager::brisvelfs {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadText;
using testsupport::WriteText;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Bootstraps for Nydus daemons: an empty file, with an environment and a process.
class fakeNydusClient final : public NydusClient {
 public:
  // Ignores the context, the image URL and the proxy, so the same environment and process come
  // back for whatever image is asked for. The output directory alone shapes the answer.
  errord::Result<Bootstrap> FetchAndExtractBootstrapWithImageConfig(const util::Context&, const std::string&,
                                                                    const std::string& outputDir,
                                                                    const std::string&) override {
    // The Nydus test reads this count to tell a remount answered from the stored record (the count
    // stays at 1) from one that fetched again (it would be 2).
    fetches++;
    const std::string path = util::Join(outputDir, "bootstrap");
    WriteText(path, "");
    // The Nydus test compares the two environment entries and the working directory "/w" with what
    // the mount answers, so changing them here breaks it.
    return Bootstrap{path, {"PATH=/bin", "A=1"}, imageconfig::Process{.Cmd = {"/bin/sh"}, .Cwd = "/w"}};
  }
  std::atomic<int> fetches{0};
};

// Kills every daemon whose pid file lies under the image root.
void killDaemons(const std::string& root) {
  // Follows the manager's layout, daemons/<id>/pid, without asking a manager, so it also works
  // after the manager is gone.
  const std::string daemons = util::Join(root, "daemons");
  // Iterating a missing directory would throw, and there is none when a test stops before the
  // manager has set up its root.
  if (!fs::is_directory(daemons)) return;
  for (const auto& e : fs::directory_iterator(daemons)) {
    // Trimmed, because the digit check below would reject a pid followed by a newline.
    const std::string pid = testsupport::ReadTrimmed(util::Join(e.path().string(), "pid"));
    // The emptiness check is needed because all_of is true for an empty range, and stoi would then
    // throw. The digit check also keeps out a text such as "-1", which kill() would take as "each
    // process it may signal". The result is ignored, since a daemon that has already ended is no
    // failure here.
    if (!pid.empty() && std::all_of(pid.begin(), pid.end(), ::isdigit)) ::kill(std::stoi(pid), SIGKILL);
  }
}

class MountsRootTest : public ::testing::Test {
 protected:
  // Creating namespaces and mounting inside them needs root.
  void SetUp() override { testsupport::RequireRoot(); }

  // Writes the templates and key files beside the image root, not in it, and may be called again
  // for the same root: the restart test builds its second manager from an equal configuration this
  // way.
  ManagerConfig config(const std::string& root) {
    // Both key files are empty objects, so a request without keys finds no pair unless the test
    // overwrites the file before it builds the manager.
    for (const auto& [name, text] : std::initializer_list<std::pair<const char*, const char*>>{
             {"oss.json", R"({"type":"oss","oss":{"scheme":"https"}})"},
             {"nydus.json", R"({"type":"registry","registry":{"scheme":"https"}})"},
             {"oss_auths.json", "{}"},
             {"registry_auths.json", "{}"}}) {
      WriteText(dir_.Sub(name), text);
    }
    // The one-hour intervals keep periodic work from running in the middle of a test. Garbage
    // collection happens when a test calls gcCycleNow, so the expected lists don't depend on
    // timing.
    return ManagerConfig{.Root = root,
                         .OSSCfgPath = dir_.Sub("oss.json"),
                         .NydusCfgPath = dir_.Sub("nydus.json"),
                         .BinPath = ResolveBinPath(BRISVEL_FS_STANDIN),
                         .NydusClient = nydus_,
                         .OSSAuthsPath = dir_.Sub("oss_auths.json"),
                         .RegistryAuthsPath = dir_.Sub("registry_auths.json"),
                         .DisableCgroup = true,
                         .GCInterval = std::chrono::hours(1),
                         .ChunkDBInterval = std::chrono::hours(1)};
  }
  // A knob is the file ctl/<name>/<key>, where <name> is the daemon's name: for the object
  // "dir/sub/file" that is "file". Creating the directory again is harmless, so one daemon can
  // have several knobs. Tests set them before the mount that starts the daemon.
  void knob(const std::string& name, const std::string& key, const std::string& value) {
    fs::create_directories(dir_.Sub("ctl/" + name));
    WriteText(dir_.Sub("ctl/" + name + "/" + key), value);
  }
  // One line stands for one start, so the count is the number of newlines: two complete lines give
  // 2.
  int launches(const std::string& name) {
    const std::string text = ReadText(dir_.Sub("ctl/" + name + "/launches"));
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  // Runs `body` isolated with the stand-in's knobs in this test's directory.
  void isolated(const std::function<void(const std::string& root)>& body) {
    // The root is named here but not created, which lets the disk-pressure test put its own small
    // file system there before a manager uses it.
    const std::string root = dir_.Sub("root");
    // The environment variable and the mounts belong to the isolated child. Counters such as the
    // client's fetches change there too, so a test has to check them inside the body.
    testsupport::RunIsolated([&] {
      ::setenv("BRISVEL_STANDIN_CTL", dir_.Sub("ctl").c_str(), 1);
      // A failed ASSERT returns from the body, and the guard still runs. By then the body's local
      // managers and mounts have been released, so the kill comes after them and not while a test
      // still uses its daemons.
      util::ScopeGuard kill([&] { killDaemons(root); });
      body(root);
    });
    // Second sweep, from the parent, for a child that ended without running its guard. It sees the
    // pid files written to the ordinary directory, not those on a file system mounted inside the
    // child.
    killDaemons(root);
  }

  testsupport::TempDir dir_;
  // Shared with the managers built from config(), so the test can still read the fetch count after
  // handing the client over.
  std::shared_ptr<fakeNydusClient> nydus_ = std::make_shared<fakeNydusClient>();
};

// Takes one object daemon through its life: two mounts at once, requests that must not reach it,
// unmount and clean-up. The steps build on each other, because the later ones need the daemon the
// first one left.
TEST_F(MountsRootTest, ObjectMountsServeTheFileOnce) {
  isolated([&](const std::string& root) {
    knob("file", "content", "hello object\n");
    auto m = NewManager(config(root));
    ASSERT_TRUE(m) << m.error().Message();
    // An errord::Error is true when it holds an error, so ASSERT_FALSE means success here and in
    // the calls below.
    ASSERT_FALSE((*m)->ReconcileRecoveredDaemons());
    DaemonMounts mounts(*m);
    // The object key has directories in it, but the served file takes its last component:
    // "dir/sub/file" appears as mnt/<id>/file.
    const api::OSSMountRequest req{.Endpoint = "oss.example", .Bucket = "bkt", .Object = "dir/sub/file",
                                   .AccessKeyID = "AK", .AccessKeySecret = "SECRET-KEY"};
    // Two at once start one process and answer the same paths.
    auto a = std::async(std::launch::async, [&] { return mounts.MountOSS(req); });
    // The explicit launch policy matters: by default the call might be deferred until get(), and
    // the two mounts would then run one after the other.
    auto b = std::async(std::launch::async, [&] { return mounts.MountOSS(req); });
    auto ra = a.get();
    auto rb = b.get();
    ASSERT_TRUE(ra) << ra.error().Message();
    ASSERT_TRUE(rb) << rb.error().Message();
    const std::string id = OSSDaemonID("oss.example", "bkt", "dir/sub/file");
    EXPECT_EQ(ra->MountPoint, util::Join(root, "mnt", id));
    EXPECT_EQ(ra->FilePath, util::Join(root, "mnt", id, "file"));
    EXPECT_EQ(rb->FilePath, ra->FilePath);
    EXPECT_EQ(ReadText(ra->FilePath), "hello object\n");
    // A single start shows that the second caller joined the first one's daemon, not merely that
    // both got equal paths.
    EXPECT_EQ(launches("file"), 1);
    const std::string argv = ReadText(dir_.Sub("ctl/file/argv"));
    // Other local users can read a process's arguments, so the secret may reach the daemon through
    // its configuration file but not through the command line.
    EXPECT_THAT(argv, ::testing::Not(HasSubstr("SECRET")));
    EXPECT_THAT(ReadText(util::Join(root, "daemons", id, "backend.cfg")), HasSubstr("\"access_key_secret\":\"SECRET-KEY\""));
    auto listed = (*m)->ListDaemons();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0].IsAlive);

    // An object never mounted, and one that shares the ID but not the object.
    auto none = mounts.UnmountOSS({.Endpoint = "oss.example", .Bucket = "bkt", .Object = "never"});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Message(), "no daemon " + OSSDaemonID("oss.example", "bkt", "never"));
    // "bkt" with "dir/sub/file" and "bktdir" with "/sub/file" both join to "bktdir/sub/file", so
    // the two requests get the same ID. An ID match alone therefore doesn't identify the object,
    // and the bucket and key have to be compared as well.
    auto clash = mounts.UnmountOSS({.Endpoint = "oss.example", .Bucket = "bktdir", .Object = "/sub/file"});
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().Message(), "no daemon " + id);
    auto mountClash = mounts.MountOSS({.Endpoint = "oss.example", .Bucket = "bktdir", .Object = "/sub/file"});
    ASSERT_FALSE(mountClash);
    // The clash is refused at creation, before anything is mounted, so the running daemon is
    // untouched and the unmount below still succeeds.
    EXPECT_EQ(mountClash.error().Message(), "failed to create daemon: daemon " + id + " serves another object");

    // An unmount names the object without keys; whoever knows endpoint, bucket and key can end the
    // mount.
    auto un = mounts.UnmountOSS({.Endpoint = "oss.example", .Bucket = "bkt", .Object = "dir/sub/file"});
    ASSERT_TRUE(un) << un.error().Message();
    EXPECT_EQ(un->FilePath, ra->FilePath);
    EXPECT_FALSE(fs::exists(ra->FilePath));
    // The stopped daemon stays known until it is cleaned up.
    ASSERT_EQ((*m)->ListDaemons().size(), 1u);
    EXPECT_FALSE((*m)->ListDaemons()[0].IsAlive);
    ASSERT_FALSE((*m)->CleanupDaemon(id));
    EXPECT_FALSE(fs::exists(util::Join(root, "mnt", id)));
  });
}

// One object, read by callers holding different key pairs: the stand-in's store serves only a
// listed pair, so a daemon shared across pairs would show here as a caller reading with another
// caller's keys.
TEST_F(MountsRootTest, AnObjectDaemonIsSharedOnlyByCallersOfItsOwnKeyPair) {
  isolated([&](const std::string& root) {
    knob("obj", "content", "secret data\n");
    // Each line is a label, a key ID and a secret. The label of the pair that was used turns up in
    // served_with, which lets the test see whose keys a start ran with.
    knob("obj", "access_keys", "one AK-ONE SECRET-ONE\ntwo AK-TWO SECRET-TWO\n");
    ManagerConfig cfg = config(root);
    // A caller without keys gets the file's pair for the bucket: pair one.
    WriteText(cfg.OSSAuthsPath, R"({"oss.example/bkt":{"access_key_id":"AK-ONE","access_key_secret":"SECRET-ONE"}})");
    auto m = NewManager(cfg);
    ASSERT_TRUE(m) << m.error().Message();
    ASSERT_FALSE((*m)->ReconcileRecoveredDaemons());
    DaemonMounts mounts(*m);
    // The requests differ in their keys alone. Keys are not part of the daemon ID, so each of
    // these requests leads to the same record.
    auto req = [](const char* id, const char* secret) {
      return api::OSSMountRequest{.Endpoint = "oss.example", .Bucket = "bkt", .Object = "data/obj",
                                  .AccessKeyID = id, .AccessKeySecret = secret};
    };
    const std::string id = OSSDaemonID("oss.example", "bkt", "data/obj");
    // The prefix says "failed to mount", not "failed to create": the record is found for the right
    // object and the refusal comes at the mount, unlike the clash of two objects sharing an ID.
    const std::string refused = "failed to mount " + id + ": daemon " + id + " serves its object with other credentials";

    auto first = mounts.MountOSS(req("AK-ONE", "SECRET-ONE"));
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_EQ(ReadText(first->FilePath), "secret data\n");
    // The same pair, given or taken from the file, shares the daemon.
    ASSERT_TRUE(mounts.MountOSS(req("AK-ONE", "SECRET-ONE")));
    ASSERT_TRUE(mounts.MountOSS(req("", "")));
    // Any other pair, a right key with a wrong secret included, is refused while it serves.
    struct Case {
      const char* id;
      const char* secret;
    } others[] = {{"AK-TWO", "SECRET-TWO"}, {"AK-ONE", "SECRET-TWO"}, {"AK-BAD", "WRONG"}};
    for (const Case& c : others) {
      auto r = mounts.MountOSS(req(c.id, c.secret));
      ASSERT_FALSE(r) << c.id;
      EXPECT_EQ(r.error().Message(), refused);
    }
    // Three accepted and three refused mounts have led to one start, so the refusals neither
    // restarted the daemon nor gave it new keys.
    EXPECT_EQ(launches("obj"), 1);
    EXPECT_EQ(ReadText(dir_.Sub("ctl/obj/served_with")), "one\n");

    // Once unmounted, the stopped daemon starts for the next caller with that caller's pair.
    ASSERT_TRUE(mounts.UnmountOSS({.Endpoint = "oss.example", .Bucket = "bkt", .Object = "data/obj"}));
    auto second = mounts.MountOSS(req("AK-TWO", "SECRET-TWO"));
    ASSERT_TRUE(second) << second.error().Message();
    // The path depends on the object and not on the pair, so it is the same after the daemon
    // changes hands.
    EXPECT_EQ(second->FilePath, first->FilePath);
    EXPECT_EQ(ReadText(dir_.Sub("ctl/obj/served_with")), "one\ntwo\n");
    const std::string cfgPath = util::Join(root, "daemons", id, "backend.cfg");
    EXPECT_THAT(ReadText(cfgPath), HasSubstr("\"access_key_id\":\"AK-TWO\""));
    // The configuration is rewritten for the new pair, and nothing of the previous caller's secret
    // may remain in it.
    EXPECT_THAT(ReadText(cfgPath), ::testing::Not(HasSubstr("SECRET-ONE")));
    struct stat st {};
    ASSERT_EQ(::stat(cfgPath.c_str(), &st), 0);
    // The mask drops the file type and leaves the permission bits. The file holds a secret, so
    // group and others get no access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The refusal works in both directions: pair one served this object earlier, yet is turned
    // away while pair two has the daemon.
    auto one = mounts.MountOSS(req("AK-ONE", "SECRET-ONE"));
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().Message(), refused);

    // A pair the store does not know starts nothing that serves.
    ASSERT_TRUE(mounts.UnmountOSS({.Endpoint = "oss.example", .Bucket = "bkt", .Object = "data/obj"}));
    auto bad = mounts.MountOSS(req("AK-BAD", "WRONG"));
    ASSERT_FALSE(bad);
    // The daemon was stopped, so the pair is not compared with a running one. The start is tried,
    // and it is the start that fails; hence this message and not the refusal above.
    EXPECT_EQ(bad.error().Message(), "failed to mount " + id + ": daemon " + id + " failed to start");
    EXPECT_EQ(ReadText(dir_.Sub("ctl/obj/served_with")), "one\ntwo\ndenied\n");
  });
}

// A malformed key has to be rejected before a record or directory exists for it, which the three
// checks after the loop confirm.
TEST_F(MountsRootTest, BadKeysCreateNothing) {
  isolated([&](const std::string& root) {
    auto m = NewManager(config(root));
    ASSERT_TRUE(m) << m.error().Message();
    DaemonMounts mounts(*m);
    // The served file is named after the key's last component, so the key needs a usable one. An
    // empty key and a trailing slash have their own messages; "." and "a/.." end in a component
    // that names a directory.
    struct Case {
      const char* key;
      const char* err;
    } cases[] = {{"", "invalid object: empty object"},
                 {"dir/", "invalid object: object should not end with '/'"},
                 {"/", "invalid object: object should not end with '/'"},
                 {".", "invalid object: invalid object: ."},
                 {"a/..", "invalid object: invalid object: a/.."}};
    for (const auto& c : cases) {
      auto r = mounts.MountOSS({.Endpoint = "e", .Bucket = "b", .Object = c.key});
      ASSERT_FALSE(r) << c.key;
      EXPECT_EQ(r.error().Message(), c.err);
    }
    EXPECT_TRUE((*m)->ListDaemons().empty());
    // The manager creates "daemons" itself, and is_empty would throw without it. "mnt" is still
    // absent, since no mount got far enough to need it.
    EXPECT_TRUE(fs::is_empty(util::Join(root, "daemons")));
    EXPECT_FALSE(fs::exists(util::Join(root, "mnt")));
  });
}

TEST_F(MountsRootTest, NydusMountAnswersTheImageAndRestartsAfterUnmount) {
  isolated([&](const std::string& root) {
    auto m = NewManager(config(root));
    ASSERT_TRUE(m) << m.error().Message();
    DaemonMounts mounts(*m);
    const std::string ref = "reg.example:5000/team/app:v1";
    auto r = mounts.MountNydus({.ImageURL = ref});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Env, (std::vector<std::string>{"PATH=/bin", "A=1"}));
    ASSERT_TRUE(r->ImageProcess);
    EXPECT_EQ(r->ImageProcess->Cwd, "/w");
    // An image is served as a directory tree, so there is a mount point but no single file to
    // name, unlike an object mount.
    EXPECT_TRUE(r->FilePath.empty());
    ASSERT_TRUE(mounts.UnmountNydus({.ImageURL = ref}));
    const std::string name = NydusDaemonName(ref);
    // The control directory goes by the daemon's name, which for an image comes from
    // NydusDaemonName, while error messages such as the one below use its ID.
    EXPECT_EQ(launches(name), 1);
    // The existing daemon is mounted again; its stored environment answers without a fetch.
    auto again = mounts.MountNydus({.ImageURL = ref});
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(again->Env, r->Env);
    EXPECT_EQ(again->MountPoint, r->MountPoint);
    // Unmounting ended the first process, so the remount starts a second one. The fetch count
    // stays at 1, because the record kept the bootstrap and environment.
    EXPECT_EQ(launches(name), 2);
    EXPECT_EQ(nydus_->fetches.load(), 1);
    auto missing = mounts.UnmountNydus({.ImageURL = "reg.example:5000/none:v1"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message(), "no daemon " + api::NydusDaemonID("reg.example:5000/none:v1"));
    ASSERT_TRUE(mounts.UnmountNydus({.ImageURL = ref}));
  });
}

// Two managers use one root in turn while the daemon processes live on. A later mount claims one
// daemon, and reconciliation removes the other.
TEST_F(MountsRootTest, RestartAdoptsLiveDaemonsAndReconcilesTheUnclaimed) {
  isolated([&](const std::string& root) {
    knob("kept", "content", "kept\n");
    const api::OSSMountRequest kept{.Endpoint = "e", .Bucket = "b", .Object = "kept"};
    const api::OSSMountRequest dropped{.Endpoint = "e", .Bucket = "b", .Object = "dropped"};
    {
      // The mounts object shares ownership of the manager, so both must go out of scope before the
      // first manager is released and the second takes over the root.
      auto first = NewManager(config(root));
      ASSERT_TRUE(first) << first.error().Message();
      ASSERT_FALSE((*first)->ReconcileRecoveredDaemons());
      DaemonMounts mounts(*first);
      ASSERT_TRUE(mounts.MountOSS(kept));
      ASSERT_TRUE(mounts.MountOSS(dropped));
    }  // the processes keep serving
    auto m = NewManager(config(root));
    ASSERT_TRUE(m) << m.error().Message();
    for (const auto& info : (*m)->ListDaemons()) EXPECT_TRUE(info.IsAlive) << info.Name;
    const std::string keptID = OSSDaemonID("e", "b", "kept");
    const std::string droppedID = OSSDaemonID("e", "b", "dropped");
    EXPECT_EQ((*m)->GetDaemonRecord(keptID)->state.load(), DaemonStateRunning);
    // Recovered daemons start expired; garbage collection waits for reconciliation.
    (*m)->gcCycleNow();
    // Both records survive the cycle. This also shows that the loop over ListDaemons above had two
    // entries to check and did not pass on an empty list.
    EXPECT_EQ((*m)->ListDaemons().size(), 2u);

    DaemonMounts mounts(*m);
    // The order matters: mounting before reconciliation claims the daemon. Reconciling first would
    // treat "kept" like "dropped" and remove both.
    auto again = mounts.MountOSS(kept);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(launches("kept"), 1) << "the running daemon is reused";
    ASSERT_FALSE((*m)->ReconcileRecoveredDaemons());
    ASSERT_EQ((*m)->ListDaemons().size(), 1u);
    EXPECT_EQ((*m)->ListDaemons()[0].ID, keptID);
    EXPECT_FALSE(fs::exists(util::Join(root, "daemons", droppedID)));
    // Read after the other daemon's removal, to show that reconciliation left the claimed mount
    // working.
    EXPECT_EQ(ReadText(again->FilePath), "kept\n");
    ASSERT_TRUE(mounts.UnmountOSS({.Endpoint = "e", .Bucket = "b", .Object = "kept"}));
  });
}

TEST_F(MountsRootTest, AHangingLauncherEndsTheStartWithinTheMountTimeout) {
  isolated([&](const std::string& root) {
    knob("stuck", "hang_launch", "");
    ManagerConfig cfg = config(root);
    // Short enough to end the hanging start early, and far below the 20 seconds the loop below is
    // ready to wait.
    cfg.Timings.daemonMountTimeout = std::chrono::milliseconds(300);
    auto m = NewManager(cfg);
    ASSERT_TRUE(m) << m.error().Message();
    ASSERT_FALSE((*m)->ReconcileRecoveredDaemons());
    DaemonMounts mounts(*m);
    auto r = mounts.MountOSS({.Endpoint = "e", .Bucket = "b", .Object = "stuck"});
    ASSERT_FALSE(r);
    const std::string id = OSSDaemonID("e", "b", "stuck");
    // Expired at once: garbage collection leaves the record while its start runs; the start gives
    // the launcher up within the mount time-out, and the next cycle removes the dead record.
    // (Without the bound the record would stay Mounting for good.)
    std::shared_ptr<Daemon> d = (*m)->GetDaemonRecord(id);
    // The test's own reference keeps the record readable after the manager drops it, which the
    // state check at the end relies on.
    ASSERT_TRUE(d);
    d->expiredAt.store(1);
    // At most 400 rounds of 50 ms, about 20 seconds. The loop ends as soon as the record is gone.
    for (int i = 0; i < 400 && !(*m)->ListDaemons().empty(); i++) {
      (*m)->gcCycleNow();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE((*m)->ListDaemons().empty()) << "the record is removed once its start ended";
    EXPECT_EQ(d->state.load(), DaemonStateStopped);
    EXPECT_FALSE(fs::exists(util::Join(root, "daemons", id)));
  });
}

TEST_F(MountsRootTest, DiskPressureOnASmallImageRoot) {
  isolated([&](const std::string& root) {
    fs::create_directories(root);
    // Mounted before the manager is built; otherwise the new file system would hide the
    // directories the manager had just made. The fixed size makes the fill level below
    // predictable.
    ASSERT_EQ(::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=16m"), 0) << strerror(errno);
    auto m = NewManager(config(root));
    ASSERT_TRUE(m) << m.error().Message();
    ASSERT_FALSE((*m)->ReconcileRecoveredDaemons());
    std::vector<std::string> ids;
    // The records are created but never mounted, so no process runs. The order makes ids[0] the
    // big one and ids[1] the small one.
    for (const char* o : {"big", "small"}) {
      DaemonCreateOpt opt{.ID = OSSDaemonID("e", "b", o), .Name = o, .Endpoint = "e", .Bucket = "b"};
      ASSERT_FALSE((*m)->CreateDaemon(opt));
      ids.push_back(opt.ID);
    }
    (*m)->GetDaemonRecord(ids[1])->expiredAt.store(std::numeric_limits<int64_t>::max());
    (*m)->GetDaemonRecord(ids[0])->expiredAt.store(std::numeric_limits<int64_t>::max() - 1);
    // A cache file that fills the image root past 90 %.
    const std::string cache = util::Join(root, "daemons", ids[0], "cache");
    // 15 << 20 is 15,728,640 bytes, 15 MiB of the 16, or about 94 %.
    WriteText(cache, std::string(15 << 20, 'x'));
    (*m)->gcCycleNow();
    // Neither record has expired by time, as their expiries are the largest value and one less.
    // Pressure removes the one that would expire first, ids[0], and its cache goes with it; after
    // that there is room again and ids[1] stays.
    ASSERT_EQ((*m)->ListDaemons().size(), 1u);
    EXPECT_EQ((*m)->ListDaemons()[0].ID, ids[1]);
    EXPECT_FALSE(fs::exists(cache));
    (*m)->waitRescues();
    // Releases the manager before the file system under it is detached. The detach is lazy, so it
    // works even if a file there is still open.
    m->reset();
    ::umount2(root.c_str(), MNT_DETACH);
  });
}

}  // namespace
}  // namespace corvalod::imagemanager::brisvelfs
