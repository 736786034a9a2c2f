// The delete road over a real gRPC socket, with the stand-in runtime running real children.

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/logging/logging.h"
#include "pkg/errord/grpc.h"
#include "service/rpc_test_harness.h"
#include "test/fakes/acl_backend_fake.h"
#include "test/support/files.h"

namespace corvalod::server {
namespace {

using testing::Eventually;
using testing::Harness;
using testing::HarnessOptions;

v1::DeleteRequest DeleteOf(const std::string& id) {
  v1::DeleteRequest req;
  req.set_id(id);
  return req;
}

using testsupport::ReadText;

bool Listed(Harness& h, const std::string& id) {
  v1::ListSandboxesRequest req;
  req.set_id(id);
  return h.client->List(req).ok();
}

TEST(SandboxRoundTest, StartWaitListStatsDelete) {
  Harness h(HarnessOptions{.resourceModule = true});
  h.Up();
  auto runsc = h.runtimeOf("runsc");

  // One sandbox that exits on its own, one that keeps running.
  v1::StartRequest req = h.Request("sbox-exits", {"/bin/sh", "-c", "echo hello; exit 3"});
  req.set_stdout(h.dir.Sub("exits.out"));
  (*req.mutable_labels())["team"] = "a";
  req.add_xpu_allocations()->set_type("gpu");
  auto started = h.client->Start(req);
  ASSERT_TRUE(started.ok()) << started.status.error_message();
  ASSERT_TRUE(h.client->Start(h.Request("sbox-runs", {"/bin/sleep", "60"})).ok());

  v1::WaitRequest wait;
  wait.set_id("sbox-exits");
  auto waited = h.client->Wait(wait, {.timeout = std::chrono::seconds(10)});
  ASSERT_TRUE(waited.ok()) << waited.status.error_message();
  EXPECT_EQ(waited.response.exit_code(), 3);
  EXPECT_EQ(waited.response.status(), 0);
  EXPECT_TRUE(waited.response.message().empty());
  EXPECT_EQ(ReadText(h.dir.Sub("exits.out")), "hello\n");

  auto listed = h.client->List({});
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed.response.sandboxes_size(), 2);
  for (const auto& s : listed.response.sandboxes()) {
    EXPECT_EQ(s.runtime(), "runsc");
    EXPECT_GT(s.started_at(), 1700000000);
    if (s.id() == "sbox-exits") {
      EXPECT_EQ(s.state(), v1::SANDBOX_STATE_EXITED);
      EXPECT_EQ(s.exit_code(), 3);
      EXPECT_GE(s.finished_at(), s.started_at());
      EXPECT_EQ(s.labels().at("team"), "a");
      EXPECT_EQ(s.stdout(), h.dir.Sub("exits.out"));
      EXPECT_EQ(s.stderr(), "/dev/null");
    } else {
      EXPECT_EQ(s.state(), v1::SANDBOX_STATE_RUNNING);
      EXPECT_EQ(s.finished_at(), 0);
      EXPECT_EQ(s.labels_size(), 0);
    }
    EXPECT_EQ(s.command_size(), 0);
    EXPECT_FALSE(s.has_resources());
  }

  v1::StatsRequest stats;
  stats.set_id("sbox-runs");
  auto counters = h.client->Stats(stats);
  ASSERT_TRUE(counters.ok()) << counters.status.error_message();
  EXPECT_EQ(counters.response.memory_limit_bytes(), uint64_t{4} << 30);  // the default limit

  const int64_t pid = runsc->PidOf("sbox-runs");
  ASSERT_GT(pid, 0);
  h.log->Clear();
  for (const std::string id : {"sbox-exits", "sbox-runs"}) {
    auto deleted = h.client->Delete(DeleteOf(id));
    EXPECT_TRUE(deleted.ok()) << id << ": " << deleted.status.error_message();
    EXPECT_FALSE(std::filesystem::exists(h.BundleDir(id))) << id;
    EXPECT_FALSE(Listed(h, id)) << id;
  }
  EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);  // the real child is gone
  EXPECT_EQ(h.log->Lines(),
            (std::vector<std::string>{"runtime.Delete sbox-exits", "xpu.Release sbox-exits",
                                      "iface.Deactivate", "cgroup.Recycle", "iface.Release",
                                      "runtime.Delete sbox-runs", "xpu.Release sbox-runs",
                                      "iface.Deactivate", "cgroup.Recycle", "iface.Release"}));
  auto calls = h.resourceMod->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      "ReleaseTransientMemory firecracker-checkpoint:sbox-exits"),
            calls.end());
  EXPECT_TRUE(h.cgroup->leased().empty());
  EXPECT_TRUE(h.iface->leased().empty());
  // The identifier is free again.
  EXPECT_TRUE(h.client->Start(h.Request("sbox-runs", {"/bin/sleep", "60"})).ok());
}

TEST(DeleteTest, UnknownIdentifierSucceeds) {
  Harness h;
  h.Up();
  auto reply = h.client->Delete(DeleteOf("sbox-never"));
  EXPECT_TRUE(reply.ok()) << reply.status.error_message();
  EXPECT_EQ(h.runtimeOf("runsc")->DeleteCalls("sbox-never"), 0);
}

