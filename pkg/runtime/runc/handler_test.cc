// The handler's decisions over a scripted runc client and bundle files made by the test.
#include "pkg/runtime/runc/handler.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/runtime/runc/exit_record.h"
#include "internal/util/fileutil.h"
#include "test/support/temp_dir.h"

namespace corvalod::runtime::runc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Stands in for runc: answers come from the public fields a test sets, and kill and delete calls
// are logged for exact comparison. The mutex guards only what Note writes; the scripted answers
// are read without it, so a test sets them before it calls the handler.
class FakeClient : public runcClient {
 public:
  errord::Error Delete(const util::Context& ctx, const std::string& id, bool force) override {
    Note(ctx, "delete " + id + (force ? " --force" : ""));
    return deleteErr;
  }
  errord::Error Kill(const util::Context& ctx, const std::string& id, const std::string& sig,
                     bool all) override {
    Note(ctx, "kill " + std::string(all ? "--all " : "") + id + " " + sig);
    // Runs after Note has released the mutex, so the hook may take its time or start threads
    // without blocking other calls. It fires even when killErr makes the call fail.
    if (onKill) onKill(sig);
    return killErr;
  }
  errord::Result<std::vector<runc::State>> List(const util::Context&) override {
    // List leaves no trace in calls, so the exact call lists in the reconcile tests hold only
    // deletes. A set listErr wins over whatever list contains.
    if (listErr) return errord::Unexpected(listErr);
    return list;
  }
  errord::Result<runc::State> State(const util::Context& ctx, const std::string& id) override {
    Note(ctx, "state " + id);
    // The same status answers for every id, and it changes only when the test changes it: a
    // container signalled with TERM goes on being "running" here.
    if (!status.empty()) return runc::State{.id = id, .status = status};
    return errord::Unexpected(errord::Error::New("container does not exist"));
  }
  void Note(const util::Context& ctx, std::string call) {
    std::lock_guard lock(mu);
    // State queries are counted apart because their number can depend on timing, while calls is
    // compared element by element. They return before the deadline check, so bounded speaks only
    // of kill and delete.
    if (call.starts_with("state")) {
      ++states;
      return;
    }
    // Sticky: one bounded call is enough to leave it true for the rest of the test.
    bounded = bounded || ctx.Deadline().has_value() || ctx.Done();
    calls.push_back(std::move(call));
  }
  std::mutex mu;
  std::vector<std::string> calls;  // everything but "state"
  int states = 0;
  bool bounded = false;  // a call ran under a deadline or an ended context
  errord::Error deleteErr, killErr, listErr;
  std::vector<runc::State> list;
  std::string status;  // what State answers; empty: the container does not exist
  std::function<void(const std::string&)> onKill;
};

// A container that ends on TERM: its shim records exit 143 in `bundle` 200 ms after the signal,
// from the thread `shim`.
std::function<void(const std::string&)> ExitOnTerm(const std::string& bundle, std::jthread& shim) {
  // The bundle path is copied, but shim is captured by reference, so the caller's thread object
  // must outlive every Kill that can reach this hook. Signals other than TERM are ignored. A
  // second TERM would assign over shim, which first joins the earlier thread.
  return [bundle, &shim](const std::string& sig) {
    if (sig != "TERM") return;
    shim = std::jthread([bundle] {
      std::this_thread::sleep_for(200ms);
      // The ASSERT returns from this thread's lambda only; a failed write marks the test as failed
      // but does not stop its body.
      ASSERT_FALSE(util::AtomicWriteFile(
          bundle + "/runc-exit.json",
          EncodeExit({.Started = true, .ExitCode = 143, .ExitedAt = std::chrono::system_clock::now()}),
          0644));
    });
  };
}

