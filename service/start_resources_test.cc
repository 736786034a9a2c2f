/*
 * Checks how a sandbox's resources are worked out, leased, handed to a runtime and given back,
 * against fake managers that record their calls. CPU and memory amounts become cgroup limits, a
 * cgroup and a network endpoint are leased side by side, and the cgroup is prepared before a
 * runtime handler starts or restores the sandbox. The fixture's make() builds the object under
 * test over shared fakes, so several objects in one test see the same leases and call lists. A
 * fault set with failOn stays in force until an empty error replaces it, so tests reset it between
 * steps.
 */
#include "pkg/errord/grpc.h"
#include "service/start_resources.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/logging/logging.h"
#include "test/fakes/neighbour_fakes.h"

namespace corvalod::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr int64_t kMiB = 1024 * 1024;

// Each row runs in both modes, because "quota" and "shares" fill different CPU fields from the
// same input while the memory limit must come out alike. CPU counts thousandths of a core: 500
// gives a quota of 50000 in a period of 100000, or 512 shares. Memory counts MiB: 512 gives
// 536870912 bytes.
TEST(ResourcesToLinuxTest, Table) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  const int64_t maxI = std::numeric_limits<int64_t>::max();
  const uint64_t maxU = std::numeric_limits<uint64_t>::max();
  // Read from the host because the smallest memory limit is one page, and page sizes differ
  // between machines.
  const int64_t page = ::sysconf(_SC_PAGESIZE);
  struct Case {
    std::map<std::string, double> in;
    int64_t quota;
    uint64_t shares;
    int64_t memory;
  };
  // Absent, zero, negative and NaN amounts fall back to 500 thousandths of a core and 4096 MiB.
  // Fractions are cut: 1000.5 times 1.024 is 1024.512 and gives 1024 shares. Small CPU amounts are
  // raised to a floor: CPU 1 would be a quota of 100 and 1.024 shares, and becomes 1000 and 2.
  // With pages of 4096 bytes, 0.003 MiB is 3145 bytes and rises to a page, while 0.004 MiB is 4194
  // bytes and stays.
  const std::vector<Case> cases = {
      {{}, 50000, 512, 4294967296},
      {{{"CPU", 0}, {"Memory", 0}}, 50000, 512, 4294967296},
      {{{"CPU", -3}, {"Memory", -1}}, 50000, 512, 4294967296},
      {{{"CPU", nan}, {"Memory", nan}}, 50000, 512, 4294967296},
      {{{"CPU", 500}, {"Memory", 512}}, 50000, 512, 536870912},
      {{{"CPU", 1}, {"Memory", 0.5}}, 1000, 2, 524288},
      {{{"CPU", 1500}, {"Other", 7}}, 150000, 1536, 4294967296},
      {{{"CPU", 1000.5}}, 100050, 1024, 4294967296},
      // Positive but tiny: still a limit (at least a page of memory), never 0 or unlimited.
      {{{"CPU", 1e-7}, {"Memory", 1e-7}}, 1000, 2, page},
      {{{"CPU", 5e-324}, {"Memory", 5e-324}}, 1000, 2, page},
      {{{"Memory", 0.003}}, 50000, 512, page},
      {{{"Memory", 0.004}}, 50000, 512, 4194},
      // Too large for the field: clamped, never wrapped.
      {{{"CPU", 1e300}, {"Memory", 1e300}}, maxI, maxU, maxI},
      {{{"CPU", inf}, {"Memory", inf}}, maxI, maxU, maxI},
      {{{"Memory", 8796093022208.0}}, 50000, 512, maxI},  // 2^43 MiB = 2^63 bytes
  };
  for (const auto& c : cases) {
    // The rows have no names, so a failure prints its input map instead.
    SCOPED_TRACE(::testing::PrintToString(c.in));
    auto quota = resourcesToLinux(c.in, "quota");
    EXPECT_EQ(quota.cpu_quota(), c.quota);
    EXPECT_EQ(quota.cpu_period(), 100000u);
    // Shares stay zero in quota mode, and quota and period stay zero in shares mode, so a result
    // limits the CPU in one way.
    EXPECT_EQ(quota.cpu_shares(), 0u);
    EXPECT_EQ(quota.memory_limit_in_bytes(), c.memory);
    auto shares = resourcesToLinux(c.in, "shares");
    EXPECT_EQ(shares.cpu_shares(), c.shares);
    EXPECT_EQ(shares.cpu_quota(), 0);
    EXPECT_EQ(shares.cpu_period(), 0u);
    EXPECT_EQ(shares.memory_limit_in_bytes(), c.memory);
    EXPECT_EQ(shares.memory_swap_limit_in_bytes(), 0);
  }
  // The conversion must also accept a protobuf map, not just std::map. 250 thousandths of a core
  // give 250 * 100 = 25000.
  google::protobuf::Map<std::string, double> proto;
  proto["CPU"] = 250;
  EXPECT_EQ(resourcesToLinux(proto, "quota").cpu_quota(), 25000);
}

