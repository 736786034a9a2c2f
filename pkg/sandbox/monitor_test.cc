// The registry's event loop, exit monitors, exit waits and housekeeping, driven through a scripted
// runtime handler on real temporary "containers" trees.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/util/fsutil.h"
#include "internal/util/rfc3339.h"
#include "pkg/sandbox/manager.h"
#include "test/fakes/fake_handler.h"
#include "test/support/files.h"
#include "test/support/temp_dir.h"

namespace corvalod::sandbox {
namespace {

using namespace std::chrono_literals;

// The upper bound for waits that should succeed. Eventually returns as soon as its condition
// holds, so a passing test does not spend this time.
constexpr auto kLong = 5000ms;

using testsupport::ReadText;
using testsupport::WriteText;

// False also covers a missing parent directory, since access fails there as well.
bool ExistsOnDisk(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Polls `pred` until it holds or `timeout` passes.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = kLong) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look after the deadline: a condition that came true during the final 2 ms sleep still
  // counts, and a zero timeout still evaluates it once.
  return pred();
}

// Answers by cgroup name: "/sandbox/broken" gives an error, "/sandbox/oom" gives true, other names
// give false. The names asked for are kept, so a test can also prove that the pool was not
// consulted. Monitor threads call this concurrently, hence the mutex.
class FakeOOM : public OOMChecker {
 public:
  errord::Result<bool> OOMKilled(const std::string& cgroup) override {
    std::lock_guard lock(mu);
    asked.push_back(cgroup);
    if (cgroup == "/sandbox/broken") return errord::Unexpected(errord::Error::New("cgroup is gone"));
    return cgroup == "/sandbox/oom";
  }
  std::mutex mu;
  std::vector<std::string> asked;
};

// Collects the ids reported as stopped. The mutex is needed because the report and the test's
// reading come from different threads.
class Observer : public StopObserver {
 public:
  void MarkSandboxStopped(const MetricsTarget& target) override {
    std::lock_guard lock(mu);
    stopped.push_back(target.SandboxID);
  }
  std::vector<std::string> Stopped() {
    std::lock_guard lock(mu);
    return stopped;
  }
  // The exit is recorded before the observer hears of it, so a waiter may be answered first.
  std::vector<std::string> AwaitStopped(size_t count) {
    // At most 1000 rounds of 10 ms, about ten seconds. On running out it returns what it has, so
    // the caller's comparison fails instead of the test hanging.
    for (int i = 0; i < 1000 && Stopped().size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Stopped();
  }
  std::mutex mu;
  std::vector<std::string> stopped;
};

// Settings in `options` and bundles on disk must be prepared before Open, because the manager
// takes both when it is built. Create is for sandboxes added afterwards.
class MonitorTest : public ::testing::Test {
 protected:
  MonitorTest() {
    handlers->Set("fake", fake);
    options.HousekeepingInterval = 1h;  // passes are run by hand unless a test wants ticks
    options.ListTimeout = 2s;
  }
  // Closing here is required: the loop's thread sits in Start, which ends on the manager's own
  // stop signal and not on the jthread's stop request. Joining it without Stop would block.
  ~MonitorTest() override { Close(); }

  std::string containers() const { return dir.Sub("containers"); }
  std::string bundle(const std::string& id) const { return containers() + "/" + id; }

  // A bundle as a runtime leaves it: config.json with the cgroup annotation, and "status" when given.
  void Bundle(const std::string& id, const std::string& cgroup = "", const std::string& status = "") {
    mkdir(containers().c_str(), 0755);
    mkdir(bundle(id).c_str(), 0755);
    v1::SandboxMetadata md;
    md.set_id(id);
    md.set_runtime_handler("fake");
    WriteText(bundle(id) + "/meta.pb", md.SerializeAsString());
    WriteSpec(id, cgroup);
    if (!status.empty()) WriteText(bundle(id) + "/status", status);
  }
  void WriteSpec(const std::string& id, const std::string& cgroup) {
    std::string annotations;
    // The leading comma continues the object after "ociVersion". With "/sandbox/oom" the text
    // becomes ,"annotations":{"<key>":"/sandbox/oom"}. With an empty cgroup the annotation is left
    // out, the monitor finds no name, and the OOM checker is not asked.
    if (!cgroup.empty()) annotations = R"(,"annotations":{")" + ResourceAnnotationKey("cgroup") + R"(":")" + cgroup + R"("})";
    WriteText(bundle(id) + "/config.json", R"({"ociVersion":"1.0.2")" + annotations + "}");
  }