// GoogleTest builds a new fixture for each test, so directories, logged calls and scripted answers
// never carry over. dir_ is declared first and therefore destroyed last, after the handler that
// works inside it.
class RuncHandlerTest : public ::testing::Test {
 protected:
  RuncHandlerTest() {
    fs::create_directories(dir_.Sub("containers"));
    fs::create_directories(dir_.Sub("store"));
    client_ = std::make_shared<FakeClient>();
    // Bundles live under containers/<id> and per-sandbox storage under store/<id>; the tests
    // create and inspect both by path. The test keeps its own reference to the client so that it
    // can script and read it while the handler uses it.
    handler_ = std::make_unique<Handler>(HandlerFields{.binary = "/usr/sbin/runc",
                                                       .shimBinary = "/opt/bin/runc-shim",
                                                       .stateRoot = dir_.Sub("state"),
                                                       .sandboxRoot = dir_.Sub("containers"),
                                                       .storageRoot = dir_.Sub("store"),
                                                       .client = client_});
  }
  // Creates the bundle directory and returns its path. An empty runtime leaves runtime.json out,
  // which gives a bundle with no recorded runtime. Calling it again for the same id is harmless,
  // so tests also use it just to get the path.
  std::string Bundle(const std::string& id, const std::string& runtime = "runc") {
    const std::string b = dir_.Sub("containers/" + id);
    fs::create_directories(b);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the path is returned.
    if (!runtime.empty()) std::ofstream(b + "/runtime.json") << R"({"runtime":")" << runtime << "\"}";
    return b;
  }

  testsupport::TempDir dir_;
  std::shared_ptr<FakeClient> client_;
  std::unique_ptr<Handler> handler_;
};

TEST_F(RuncHandlerTest, ListKeepsOnlyRuncBundlesAndMapsStatus) {
  Bundle("sbox-a");
  Bundle("sbox-b");
  Bundle("sbox-kata", "kata");
  Bundle("sbox-bare", "");
  // Only the first two survive: sbox-a with no bundle path reported, and sbox-b with the path
  // matching its directory. sbox-kata is recorded for another runtime, sbox-bare records none, and
  // sbox-gone has no directory under containers.
  client_->list = {{"sbox-a", 10, "running", "", "t1"},
                   {"sbox-b", 0, "paused", dir_.Sub("containers/sbox-b"), "t2"},
                   {"sbox-kata", 11, "running", "", "t3"},
                   {"sbox-bare", 12, "running", "", "t4"},
                   {"sbox-gone", 13, "running", "/nowhere", "t5"}};
  auto listed = handler_->List(util::Background());
  ASSERT_TRUE(listed.has_value());
  // "running" passes through, while "paused" comes out as "unknown". The order of runc's list is
  // kept.
  EXPECT_THAT(*listed, ElementsAre(runtime::State{"sbox-a", 10, "running", "t1"},
                                   runtime::State{"sbox-b", 0, "unknown", "t2"}));
}

