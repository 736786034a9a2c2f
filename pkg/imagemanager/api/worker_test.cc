// The image service worker on fakes of the lazy-image side (Nydus client, Nydus mount, daemon
// manager) over a real OCI manager against a loopback registry, with the mount functions replaced
// (no privileges); the mount-record store on a real file.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "internal/logging/logging.h"
#include "pkg/imagemanager/api/worker.h"
#include "pkg/imagemanager/imageregistry/registry_test_harness.h"
#include "test/support/files.h"
#include "test/support/temp_dir.h"

namespace corvalod::imagemanager::api {
namespace {

namespace fs = std::filesystem;
namespace rt = imageregistry::testing;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Answers which references are Nydus images; a reference in `fail` cannot be fetched. A gate
// holds every fetch until opened.
class FakeNydusClient : public NydusClient {
 public:
  errord::Result<std::shared_ptr<imageregistry::Image>> FetchImage(const util::Context&,
                                                                   const std::string& imageURL) override {
    // Counted on entry, before the gate and the failure check, so a held or failed fetch is in the
    // count as well.
    ++fetches;
    {
      std::unique_lock lock(mu);
      // The count only grows, so it tells how many fetches have reached the gate since the fake
      // was built, not how many are held there now. The notify wakes WaitFetching, which sleeps on
      // the same condition variable.
      ++waiting;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
    }
    if (fail.contains(imageURL)) return errord::Errorf("registry unreachable");
    // The reference travels as the image's digest, for IsNydusImage below.
    return std::make_shared<imageregistry::Image>(nullptr, "", "", imageURL, imageregistry::Descriptor{},
                                                  std::vector<imageregistry::Descriptor>{});
  }
  // Looks up the digest, which FetchImage filled with the reference. The set is read without the
  // mutex, so a test fills it before it starts concurrent callers.
  errord::Result<bool> IsNydusImage(const util::Context&, const imageregistry::Image& image) override {
    return nydus.contains(image.Digest());
  }
  // Returns once n fetches have reached the gate. There is no timeout: if fewer arrive, the test
  // hangs here.
  void WaitFetching(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return waiting >= n; });
  }
  // The notify must reach all waiters, because held fetches and WaitFetching share the condition
  // variable.
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }

  std::set<std::string> nydus, fail;
  std::atomic<int> fetches{0};
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  // Open by default, so the wait in FetchImage returns at once. A test that wants the gate closed
  // clears this before any other thread runs, since it does so without the mutex.
  bool open = true;
};

// The mount point is built from the requested reference, so a test can read from the answer which
// reference reached the daemon: a request for reg/lazy:1 yields /nydus/reg/lazy:1.
class FakeNydus : public NydusMounter {
 public:
  errord::Result<MountInfo> MountNydus(const NydusMountRequest& req) override {
    ++mounts;
    if (failMount) return errord::Errorf("daemon did not serve");
    return MountInfo{.MountPoint = "/nydus/" + req.ImageURL, .Env = {"N=1"},
                     .ImageProcess = imageconfig::Process{{"/nydus"}, {}, "", ""}};
  }
  errord::Result<MountInfo> UnmountNydus(const NydusUmountRequest& req) override {
    std::lock_guard lock(mu);
    // Recorded before the failure check, so a refused unmount is listed too.
    unmounted.push_back(req.ImageURL);
    if (failUnmount) return errord::Errorf("busy");
    return MountInfo{.MountPoint = "/nydus/" + req.ImageURL};
  }
  std::atomic<int> mounts{0};
  bool failMount = false, failUnmount = false;
  std::mutex mu;
  std::vector<std::string> unmounted;
};

// The resolved entrypoint contains the daemon's name, which lets a test tell which daemon
// answered.
class FakeDaemon : public Daemon {
 public:
  errord::Error Unmount() override {
    ++unmounts;
    return {};
  }
  errord::Result<std::optional<imageconfig::Process>> ResolveImageProcess(const util::Context&) override {
    return imageconfig::Process{{"/daemon/" + name}, {}, "", ""};
  }
  std::string name;
  int unmounts = 0;
};