  void Open(bool start_loop = true) {
    auto made = NewManager(dir.path(), handlers, health, oom, 0, options);
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    m = std::move(*made);
    // Set before the loop runs, since the loop is what applies queued exits; one waiting from
    // construction would otherwise be handled with no observer in place.
    m->SetOnSandboxStopped(observer);
    if (start_loop) StartLoop();
  }
  void StartLoop() {
    // Start blocks until Stop, so it needs a thread of its own.
    loop = std::jthread([this] { m->Start(); });
  }
  // Stop comes first so that Start can return, then the join, and the manager is destroyed last
  // because the loop still uses it until then. A second call finds `m` null and does nothing,
  // which lets a test close early.
  void Close() {
    if (!m) return;
    m->Stop();
    if (loop.joinable()) loop.join();
    m.reset();
  }

  // Registers a sandbox the way Start does: metadata, then a "create" event.
  void Create(const std::string& id, const std::string& cgroup = "") {
    ASSERT_TRUE(m->ReserveID(id).has_value());
    v1::SandboxMetadata md;
    md.set_id(id);
    md.set_runtime_handler("fake");
    // An Error converts to true when it holds a failure, so ASSERT_FALSE means the call succeeded.
    ASSERT_FALSE(m->StoreMetadata(id, &md));
    // Has to precede the event: a monitor looks up its cgroup name once, before it starts waiting,
    // and a later annotation would go unnoticed.
    WriteSpec(id, cgroup);
    Event e;
    e.Type = std::string(kEventCreate);
    e.SandboxID = id;
    e.MetaData = std::make_shared<v1::SandboxMetadata>(md);
    // A "create" event is handled on the calling thread, not through the queue, so this works
    // without a running loop. The monitor's own thread makes the Wait call a little later, which
    // is why the next line waits for it.
    m->ReceiveEvent(e);
    ASSERT_TRUE(fake->AwaitWaitCalls(id, 1, kLong));
  }

  errord::Result<Status> WaitExit(const std::string& id, std::chrono::milliseconds timeout = kLong) {
    auto [ctx, cancel] = util::WithTimeout(util::Background(), timeout);
    return m->WaitForExit(ctx, id);
  }

  // An unregistered id is reported as a test failure and yields a default Status, so the caller
  // does not dereference an empty result.
  Status StatusOf(const std::string& id) {
    auto rec = m->Get(id);
    EXPECT_TRUE(rec.has_value()) << id;
    return rec ? rec->Status->Get() : Status{};
  }

  // Runs one pass in a thread and takes its report.
  bool PassReport() {
    // The pass blocks at its end until somebody receives its report, so it cannot share a thread
    // with the receiver. The jthread joins on return, after the running flag is cleared; otherwise
    // a following PassReport could find the flag set, skip its pass and wait for a report that
    // does not come.
    std::jthread pass([this] { m->housekeeping(); });
    auto got = health->Receive(util::Background());
    EXPECT_TRUE(got.has_value());
    return got.value_or(false);
  }