TEST_F(RuncHandlerTest, WaitReadsTheExitRecord) {
  // A whole number of seconds, so the equality check below does not depend on how much sub-second
  // precision the record keeps.
  const auto at = std::chrono::system_clock::time_point{std::chrono::seconds{1797321600}};
  // A set code means Wait must return that exit; nullopt means it must fail with the given
  // message. The rows show that RuntimeError counts only when the container never started: with
  // Started true, "late" is ignored and 3 is returned, and without a RuntimeError even an
  // unstarted record yields its code 4. An unknown version is refused before its exit code is
  // used.
  struct Case {
    ExitRecord record;
    std::optional<int> code;
    std::string error;
  } cases[] = {
      {{.Started = true, .ExitCode = 3, .ExitedAt = at, .RuntimeError = "late"}, 3, ""},
      {{.Started = false, .ExitCode = 4, .ExitedAt = at}, 4, ""},
      {{.Started = false, .ExitCode = 1, .ExitedAt = at, .RuntimeError = "exec failed"},
       std::nullopt, "exec failed"},
      {{.Version = 2, .Started = true, .ExitCode = 0, .ExitedAt = at}, std::nullopt,
       "unsupported runc exit record version 2"},
  };
  const std::string b = Bundle("sbox-w");
  for (const auto& c : cases) {
    // Every round replaces the record in the same bundle, so Wait has to read the file afresh on
    // each call.
    ASSERT_FALSE(util::AtomicWriteFile(b + "/runc-exit.json", EncodeExit(c.record), 0644));
    auto got = handler_->Wait(util::Background(), "sbox-w");
    if (c.code) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->ExitCode, *c.code);
      EXPECT_EQ(got->ExitedAt, at);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST_F(RuncHandlerTest, WaitGivesUpOnAVanishedShim) {
  EXPECT_FALSE(readShimPid(Bundle("sbox-v")).has_value());  // no file
  // Pids 0 and 1 are refused along with negative numbers, plain text and trailing characters:
  // "12x" is not read as 12.
  for (const char* text : {"1", "0", "text", "-5", "12x"}) {
    std::ofstream(Bundle("sbox-v") + "/runc-shim.pid") << text;
    EXPECT_FALSE(readShimPid(Bundle("sbox-v")).has_value()) << text;
  }
  // Surrounding whitespace, including the final newline, is tolerated.
  std::ofstream(Bundle("sbox-v") + "/runc-shim.pid") << " 42\n";
  EXPECT_EQ(readShimPid(Bundle("sbox-v")), 42);
  // Puts an unusable pid back before Wait runs. Left at 42, the outcome could depend on whether
  // the host happens to have a process with that number.
  std::ofstream(Bundle("sbox-v") + "/runc-shim.pid") << "1";
  EXPECT_FALSE(readShimPid(Bundle("sbox-v")).has_value());
  const auto start = std::chrono::steady_clock::now();
  auto got = handler_->Wait(util::Background(), "sbox-v");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "runc shim exited without persisting container status");
  // With neither a record nor a usable pid, Wait still holds on for at least a second before it
  // reports the shim as gone, rather than failing at its first look.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(RuncHandlerTest, DeleteOfAnUnknownSandboxSucceeds) {
  // Both calls fail the way runc does for an id it does not know. The client's status is empty
  // too, so State agrees that there is no container.
  client_->killErr = errord::Error::New("exit status 1: container does not exist");
  client_->deleteErr = errord::Error::New("exit status 1: container does not exist");
  EXPECT_FALSE(handler_->Delete(util::Background(), "sbox-x"));
  // The failed TERM does not stop the forced delete from being tried, and no KILL comes between
  // them.
  EXPECT_THAT(client_->calls, ElementsAre("kill --all sbox-x TERM", "delete sbox-x --force"));

  // Another failure of the forced delete is reported, and the clean-ups still ran.
  fs::create_directories(dir_.Sub("store/sbox-x/upper"));
  // Only the delete error changes. Its text no longer says that the container does not exist, so
  // Delete has to hand it back to the caller.
  client_->deleteErr = errord::Error::New("exit status 1: boom");
  EXPECT_EQ(handler_->Delete(util::Background(), "sbox-x").Message(), "exit status 1: boom");
  EXPECT_FALSE(fs::exists(dir_.Sub("store/sbox-x")));
}

// A container whose exit the shim recorded is deleted at once: nothing to signal, nothing to ask.
TEST_F(RuncHandlerTest, DeleteOfAnExitedSandboxGoesStraightToTheForcedDelete) {
  const std::string b = Bundle("sbox-e");
  ASSERT_FALSE(util::AtomicWriteFile(
      b + "/runc-exit.json",
      EncodeExit({.Started = true, .ExitCode = 0, .ExitedAt = std::chrono::system_clock::now()}),
      0644));
  // Would be the answer if the handler asked; the zero count of states below shows that the record
  // alone settles it.
  client_->status = "stopped";
  EXPECT_FALSE(handler_->Delete(util::Background(), "sbox-e"));
  EXPECT_THAT(client_->calls, ElementsAre("delete sbox-e --force"));
  EXPECT_EQ(client_->states, 0);
}