// A Wait pending while Delete (or the shutdown) stops the sandbox answers the exit the stop
// caused, not the empty status of a removed record. A Wait that reached the daemon only after
// the record went answers NOT_FOUND; that round shows nothing and is run again.
TEST(DeleteTest, PendingWaitAnswersTheExitTheDeleteCaused) {
  Harness h;
  h.Up();
  // The runtime tells of an exit a little after it happened, as runc's handler does.
  h.runtimeOf("runsc")->SetWaitDelay(std::chrono::milliseconds(300));
  auto waitFor = [&h](const std::string& id) {
    return std::async(std::launch::async, [&h, id] {
      v1::WaitRequest wait;
      wait.set_id(id);
      return h.client->Wait(wait, {.timeout = std::chrono::seconds(30)});
    });
  };
  bool shown = false;
  for (int round = 0; round < 5 && !shown; ++round) {
    const std::string id = "sbox-w" + std::to_string(round);
    ASSERT_TRUE(h.client->Start(h.Request(id, {"/bin/sleep", "60"})).ok());
    auto pending = waitFor(id);
    std::this_thread::sleep_for(std::chrono::milliseconds(100 << round));
    EXPECT_TRUE(h.client->Delete(DeleteOf(id)).ok());
    auto waited = pending.get();
    if (waited.status.error_code() == grpc::StatusCode::NOT_FOUND) continue;
    shown = true;
    ASSERT_TRUE(waited.ok()) << waited.status.error_message();
    EXPECT_EQ(waited.response.exit_code(), 128 + SIGKILL);
  }
  EXPECT_TRUE(shown) << "no Wait reached the daemon before its Delete";

  ASSERT_TRUE(h.client->Start(h.Request("sbox-down", {"/bin/sleep", "60"})).ok());
  auto pending = waitFor("sbox-down");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  h.ShutdownService();
  auto waited = pending.get();
  if (waited.status.error_code() != grpc::StatusCode::NOT_FOUND) {
    ASSERT_TRUE(waited.ok()) << waited.status.error_message();
    EXPECT_EQ(waited.response.exit_code(), 128 + SIGKILL);
  }
}

// Holds the runtime launch of a Start (of `id`, or of any Start when it is empty) until
// Release: Entered() returns once a launch is held.
class LaunchGate {
 public:
  LaunchGate(testing::LoggedStandin& runtime, const std::string& id) {
    runtime.SetStartHook([this, id, released = release_.get_future().share()](
                             const runtime::StartConfig& cfg) {
      if (!id.empty() && cfg.ID != id) return;
      entered_.set_value();
      released.wait();
    });
  }
  void Entered() { entered_.get_future().wait(); }
  void Release() { release_.set_value(); }

 private:
  std::promise<void> entered_;
  std::promise<void> release_;
};