  testsupport::TempDir dir;
  std::shared_ptr<fakes::FakeHandler> fake = std::make_shared<fakes::FakeHandler>();
  std::shared_ptr<HandlerMap> handlers = std::make_shared<HandlerMap>();
  // With no buffer, a pass stays under way until its report is taken; OverlappingTicksAreSkipped
  // depends on that.
  std::shared_ptr<HealthChannel> health = std::make_shared<HealthChannel>(0);
  std::shared_ptr<FakeOOM> oom = std::make_shared<FakeOOM>();
  std::shared_ptr<Observer> observer = std::make_shared<Observer>();
  ManagerOptions options;
  std::unique_ptr<Manager> m;
  std::jthread loop;
};

TEST_F(MonitorTest, ExitFromWaitIsRecordedAndReported) {
  Open();
  Create("sbox-1");
  // The extra 500 ms checks that fractions of a second survive the way through the event into the
  // status text, where they appear as ".5".
  auto exitedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1797321600)) + 500ms;
  fake->FinishWait("sbox-1", runtime::Exit{exitedAt, 3});
  auto s = WaitExit("sbox-1");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->ExitCode, 3);
  // SetExit replaces the pid with -1, as the process is gone.
  EXPECT_EQ(s->Pid, -1);
  EXPECT_EQ(s->FinishedAt, util::FormatRFC3339Nano(exitedAt));
  EXPECT_NE(s->FinishedAt.find(".5"), std::string::npos);
  EXPECT_FALSE(s->OOMKilled);
  EXPECT_EQ(observer->AwaitStopped(1), std::vector<std::string>{"sbox-1"});
  // The status file was written with the exit.
  EXPECT_NE(ReadText(bundle("sbox-1") + "/status").find(R"("ExitCode":3)"), std::string::npos);
  // Waiting again answers at once.
  EXPECT_EQ(WaitExit("sbox-1", 1ms)->ExitCode, 3);
}

TEST_F(MonitorTest, OOMKillsAndFailedWaitsAreRecorded) {
  Open();
  Create("sbox-oom", "/sandbox/oom");
  Create("sbox-broken", "/sandbox/broken");
  Create("sbox-nocg");
  // Shares the OOM-killed cgroup, so that a failed Wait can be shown to keep the checker's answer
  // beside its substitute exit code.
  Create("sbox-fail", "/sandbox/oom");
  auto at = std::chrono::system_clock::now();
  fake->FinishWait("sbox-oom", runtime::Exit{at, 137});
  fake->FinishWait("sbox-broken", runtime::Exit{at, 137});
  fake->FinishWait("sbox-nocg", runtime::Exit{at, 0});
  // Taken before the failure is released, because the manager stamps a failed Wait with its own
  // current time, which cannot be earlier than this.
  auto before = std::chrono::system_clock::now();
  fake->FailWait("sbox-fail", errord::Error::New("shim is gone"));

  auto oomExit = WaitExit("sbox-oom");
  ASSERT_TRUE(oomExit.has_value());
  EXPECT_TRUE(oomExit->OOMKilled);
  EXPECT_NE(ReadText(bundle("sbox-oom") + "/status").find(R"("oom_killed":true)"), std::string::npos);
  // The pool cannot answer: not OOM-killed.
  EXPECT_FALSE(WaitExit("sbox-broken")->OOMKilled);
  EXPECT_FALSE(WaitExit("sbox-nocg")->OOMKilled);

  // A failed Wait: 128 at the current time, with the pool's answer.
  auto failed = WaitExit("sbox-fail");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->ExitCode, 128);
  EXPECT_TRUE(failed->OOMKilled);
  // The first 19 characters are the date and time down to whole seconds, as in
  // "2026-12-15T08:00:00". In this form text order equals time order, while the fraction after it
  // varies in length and would spoil the comparison.
  EXPECT_GE(failed->FinishedAt.substr(0, 19), util::FormatRFC3339Nano(before).substr(0, 19));

  std::lock_guard lock(oom->mu);
  // Three questions for four sandboxes: "sbox-nocg" has no cgroup name and is answered without
  // asking. The order is left open because the monitors finish in separate threads.
  EXPECT_THAT(oom->asked, ::testing::UnorderedElementsAre("/sandbox/oom", "/sandbox/broken", "/sandbox/oom"));
}