// The TERM wait ends when the shim records the exit, long before its grace; no KILL follows.
// Every runc call runs to its end, whatever the caller's own deadline.
TEST_F(RuncHandlerTest, DeleteEndsTheTermWaitWhenTheContainerStopsAndSetsNoBudgetOfItsOwn) {
  const std::string b = Bundle("sbox-t");
  // Stays "running" throughout, so the wait cannot end through State; only the record written by
  // the shim thread can end it early.
  client_->status = "running";
  std::jthread shim;
  client_->onKill = ExitOnTerm(b, shim);
  // The 100 ms deadline runs out while the handler is still waiting, as the shim needs 200 ms to
  // record the exit. Delete must nevertheless succeed and pass runc a context without that
  // deadline.
  auto [ctx, cancel] = util::WithTimeout(util::Background(), 100ms);
  EXPECT_FALSE(handler_->Delete(ctx, "sbox-t"));
  cancel();
  EXPECT_THAT(client_->calls, ElementsAre("kill --all sbox-t TERM", "delete sbox-t --force"));
  EXPECT_FALSE(client_->bounded);
  // Woken by the record, not by a runc state every 100 ms.
  EXPECT_LE(client_->states, 2);
}

// AwaitStop sends TERM and returns once the container has stopped; the Delete after it finds the
// exit recorded and only removes the container, with no second TERM and no KILL. A sandbox whose
// exit is recorded already is not signalled at all.
TEST_F(RuncHandlerTest, AwaitStopEndsWithTheContainerAndTheDeleteAfterItOnlyRemovesIt) {
  const std::string b = Bundle("sbox-a");
  // As the status never changes, AwaitStop has to notice the exit through the record.
  client_->status = "running";
  std::jthread shim;
  client_->onKill = ExitOnTerm(b, shim);
  handler_->AwaitStop(util::Background(), "sbox-a");
  EXPECT_THAT(client_->calls, ElementsAre("kill --all sbox-a TERM"));
  // Makes sure the shim thread has finished writing before Delete looks for the record.
  shim.join();
  EXPECT_FALSE(handler_->Delete(util::Background(), "sbox-a"));
  // The log is cumulative: the TERM is the one from AwaitStop, and Delete has added just its own
  // entry.
  EXPECT_THAT(client_->calls, ElementsAre("kill --all sbox-a TERM", "delete sbox-a --force"));

  // Empties the log so that the check below sees only what the second AwaitStop does.
  client_->calls.clear();
  handler_->AwaitStop(util::Background(), "sbox-a");
  EXPECT_TRUE(client_->calls.empty());
}

// A forced delete that fails while the container still runs leaves its shim, root filesystem and
// storage in place for a later retry; one whose container is gone cleans up as usual.
TEST_F(RuncHandlerTest, FailedForcedDeleteOfARunningContainerKeepsWhatItUses) {
  const std::string b = Bundle("sbox-r");
  // A recorded exit lets Delete skip the TERM phase and go directly to the forced delete that is
  // meant to fail here.
  ASSERT_FALSE(util::AtomicWriteFile(
      b + "/runc-exit.json",
      EncodeExit({.Started = true, .ExitCode = 0, .ExitedAt = std::chrono::system_clock::now()}),
      0644));
  fs::create_directories(dir_.Sub("store/sbox-r/upper"));
  client_->deleteErr = errord::Error::New("exit status 1: freezer busy");
  // Contradicts the record on purpose: after a failed delete, State decides whether the container
  // still uses its files, not the recorded exit.
  client_->status = "running";
  EXPECT_EQ(handler_->Delete(util::Background(), "sbox-r").Message(), "exit status 1: freezer busy");
  EXPECT_TRUE(fs::exists(dir_.Sub("store/sbox-r/upper")));

  // State now reports that the container does not exist, so the storage may go. The delete error
  // is still returned, since the clean-up does not turn the failure into a success.
  client_->status = "";
  EXPECT_EQ(handler_->Delete(util::Background(), "sbox-r").Message(), "exit status 1: freezer busy");
  EXPECT_FALSE(fs::exists(dir_.Sub("store/sbox-r")));
}