// A Delete that meets an identifier a Start still under way has reserved waits for that Start,
// then deletes what it made: the sandbox never stays behind with Start's success and no rules.
TEST(DeleteTest, DeleteOfAStartUnderWayWaitsForItAndDeletesWhatItMade) {
  Harness h;
  h.Up();
  auto runsc = h.runtimeOf("runsc");
  LaunchGate gate(*runsc, "");
  v1::StartRequest req = h.Request("sbox-race", {"/bin/sleep", "60"});
  req.add_ports("tcp:18092:80");
  auto started = std::async(std::launch::async, [&] { return h.client->Start(req); });
  gate.Entered();
  auto deleted = std::async(std::launch::async, [&] { return h.client->Delete(DeleteOf("sbox-race")); });
  // A Delete whose caller gives up while the Start is still under way answers its own end.
  auto gaveUp = h.client->Delete(DeleteOf("sbox-race"), {.timeout = std::chrono::milliseconds(200)});
  EXPECT_EQ(gaveUp.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(deleted.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  gate.Release();
  EXPECT_TRUE(started.get().ok());
  auto reply = deleted.get();
  EXPECT_TRUE(reply.ok()) << reply.status.error_message();
  EXPECT_FALSE(Listed(h, "sbox-race"));
  EXPECT_FALSE(runsc->Has("sbox-race"));
  EXPECT_TRUE(h.nat->installed().empty());
  EXPECT_TRUE(h.cgroup->leased().empty());
  runsc->SetStartHook(nullptr);
}

// A Delete that arrives right after a Start has reserved its identifier, before the Start has had
// its turn to launch, withdraws it: the Start undoes the little it made and answers CANCELLED, and
// the Delete succeeds, there being no sandbox.
TEST(DeleteTest, DeleteRightAfterTheReservationWithdrawsTheStart) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held{false};
  Harness h(HarnessOptions{.adjustStart = [&entered, released, &held](startCollaborators& s) {
    s.afterReservation = [&entered, released, &held](const std::string& id) {
      if (id != "sbox-early" || held.exchange(true)) return;
      entered.set_value();
      released.wait();
    };
  }});
  h.Up();
  v1::StartRequest req = h.Request("sbox-early", {"/bin/sleep", "60"});
  req.add_ports("tcp:18094:80");
  auto started = std::async(std::launch::async, [&] { return h.client->Start(req); });
  entered.get_future().wait();
  auto deleted = std::async(std::launch::async, [&] { return h.client->Delete(DeleteOf("sbox-early")); });
  // The Delete waits for the Start to end, however long it holds before its turn.
  EXPECT_EQ(deleted.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  release.set_value();
  auto start = started.get();
  EXPECT_EQ(start.status.error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(start.status.error_message(),
            "sandbox sbox-early was deleted while it waited for its turn to launch: context "
            "canceled");
  auto reply = deleted.get();
  EXPECT_TRUE(reply.ok()) << reply.status.error_message();
  EXPECT_FALSE(Listed(h, "sbox-early"));
  EXPECT_FALSE(h.runtimeOf("runsc")->Has("sbox-early"));
  EXPECT_EQ(h.runtimeOf("runsc")->DeleteCalls("sbox-early"), 0);
  EXPECT_TRUE(h.nat->installed().empty());
  EXPECT_TRUE(h.cgroup->leased().empty());
  EXPECT_TRUE(h.iface->leased().empty());
  EXPECT_FALSE(std::filesystem::exists(h.BundleDir("sbox-early")));
  // The identifier is free again.
  EXPECT_TRUE(h.client->Start(req).ok());
}

TEST(DeleteTest, ConcurrentDeletesRunTheRoadOnce) {
  Harness h;
  h.Up();
  auto runsc = h.runtimeOf("runsc");
  ASSERT_TRUE(h.client->Start(h.Request("sbox-twice", {"/bin/sleep", "60"})).ok());
  runsc->SetDeleteDelay(std::chrono::milliseconds(500));
  auto first = std::async(std::launch::async, [&] { return h.client->Delete(DeleteOf("sbox-twice")); });
  ASSERT_TRUE(runsc->AwaitDeleteCalls("sbox-twice", 1, std::chrono::seconds(5)));
  auto second = std::async(std::launch::async, [&] { return h.client->Delete(DeleteOf("sbox-twice")); });
  EXPECT_TRUE(first.get().ok());
  EXPECT_TRUE(second.get().ok());
  EXPECT_EQ(runsc->DeleteCalls("sbox-twice"), 1);
  EXPECT_FALSE(Listed(h, "sbox-twice"));
}

TEST(DeleteTest, CallerThatGivesUpGetsItsErrorWhileTheDeletionCompletes) {
  Harness h;
  h.Up();
  auto runsc = h.runtimeOf("runsc");
  ASSERT_TRUE(h.client->Start(h.Request("sbox-slow", {"/bin/sleep", "60"})).ok());
  runsc->SetDeleteDelay(std::chrono::seconds(2));
  auto cancelled =
      h.client->Delete(DeleteOf("sbox-slow"), {.cancel_after = std::chrono::milliseconds(300)});
  EXPECT_EQ(cancelled.status.error_code(), grpc::StatusCode::CANCELLED)
      << cancelled.status.error_message();
  auto expired = h.client->Delete(DeleteOf("sbox-slow"), {.timeout = std::chrono::milliseconds(300)});
  EXPECT_EQ(expired.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED)
      << expired.status.error_message();
  EXPECT_TRUE(Listed(h, "sbox-slow"));
  EXPECT_TRUE(Eventually([&] { return !Listed(h, "sbox-slow"); }));
  EXPECT_EQ(runsc->DeleteCalls("sbox-slow"), 1);
  EXPECT_FALSE(runsc->Has("sbox-slow"));
}

TEST(DeleteTest, RuntimeNotLoadedAnswersUnimplementedAfterTheForwardingRulesAreGone) {
  Harness h;
  h.Up();
  auto kata = std::make_shared<testing::LoggedStandin>(
      std::make_shared<runtime::BundleLoader>(runtime::DefaultBaseSpec(), h.dir.Sub("root/containers")),
      h.log);
  serviceInternals::handlers(*h.svc).Set("kata", kata);
  v1::StartRequest req = h.Request("sbox-kata", {"/bin/sleep", "60"}, "kata");
  req.add_ports("tcp:18090:80");
  ASSERT_TRUE(h.client->Start(req).ok());
  ASSERT_EQ(h.nat->installed().size(), 1u);

  (void)serviceInternals::handlers(*h.svc).Remove("kata");
  auto reply = h.client->Delete(DeleteOf("sbox-kata"));
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(reply.status.error_message(), "not implemented");
  EXPECT_TRUE(h.nat->installed().empty());
  EXPECT_TRUE(Listed(h, "sbox-kata"));
  EXPECT_EQ(h.cgroup->leased().size(), 1u);

  serviceInternals::handlers(*h.svc).Set("kata", kata);
  EXPECT_TRUE(h.client->Delete(DeleteOf("sbox-kata")).ok());
  EXPECT_FALSE(Listed(h, "sbox-kata"));
}

TEST(DeleteTest, RuntimeThatNoLongerHasTheSandboxDoesNotStopTheRoad) {
  Harness h(HarnessOptions{.acl = true});
  h.Up();
  auto runsc = h.runtimeOf("runsc");
  ASSERT_TRUE(h.client->Start(h.Request("sbox-gone", {"/bin/sleep", "60"})).ok());
  ASSERT_FALSE(runsc->Delete(util::Background(), "sbox-gone"));
  h.log->Clear();
  EXPECT_TRUE(h.client->Delete(DeleteOf("sbox-gone")).ok());
  EXPECT_EQ(h.log->Lines(),
            (std::vector<std::string>{"runtime.Delete sbox-gone", "xpu.Release sbox-gone", "iface.Deactivate",
                                      "acl.Remove sbox-gone", "cgroup.Recycle", "iface.Release"}));
  EXPECT_FALSE(Listed(h, "sbox-gone"));
}

TEST(DeleteTest, FirstFailingStepEndsTheCallAndKeepsTheEntry) {
  Harness h(HarnessOptions{.acl = true});
  h.Up();
  auto runsc = h.runtimeOf("runsc");
  ASSERT_TRUE(h.client->Start(h.Request("sbox-stuck", {"/bin/sleep", "60"})).ok());

  // The runtime refuses: converted, nothing after it runs.
  runsc->SetDeleteError(errord::Errorf("runc busy: %w", errord::Error(errord::ErrUnavailable)));
  auto reply = h.client->Delete(DeleteOf("sbox-stuck"));
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(reply.status.error_message(), "runc busy: unavailable");
  EXPECT_TRUE(Listed(h, "sbox-stuck"));
  runsc->SetDeleteError({});

  // Access control cannot remove its state: unconverted, the pooled resources stay leased.
  h.acl->failOn("Remove", errord::Error::New("map busy"));
  reply = h.client->Delete(DeleteOf("sbox-stuck"));
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(reply.status.error_message(), "remove network ACL for sandbox sbox-stuck: map busy");
  EXPECT_TRUE(Listed(h, "sbox-stuck"));
  EXPECT_EQ(h.cgroup->leased().size(), 1u);

  // The filesystem record cannot be written.
  h.acl->failOn("Remove", {});
  const std::string db = h.dir.Sub("store/metadata.db");
  const std::string saved = h.dir.Sub("metadata.db.saved");
  std::filesystem::rename(db, saved);
  std::filesystem::create_directories(db);
  reply = h.client->Delete(DeleteOf("sbox-stuck"));
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_NE(reply.status.error_message().find("persist released filesystem state for sandbox "
                                              "sbox-stuck"),
            std::string::npos)
      << reply.status.error_message();
  EXPECT_TRUE(Listed(h, "sbox-stuck"));
  std::filesystem::remove(db);
  std::filesystem::rename(saved, db);

  // A later Delete runs the road again; the steps already done answer "already done".
  EXPECT_TRUE(h.client->Delete(DeleteOf("sbox-stuck")).ok());
  EXPECT_FALSE(Listed(h, "sbox-stuck"));
  EXPECT_TRUE(h.cgroup->leased().empty());
}

// A resource given back once is never given back again by a retried Delete after a later release
// failed; the mark is on disk, so the restarted daemon's Delete reads it as well.
TEST(DeleteTest, RetryAfterAFailedReleaseGivesNothingBackTwice) {
  Harness h;
  h.Up();
  ASSERT_TRUE(h.client->Start(h.Request("sbox-retry", {"/bin/sleep", "60"})).ok());
  h.iface->failOn("Release", errord::Error::New("endpoint busy"));
  h.log->Clear();
  auto reply = h.client->Delete(DeleteOf("sbox-retry"));
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_NE(reply.status.error_message().find("endpoint busy"), std::string::npos)
      << reply.status.error_message();
  EXPECT_TRUE(Listed(h, "sbox-retry"));
  // The released cgroup has gone to another sandbox meanwhile.
  ASSERT_TRUE(h.client->Start(h.Request("sbox-other", {"/bin/sleep", "60"})).ok());
  h.iface->failOn("Release", {});
  h.log->Clear();
  EXPECT_TRUE(h.client->Delete(DeleteOf("sbox-retry")).ok());
  // The endpoint, which the pool kept, is tried again; the cgroup is not.
  EXPECT_EQ(h.log->Lines(),
            (std::vector<std::string>{"runtime.Delete sbox-retry", "xpu.Release sbox-retry",
                                      "iface.Deactivate", "iface.Release"}));
  EXPECT_FALSE(Listed(h, "sbox-retry"));
  EXPECT_EQ(h.cgroup->leased().size(), 1u) << "the other sandbox keeps its cgroup";
  EXPECT_EQ(h.iface->leased().size(), 1u) << "the other sandbox keeps its endpoint";
}

// A Delete whose bundle could not be removed (a mount still in it) leaves its marks there, and the
// identifier goes free. A new sandbox of that identifier starts from the bundle without them: a
// restart does not take it for a Delete cut short (and drop its record without stopping it), and
// its own Delete gives back every resource, the endpoint among them.
TEST(DeleteTest, ANewSandboxInTheBundleOfAnEarlierDeleteInheritsNoMark) {
  Harness h;
  h.Up();
  const std::string bundle = h.BundleDir("sbox-again");
  std::filesystem::create_directories(bundle);
  std::ofstream(bundle + "/deleting") << "";
  std::ofstream(bundle + "/released") << "cgroup\ninterface\n";
  auto started = h.client->Start(h.Request("sbox-again", {"/bin/sleep", "60"}));
  ASSERT_TRUE(started.ok()) << started.status.error_message();
  EXPECT_FALSE(serviceInternals::registry(*h.svc).DeleteBegun("sbox-again"));
  EXPECT_FALSE(std::filesystem::exists(bundle + "/deleting"));
  EXPECT_FALSE(std::filesystem::exists(bundle + "/released"));
  EXPECT_EQ(h.cgroup->leased().size(), 1u);
  EXPECT_EQ(h.iface->leased().size(), 1u);
  EXPECT_TRUE(h.client->Delete(DeleteOf("sbox-again")).ok());
  EXPECT_TRUE(h.cgroup->leased().empty());
  EXPECT_TRUE(h.iface->leased().empty());
}

TEST(DeleteTest, UnreadableSpecificationFailsBeforeTheRuntimeIsAsked) {
  Harness h;
  h.Up();
  auto runsc = h.runtimeOf("runsc");
  ASSERT_TRUE(h.client->Start(h.Request("sbox-nospec", {"/bin/sleep", "60"})).ok());
  std::filesystem::remove(h.BundleDir("sbox-nospec") + "/config.json");
  for (int i = 0; i < 2; ++i) {
    auto reply = h.client->Delete(DeleteOf("sbox-nospec"));
    EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_NE(reply.status.error_message().find("config.json"), std::string::npos)
        << reply.status.error_message();
  }
  EXPECT_EQ(runsc->DeleteCalls("sbox-nospec"), 0);
  EXPECT_TRUE(Listed(h, "sbox-nospec"));
}

// The sandbox's cgroup is killed whole before its record goes: for a runtime that gives its
// sandbox a grace period (runc) once that period is over and before the runtime's own Delete, for
// any other once its Delete has ended the sandbox. A cgroup that does not empty fails the Delete
// with UNAVAILABLE and a text that says so; the sandbox stays listed and its cgroup leased (out of
// the pool), and the next Delete finishes it.
TEST(DeleteTest, TheWholeCgroupIsKilledAndOneThatStaysBusyKeepsTheSandbox) {
  Harness h(HarnessOptions{.gracefulRunc = true});
  h.Up();
  h.cgroup->onKillAll([&h](const std::string&) { h.log->Add("cgroup.KillAll"); });
  struct Case {
    std::string id, runtime;
    std::vector<std::string> refused;  // the road of the Delete that finds the cgroup busy
    std::string next;                  // the step after the kill, once the cgroup is empty
    bool runtimeKeepsIt;
  } cases[] = {
      {"sbox-g", "runc", {"runtime.AwaitStop sbox-g", "cgroup.KillAll"}, "runtime.Delete sbox-g",
       true},
      {"sbox-n", "runsc", {"runtime.Delete sbox-n", "cgroup.KillAll"}, "xpu.Release sbox-n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(h.client->Start(h.Request(c.id, {"/bin/sleep", "60"}, c.runtime)).ok());
    const std::set<std::string> leased = h.cgroup->leased();
    ASSERT_EQ(leased.size(), 1u);
    h.cgroup->failTimes("KillAll",
                        errord::Error::Wrap("timed out waiting for 1 processes to leave cgroup " +
                                                *leased.begin(),
                                            {errord::Error(cgroupmanager::ErrCgroupNotEmpty)}),
                        1);
    h.log->Clear();
    auto busy = h.client->Delete(DeleteOf(c.id));
    EXPECT_EQ(busy.status.error_code(), grpc::StatusCode::UNAVAILABLE);
    const std::string text = busy.status.error_message();
    EXPECT_NE(text.find("sandbox " + c.id + " could not be emptied: a process of it outlives "
                        "SIGKILL"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("timed out waiting for 1 processes to leave cgroup"), std::string::npos)
        << text;
    EXPECT_EQ(h.log->Lines(), c.refused);
    EXPECT_TRUE(Listed(h, c.id));
    EXPECT_EQ(h.runtimeOf(c.runtime)->Has(c.id), c.runtimeKeepsIt);
    EXPECT_EQ(h.cgroup->leased(), leased) << "the busy cgroup stays leased, out of the pool";

    h.log->Clear();
    auto retried = h.client->Delete(DeleteOf(c.id));
    ASSERT_TRUE(retried.ok()) << retried.status.error_message();
    ASSERT_TRUE(serviceInternals::awaitTeardowns(*h.svc));
    std::vector<std::string> lines = h.log->Lines();
    ASSERT_GT(lines.size(), c.refused.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + c.refused.size()),
              c.refused);
    EXPECT_EQ(lines[c.refused.size()], c.next);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "cgroup.Recycle"), 1);
    EXPECT_FALSE(Listed(h, c.id));
    EXPECT_FALSE(h.runtimeOf(c.runtime)->Has(c.id));
    EXPECT_TRUE(h.cgroup->leased().empty());
  }
}

TEST(DeleteTest, ShutdownDeletesEverySandboxThroughTheSameRoad) {
  Harness h(HarnessOptions{.stagedRunc = true});
  h.Up();
  auto runsc = h.runtimeOf("runsc");
  v1::StartRequest req = h.Request("sbox-a", {"/bin/sleep", "60"});
  req.add_ports("tcp:18091:80");
  ASSERT_TRUE(h.client->Start(req).ok());
  ASSERT_TRUE(h.client->Start(h.Request("sbox-b", {"/bin/sleep", "60"})).ok());
  // A teardown behind the answer, which the shutdown waits for.
  ASSERT_TRUE(h.client->Start(h.Request("sbox-c", {"/bin/sleep", "60"}, "runc")).ok());
  ASSERT_TRUE(h.client->Start(h.Request("sbox-d", {"/bin/sleep", "60"}, "runc")).ok());
  h.cgroup->hook = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
  h.log->Clear();
  h.ShutdownService();
  // Every runtime that can is asked to stop its sandboxes before the first Delete, so their
  // grace periods run at once.
  const std::vector<std::string> lines = h.log->Lines();
  auto firstDelete = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("runtime.Delete ");
  });
  EXPECT_EQ(std::count(lines.begin(), firstDelete, "runtime.SignalStop sbox-c"), 1);
  EXPECT_EQ(std::count(lines.begin(), firstDelete, "runtime.SignalStop sbox-d"), 1);
  EXPECT_FALSE(h.runtimeOf("runc")->Has("sbox-d"));
  EXPECT_FALSE(h.runtimeOf("runc")->Has("sbox-c"));
  EXPECT_FALSE(std::filesystem::exists(h.BundleDir("sbox-c")));
  EXPECT_EQ(runsc->DeleteCalls("sbox-a"), 1);
  EXPECT_EQ(runsc->DeleteCalls("sbox-b"), 1);
  EXPECT_FALSE(runsc->Has("sbox-a"));
  EXPECT_TRUE(h.nat->installed().empty());
  EXPECT_TRUE(h.cgroup->leased().empty());
  EXPECT_TRUE(serviceInternals::registry(*h.svc).List().empty());
}