// Daemons are stored under NydusDaemonID of their reference, the key by which the worker asks for
// them. An unknown ID gives a null pointer.
class FakeDaemonManager : public DaemonManager {
 public:
  std::shared_ptr<Daemon> GetDaemon(const std::string& id) override {
    auto it = daemons.find(id);
    return it == daemons.end() ? nullptr : it->second;
  }
  // The last mark for an ID wins; the history is not kept.
  void SetDaemonReferenced(const std::string& id, bool referenced) override { marks[id] = referenced; }
  errord::Error CleanupDaemon(const std::string&) override { return {}; }
  std::vector<DaemonInfo> ListDaemons() override { return {}; }
  errord::Error ReconcileRecoveredDaemons() override { return {}; }
  std::shared_ptr<FakeDaemon> Add(const std::string& ref) {
    auto d = std::make_shared<FakeDaemon>();
    d->name = ref;
    daemons[NydusDaemonID(ref)] = d;
    return d;
  }
  std::map<std::string, std::shared_ptr<FakeDaemon>> daemons;
  std::map<std::string, bool> marks;
};

// Fixture with a new registry, OCI manager and set of fakes for each test. The worker is not made
// in SetUp: a test first arranges the fakes, then calls Build with the options it needs.
class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg_ = rt::TestRegistry::Start(regDir_.Sub("reg"), {});
    ASSERT_NE(reg_, nullptr);
    // The config sets Env but no entrypoint, and tests depend on both: OCIRoadAndDetectionFailures
    // expects O=1, and ImageProcessRoads expects no entrypoint.
    ASSERT_TRUE(rt::PushTarImage(*reg_, "plain", "1", {rt::TarOf({{"a", "1"}})}, R"({"Env":["O=1"]})"));
    auto m = oci::NewManager(dir_.Sub("img"), "");
    ASSERT_TRUE(m) << m.error().Message();
    oci_ = std::shared_ptr<oci::Manager>(std::move(*m));
    oci_->proxy = reg_->base();
    // An empty Error means success, so the manager carries on as if the mount had been made.
    oci_->mountFn = [](const std::string&, const std::vector<std::string>&) -> errord::Error { return {}; };
    oci_->unmountFn = [](const std::string&) -> errord::Error { return {}; };
    plain_ = reg_->host() + "/plain:1";
  }
  void TearDown() override {
    // The worker is null if the test stopped before Build finished. It is closed before the OCI
    // manager that it shares. An Error converts to true when it holds a failure, so success is
    // checked with EXPECT_FALSE, while a Result is true on success.
    if (w_) {
      EXPECT_FALSE(w_->Close());
    }
    if (oci_) {
      EXPECT_FALSE(oci_->Close());
    }
  }
  // Without Nydus only the detecting client is left out; the mounter is still passed. A failed
  // assertion in here leaves Build, not the calling test, and w_ stays null.
  void Build(bool withNydus = true, std::string suffix = "") {
    auto w = NewHttpWorker(HttpWorkerConfig{.Manager = daemons_,
                                            .OCIManager = oci_,
                                            .NydusClient = withNydus ? client_ : nullptr,
                                            .NydusSuffix = std::move(suffix),
                                            .DBPath = dir_.Sub("img/mount_records.db"),
                                            .Nydus = nydus_});
    ASSERT_TRUE(w) << w.error().Message();
    w_ = *w;
  }
  // Reads the store directly, past the worker's own logic. A missing record gives nullopt without
  // failing the test, while a read error fails it.
  std::optional<MountRecord> Record(const std::string& ref) {
    auto r = w_->mountStore()->Get(ref);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : std::nullopt;
  }

  // Members are destroyed in reverse order, so the directories, declared first, outlive the
  // registry, the manager and the worker that keep files in them.
  testsupport::TempDir dir_, regDir_;
  std::unique_ptr<rt::TestRegistry> reg_;
  std::shared_ptr<oci::Manager> oci_;
  std::shared_ptr<FakeNydusClient> client_ = std::make_shared<FakeNydusClient>();
  std::shared_ptr<FakeNydus> nydus_ = std::make_shared<FakeNydus>();
  std::shared_ptr<FakeDaemonManager> daemons_ = std::make_shared<FakeDaemonManager>();
  std::shared_ptr<HttpWorker> w_;
  std::string plain_;
};