// Exit watches: the record written after the watch is reported once; a watch ended before the
// record appears reports nothing; a record already there is reported at once.
TEST_F(RuncHandlerTest, WatchExitReportsTheRecordOnceAndNothingAfterItsEnd) {
  const auto at = std::chrono::system_clock::time_point{std::chrono::seconds{1797321600}};
  const std::string b = Bundle("sbox-x1");
  // These are declared before the watches, and so destroyed after them, because the callbacks
  // refer to them. The mutex covers codes, which a callback may fill while the test body reads it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> codes;
  auto record = [&](int code) {
    std::lock_guard lock(mu);
    codes.push_back(code);
    cv.notify_all();
  };
  // An error is logged as -1 and a call from the ended watch as -2, so either one would show up in
  // the final comparison with 7 and 8.
  auto watch = handler_->WatchExit("sbox-x1", [&](errord::Result<Exit> exit) {
    record(exit ? static_cast<int>(exit->ExitCode) : -1);
  });
  ASSERT_TRUE(watch.has_value()) << watch.error().Message();

  const std::string b2 = Bundle("sbox-x2");
  auto ended = handler_->WatchExit("sbox-x2", [&](errord::Result<Exit>) { record(-2); });
  ASSERT_TRUE(ended.has_value());
  // Resetting the handle ends the watch, before any record exists for sbox-x2.
  ended->reset();

  // A report that should not come cannot be waited for, so the test allows a short time for one to
  // appear.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(codes.empty());
  }
  ASSERT_FALSE(util::AtomicWriteFile(
      b + "/runc-exit.json", EncodeExit({.Started = true, .ExitCode = 7, .ExitedAt = at}), 0644));
  // Has two uses: the ended watch must stay silent about it, and it is the record already in place
  // when sbox-x2 is watched again below.
  ASSERT_FALSE(util::AtomicWriteFile(
      b2 + "/runc-exit.json", EncodeExit({.Started = true, .ExitCode = 8, .ExitedAt = at}), 0644));
  {
    std::unique_lock lock(mu);
    // The predicate is checked before sleeping, so a report that arrived earlier is not missed.
    // Waiting for 7 here, before the next watch starts, also fixes the order of the two codes.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !codes.empty(); }));
  }
  // Rewritten: still once.
  ASSERT_FALSE(util::AtomicWriteFile(
      b + "/runc-exit.json", EncodeExit({.Started = true, .ExitCode = 9, .ExitedAt = at}), 0644));
  auto already = handler_->WatchExit("sbox-x2", [&](errord::Result<Exit> exit) {
    record(exit ? static_cast<int>(exit->ExitCode) : -1);
  });
  ASSERT_TRUE(already.has_value());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return codes.size() >= 2; }));
  }
  // Leaves time for an unwanted extra report, such as 9 from the rewritten record or a second 8.
  // The lock taken next is released before the watches are destroyed, as locals go in reverse
  // order.
  std::this_thread::sleep_for(200ms);
  std::lock_guard lock(mu);
  EXPECT_THAT(codes, ElementsAre(7, 8));
}

// Start checks its preconditions in a fixed order, so each step supplies just what the last
// message asked for and meets the next refusal.
TEST_F(RuncHandlerTest, StartRefusals) {
  StartConfig c;
  c.ID = "sbox-s";
  EXPECT_EQ(handler_->Start(util::Background(), c).Message(), "runc network is required");
  // An empty resource is enough to pass the first check; the missing cgroup is reported before
  // anything about the interface.
  c.Network = networkmanager::NetResource{};
  EXPECT_EQ(handler_->Start(util::Background(), c).Message(), "runc requires a managed cgroup");
  c.CgroupPath = "/sandbox/abc";
  // A cgroup path does not help when cgroups are disabled: both conditions must hold.
  c.DisableCgroup = true;
  EXPECT_EQ(handler_->Start(util::Background(), c).Message(), "runc requires a managed cgroup");

  // The namespace helper also checks in order: the interface first, then the lifecycle, then the
  // path.
  networkmanager::NetResource n;
  EXPECT_EQ(runcNetworkNamespace(n).error().Message(), "runc network interface is missing");
  n.Interface = networkmanager::HostInterface{.Name = "pv.0a000002"};
  EXPECT_EQ(runcNetworkNamespace(n).error().Message(),
            "runc requires an ephemeral network attachment");
  n.Lifecycle = "ephemeral";
  n.NetNSPath = "/var/run/netns/other";
  EXPECT_THAT(runcNetworkNamespace(n).error().Message(),
              HasSubstr("invalid runc network namespace: "));
  // The doubled and trailing slashes are cleaned away, so the returned path has a single spelling.
  n.NetNSPath = "/var/run/netns//runc-sbox-s/";
  EXPECT_EQ(runcNetworkNamespace(n).value(), "/var/run/netns/runc-sbox-s");
}