// A runtime that deletes in two halves: the Delete answers once the sandbox is gone and its
// "meta.pb" with it; the teardown runs behind the answer, and a Start of the same identifier
// waits for it.
TEST(StagedDeleteTest, AnswersBeforeTheTeardownThatAStartOfTheSameIdentifierWaitsFor) {
  Harness h(HarnessOptions{.acl = true, .stagedRunc = true});
  h.Up();
  auto runc = h.runtimeOf("runc");
  ASSERT_TRUE(h.client->Start(h.Request("sbox-st", {"/bin/sleep", "60"}, "runc")).ok());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> recycles{0};
  h.cgroup->hook = [&recycles, released] {
    ++recycles;
    released.wait();
  };
  h.log->Clear();
  auto reply = h.client->Delete(DeleteOf("sbox-st"));
  ASSERT_TRUE(reply.ok()) << reply.status.error_message();
  EXPECT_FALSE(Listed(h, "sbox-st"));
  EXPECT_FALSE(runc->Has("sbox-st"));
  EXPECT_FALSE(std::filesystem::exists(h.BundleDir("sbox-st") + "/meta.pb"));
  ASSERT_TRUE(Eventually([&] { return recycles.load() == 1; }));
  EXPECT_EQ(serviceInternals::pendingTeardowns(*h.svc), 1u);
  EXPECT_TRUE(std::filesystem::exists(h.BundleDir("sbox-st")));

  // A Start whose deadline ends first is refused with what it waited for.
  {
    v1::StartRequest early = h.Request("sbox-st", {"/bin/sleep", "60"}, "runc");
    auto [ctx, cancel] = util::WithTimeout(util::Background(), std::chrono::milliseconds(200));
    startOutcome out = startSandbox(serviceInternals::start(*h.svc), ctx, &early);
    cancel();
    EXPECT_EQ(errord::ToStatus(out.err).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    EXPECT_EQ(out.err.Message(),
              "sandbox sbox-st is still being torn down after its Delete: context deadline "
              "exceeded");
  }
  auto again = std::async(std::launch::async, [&] {
    return h.client->Start(h.Request("sbox-st", {"/bin/sleep", "60"}, "runc"));
  });
  EXPECT_EQ(again.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(h.cgroup->leased().size(), 1u);
  release.set_value();
  auto restarted = again.get();
  ASSERT_TRUE(restarted.ok()) << restarted.status.error_message();
  const std::vector<std::string> lines = h.log->Lines();
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines.front(), "runtime.Delete sbox-st");
  const std::vector<std::string> teardown(lines.begin() + 1, lines.begin() + 7);
  EXPECT_EQ(teardown, (std::vector<std::string>{"runtime.ReleaseHostState sbox-st",
                                                "xpu.Release sbox-st", "iface.Deactivate",
                                                "acl.Remove sbox-st", "cgroup.Recycle",
                                                "iface.Release"}));
  EXPECT_EQ(h.cgroup->leased().size(), 1u) << "the new sandbox's cgroup";

  h.cgroup->hook = nullptr;
  ASSERT_TRUE(h.client->Delete(DeleteOf("sbox-st")).ok());
  ASSERT_TRUE(serviceInternals::awaitTeardowns(*h.svc));
  EXPECT_FALSE(std::filesystem::exists(h.BundleDir("sbox-st")));
  EXPECT_TRUE(h.cgroup->leased().empty());
  EXPECT_TRUE(h.iface->leased().empty());
}

// Behind the answer a failing step does not stop the others, and nothing is given back twice: a
// later Delete of the identifier finds no sandbox. When "meta.pb" cannot be removed the Delete
// fails before anything is given back, and the record stays for a retry.
TEST(StagedDeleteTest, FailuresAroundTheAnswer) {
  Harness h(HarnessOptions{.acl = true, .stagedRunc = true});
  h.Up();
  ASSERT_TRUE(h.client->Start(h.Request("sbox-f", {"/bin/sleep", "60"}, "runc")).ok());
  const std::string meta = h.BundleDir("sbox-f") + "/meta.pb";
  const std::string saved = h.dir.Sub("meta.pb.saved");
  std::filesystem::rename(meta, saved);
  std::filesystem::create_directories(meta + "/busy");
  h.log->Clear();
  auto reply = h.client->Delete(DeleteOf("sbox-f"));
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_NE(reply.status.error_message().find("remove sandbox sbox-f metadata"),
            std::string::npos)
      << reply.status.error_message();
  EXPECT_TRUE(Listed(h, "sbox-f"));
  EXPECT_EQ(h.log->Lines(), (std::vector<std::string>{"runtime.Delete sbox-f"}));
  EXPECT_EQ(h.cgroup->leased().size(), 1u);
  std::filesystem::remove_all(meta);
  std::filesystem::rename(saved, meta);

  // Access control refuses the removal twice: the endpoint it may still filter is discarded, not
  // given back, and the identifier stays reserved until the removal succeeds.
  h.acl->failTimes("Remove", errord::Error::New("map busy"), 2);
  h.log->Clear();
  reply = h.client->Delete(DeleteOf("sbox-f"));
  EXPECT_TRUE(reply.ok()) << reply.status.error_message();
  ASSERT_TRUE(serviceInternals::awaitTeardowns(*h.svc));
  EXPECT_FALSE(Listed(h, "sbox-f"));
  EXPECT_TRUE(h.cgroup->leased().empty());
  EXPECT_TRUE(h.iface->leased().empty());
  EXPECT_FALSE(std::filesystem::exists(h.BundleDir("sbox-f")));
  const std::vector<std::string> lines = h.log->Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "acl.Remove sbox-f"), 3);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "iface.Discard"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "iface.Release"), 0);
  h.log->Clear();
  EXPECT_TRUE(h.client->Delete(DeleteOf("sbox-f")).ok());
  EXPECT_TRUE(h.log->Lines().empty());
}