TEST_F(MonitorTest, WaitForExitEndsOnEachCause) {
  Open();
  Create("sbox-del");
  Create("sbox-ctx");

  // Deletion: the status as it stood, without a finish time.
  errord::Result<Status> deleted;
  std::jthread waiter([&] { deleted = WaitExit("sbox-del"); });
  // Gives the waiter time to get inside WaitForExit. If the deletion came first, the sandbox would
  // be unknown and the result would be not-found instead of a status.
  std::this_thread::sleep_for(50ms);
  m->Delete("sbox-del");
  waiter.join();
  ASSERT_TRUE(deleted.has_value()) << deleted.error().Message();
  EXPECT_EQ(deleted->FinishedAt, "");
  EXPECT_TRUE(fake->AwaitWaitCancels("sbox-del", 1, kLong));  // its monitor stopped

  // The caller's deadline and cancellation.
  auto timedOut = WaitExit("sbox-ctx", 20ms);
  ASSERT_FALSE(timedOut.has_value());
  // WaitForExit passes on the caller's own context error, which keeps a deadline distinguishable
  // from the cancellation tested next.
  EXPECT_TRUE(errord::IsDeadlineExceeded(timedOut.error()));
  auto [ctx, cancel] = util::WithCancel(util::Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto cancelled = m->WaitForExit(ctx, "sbox-ctx");
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(errord::IsCanceled(cancelled.error()));

  // Not registered; registered but never monitored (its runtime is not loaded).
  EXPECT_TRUE(errord::IsNotFound(WaitExit("sbox-none").error()));
  v1::SandboxMetadata orphan;
  orphan.set_id("sbox-noruntime");
  orphan.set_runtime_handler("absent");
  ASSERT_FALSE(m->StoreMetadata("sbox-noruntime", &orphan));
  // No handler is registered as "absent", so the monitor start gives up before an exit notifier is
  // created. WaitForExit then has nothing to wait on and answers not-found, not a timeout.
  Event e{std::string(kEventCreate), "sbox-noruntime", std::make_shared<v1::SandboxMetadata>(orphan)};
  m->ReceiveEvent(e);
  EXPECT_TRUE(errord::IsNotFound(WaitExit("sbox-noruntime", 10ms).error()));
  // Recording an exit does not depend on a monitor or notifier. Once the finish time is set,
  // WaitForExit returns the status before it looks for a notifier.
  ASSERT_FALSE(m->SetExit("sbox-noruntime", 1, "2026-12-15T08:00:00Z", false));
  EXPECT_EQ(WaitExit("sbox-noruntime", 10ms)->ExitCode, 1);

  // The registry stops: the cancellation error.
  errord::Result<Status> stopped;
  std::jthread stopWaiter([&] { stopped = WaitExit("sbox-ctx"); });
  std::this_thread::sleep_for(20ms);
  // Stop also closes the exit notifiers, so the waiter sees its "done" signal with no finish time
  // recorded. WaitForExit checks for the stopped registry in that case and returns the
  // cancellation error rather than an unfinished status.
  m->Stop();
  stopWaiter.join();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(errord::IsCanceled(stopped.error()));
  // After the stop a wait answers at once.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitExit("sbox-ctx").has_value());
  // WaitExit's default timeout is five seconds, so finishing within one shows that the stop gave
  // the answer and not the deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST_F(MonitorTest, ExitsBeforeStartWaitInTheQueue) {
  Bundle("sbox-loaded");
  Open(/*start_loop=*/false);
  ASSERT_TRUE(fake->AwaitWaitCalls("sbox-loaded", 1, kLong));  // monitors run from construction
  fake->FinishWait("sbox-loaded", runtime::Exit{std::chrono::system_clock::now(), 9});
  ASSERT_TRUE(fake->AwaitWaitReturns("sbox-loaded", 1, kLong));
  std::this_thread::sleep_for(50ms);
  // The monitor has handed over its exit event, but the status changes only when the loop takes it
  // from the queue, and no loop is running yet.
  EXPECT_EQ(StatusOf("sbox-loaded").FinishedAt, "");
  StartLoop();
  auto s = WaitExit("sbox-loaded");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->ExitCode, 9);
}