TEST_F(RuncHandlerTest, ConsoleAndKVMMounts) {
  Spec spec;
  // An empty spec receives a devpts mount with these options.
  ASSERT_FALSE(ensureRuncConsoleMount(spec));
  ASSERT_EQ(spec.mounts.size(), 1u);
  EXPECT_EQ(spec.mounts[0].options,
            (std::vector<std::string>{"nosuid", "noexec", "newinstance", "ptmxmode=0666",
                                      "mode=0620", "gid=5"}));
  Spec own;
  // The trailing slash must not hide the existing mount; otherwise a second one would be added for
  // the same place.
  own.mounts = {Mount{.destination = "/dev/pts/", .type = "devpts", .source = "devpts"}};
  ASSERT_FALSE(ensureRuncConsoleMount(own));
  EXPECT_EQ(own.mounts.size(), 1u);
  // A mount of another type at that place is an error, not something to overwrite, and the message
  // gives the cleaned path.
  own.mounts[0].type = "tmpfs";
  EXPECT_EQ(ensureRuncConsoleMount(own).Message(),
            "runc console mount /dev/pts has incompatible type \"tmpfs\"");

  // A regular file exists and opens, yet is refused: the check is on the kind of node.
  std::ofstream(dir_.Sub("kvm")) << "";
  EXPECT_EQ(configureRuncKVM(spec, dir_.Sub("kvm")).Message(),
            "KVM path " + dir_.Sub("kvm") + " is not a character device");
  // /dev/null stands in for the device node: any character device opens read-write.
  ASSERT_FALSE(configureRuncKVM(spec, "/dev/null"));
  // The spec had no linux section before, so the call has to create both it and its resources. On
  // Linux /dev/null is character device 1:3, which shows that the numbers in the rule come from
  // the node itself.
  ASSERT_TRUE(spec.linux && spec.linux->resources);
  EXPECT_EQ(spec.linux->resources->devices.back(),
            (LinuxDeviceCgroup{.allow = true, .type = "c", .major = 1, .minor = 3, .access = "rwm"}));
  // The target is /dev/kvm whatever the source path. That is why a second call with the same spec
  // is refused below instead of adding a duplicate.
  EXPECT_EQ(spec.mounts.back(),
            (Mount{.destination = "/dev/kvm", .type = "bind", .source = "/dev/null",
                   .options = {"bind", "rw", "nosuid", "noexec"}}));
  EXPECT_EQ(configureRuncKVM(spec, "/dev/null").Message(),
            "mount target /dev/kvm is already configured");
}