// A release that fails behind the answer is tried again while the daemon runs, so the endpoint
// does not stay leased until the next start, and a new sandbox of the same identifier holds one
// lease, its own.
TEST(StagedDeleteTest, AFailedReleaseBehindTheAnswerIsRetried) {
  Harness h(HarnessOptions{.stagedRunc = true});
  h.Up();
  ASSERT_TRUE(h.client->Start(h.Request("sbox-r", {"/bin/sleep", "60"}, "runc")).ok());
  h.iface->failTimes("Release", errord::Error::New("netlink busy"), 3);
  h.log->Clear();
  ASSERT_TRUE(h.client->Delete(DeleteOf("sbox-r")).ok());
  ASSERT_TRUE(serviceInternals::awaitTeardowns(*h.svc));
  ASSERT_TRUE(h.client->Start(h.Request("sbox-r", {"/bin/sleep", "60"}, "runc")).ok());
  EXPECT_TRUE(Eventually([&] { return h.iface->leased().size() == 1; }))
      << h.iface->leased().size() << " leases";
  const std::vector<std::string> lines = h.log->Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "iface.Release"), 4);
  ASSERT_TRUE(h.client->Delete(DeleteOf("sbox-r")).ok());
  ASSERT_TRUE(serviceInternals::awaitTeardowns(*h.svc));
  EXPECT_TRUE(Eventually([&] { return h.iface->leased().empty(); }));
  EXPECT_TRUE(h.cgroup->leased().empty());
}