TEST_F(MonitorTest, TwoExitEventsBothCount) {
  Open();
  Create("sbox-2");
  auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1797321600));
  // SetExit does not look for an earlier exit, so the later event overwrites the first. The check
  // below polls for code 2 because WaitExit could return as soon as code 1 is recorded.
  for (int code : {1, 2}) {
    Event e;
    e.Type = std::string(kEventExit);
    e.SandboxID = "sbox-2";
    e.Pid = -1;
    e.ExitedAt = at + std::chrono::seconds(code);
    e.ExitedAtUTCOffset = 0;
    e.ExitCode = code;
    m->ReceiveEvent(e);
  }
  ASSERT_TRUE(Eventually([&] { return StatusOf("sbox-2").ExitCode == 2; }));
  EXPECT_EQ(StatusOf("sbox-2").FinishedAt, "2026-12-15T08:00:02Z");
  // An exit for a sandbox that is gone changes nothing.
  m->Delete("sbox-2");
  Event late;
  late.Type = std::string(kEventExit);
  late.SandboxID = "sbox-2";
  // SetExit finds no record and returns not-found, which the loop logs; nothing is registered
  // again.
  m->ReceiveEvent(late);
  EXPECT_TRUE(errord::IsNotFound(m->Get("sbox-2").error()));
}

TEST_F(MonitorTest, HousekeepingFollowsTheRuntimeListing) {
  Bundle("sbox-run");
  Bundle("sbox-stop");
  Bundle("sbox-quiet");
  mkdir(dir.Sub("_recycle").c_str(), 0755);
  mkdir(dir.Sub("_recycle/sbox-old").c_str(), 0755);
  WriteText(dir.Sub("_recycle/sbox-old/file"), "x");
  Open();
  // "sbox-other" has no record here. The pass walks its own records and looks them up in the
  // listing, so this extra entry is ignored.
  fake->SetStates({{"sbox-run", 41, "running", "2026-12-15T07:00:00.25Z"},
                   {"sbox-stop", 42, "stopped", "2026-12-15T07:00:01Z"},
                   {"sbox-other", 43, "running", "x"}});
  EXPECT_TRUE(PassReport());

  Status run = StatusOf("sbox-run");
  EXPECT_EQ(run.Pid, 41);
  EXPECT_EQ(run.StartedAt, "2026-12-15T07:00:00.25Z");
  EXPECT_EQ(run.ExitCode, -1);
  Status stop = StatusOf("sbox-stop");
  EXPECT_EQ(stop.Pid, 42);
  EXPECT_EQ(stop.State(), v1::SANDBOX_STATE_EXITED);
  // An unlisted sandbox keeps its status, and its file is never written.
  EXPECT_EQ(StatusOf("sbox-quiet").Pid, 0);
  EXPECT_FALSE(ExistsOnDisk(bundle("sbox-quiet") + "/status"));
  // The recycle directory is emptied but kept.
  EXPECT_FALSE(ExistsOnDisk(dir.Sub("_recycle/sbox-old")));
  EXPECT_TRUE(ExistsOnDisk(dir.Sub("_recycle")));

  // A listing that fails keeps every status as it was, and a fast pass is still ready.
  struct stat before {};
  ASSERT_EQ(stat((bundle("sbox-run") + "/status").c_str(), &before), 0);
  fake->SetListError(errord::Error::New("runc list: exit status 1"));
  // The report depends on elapsed time alone, so a listing error is logged without making the pass
  // unhealthy.
  EXPECT_TRUE(PassReport());
  EXPECT_EQ(StatusOf("sbox-run").Pid, 41);
  struct stat after {};
  ASSERT_EQ(stat((bundle("sbox-run") + "/status").c_str(), &after), 0);
  // An unchanged modification time, down to the nanoseconds, shows that the status file was not
  // rewritten.
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(MonitorTest, AnExitRecordedDuringTheListingIsKept) {
  Open();
  Create("sbox-race");
  // The runtime's view is taken while the sandbox still runs; its exit lands before the pass
  // applies that view.
  fake->SetStates({{"sbox-race", 77, "running", "2026-12-15T07:00:00Z"}});
  // The exit is recorded from inside the listing, after the pass has noted the status version. The
  // version no longer matches when the pass applies its view, so the update is refused and the
  // "running" state with pid 77 is dropped.
  fake->SetListHook([this] { ASSERT_FALSE(m->SetExit("sbox-race", 5, "2026-12-15T08:00:00Z", false)); });
  EXPECT_TRUE(PassReport());
  Status s = StatusOf("sbox-race");
  EXPECT_EQ(s.FinishedAt, "2026-12-15T08:00:00Z");
  EXPECT_EQ(s.ExitCode, 5);
  EXPECT_EQ(s.State(), v1::SANDBOX_STATE_EXITED);

  // The next pass applies the listing as usual.
  fake->SetListHook(nullptr);
  fake->SetStates({{"sbox-race", 78, "stopped", "2026-12-15T07:00:00Z"}});
  EXPECT_TRUE(PassReport());
  EXPECT_EQ(StatusOf("sbox-race").Pid, 78);
  // The listing supplies the new pid, but the recorded exit code stays.
  EXPECT_EQ(StatusOf("sbox-race").ExitCode, 5);
}

TEST_F(MonitorTest, HangingListingIsBoundedAndASlowPassIsNotReady) {
  // The listing hangs until its 100 ms limit, twice the 50 ms allowed for a fast pass, so the
  // report must be false. Both values are set before Open, which hands the options to the manager.
  options.ListTimeout = 100ms;
  options.MaxHousekeepingCost = 50ms;
  Bundle("sbox-h", "", R"({"Version":"v1","Pid":5,"StartedAt":"s","FinishedAt":"","ExitCode":-1,"Resources":null})");
  Open();
  fake->SetListHang(true);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(PassReport());
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 3s);
  // The pid loaded from the status file survives, as a listing that timed out says nothing about
  // the sandbox.
  EXPECT_EQ(StatusOf("sbox-h").Pid, 5);
  // A later fast pass is ready again.
  fake->SetListHang(false);
  EXPECT_TRUE(PassReport());
}