TEST_F(WorkerTest, NydusRoadAndCache) {
  client_->nydus.insert("reg/lazy:1");
  Build();
  logging::Capture logs;
  auto r = w_->MountOCI({"reg/lazy:1"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->MountPath, "/nydus/reg/lazy:1");
  EXPECT_THAT(r->Env, ElementsAre("N=1"));
  EXPECT_EQ(*Record("reg/lazy:1"), (MountRecord{"reg/lazy:1", "nydus", "reg/lazy:1", "/nydus/reg/lazy:1"}));
  auto again = w_->MountOCI({"reg/lazy:1"});
  ASSERT_TRUE(again);
  // Two mounts but one fetch: the cache saves the detection, not the mount, which is asked of the
  // daemon each time.
  EXPECT_EQ(client_->fetches, 1);
  EXPECT_EQ(nydus_->mounts, 2);
  EXPECT_THAT(logs.Lines(), Contains(HasSubstr("cache hit: reg/lazy:1 is a Nydus image, routing to Nydus mount")));

  // UmountOCI follows the record; a failed Nydus unmount still deletes it, and the next one probes.
  nydus_->failUnmount = true;
  EXPECT_EQ(w_->UmountOCI({"reg/lazy:1"}).Message(), "busy");
  EXPECT_FALSE(Record("reg/lazy:1"));
  // With the record gone, the worker has to find the daemon by its ID. failUnmount is still set,
  // so the success below shows that the daemon's own Unmount was used and not UnmountNydus.
  daemons_->Add("reg/lazy:1");
  EXPECT_FALSE(w_->UmountOCI({"reg/lazy:1"}));
  EXPECT_EQ(daemons_->daemons[NydusDaemonID("reg/lazy:1")]->unmounts, 1);
  EXPECT_FALSE(daemons_->marks[NydusDaemonID("reg/lazy:1")]);
}

// After a restart the detection cache is empty and the registry may be gone: a reference the
// store records as Nydus goes back to the recorded Nydus reference's daemon without a fetch, and a
// failed mount there never falls back to the overlay.
TEST_F(WorkerTest, RecordedNydusMountNeedsNoRegistry) {
  // Neither reference can be fetched, so detection could not lead to a Nydus mount here; a Nydus
  // mount point in the answer must come from the record.
  client_->fail.insert("reg/lazy:1");
  client_->fail.insert("reg/lazy-n:1");
  Build();
  // Written straight into the store, as an earlier worker would have left it. The two references
  // differ, so the mount point shows that the recorded Nydus reference is used and not the
  // requested one.
  ASSERT_FALSE(w_->mountStore()->Put("reg/lazy:1", {"reg/lazy:1", "nydus", "reg/lazy-n:1", "/nydus/reg/lazy-n:1"}));
  auto r = w_->MountOCI({"reg/lazy:1"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->MountPath, "/nydus/reg/lazy-n:1");
  EXPECT_EQ(client_->fetches, 0);
  EXPECT_EQ(*Record("reg/lazy:1"), (MountRecord{"reg/lazy:1", "nydus", "reg/lazy-n:1", "/nydus/reg/lazy-n:1"}));
  nydus_->failMount = true;
  auto failed = w_->MountOCI({"reg/lazy:1"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "failed to mount Nydus image: daemon did not serve");
  // The failed mount did not set off a new detection either.
  EXPECT_EQ(client_->fetches, 0);
}

// Only the detecting client fails for this reference; the OCI manager reaches the registry by
// itself, so the mount still succeeds on the OCI road.
TEST_F(WorkerTest, OCIRoadAndDetectionFailures) {
  client_->fail.insert(plain_);
  Build();
  auto r = w_->MountOCI({plain_});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_THAT(r->MountPath, HasSubstr("/img/oci/mounts/"));
  EXPECT_THAT(r->Env, ElementsAre("O=1"));
  EXPECT_EQ(*Record(plain_), (MountRecord{plain_, "oci", "", r->MountPath}));
  // A failed fetch caches nothing: the next mount fetches again.
  EXPECT_EQ(w_->cache().Size(), 0u);
  ASSERT_TRUE(w_->MountOCI({plain_}));
  // One fetch for each of the two mounts, as neither left an answer in the cache.
  EXPECT_EQ(client_->fetches, 2);
  // A plain image is cached as such.
  client_->fail.clear();
  ASSERT_TRUE(w_->MountOCI({plain_}));
  ASSERT_TRUE(w_->MountOCI({plain_}));
  // The third mount fetches and caches the answer "not Nydus"; the fourth finds it there, so the
  // count goes from 2 to 3 and not to 4.
  EXPECT_EQ(client_->fetches, 3);
  EXPECT_EQ(nydus_->mounts, 0);

  ASSERT_FALSE(w_->UmountOCI({plain_}));
  EXPECT_FALSE(Record(plain_));
  // A second unmount is an error, not a silent success: no record, no daemon and no OCI mount is
  // left for the reference.
  EXPECT_EQ(w_->UmountOCI({plain_}).Message(), "image " + plain_ + " is not mounted");

  // A detected Nydus image whose mount fails never falls back; nothing is recorded.
  client_->nydus.insert("reg/broken:1");
  nydus_->failMount = true;
  auto broken = w_->MountOCI({"reg/broken:1"});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "failed to mount Nydus image: daemon did not serve");
  EXPECT_FALSE(Record("reg/broken:1"));

  for (const auto& [ref, err] : std::vector<std::pair<std::string, std::string>>{{"", "image_url is required"}}) {
    EXPECT_EQ(w_->MountOCI({ref}).error().Message(), err);
    EXPECT_EQ(w_->UmountOCI({ref}).Message(), err);
  }
}

// The fake would call this image Nydus, so only the absence of the client can send it down the OCI
// road.
TEST_F(WorkerTest, WithoutNydusClientEveryImageIsOCI) {
  client_->nydus.insert(plain_);
  Build(false);
  ASSERT_TRUE(w_->MountOCI({plain_}));
  EXPECT_EQ(client_->fetches, 0);
  EXPECT_EQ(Record(plain_)->MountType, "oci");
  // The mounter is present here, yet an explicit Nydus mount is still refused for want of the
  // client.
  EXPECT_EQ(w_->MountNydus({plain_, ""}).error().Message(), "nydus client is not initialized");
  // An empty config builds a worker all the same; each call then reports the part it lacks.
  auto none = NewHttpWorker(HttpWorkerConfig{});
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->MountOCI({plain_}).error().Message(), "oci manager is not initialized");
  EXPECT_EQ((*none)->UmountOCI({plain_}).Message(), "oci manager is not initialized");
  EXPECT_EQ((*none)->ListMountedOCIImages().error().Message(), "oci manager is not initialized");
}

// With a suffix set, the worker mounts the suffixed reference but keys the record by the plain
// one. The caller therefore unmounts by the name it used to mount, and the Nydus side still
// receives the suffixed name.
TEST_F(WorkerTest, SuffixRoad) {
  client_->nydus.insert(plain_ + "-nydus");
  Build(true, "-nydus");
  auto r = w_->MountOCI({plain_});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->MountPath, "/nydus/" + plain_ + "-nydus");
  EXPECT_EQ(*Record(plain_), (MountRecord{plain_, "nydus", plain_ + "-nydus", r->MountPath}));
  ASSERT_FALSE(w_->UmountOCI({plain_}));
  EXPECT_THAT(nydus_->unmounted, ElementsAre(plain_ + "-nydus"));
}