// A teardown whose access-control removal keeps failing outlasts the shutdown's wait for it. The
// shutdown stops it before it stops the managers: no retry that falls due later, nor the
// service's destruction, reaches access control after its close, and the entry stays orphaned in
// the store for the next start to clean up.
TEST(StagedDeleteTest, ShutdownStopsATeardownThatKeepsFailingBeforeTheManagersStop) {
  fakes::RecordedACL recorded;
  std::shared_ptr<networkacl::Manager> manager;
  Harness h(HarnessOptions{
      .acl = true,
      .stagedRunc = true,
      .newNetworkACL =
          [&](const networkacl::Config& c) {
            auto m = recorded.factory()(c);
            if (m) manager = *m;
            return m;
          },
      .shutdownTeardownWait = std::chrono::milliseconds(300)});
  h.Up();
  ASSERT_TRUE(h.client->Start(h.Request("sbox-k", {"/bin/sleep", "60"}, "runc")).ok());
  ASSERT_FALSE(manager->Register({"sbox-k", "10.0.0.9", "tap-k"}, networkacl::Policy{}));
  recorded.log->failOn("cleanup", errord::Error::New("map busy"));
  auto cleanups = [&] {
    std::lock_guard lock(recorded.log->mu);
    return std::count_if(recorded.log->calls.begin(), recorded.log->calls.end(),
                         [](const std::string& l) { return l.starts_with("cleanup sbox-k"); });
  };
  ASSERT_TRUE(h.client->Delete(DeleteOf("sbox-k")).ok());
  ASSERT_TRUE(Eventually([&] { return cleanups() >= 2; })) << "the removal is retried";

  logging::Capture capture;
  h.ShutdownService();
  // The destruction of the service, which used to give every pending retry a last pass.
  h.Down();

  const std::vector<std::string> calls = recorded.log->take();
  auto closed = std::find(calls.begin(), calls.end(), "close entriesLeft=true");
  ASSERT_NE(closed, calls.end());
  EXPECT_EQ(std::count_if(closed, calls.end(),
                          [](const std::string& l) { return l.starts_with("cleanup"); }),
            0);
  const auto stored = recorded.stored();
  ASSERT_EQ(stored.count("sbox-k"), 1u);
  EXPECT_TRUE(stored.at("sbox-k").Orphaned);
  const std::vector<std::string> lines = capture.Lines();
  auto logged = [&](const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(logged("shutdown: 1 sandbox teardowns still running after 300ms"));
  EXPECT_TRUE(logged("teardown of sandbox sbox-k incomplete at shutdown, the next start of the "
                     "daemon takes back the rest"));
}

bool HasLogLine(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// A Start that does not come back from its runtime's launch holds the shutdown only for the
// shutdown's bound: the shutdown warns, deletes, and stops the managers. Once its launch returns,
// the Start registers nothing and undoes nothing (the managers it would reach are stopped): the
// sandbox it made stays, without its record, as a kill there leaves it for the next start.
TEST(ShutdownTest, AStartThatDoesNotEndHoldsTheShutdownOnlyForItsBound) {
  Harness h(HarnessOptions{.shutdownStartWait = std::chrono::milliseconds(300)});
  h.Up();
  auto runsc = h.runtimeOf("runsc");
  LaunchGate gate(*runsc, "sbox-hang");
  auto started = std::async(std::launch::async, [&] {
    return h.client->Start(h.Request("sbox-hang", {"/bin/sleep", "60"}),
                           {.timeout = std::chrono::seconds(120)});
  });
  gate.Entered();

  logging::Capture capture;
  auto stopped = std::async(std::launch::async, [&] { h.ShutdownService(); });
  const bool bounded = stopped.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  h.log->Clear();
  gate.Release();
  ASSERT_TRUE(bounded) << "the shutdown waits for the Start without a bound";
  stopped.get();
  auto reply = started.get();
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(reply.status.error_message(), "sandbox service is shutting down: unavailable");

  const std::vector<std::string> lines = capture.Lines();
  EXPECT_TRUE(HasLogLine(lines, "shutdown: 1 sandbox starts still running after 300ms"));
  EXPECT_TRUE(HasLogLine(lines, "start of sandbox sbox-hang cut off by the shutdown, the next "
                                "start of the daemon takes back what it made"));
  EXPECT_TRUE(HasLogLine(lines, "sandbox service shutdown complete"));
  const std::vector<std::string> calls = h.cgroup->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "ShutDown"), calls.end());
  // Nothing registered, nothing undone after the managers stopped.
  EXPECT_TRUE(serviceInternals::registry(*h.svc).List().empty());
  EXPECT_EQ(h.log->Lines(), std::vector<std::string>{});
  EXPECT_TRUE(runsc->Has("sbox-hang"));
  EXPECT_EQ(h.cgroup->leased().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(h.BundleDir("sbox-hang") + "/config.json"));
  EXPECT_FALSE(std::filesystem::exists(h.BundleDir("sbox-hang") + "/meta.pb"));
  runsc->SetStartHook(nullptr);
}