TEST_F(MonitorTest, OverlappingTicksAreSkipped) {
  options.HousekeepingInterval = 5ms;
  Open();
  // Nobody takes the first pass's report yet, so that pass stays under way.
  ASSERT_TRUE(fake->AwaitListCalls(1, kLong));
  // Room for about twenty ticks of 5 ms. They find the running flag set and return, so the count
  // of listings stays at one.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fake->ListCalls(), 1);
  auto first = health->Receive(util::Background());
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(*first);
  // Once it is taken, the ticks start passes again.
  ASSERT_TRUE(fake->AwaitListCalls(2, kLong));
  (void)health->Receive(util::Background());
}

TEST_F(MonitorTest, VanishedBundlesAndOrphanMonitorsAreStopped) {
  Open();
  Create("sbox-gone");
  // A monitor whose sandbox has no record.
  v1::SandboxMetadata md;
  md.set_id("sbox-orphan");
  md.set_runtime_handler("fake");
  // Starting a monitor needs metadata and a known runtime handler, not a stored record, which is
  // how this orphan comes about. The pass later finds a monitor without a record and queues a
  // "delete" for it.
  m->ReceiveEvent(Event{std::string(kEventCreate), "sbox-orphan", std::make_shared<v1::SandboxMetadata>(md)});
  ASSERT_TRUE(fake->AwaitWaitCalls("sbox-orphan", 1, kLong));

  ASSERT_FALSE(util::RemoveAllOneFilesystem(bundle("sbox-gone")));
  EXPECT_TRUE(PassReport());
  EXPECT_TRUE(fake->AwaitWaitCancels("sbox-gone", 1, kLong));
  EXPECT_TRUE(fake->AwaitWaitCancels("sbox-orphan", 1, kLong));
  EXPECT_TRUE(m->Get("sbox-gone").has_value());  // the record stays

  // With its directory back, a later pass monitors it again.
  mkdir(bundle("sbox-gone").c_str(), 0755);
  // A pass starts a monitor for its records that have metadata; ids already monitored are skipped.
  EXPECT_TRUE(PassReport());
  EXPECT_TRUE(fake->AwaitWaitCalls("sbox-gone", 2, kLong));
  // With no record, nothing starts the orphan's monitor a second time.
  EXPECT_EQ(fake->WaitCalls("sbox-orphan"), 1);
}