// A runtime handler whose Start and Restore are scripted; it may raise memory for the host side.
class ScriptedHandler : public runtime::Handler {
 public:
  std::vector<std::string> calls;
  // An empty error means success. The Restore of the derived handler returns it too.
  errord::Error startErr;
  errord::Error Delete(const util::Context&, const std::string&) override { return {}; }
  errord::Result<std::vector<runtime::State>> List(const util::Context&) override {
    return std::vector<runtime::State>{};
  }
  errord::Error Start(const util::Context&, const runtime::StartConfig& c) override {
    // Recorded before the result is returned, so a start that fails still shows as attempted.
    calls.push_back("Start " + c.ID);
    return startErr;
  }
  errord::Result<runtime::Exit> Wait(const util::Context&, const std::string&) override {
    return runtime::Exit{};
  }
};

// Abilities a runtime may lack are given by extra base classes. The same restore that this handler
// accepts is refused as not implemented when the handler is a plain ScriptedHandler.
class RestoringHandler : public ScriptedHandler,
                         public runtime::CheckpointHandler,
                         public runtime::HostResourcesProvider {
 public:
  errord::Error Checkpoint(const util::Context&, const runtime::CheckpointConfig&) override {
    return {};
  }
  errord::Error Restore(const util::Context&, const runtime::StartConfig& c) override {
    // The checkpoint directory is part of the entry, so a test can tell a restore from a plain
    // start and see that the path arrived unchanged.
    calls.push_back("Restore " + c.ID + " " + c.CheckpointDir);
    return startErr;
  }
  std::optional<v1::LinuxSandboxResources> HostResources(
      const std::optional<v1::LinuxSandboxResources>& r) const override {
    // Without limits there is nothing to raise, so the result stays empty instead of becoming a
    // limit of 64 MiB.
    if (!r) return std::nullopt;
    auto host = *r;
    // Works on a copy, so the caller's limits keep their value. A sandbox limit of 512 MiB becomes
    // 576 MiB for the host side.
    host.set_memory_limit_in_bytes(host.memory_limit_in_bytes() + 64 * kMiB);
    return host;
  }
};

// A runtime that writes the CPU limit itself: its Start calls the hand-over in the middle, as
// runc's handler does between create and start.
class DeferringHandler : public ScriptedHandler, public runtime::DeferredCPULimit {
 public:
  // Runs after the start is recorded and before the CPU limit is applied. Tests use it to look at
  // the cgroup calls made so far or to inject a fault at that point.
  std::function<void()> midway;
  errord::Error Start(const util::Context& ctx, const runtime::StartConfig& c) override {
    (void)ScriptedHandler::Start(ctx, c);
    if (midway) midway();
    // The callback is unset when no quota is left to write, as in a start that sets shares alone,
    // so it has to be tested before it is called.
    if (!c.ApplyCPULimit) return startErr;
    // A failed hand-over takes precedence over startErr and ends the start.
    if (auto err = c.ApplyCPULimit()) return err;
    return startErr;
  }
};

class StartResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The backend must be registered before the glue is built, because the glue is given its name
    // and the registry to find it in.
    registry_.Register("fake", std::make_shared<fakes::FakeNATBackend>());
    glue_ = networkGlue::New({iface_, "fake", false, nullptr, &registry_}).value();
  }
  // A manager switched off is passed as a null pointer, which stands for a daemon configured
  // without it. The callbacks capture the fixture, so the result must not outlive it.
  startResources make(bool disableCgroup = false, bool withCgroups = true, bool withGlue = true) {
    return startResources({withCgroups ? cgroups_ : nullptr, withGlue ? glue_ : nullptr,
                           disableCgroup,
                           [this](const std::string& name) -> std::shared_ptr<runtime::Handler> {
                             // The map is read at the time of the call, so a handler added after
                             // make() is still found. An unknown name gives null, which the launch
                             // reports as a runtime that is not supported.
                             auto it = handlers_.find(name);
                             return it == handlers_.end() ? nullptr : it->second;
                           },
                           nullptr,
                           [this](const std::string& id) { cleaned_.push_back(id); }});
  }

  std::shared_ptr<fakes::FakeCgroupManager> cgroups_ = std::make_shared<fakes::FakeCgroupManager>();
  std::shared_ptr<fakes::FakeInterfaceManager> iface_ =
      std::make_shared<fakes::FakeInterfaceManager>();
  // Declared before glue_, which is given a pointer to it: members are destroyed in reverse order,
  // so the registry outlives the glue.
  networkmanager::NatBackendRegistry registry_;
  std::shared_ptr<networkGlue> glue_;
  std::map<std::string, std::shared_ptr<runtime::Handler>> handlers_;
  // Identifiers passed to the clean-up callback, in call order.
  std::vector<std::string> cleaned_;
};