// Starts that only wait, for the teardown of their identifier or for room under the sandbox limit
// while a teardown holds it, are answered at once when the shutdown begins, with UNAVAILABLE, and
// the shutdown does not wait for them: the teardown they waited for may never end before it
// stops.
TEST(ShutdownTest, StartsThatOnlyWaitForATeardownAreAnsweredUnavailableAtOnce) {
  Harness h(HarnessOptions{.stagedRunc = true,
                           .shutdownTeardownWait = std::chrono::milliseconds(300),
                           .maxInstances = 2});
  h.Up();
  ASSERT_TRUE(h.client->Start(h.Request("sbox-st", {"/bin/sleep", "60"}, "runc")).ok());
  ASSERT_TRUE(h.client->Start(h.Request("sbox-run", {"/bin/sleep", "60"})).ok());
  // Every cgroup release waits: the teardown of sbox-st does not end while the test runs.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  h.cgroup->hook = [released] { released.wait(); };
  ASSERT_TRUE(h.client->Delete(DeleteOf("sbox-st")).ok());
  ASSERT_EQ(serviceInternals::pendingTeardowns(*h.svc), 1u);

  auto start = [&](const std::string& id, const std::string& runtimeName) {
    return std::async(std::launch::async, [&h, id, runtimeName] {
      return h.client->Start(h.Request(id, {"/bin/sleep", "60"}, runtimeName),
                             {.timeout = std::chrono::seconds(120)});
    });
  };
  auto sameID = start("sbox-st", "runc");
  auto atLimit = start("sbox-more", "runsc");
  ASSERT_TRUE(Eventually([&] { return serviceInternals::startsWaitingForTeardowns(*h.svc) == 2; }));

  logging::Capture capture;
  auto stopped = std::async(std::launch::async, [&] { h.ShutdownService(); });
  // Answered while the teardown still holds: they did not wait for it.
  const bool answered = sameID.wait_for(std::chrono::seconds(30)) == std::future_status::ready &&
                        atLimit.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(answered) << "a waiting Start holds the shutdown";
  for (auto* reply : {&sameID, &atLimit}) {
    auto got = reply->get();
    EXPECT_EQ(got.status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(got.status.error_message(), "sandbox service is shutting down: unavailable");
  }
  stopped.get();
  EXPECT_FALSE(HasLogLine(capture.Lines(), "sandbox starts still running"));
  h.cgroup->hook = nullptr;
}

// A Start waiting for its turn to launch is answered at once when the shutdown begins, while the
// Start that holds the only turn goes on. Where the pools cannot tell their headroom it has taken
// nothing; where they have room it has taken its cgroup and endpoint ahead of its turn, and gives
// them back.
TEST(ShutdownTest, AStartWaitingForItsTurnIsAnsweredUnavailableAtOnce) {
  for (const int64_t headroom : {0, 8}) {
    SCOPED_TRACE("headroom " + std::to_string(headroom));
    Harness h(HarnessOptions{.startConcurrency = 1});
    h.Up();
    h.cgroup->headroom = headroom;
    h.iface->headroom = headroom;
    auto runsc = h.runtimeOf("runsc");
    LaunchGate gate(*runsc, "sbox-turn");
    auto start = [&](const std::string& id) {
      return std::async(std::launch::async, [&h, id] {
        return h.client->Start(h.Request(id, {"/bin/sleep", "60"}),
                               {.timeout = std::chrono::seconds(120)});
      });
    };
    auto holding = start("sbox-turn");
    gate.Entered();
    auto waiting = start("sbox-waits");
    ASSERT_TRUE(
        Eventually([&] { return serviceInternals::startQueueOf(*h.svc).waiting() == 1; }));
    const size_t taken = headroom > 0 ? 2 : 1;
    ASSERT_TRUE(Eventually([&] {
      return h.cgroup->leased().size() == taken && h.iface->leased().size() == taken;
    })) << "cgroups " << h.cgroup->leased().size() << ", endpoints " << h.iface->leased().size();

    auto stopped = std::async(std::launch::async, [&] { h.ShutdownService(); });
    const bool answered = waiting.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (answered) {
      // Undone before the answer: only the holder's remain.
      EXPECT_EQ(h.cgroup->leased().size(), 1u);
      EXPECT_EQ(h.iface->leased().size(), 1u);
    }
    gate.Release();
    ASSERT_TRUE(answered) << "a Start waiting for its turn holds the shutdown";
    auto got = waiting.get();
    EXPECT_EQ(got.status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(got.status.error_message(), "sandbox service is shutting down: unavailable");
    EXPECT_TRUE(holding.get().ok());
    stopped.get();
    EXPECT_FALSE(std::filesystem::exists(h.BundleDir("sbox-waits")));
    runsc->SetStartHook(nullptr);
  }
}

// A Start that leaves the queue while its image is still being mounted answers at once; the
// mount, once it ends, is undone, and only then is the identifier free for a new Start.
TEST(StartWithdrawalTest, AnsweredWithoutWaitingForItsImageWhichIsUndoneWhenMounted) {
  for (const std::string how : {"delete", "deadline"}) {
    SCOPED_TRACE(how);
    Harness h(HarnessOptions{.startConcurrency = 1});
    h.Up();
    auto runsc = h.runtimeOf("runsc");
    LaunchGate gate(*runsc, "sbox-turn");
    auto holding = std::async(std::launch::async, [&h] {
      return h.client->Start(h.Request("sbox-turn", {"/bin/sleep", "60"}),
                             {.timeout = std::chrono::seconds(120)});
    });
    gate.Entered();
    h.images->block("MountOCI");
    auto waiting = std::async(std::launch::async, [&h, how] {
      return h.client->Start(h.ImageRequest("sbox-img", {"/bin/sleep", "60"}),
                             {.timeout = how == "deadline" ? std::chrono::milliseconds(500)
                                                           : std::chrono::milliseconds(120'000)});
    });
    ASSERT_TRUE(h.images->waitBlocked("MountOCI", 1));
    ASSERT_TRUE(
        Eventually([&] { return serviceInternals::startQueueOf(*h.svc).waiting() == 1; }));
    if (how == "delete") {
      ASSERT_TRUE(h.client->Delete(DeleteOf("sbox-img")).ok());
    }
    const bool answered = waiting.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // The client's deadline may end its call a moment before the daemon sees it end.
    const bool held = answered && Eventually([&] {
      return serviceInternals::pendingTeardowns(*h.svc) == 1;
    });
    h.images->unblock("MountOCI");
    ASSERT_TRUE(answered) << "the withdrawn Start waits for its image";
    EXPECT_EQ(waiting.get().status.error_code(), how == "delete"
                                                     ? grpc::StatusCode::CANCELLED
                                                     : grpc::StatusCode::DEADLINE_EXCEEDED);
    ASSERT_TRUE(held) << "the identifier is held until the mount has ended";
    EXPECT_TRUE(Eventually([&] {
      return serviceInternals::pendingTeardowns(*h.svc) == 0 &&
             !h.images->mountedOCI("registry.test/app:1");
    }));
    EXPECT_FALSE(std::filesystem::exists(h.BundleDir("sbox-img")));
    gate.Release();
    EXPECT_TRUE(holding.get().ok());
    auto again = h.client->Start(h.ImageRequest("sbox-img", {"/bin/sleep", "60"}));
    EXPECT_TRUE(again.ok()) << again.status.error_message();
    runsc->SetStartHook(nullptr);
  }
}

}  // namespace
}  // namespace corvalod::server