TEST_F(MonitorTest, AfterARestartAFailingWaitKeepsTheRecordedExit) {
  const std::string recorded =
      R"({"Version":"v1","Pid":-1,"StartedAt":"2026-12-15T07:00:00Z","FinishedAt":"2026-12-15T07:30:00.25Z","ExitCode":7,"Resources":null})";
  Bundle("sbox-old", "", recorded);
  Bundle("sbox-live");
  Open();
  ASSERT_TRUE(fake->AwaitWaitCalls("sbox-old", 1, kLong));
  ASSERT_TRUE(fake->AwaitWaitCalls("sbox-live", 1, kLong));
  fake->FailWait("sbox-old", errord::Error::New("container does not exist"));
  ASSERT_TRUE(fake->AwaitWaitReturns("sbox-old", 1, kLong));
  // A sandbox without a recorded exit still gets 128; its event comes through the same queue.
  fake->FailWait("sbox-live", errord::Error::New("container does not exist"));
  ASSERT_EQ(WaitExit("sbox-live")->ExitCode, 128);
  // An exit event wrongly sent for "sbox-old" would need time to pass through the queue; this
  // leaves room for it to show.
  std::this_thread::sleep_for(50ms);

  Status s = StatusOf("sbox-old");
  EXPECT_EQ(s.ExitCode, 7);
  EXPECT_EQ(s.FinishedAt, "2026-12-15T07:30:00.25Z");
  // Equality of the whole text shows that the file was left alone, not merely that the exit code
  // matches.
  EXPECT_EQ(ReadText(bundle("sbox-old") + "/status"), recorded);
}

TEST_F(MonitorTest, AfterStopNothingNewStarts) {
  Open();
  Create("sbox-s");
  m->Stop();
  // Repeating Stop must have no effect; the second call returns on the stopped flag.
  m->Stop();
  EXPECT_TRUE(fake->AwaitWaitCancels("sbox-s", 1, kLong));
  v1::SandboxMetadata md;
  md.set_id("sbox-late");
  md.set_runtime_handler("fake");
  // A "create" bypasses the queue, so closing the queue would not hold it back. The monitor start
  // checks the stopped flag under the same lock that Stop takes.
  m->ReceiveEvent(Event{std::string(kEventCreate), "sbox-late", std::make_shared<v1::SandboxMetadata>(md)});
  Event exit;
  exit.Type = std::string(kEventExit);
  exit.SandboxID = "sbox-s";
  // Dropped before it reaches the queue, since the stop signal is already set.
  m->ReceiveEvent(exit);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(fake->WaitCalls("sbox-late"), 0);
  EXPECT_EQ(StatusOf("sbox-s").FinishedAt, "");
}

}  // namespace
}  // namespace corvalod::sandbox

namespace corvalod::sandbox {
namespace {

// A runtime that reports exits by callback: the test fires them by hand.
class WatchingHandler : public fakes::FakeHandler, public runtime::ExitWatcher {
 public:
  struct Entry {
    std::function<void(errord::Result<runtime::Exit>)> onExit;
    // Shared with the Handle, so a copy of the entry still sees the flag change after the manager
    // has destroyed its watch.
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  };
  // The manager owns this object, and destroying it is how a watch ends. The destructor raises the
  // flag so that the test can observe it.
  class Handle : public Watch {
   public:
    explicit Handle(std::shared_ptr<std::atomic<bool>> ended) : ended_(std::move(ended)) {}
    ~Handle() override { *ended_ = true; }