// The closed gate holds the first caller inside its fetch while the second arrives. Both then get
// the result of a single run, which covers the mount as well as the detection, hence one fetch and
// one mount.
TEST_F(WorkerTest, ConcurrentDetectionsShareOneRun) {
  client_->nydus.insert("reg/lazy:1");
  client_->open = false;
  Build();
  auto first = std::async(std::launch::async, [&] { return w_->MountOCI({"reg/lazy:1"}); });
  // Makes sure that the first run is under way before the second caller starts.
  client_->WaitFetching(1);
  auto second = std::async(std::launch::async, [&] { return w_->MountOCI({"reg/lazy:1"}); });
  // The second caller joins the run in progress; give it the chance to start a fetch of its own
  // if it were going to (only a fault can make this pass wrongly).
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  client_->Open();
  auto a = first.get(), b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->MountPath, b->MountPath);
  EXPECT_EQ(client_->fetches, 1);
  EXPECT_EQ(nydus_->mounts, 1);
}

// PutRaw stores text that does not parse as a record. The two readers differ on it: an unmount
// logs the failure and goes on as if there were no record, while ImageProcess returns the error.
TEST_F(WorkerTest, UnreadableRecord) {
  Build();
  ASSERT_FALSE(w_->mountStore()->PutRaw(plain_, "{not json"));
  logging::Capture logs;
  EXPECT_EQ(w_->UmountOCI({plain_}).Message(), "image " + plain_ + " is not mounted");
  EXPECT_THAT(logs.Lines(), Contains(HasSubstr("failed to query mount store for " + plain_)));
  auto p = w_->ImageProcess(plain_);
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().Message(), StartsWith("read image mount record for " + plain_ + ": "));
}