// The base's /dev/shm takes the configured size; a request mount there takes its place whole.
TEST_F(RuncHandlerTest, SharedMemoryMount) {
  const Spec base = DefaultBaseSpec();
  // Accepts both spellings of the target, since the base writes it without the trailing slash and
  // the request with it.
  auto shmMounts = [](const Spec& s) {
    std::vector<Mount> at;
    for (const auto& m : s.mounts) {
      if (m.destination == "/dev/shm" || m.destination == "/dev/shm/") at.push_back(m);
    }
    return at;
  };
  const Mount builtIn = shmMounts(base).at(0);
  ASSERT_EQ(builtIn.options,
            (std::vector<std::string>{"nosuid", "noexec", "nodev", "mode=1777", "size=65536k"}));

  // requested and fromRequest describe one mount in its two forms: as it arrives in the request
  // and as it stands in the spec.
  v1::Mount requested;
  requested.set_target("/dev/shm/");
  requested.set_type("tmpfs");
  const Mount fromRequest{.destination = "/dev/shm/", .type = "tmpfs", .options = {"size=1g"}};
  // Lies below /dev/shm without replacing it, so it must not stop the configured size from being
  // applied.
  v1::Mount elsewhere;
  elsewhere.set_target("/dev/shm/x");
  struct Case {
    const char* name;
    std::vector<v1::Mount> requests;
    uint64_t size;
    std::vector<Mount> want;
  };
  Mount sized = builtIn;
  // 16u << 20 is 16777216 bytes. Only the size option changes, from size=65536k; the other options
  // keep their values and order.
  sized.options = {"nosuid", "noexec", "nodev", "mode=1777", "size=16777216"};
  // A size of 0 means none is configured, and the base's 65536k stays.
  for (const auto& c : std::vector<Case>{
           {"the base's size", {}, 0, {builtIn}},
           {"the configured size", {elsewhere}, 16u << 20, {sized}},
           {"a request mount replaces it", {requested}, 16u << 20, {fromRequest}},
       }) {
    Spec spec = base;
    // Puts the request's mount into the spec beside the built-in one, so configureRuncShm starts
    // with two and has to drop the base's.
    if (!c.requests.empty() && c.requests[0].target() == "/dev/shm/") spec.mounts.push_back(fromRequest);
    // Counts the mounts elsewhere, to show that none of them is lost or added along the way.
    const size_t others = spec.mounts.size() - shmMounts(spec).size();
    configureRuncShm(spec, c.requests, c.size);
    EXPECT_EQ(shmMounts(spec), c.want) << c.name;
    EXPECT_EQ(spec.mounts.size() - shmMounts(spec).size(), others) << c.name;
  }
  // A base without /dev/shm, or whose mount there is no tmpfs, is left as it is.
  Spec bare;
  bare.mounts = {Mount{.destination = "/dev/shm", .type = "bind", .source = "/srv/shm"}};
  // The bind mount must not gain a size option, which would mean nothing to it.
  configureRuncShm(bare, {}, 1u << 20);
  EXPECT_EQ(bare.mounts.at(0).options, std::vector<std::string>{});
}

TEST_F(RuncHandlerTest, ReconcileTakesStorageWithoutBundleAndKeepsPersisted) {
  fs::create_directories(dir_.Sub("store/sbox-stray/upper"));
  fs::create_directories(dir_.Sub("store/not-an-id"));
  const std::string kept = Bundle("sbox-kept");
  // The presence of meta.pb marks the sandbox as persisted here; the single byte in it is no real
  // metadata, and its storage is kept all the same.
  std::ofstream(kept + "/meta.pb") << "x";
  fs::create_directories(dir_.Sub("store/sbox-kept/upper"));
  Bundle("sbox-kata", "kata");
  ASSERT_FALSE(handler_->reconcileOrphans());
  // One delete in all: not-an-id is passed over because its name is not a sandbox id, sbox-kept is
  // persisted, and sbox-kata belongs to another runtime.
  EXPECT_THAT(client_->calls, ElementsAre("delete sbox-stray --force"));
  EXPECT_FALSE(fs::exists(dir_.Sub("store/sbox-stray")));
  EXPECT_TRUE(fs::exists(dir_.Sub("store/not-an-id")));
  EXPECT_TRUE(fs::exists(dir_.Sub("store/sbox-kept/upper")));

  // A runc that cannot be run fails reconciliation rather than passing for "not found".
  fs::create_directories(dir_.Sub("store/sbox-stray2"));
  // The text itself says "no such file or directory", so the wrapped errRuncDidNotRun is what sets
  // this failure apart from a container that is merely absent.
  client_->deleteErr = errord::Error::Wrap("fork/exec /usr/sbin/runc: no such file or directory",
                                           {errRuncDidNotRun});
  EXPECT_THAT(handler_->reconcileOrphans().Message(),
              HasSubstr("delete orphaned runc sandbox sbox-stray2: fork/exec"));
}