// The second argument says that cgroups are disabled. runsc then does without one, whereas kata is
// refused.
TEST_F(StartResourcesTest, RequiredResources) {
  auto sr = make();
  EXPECT_THAT(sr.requiredStartResources("runsc", false).value(), ElementsAre("cgroup", "interface"));
  EXPECT_THAT(sr.requiredStartResources("runsc", true).value(), ElementsAre("interface"));
  EXPECT_EQ(sr.requiredStartResources("kata", true).error().Message(),
            "runtime kata requires cgroup management");
  EXPECT_EQ(sr.requiredStartResources("lxc", false).error().Message(),
            "runtime lxc is not supported when preparing resources");
  // An unsupported runtime is turned down before either manager is asked, so there is nothing to
  // give back.
  auto unknown = sr.prepareStartResources("lxc", fakes::SandboxIDOf("sbox-1"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_THAT(cgroups_->calls(), IsEmpty());
  EXPECT_THAT(iface_->calls(), IsEmpty());
}

TEST_F(StartResourcesTest, PrepareAllocatesBoth) {
  auto sr = make();
  auto got = sr.prepareStartResources("runsc", fakes::SandboxIDOf("sbox-1"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->ID, "sbox-1");
  EXPECT_EQ(got->Resources.size(), 2u);
  EXPECT_THAT(got->Resources.at("cgroup"), ::testing::StartsWith("/sandbox/"));
  ASSERT_NE(got->network, nullptr);
  // The resource map keeps the endpoint as text. It must be the same text that the parsed endpoint
  // produces, because releasing works from the map.
  EXPECT_EQ(got->Resources.at("interface"), got->network->ToString());
  EXPECT_EQ(got->sandboxIP, "10.0.0.2");

  auto runsc_only =
      make(/*disableCgroup=*/true).prepareStartResources("runsc", fakes::SandboxIDOf("sbox-2"));
  ASSERT_TRUE(runsc_only.has_value());
  EXPECT_EQ(runsc_only->Resources.count("cgroup"), 0u);
  auto kata =
      make(/*disableCgroup=*/true).prepareStartResources("kata", fakes::SandboxIDOf("sbox-3"));
  EXPECT_EQ(kata.error().Message(), "runtime kata requires cgroup management");
}

// If the cgroup were allocated first and alone, nobody would set the flag it waits for, and the
// wait would end in an error after five seconds.
TEST_F(StartResourcesTest, AllocationsRunAtTheSameTime) {
  // The cgroup allocation finishes only once the endpoint allocation has begun.
  struct WaitingCgroups : fakes::FakeCgroupManager {
    std::mutex mu;
    std::condition_variable cv;
    bool endpoint_started = false;
    errord::Result<std::string> Allocate() override {
      std::unique_lock lock(mu);
      // The predicate covers a signal sent before the wait begins as well as a spurious wake-up.
      if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return endpoint_started; })) {
        return errord::Unexpected(errord::Error::New("allocations ran one after the other"));
      }
      lock.unlock();
      return FakeCgroupManager::Allocate();
    }
  };
  struct SignallingIface : fakes::FakeInterfaceManager {
    WaitingCgroups* cgroups = nullptr;
    errord::Result<std::string> Allocate() override {
      {
        // The flag changes under the waiter's mutex, so the change cannot slip in between its
        // check and its sleep and leave the notification unheard.
        std::lock_guard lock(cgroups->mu);
        cgroups->endpoint_started = true;
      }
      cgroups->cv.notify_all();
      return FakeInterfaceManager::Allocate();
    }
  };
  auto cgroups = std::make_shared<WaitingCgroups>();
  auto iface = std::make_shared<SignallingIface>();
  iface->cgroups = cgroups.get();
  auto glue = networkGlue::New({iface, "fake", false, nullptr, &registry_}).value();
  startResources sr({cgroups, glue, false, nullptr, nullptr, nullptr});
  auto got = sr.prepareStartResources("runsc", fakes::SandboxIDOf("sbox-1"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
}

// The two allocations run together, so when one fails the lease won by the other has to be
// recycled.
TEST_F(StartResourcesTest, FailedEndpointGivesTheCgroupBack) {
  auto sr = make();
  iface_->failOn("Allocate", errord::Error(errord::ErrResourceExhausted));
  auto got = sr.prepareStartResources("kata", fakes::SandboxIDOf("sbox-1"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "allocate resource interface failed: resource exhausted");
  // The wrapped error keeps its cause, so callers can still match the sentinel and not just the
  // text.
  EXPECT_TRUE(errord::Is(got.error(), errord::ErrResourceExhausted));
  EXPECT_THAT(cgroups_->leased(), IsEmpty());
  ASSERT_EQ(cgroups_->calls().size(), 2u);
  EXPECT_THAT(cgroups_->calls()[1], ::testing::StartsWith("Recycle /sandbox/"));

  // Both failing: one error, and nothing left over.
  cgroups_->failOn("Allocate", errord::Error::New("cgroup manager is stopped"));
  // The endpoint fault set above is still active, so both allocations fail here. Either may be
  // reported first, hence the check of the common prefix.
  auto both = sr.prepareStartResources("kata", fakes::SandboxIDOf("sbox-2"));
  ASSERT_FALSE(both.has_value());
  EXPECT_THAT(both.error().Message(), ::testing::StartsWith("allocate resource "));
  // A line break would mean that the two errors had been joined.
  EXPECT_EQ(both.error().Message().find('\n'), std::string::npos);
  EXPECT_THAT(iface_->leased(), IsEmpty());

  // Without the managers.
  auto bare = make(false, /*withCgroups=*/false, /*withGlue=*/false);
  auto none = bare.prepareStartResources("runsc", fakes::SandboxIDOf("sbox-3"));
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(none.error().Message(),
              ::testing::AnyOf("allocate resource cgroup failed: cgroup manager not configured",
                               "allocate resource interface failed: network manager not configured"));
}

TEST_F(StartResourcesTest, ReleaseAndDeactivate) {
  auto sr = make();
  auto got = sr.prepareStartResources("runsc", fakes::SandboxIDOf("sbox-1")).value();
  const std::string lease = got.Resources.at("interface");
  const std::string cgroup = got.Resources.at("cgroup");

  // A record without an endpoint, or with an empty one, has nothing to deactivate and counts as
  // success.
  sandbox::OccupiedResource none{"sbox-x", {{"cgroup", "/sandbox/y"}}};
  EXPECT_FALSE(sr.deactivateStartNetwork(none));
  EXPECT_FALSE(sr.deactivateStartNetwork(sandbox::OccupiedResource{"sbox-x", {{"interface", ""}}}));
  iface_->clearCalls();
  EXPECT_FALSE(sr.deactivateStartNetwork(got));
  EXPECT_THAT(iface_->calls(), ElementsAre("Deactivate " + lease));
  iface_->failOn("Deactivate", errord::Error::New("link busy"));
  EXPECT_EQ(sr.deactivateStartNetwork(got).Message(),
            "deactivate sandbox network endpoint: link busy");

  iface_->failOn("Release", errord::Error::New("netns gone"));
  // An entry of an unknown kind must produce its own error without keeping the other entries from
  // being released.
  got.Resources["gpu"] = "0";
  auto err = sr.releaseStartResources(got);
  EXPECT_THAT(err.Message(), HasSubstr("release resource interface[" + lease + "] failed: netns gone"));
  EXPECT_THAT(err.Message(), HasSubstr("release resource gpu[0] failed: resource gpu is not registered"));
  // The cgroup went back despite the other failures.
  EXPECT_THAT(cgroups_->leased(), IsEmpty());
  // Giving back a cgroup that has already been returned is not an error, so a release can be
  // repeated.
  EXPECT_FALSE(sr.releaseStartResource("cgroup", cgroup));
  auto bare = make(false, false, false);
  EXPECT_EQ(bare.releaseStartResource("cgroup", "x").Message(), "cgroup manager not configured");
  EXPECT_EQ(bare.releaseStartResource("interface", "x").Message(), "network manager not configured");
  EXPECT_EQ(bare.deactivateStartNetwork(got).Message(), "network manager not configured");
}

// Half a core and 512 MiB. An empty cgroup path stands for a sandbox without a cgroup.
runtime::StartConfig startConfig(const std::string& cgroup = "/sandbox/cg") {
  runtime::StartConfig c;
  c.ID = "sbox-1";
  c.CgroupPath = cgroup;
  v1::LinuxSandboxResources r;
  r.set_cpu_quota(50000);
  r.set_cpu_period(100000);
  r.set_memory_limit_in_bytes(512 * kMiB);
  c.Resources = r;
  return c;
}

TEST_F(StartResourcesTest, LaunchPreparesTheCgroupThenStarts) {
  auto handler = std::make_shared<RestoringHandler>();
  handlers_["firecracker"] = handler;
  handlers_["runsc"] = std::make_shared<ScriptedHandler>();
  auto sr = make();
  logging::Capture capture;
  ASSERT_FALSE(sr.startSandboxRuntime(util::Background(), "firecracker", startConfig()));
  // The handler's 64 MiB are added before the cgroup is prepared: 512 + 64 = 576 MiB. The CPU
  // quota passes unchanged.
  EXPECT_THAT(cgroups_->calls(), ElementsAre(errord::Sprintf(
                                     "Prepare /sandbox/cg shares=0 quota=50000 period=100000 memory=%d",
                                     576 * kMiB)));
  EXPECT_THAT(handler->calls, ElementsAre("Start sbox-1"));
  bool logged = false;
  for (const auto& line : capture.Lines()) {
    if (line.find("StartSandbox sbox-1 success, traceID: ") != std::string::npos &&
        line.find("TRACEID=") != std::string::npos) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);

  // A runtime without host resources gets the limits unchanged; no cgroup, no Prepare.
  cgroups_->clearCalls();
  ASSERT_FALSE(sr.startSandboxRuntime(util::Background(), "runsc", startConfig("")));
  EXPECT_THAT(cgroups_->calls(), IsEmpty());
}

TEST_F(StartResourcesTest, ADeferringRuntimeWritesTheCPUQuotaItself) {
  auto handler = std::make_shared<DeferringHandler>();
  handlers_["runc"] = handler;
  auto sr = make();
  std::vector<std::string> before;
  // Copies the calls at the midpoint of Start, which separates what was written before the
  // runtime's set-up from what was written during it.
  handler->midway = [&] { before = cgroups_->calls(); };
  ASSERT_FALSE(sr.startSandboxRuntime(util::Background(), "runc", startConfig()));
  // Only the memory limit before the runtime's set-up; the quota from inside its Start.
  EXPECT_THAT(before, ElementsAre(errord::Sprintf("Prepare /sandbox/cg shares=0 quota=0 period=0 memory=%d",
                                                  512 * kMiB)));
  EXPECT_THAT(cgroups_->calls(),
              ElementsAre(before[0], "Prepare /sandbox/cg shares=0 quota=50000 period=100000 memory=0"));

  // Its failure fails the start with the same text as a Prepare before it.
  cgroups_->clearCalls();
  // The fault is set from inside Start, so the first Prepare, for memory, succeeds and the one
  // handed over fails.
  handler->midway = [&] {
    cgroups_->failOn("Prepare", errord::Error::New("update cgroup /sandbox/cg: EBUSY"));
  };
  EXPECT_EQ(sr.startSandboxRuntime(util::Background(), "runc", startConfig()).Message(),
            "prepare cgroup /sandbox/cg: update cgroup /sandbox/cg: EBUSY");
  cgroups_->failOn("Prepare", {});

  // Shares alone (no quota) are written before, and nothing is handed over.
  cgroups_->clearCalls();
  handler->midway = nullptr;
  auto shares = startConfig();
  shares.Resources->set_cpu_quota(0);
  shares.Resources->set_cpu_period(0);
  shares.Resources->set_cpu_shares(512);
  ASSERT_FALSE(sr.startSandboxRuntime(util::Background(), "runc", shares));
  EXPECT_THAT(cgroups_->calls(),
              ElementsAre(errord::Sprintf("Prepare /sandbox/cg shares=512 quota=0 period=0 memory=%d",
                                          512 * kMiB)));
}

TEST_F(StartResourcesTest, LaunchFailures) {
  auto handler = std::make_shared<ScriptedHandler>();
  handlers_["runc"] = handler;
  auto sr = make();

  auto missing = sr.startSandboxRuntime(util::Background(), "kata", startConfig());
  EXPECT_EQ(missing.Message(),
            "runtime \"kata\" is not available: runtime handler \"kata\" is not supported");

  cgroups_->failOn("Prepare", errord::Error::New("update cgroup /sandbox/cg: EBUSY"));
  EXPECT_EQ(sr.startSandboxRuntime(util::Background(), "runc", startConfig()).Message(),
            "prepare cgroup /sandbox/cg: update cgroup /sandbox/cg: EBUSY");
  // Preparing the cgroup comes before the handler, so its failure means that nothing was launched.
  EXPECT_THAT(handler->calls, IsEmpty());
  cgroups_->failOn("Prepare", {});

  // A configuration that names a cgroup cannot be launched without a manager to prepare it. It is
  // refused, not started without limits.
  auto no_pool = make(false, /*withCgroups=*/false);
  EXPECT_EQ(no_pool.startSandboxRuntime(util::Background(), "runc", startConfig()).Message(),
            "cgroup manager is not configured");

  auto restore = startConfig();
  restore.CheckpointDir = "/var/lib/cp";
  auto refused = sr.startSandboxRuntime(util::Background(), "runc", restore);
  EXPECT_EQ(errord::ToStatus(refused).error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(refused.Message(),
            "runtime \"runc\" does not support checkpoint restore: not implemented");
  EXPECT_THAT(handler->calls, IsEmpty());

  // Wrapping with %w keeps the sentinel reachable, which is what turns the handler's failure into
  // INVALID_ARGUMENT.
  handler->startErr = errord::Errorf("bad spec: %w", errord::Error(errord::ErrInvalidArgument));
  auto failed = sr.startSandboxRuntime(util::Background(), "runc", startConfig());
  EXPECT_EQ(errord::ToStatus(failed).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  // One entry for the whole test: the refusals above ended before the handler was called and
  // needed no clean-up, while the failed start did.
  EXPECT_THAT(cleaned_, ElementsAre("sbox-1"));
}

TEST_F(StartResourcesTest, RestoreGoesThroughTheRuntime) {
  auto handler = std::make_shared<RestoringHandler>();
  handlers_["runsc"] = handler;
  auto sr = make();
  auto restore = startConfig();
  restore.CheckpointDir = "/var/lib/cp";
  ASSERT_FALSE(sr.startSandboxRuntime(util::Background(), "runsc", restore));
  EXPECT_THAT(handler->calls, ElementsAre("Restore sbox-1 /var/lib/cp"));

  // A Firecracker restore waits for the node-wide slot, bounded by the request's context.
  handlers_["firecracker"] = handler;
  // The test holds the slot itself, so the restore below has to wait until its 50 ms run out.
  auto slot = sr.checkpoints()->acquireFirecrackerCheckpointMemorySlot(util::Background()).value();
  auto [ctx, cancel] = util::WithTimeout(util::Background(), std::chrono::milliseconds(50));
  auto err = sr.startSandboxRuntime(ctx, "firecracker", restore);
  cancel();
  slot();
  EXPECT_TRUE(errord::IsDeadlineExceeded(err)) << err.Message();
  // Still the one restore from before: the handler was not reached while the slot was taken.
  EXPECT_EQ(handler->calls.size(), 1u);
  EXPECT_THAT(cleaned_, ElementsAre("sbox-1"));
}

}  // namespace
}  // namespace corvalod::server