TEST_F(WorkerTest, ImageProcessRoads) {
  Build(true, "-nydus");
  ASSERT_TRUE(w_->MountOCI({plain_}));  // fetch of the fake gives a plain image: OCI
  daemons_->Add(plain_);                // an OCI record never probes daemons
  // This reference has no record, so its process can only be found by probing for a daemon under
  // the suffixed name.
  daemons_->Add("reg/suffixed:1-nydus");
  // Only the recorded Nydus reference has a daemon, so the entrypoint in the answer proves that
  // the lookup goes by the record.
  ASSERT_FALSE(w_->mountStore()->Put("reg/lazy:1", {"reg/lazy:1", "nydus", "reg/lazy-n:1", "/m"}));
  daemons_->Add("reg/lazy-n:1");
  // A Nydus record with no daemon behind it must give an error and not drop to the OCI road.
  ASSERT_FALSE(w_->mountStore()->Put("reg/gone:1", {"reg/gone:1", "nydus", "", "/m"}));
  ASSERT_FALSE(w_->mountStore()->Put("reg/odd:1", {"reg/odd:1", "fuse", "", "/m"}));
  // A non-empty err is the exact message expected. With both other fields empty, the call must
  // succeed and give either no process or one without an entrypoint.
  struct Case {
    std::string ref, entrypoint, err;
  } cases[] = {
      {"", "", "image_url is required"},
      {plain_, "", ""},  // the image has no entrypoint
      {"reg/lazy:1", "/daemon/reg/lazy-n:1", ""},
      {"reg/gone:1", "", "Nydus daemon for image reg/gone:1 is unavailable"},
      {"reg/odd:1", "", "unsupported mount type \"fuse\" for image reg/odd:1"},
      {"reg/suffixed:1", "/daemon/reg/suffixed:1-nydus", ""},
      {"reg/never:1", "", "OCI image reg/never:1 is not mounted"},
  };
  for (const auto& c : cases) {
    auto p = w_->ImageProcess(c.ref);
    if (!c.err.empty()) {
      ASSERT_FALSE(p) << c.ref;
      EXPECT_EQ(p.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(p) << c.ref << ": " << p.error().Message();
    if (c.entrypoint.empty()) {
      EXPECT_TRUE(!*p || (*p)->Entrypoint.empty()) << c.ref;
    } else {
      ASSERT_TRUE(*p);
      EXPECT_THAT((*p)->Entrypoint, ElementsAre(c.entrypoint)) << c.ref;
    }
  }
  auto urls = w_->ListMountedOCIImages();
  ASSERT_TRUE(urls);
  // The store also holds Nydus records by now, but just the image mounted by the OCI manager is
  // listed.
  EXPECT_THAT(*urls, ElementsAre(plain_));
  ASSERT_TRUE(w_->ListMountedOCIDetails());
}

// Runs on a hand-moved clock. At minute 0, "n" gets 5 minutes and "y" gets 60; setting "y" again
// at minute 4 moves its expiry to minute 64.
TEST(NydusImageCacheTest, ExpiryAndRenewal) {
  NydusImageCache::Clock::time_point now{};
  NydusImageCache cache(CacheConfig{std::chrono::hours(1), std::chrono::minutes(5), 1000}, [&] { return now; });
  // The 1000 entries are split evenly between the two sets.
  EXPECT_EQ(cache.PositiveCapacity(), 500u);
  EXPECT_EQ(cache.NegativeCapacity(), 500u);
  cache.Set("n", false);
  cache.Set("y", true);
  now += std::chrono::minutes(4);
  EXPECT_EQ(cache.Get("n"), std::make_pair(false, true));  // a lookup does not renew
  cache.Set("y", true);                                     // a set does
  now += std::chrono::minutes(1);
  // Minute 5: an entry whose age equals its TTL already counts as expired. The Get at minute 4 did
  // not extend it.
  EXPECT_EQ(cache.Get("n"), std::make_pair(false, false));
  // Minute 63 is past the first expiry of "y" at 60, so a hit here proves the renewal. One minute
  // later, at 64, it is gone.
  now += std::chrono::minutes(58);
  EXPECT_EQ(cache.Get("y"), std::make_pair(true, true));
  now += std::chrono::minutes(1);
  EXPECT_EQ(cache.Get("y"), std::make_pair(false, false));
  // A changed answer moves the reference between the sets.
  cache.Set("x", true);
  cache.Set("x", false);
  EXPECT_EQ(cache.Get("x"), std::make_pair(false, true));
  // Neither the expired "n" and "y" nor a second copy of "x" is counted.
  EXPECT_EQ(cache.Size(), 1u);
  // Half of one entry rounds down to 0, yet each set keeps room for one.
  NydusImageCache odd(CacheConfig{std::chrono::nanoseconds(0), std::chrono::nanoseconds(-1), 1});
  EXPECT_EQ(odd.PositiveCapacity(), 1u);
  EXPECT_EQ(odd.NegativeCapacity(), 1u);
}

TEST(MountStoreTest, FileRecordsAndLock) {
  testsupport::TempDir dir;
  const std::string path = dir.Sub("mount_records.db");
  // With an empty umask, the mode 0600 checked below must come from the store itself. The umask
  // belongs to the whole process, so it is restored before the first assertion that could leave
  // the test.
  const mode_t old = ::umask(0);
  auto s = OpenMountStore(path);
  ::umask(old);
  ASSERT_TRUE(s) << s.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Pins the stored format: fixed key order, and empty fields written out.
  EXPECT_EQ(MarshalMountRecord({"reg/a:1", "oci", "", "/m"}),
            R"({"image_url":"reg/a:1","mount_type":"oci","nydus_image_url":"","mount_point":"/m"})");
  ASSERT_FALSE((*s)->Put("reg/a:1", {"reg/a:1", "oci", "", "/m"}));
  // A missing key is not an error: the outer Result holds an empty optional. Deleting a missing
  // key succeeds as well.
  EXPECT_FALSE(*(*s)->Get("reg/b:1"));
  EXPECT_FALSE((*s)->Delete("reg/b:1"));

  // A second opener waits until the first has closed the file.
  std::atomic<bool> opened{false};
  // Written by the second thread without a lock, so it may be read only after the join.
  std::optional<MountRecord> seen;
  std::thread second([&] {
    auto t = OpenMountStore(path);
    opened = true;
    ASSERT_TRUE(t) << t.error().Message();
    seen = *(*t)->Get("reg/a:1");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(opened);
  // Must come before the join: the second opener waits for this close, and joining first would
  // hang.
  ASSERT_FALSE((*s)->Close());
  second.join();
  EXPECT_TRUE(opened);
  EXPECT_EQ(seen, (MountRecord{"reg/a:1", "oci", "", "/m"}));
  // The closed store can still be called and answers with an error.
  EXPECT_THAT((*s)->Get("reg/a:1").error().Message(), HasSubstr("is closed"));
}

}  // namespace
}  // namespace corvalod::imagemanager::api