// A container runc still has for a sandbox that left nothing else (a `runc create` that outlived
// its Start, a bundle removed since) is found in runc's list; containers of other bundles are not
// ours to delete.
TEST_F(RuncHandlerTest, ReconcileDeletesListedContainersWithoutRecordedBundle) {
  const std::string kept = Bundle("sbox-kept");
  std::ofstream(kept + "/meta.pb") << "x";
  const std::string bare = Bundle("sbox-bare", "");
  // The first three are deleted: sbox-lost has no directory left, sbox-nobundle reports no path,
  // and sbox-bare has a directory without runtime.json, matched despite the trailing slash.
  // sbox-kept is persisted, sbox-foreign lies outside the sandbox root, and "../sbox-x" is no
  // valid id, so it must never reach a delete.
  client_->list = {{"sbox-lost", 41, "created", dir_.Sub("containers/sbox-lost"), "t"},
                   {"sbox-nobundle", 42, "created", "", "t"},
                   {"sbox-bare", 43, "created", bare + "/", "t"},
                   {"sbox-kept", 44, "running", kept, "t"},
                   {"sbox-foreign", 45, "created", dir_.Sub("elsewhere/sbox-foreign"), "t"},
                   {"../sbox-x", 46, "created", "", "t"}};
  ASSERT_FALSE(handler_->reconcileOrphans());
  EXPECT_THAT(client_->calls,
              UnorderedElementsAre("delete sbox-lost --force", "delete sbox-nobundle --force",
                                   "delete sbox-bare --force"));

  // Without runc's list the rest is reconciled as before, and the daemon still starts.
  client_->calls.clear();
  // The scripted list is still set, but List now fails before returning it, so only the stray
  // storage directory can lead to a delete.
  client_->listErr = errord::Error::New("runc list: exit status 1");
  fs::create_directories(dir_.Sub("store/sbox-stray"));
  ASSERT_FALSE(handler_->reconcileOrphans());
  EXPECT_THAT(client_->calls, ElementsAre("delete sbox-stray --force"));
}

// Needs no handler or client, so it uses a plain TEST with its own temporary directory.
TEST(RuncHandlerChecksTest, HostPrerequisites) {
  testsupport::TempDir dir;
  // Laid out like /proc/filesystems: an optional "nodev", a tab, then the name. erofs has an empty
  // first column and must be found as well as overlay.
  std::ofstream(dir.Sub("fs")) << "nodev\tsysfs\nnodev\toverlay\n\terofs\n";
  EXPECT_FALSE(requireHostFilesystem("overlay", dir.Sub("fs")));
  EXPECT_FALSE(requireHostFilesystem("erofs", dir.Sub("fs")));
  EXPECT_EQ(requireHostFilesystem("ext4", dir.Sub("fs")).Message(),
            "runc host prerequisite: host kernel filesystem \"ext4\" is not registered");
  // An unreadable list gives a different error from a filesystem that is not registered, so the
  // two causes can be told apart.
  EXPECT_THAT(requireHostFilesystem("ext4", dir.Sub("none")).Message(),
              HasSubstr("runc host prerequisite: inspect host filesystems: "));

  // A file created through a stream gets no execute permission, which is what makes it fail the
  // check.
  std::ofstream(dir.Sub("plain")) << "x";
  EXPECT_EQ(validateExecutable(dir.Sub("plain"), "runc shim").Message(),
            "runc shim " + dir.Sub("plain") + " is not an executable regular file");
  EXPECT_EQ(validateExecutable(dir.Sub("nope"), "runc binary").Message(),
            "runc binary " + dir.Sub("nope") + ": stat " + dir.Sub("nope") +
                ": no such file or directory");
  EXPECT_FALSE(validateExecutable("/bin/sh", "runc binary"));

  // Both binaries point to an executable that exists, so NewHandler gets past those checks and
  // stops at the unset filestore_dir.
  config::Config cfg;
  cfg.PluginConfig.RuntimeConfig.Runc.ShimBinary = "/bin/sh";
  EXPECT_EQ(NewHandler("/bin/sh", nullptr, cfg).error().Message(),
            "runc requires plugin.runtime.filestore_dir");
}

}  // namespace
}  // namespace corvalod::runtime::runc