   private:
    std::shared_ptr<std::atomic<bool>> ended_;
  };
  errord::Result<std::unique_ptr<Watch>> WatchExit(
      const std::string& id, std::function<void(errord::Result<runtime::Exit>)> onExit) override {
    std::lock_guard lock(mu);
    Entry e{std::move(onExit)};
    // A new watch for the same id replaces the earlier entry.
    watches[id] = e;
    return std::unique_ptr<Watch>(std::make_unique<Handle>(e.ended));
  }
  // Returns a copy, so the test can fire the callback without holding the mutex.
  std::optional<Entry> Of(const std::string& id) {
    std::lock_guard lock(mu);
    auto it = watches.find(id);
    if (it == watches.end()) return std::nullopt;
    return it->second;
  }
  std::mutex mu;
  std::map<std::string, Entry> watches;
};

class MonitorWatchTest : public MonitorTest {
 protected:
  // Takes the place of the plain handler set by the base fixture, before Open builds the manager.
  // Because this handler is also an ExitWatcher, monitors register a callback instead of waiting
  // in a thread.
  MonitorWatchTest() { handlers->Set("fake", watching); }
  // Unlike the base version this does not wait for a Wait call, as none is made. The watch is
  // registered on the calling thread, so Of finds it as soon as Create returns.
  void Create(const std::string& id) {
    ASSERT_TRUE(m->ReserveID(id).has_value());
    v1::SandboxMetadata md;
    md.set_id(id);
    md.set_runtime_handler("fake");
    ASSERT_FALSE(m->StoreMetadata(id, &md));
    WriteSpec(id, "");
    Event e;
    e.Type = std::string(kEventCreate);
    e.SandboxID = id;
    e.MetaData = std::make_shared<v1::SandboxMetadata>(md);
    m->ReceiveEvent(e);
  }
  std::shared_ptr<WatchingHandler> watching = std::make_shared<WatchingHandler>();
};

// No thread waits per sandbox: the runtime's callback records the exit, and a stopped monitor's
// watch is ended so that a late callback records nothing.
TEST_F(MonitorWatchTest, ExitsComeThroughTheRuntimesCallbackAndStoppedWatchesEnd) {
  Open();
  Create("sbox-a");
  Create("sbox-b");
  auto a = watching->Of("sbox-a");
  auto b = watching->Of("sbox-b");
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(watching->AwaitWaitCalls("sbox-a", 1, 100ms));  // nobody blocks in Wait

  auto exitedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1797321600));
  a->onExit(runtime::Exit{exitedAt, 9});
  auto s = WaitExit("sbox-a");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->ExitCode, 9);
  EXPECT_EQ(s->FinishedAt, util::FormatRFC3339Nano(exitedAt));

  Event del;
  del.Type = std::string(kEventDelete);
  del.SandboxID = "sbox-b";
  m->ReceiveEvent(del);
  // The "delete" goes through the queue, so the end of the watch has to be polled for.
  ASSERT_TRUE(Eventually([&] { return b->ended->load(); }));
  // The test's copy of the callback outlives the watch. It checks whether its monitor is gone or
  // cancelled and returns without sending an event.
  b->onExit(runtime::Exit{exitedAt, 4});
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(StatusOf("sbox-b").FinishedAt.empty());

  // A failed watch reads like a failed Wait: code 128.
  Create("sbox-c");
  watching->Of("sbox-c")->onExit(errord::Unexpected(errord::Error::New("shim gone")));
  auto c = WaitExit("sbox-c");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->ExitCode, 128);

  // Stop ends every watch.
  Close();
  // A recorded exit does not remove the monitor, so the watch of "sbox-a" is held until Stop. No
  // polling is needed, as Close returns after the watches are destroyed.
  EXPECT_TRUE(a->ended->load());
}

}  // namespace
}  // namespace corvalod::sandbox
