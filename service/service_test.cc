// Construction, health and shutdown of the service over fakes of every neighbour, on real
// directories and a real metadata store in a temporary directory.

#include "service/service.h"
#include "service/service_internals_for_test.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/logging/logging.h"
#include "pkg/errord/errord.h"
#include "pkg/errord/format.h"
#include "pkg/errord/grpc.h"
#include "pkg/sandbox/sandbox.h"
#include "pkg/store/store.h"
#include "pkg/xpumanager/allocator.h"
#include "test/fakes/acl_backend_fake.h"
#include "test/fakes/fake_handler.h"
#include "test/fakes/image_service_fake.h"
#include "test/fakes/neighbour_fakes.h"
#include "test/support/files.h"
#include "test/support/temp_dir.h"

namespace corvalod::server {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The order in which the managers are started and stopped, across all fakes.
class OrderLog {
 public:
  // Entries come from more than one thread: several tests run the service on one thread and call
  // Shutdown from another, so each append takes the lock. The fakes append before they delegate,
  // so the position of an entry tells when a call began, not when it ended.
  void add(std::string s) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(s));
  }
  // Hands out a copy made under the lock, so a test can walk the entries while managers still
  // append to the log.
  std::vector<std::string> get() const {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

// Logs the call before the base class can fail it. A ShutDown made to fail with failOn therefore
// still shows up in the order, which the tests of rollback and shutdown with a failing manager
// depend on.
class LoggedCgroup : public fakes::FakeCgroupManager {
 public:
  explicit LoggedCgroup(OrderLog* log) : log_(log) {}
  errord::Error ShutDown() override {
    log_->add("cgroup ShutDown");
    return FakeCgroupManager::ShutDown();
  }

 private:
  // Not owned. ServiceEnv declares its log before the fakes, so the log is destroyed after the
  // fakes that the environment holds; a fake kept beyond its environment would write to a dead
  // log.
  OrderLog* log_;
};

class LoggedIface : public fakes::FakeInterfaceManager {
 public:
  explicit LoggedIface(OrderLog* log) : log_(log) {}
  errord::Error ShutDown() override {
    log_->add("interface ShutDown");
    return FakeInterfaceManager::ShutDown();
  }

 private:
  OrderLog* log_;
};

// Besides the order, this keeps the exact bindings that start-up passes to Restore. They are
// stored before the base class runs, so they can be inspected even when Restore is told to fail.
class LoggedACL : public fakes::FakeACLManager {
 public:
  explicit LoggedACL(OrderLog* log) : log_(log) {}
  errord::Error Restore(const std::map<std::string, networkacl::Binding>& active) override {
    restored = active;
    log_->add("acl Restore");
    return FakeACLManager::Restore(active);
  }
  errord::Error Close() override {
    log_->add("acl Close");
    return FakeACLManager::Close();
  }
  std::map<std::string, networkacl::Binding> restored;

 private:
  OrderLog* log_;
};

// Start is logged before the base class answers, so a failed Start leaves its entry and a rollback
// that calls Stop afterwards can be told apart from one that does not.
class LoggedResource : public fakes::FakeResourceModule {
 public:
  explicit LoggedResource(OrderLog* log) : log_(log) {}
  errord::Error Start() override {
    log_->add("resource Start");
    return FakeResourceModule::Start();
  }
  void Stop() override {
    log_->add("resource Stop");
    FakeResourceModule::Stop();
  }

 private:
  OrderLog* log_;
};

// Healthy from the moment it is built and unhealthy for good once stopped, unless a test sets the
// flag again. That is the opposite of FakeVolume, which reports healthy only between a successful
// Start and a successful Stop.
class FakeImageModule : public imagemanager::Module {
 public:
  explicit FakeImageModule(OrderLog* log) : log_(log) {}
  std::shared_ptr<imagemanager::api::Service> Service() override { return service_; }
  bool Healthy() const override { return healthy.load(); }
  void Stop() override {
    log_->add("image Stop");
    healthy.store(false);
  }
  // Each call uses up one planned failure and counts itself. With reconcileFailures = 3, calls 1
  // to 3 return the error and lower the counter to 0, and call 4 succeeds, so a caller that
  // retries until success leaves reconcileCalls at 4.
  errord::Error ReconcileRecoveredDaemons() override {
    reconcileCalls.fetch_add(1);
    if (reconcileFailures.load() > 0) {
      reconcileFailures.fetch_sub(1);
      return errord::Error::New("1 recovered brisvelfs daemons still need cleanup");
    }
    return {};
  }
  // These three are atomic because the test sets and reads them while the service may be calling
  // the module from the thread of Run.
  std::atomic<bool> healthy{true};
  std::atomic<int> reconcileFailures{0};
  std::atomic<int> reconcileCalls{0};

 private:
  OrderLog* log_;
  std::shared_ptr<imagemanager::api::Service> service_ = std::make_shared<fakes::FakeImageService>();
};

class FakeVolume : public volumemanager::Module {
 public:
  explicit FakeVolume(OrderLog* log) : log_(log) {}
  // The entry is written first, then the planned error is returned with `started` still false, so
  // a module that failed to start never looks healthy.
  errord::Error Start() override {
    log_->add("volume Start");
    if (startErr) return startErr;
    started = true;
    return {};
  }
  bool Healthy() const override { return started.load(); }
  // A planned error leaves `started` true: the module was asked to stop and refused. The entry is
  // in the log either way, so tests can check that the managers after it were still stopped.
  errord::Error Stop() override {
    log_->add("volume Stop");
    if (stopErr) return stopErr;
    started = false;
    return {};
  }
  errord::Result<resourcemanager::EphemeralStorageCapacity> EphemeralStorageCapacity() override {
    return resourcemanager::EphemeralStorageCapacity{};
  }
  errord::Error startErr;
  errord::Error stopErr;
  std::atomic<bool> started{false};

 private:
  OrderLog* log_;
};

// A clock that only moves when the code under test sleeps.
struct VirtualClock {
  // Guards both `elapsed` and `sleeps`, since the two closures handed out by clock() may be called
  // from the service's own threads.
  std::mutex mu;
  std::chrono::nanoseconds elapsed{0};
  std::vector<std::chrono::nanoseconds> sleeps;
  // The start time is read once and every later reading is that base plus the time slept. After
  // sleeps of 100 ms and 200 ms, now() returns base + 300 ms although hardly any real time has
  // passed. The closures hold a pointer to this object, so it must outlive the service that uses
  // them; tests declare it before the service.
  ServiceClock clock() {
    const auto base = std::chrono::steady_clock::now();
    ServiceClock c;
    c.now = [this, base] {
      std::lock_guard lock(mu);
      return base + elapsed;
    };
    c.sleep = [this](std::chrono::nanoseconds d) {
      std::lock_guard lock(mu);
      sleeps.push_back(d);
      elapsed += d;
    };
    return c;
  }
};

// One daemon's directories, configuration and fakes.
class ServiceEnv {
 public:
  // The fakes are made once per environment and options() hands the same instances to each build.
  // What they hold, such as leases taken from the pools, therefore carries over when a test builds
  // a second service in the same environment to play a restart.
  ServiceEnv() {
    nat = std::make_shared<fakes::FakeNATBackend>();
    // A configuration without nat_backend resolves to this name, so an unregistered "iptables"
    // would make nearly every construction here fail in normalizeSettings.
    natRegistry.Register("iptables", nat);
    cgroup = std::make_shared<LoggedCgroup>(&order);
    iface = std::make_shared<LoggedIface>(&order);
    acl = std::make_shared<LoggedACL>(&order);
    resource = std::make_shared<LoggedResource>(&order);
    image = std::make_shared<FakeImageModule>(&order);
    volume = std::make_shared<FakeVolume>(&order);
  }

  std::string confDir() const { return dir.Sub("conf"); }
  std::string rootDir() const { return dir.Sub("root"); }
  std::string storeDir() const { return dir.Sub("store"); }
  std::string imageRoot() const { return dir.Sub("image"); }
  std::string sandboxRoot() const { return rootDir() + "/containers"; }

  // The top-level keys and [plugin.image], then `tables`.
  std::string writeConfig(const std::string& tables = "", const std::string& top = "") {
    // In TOML the top-level keys must come before the first table header, so rootDir and storeDir
    // are written first. A non-empty `top` replaces both of them, which lets a test supply bad
    // directories; it must then carry both keys itself.
    std::string text = top.empty() ? "rootDir = \"" + rootDir() + "\"\nstoreDir = \"" +
                                         storeDir() + "\"\n"
                                   : top;
    // `tables` lands right behind the [plugin.image] table. It has to begin with a header of its
    // own, or its first keys would be read as image settings, and it must not open [plugin.image]
    // again, since TOML refuses a table defined twice.
    text += "[plugin.image]\nroot = \"" + imageRoot() + "\"\n" + tables;
    // The file lives in "cfg", not in confDir(). The directory that is passed to the service as
    // its root stays absent until the service makes it.
    fs::create_directories(dir.Sub("cfg"));
    std::string path = dir.Sub("cfg/config.toml");
    std::ofstream(path) << text;
    return path;
  }

  // The marker of this host, as a previous run on it left it.
  void markPod() {
    // Without this marker guardPersistedState takes the start for a new pod and wipes the store,
    // the sandbox root and the image root. The text must equal the host name byte for byte, hence
    // no newline. A test that lays down state to be found by the service has to call this before
    // build().
    fs::create_directories(storeDir());
    std::ofstream(storeDir() + "/.pod_host") << host;
  }

  // Wires each factory to the fakes and has it note its arguments in the environment. The closures
  // capture `this`, so the environment must outlive the service built from the options. Each call
  // gives a fresh set that a test can alter before it passes it to build().
  ServiceOptions options() {
    ServiceOptions o;
    // Read when the service asks, not when the options are made, so assigning `host` between two
    // builds plays a renamed host.
    o.hostname = [this]() -> errord::Result<std::string> { return host; };
    o.factories.natBackends = &natRegistry;
    o.factories.newCgroupManager = [this](std::shared_ptr<store::DbStore>,
                                          const config::ResourceConfig& cfg, int64_t max)
        -> errord::Result<std::shared_ptr<cgroupmanager::CgroupManager>> {
      // The arguments and the log entry are recorded before the planned error is returned. A
      // failed construction thus shows "cgroup New" without a matching "cgroup ShutDown" for the
      // manager that was never handed over.
      cgroupLimit = max;
      cgroupCpuMode = cfg.CPULimitMode;
      order.add("cgroup New");
      if (cgroupErr) return errord::Unexpected(cgroupErr);
      return std::shared_ptr<cgroupmanager::CgroupManager>(cgroup);
    };
    o.factories.newInterfaceManager = [this](const InterfaceManagerArgs& a)
        -> errord::Result<std::shared_ptr<networkmanager::InterfaceManager>> {
      ifaceArgs = a;
      order.add("interface New");
      if (ifaceErr) return errord::Unexpected(ifaceErr);
      return std::shared_ptr<networkmanager::InterfaceManager>(iface);
    };
    o.factories.newNetworkACL = [this](const networkacl::Config& c)
        -> errord::Result<std::shared_ptr<networkacl::Manager>> {
      aclConfig = c;
      order.add("acl New");
      return std::shared_ptr<networkacl::Manager>(acl);
    };
    o.factories.newResourceModule = [this](const std::string&, const std::string&)
        -> errord::Result<std::shared_ptr<resourcemanager::Module>> {
      order.add("resource New");
      return std::shared_ptr<resourcemanager::Module>(resource);
    };
    o.factories.newImageModule = [this](const imagemanager::Config& c)
        -> errord::Result<std::shared_ptr<imagemanager::Module>> {
      imageConfig = c;
      order.add("image New");
      return std::shared_ptr<imagemanager::Module>(image);
    };
    // No entry is logged here, so the first trace of the volume manager in an expected order is
    // "volume Start".
    o.factories.newVolumeManager = [this](const volumemanager::Config& c) {
      volumeConfig = c;
      return std::shared_ptr<volumemanager::Module>(volume);
    };
    o.factories.newXPUManager = [](const std::string&, const std::string&) {
      return std::make_shared<fakes::FakeXPUManager>();
    };
    // Housekeeping every 20 ms and a reconcile retry after 5 ms let the tests that wait for
    // background work see several rounds well within their limits of seconds.
    o.registry.HousekeepingInterval = std::chrono::milliseconds(20);
    o.reconcileRetryInterval = std::chrono::milliseconds(5);
    return o;
  }

  errord::Result<std::unique_ptr<SandboxService>> build(const std::string& configPath) {
    return NewSandboxService(confDir(), configPath, options());
  }
  errord::Result<std::unique_ptr<SandboxService>> build(const std::string& configPath,
                                                        ServiceOptions o) {
    return NewSandboxService(confDir(), configPath, std::move(o));
  }

  // Members are destroyed in reverse order, so the temporary directory, declared first, goes last,
  // after the fakes and the log.
  testsupport::TempDir dir;
  std::string host = "node-a";
  OrderLog order;
  networkmanager::NatBackendRegistry natRegistry;
  std::shared_ptr<fakes::FakeNATBackend> nat;
  std::shared_ptr<LoggedCgroup> cgroup;
  std::shared_ptr<LoggedIface> iface;
  std::shared_ptr<LoggedACL> acl;
  std::shared_ptr<LoggedResource> resource;
  std::shared_ptr<FakeImageModule> image;
  std::shared_ptr<FakeVolume> volume;
  // Empty by default, which means success. A test sets one to make the matching factory fail after
  // it has logged its entry.
  errord::Error cgroupErr, ifaceErr;
  // Stays at -1 unless the cgroup factory is called, so a test can tell that no pool was asked
  // for. A real limit is between 1 and the maximum, see sandboxLimit.
  int64_t cgroupLimit = -1;
  std::string cgroupCpuMode;
  InterfaceManagerArgs ifaceArgs;
  networkacl::Config aclConfig;
  imagemanager::Config imageConfig;
  volumemanager::Config volumeConfig;
};

// Looks at the name itself and does not follow a link, so a dangling symbolic link counts as
// existing.
bool Exists(const std::string& p) { return fs::exists(fs::symlink_status(p)); }

// Makes the missing parent folders too, so one call is enough to fake a sandbox bundle or an image
// layer.
void Touch(const std::string& p) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p) << "x";
}

using testsupport::ReadText;

bool HasLine(const logging::Capture& cap, const std::string& part) {
  for (const auto& l : cap.Lines()) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

// Counts lines, not occurrences: a line holding the text twice adds one. The comparison yields a
// bool, which adds 0 or 1.
int CountLines(const logging::Capture& cap, const std::string& part) {
  int n = 0;
  for (const auto& l : cap.Lines()) n += l.find(part) != std::string::npos;
  return n;
}

// Whether `cond` holds within `limit`, looked at every 5 ms.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look after the deadline. It catches a condition that came true during the final
  // sleep, and it makes a limit of zero still test the condition once.
  return cond();
}

// Gives access to the concrete class that serviceInternals needs. The cast yields null for another
// implementation of the interface, and the callers dereference the result without a check.
sandboxService* Impl(const std::unique_ptr<SandboxService>& svc) {
  return dynamic_cast<sandboxService*>(svc.get());
}

// ---------------------------------------------------------------------------------------------
// Configuration checks, in the order the service runs them.

TEST(ServiceConfigTest, RefusesBadSettingsWithTheirMessages) {
  // `want` is matched as a part of the message, so a case may give only the stable beginning, as
  // the CPU mode case does with "resource configuration: ".
  struct Case {
    std::string name;
    std::string tables;
    std::string want;  // empty: construction succeeds
  };
  // The cases with an empty `want` mark the accepted side of each rule: a runtime that needs no
  // filestore, a platform written with blanks and capitals, positive queue settings, and
  // min_free_percent = 0, which is a real value and not the same as leaving the setting out.
  const std::vector<Case> cases = {
      {"kata alone needs no filestore", "[plugin.runtime.runtime_binary]\nkata = \"\"\n", ""},
      {"runc without filestore", "[plugin.runtime.runtime_binary]\nkata = \"\"\nrunc = \"\"\n",
       "runsc, runc, and firecracker require plugin.runtime.filestore_dir"},
      {"blank filestore", "[plugin.runtime]\nfilestore_dir = \"  \"\n[plugin.runtime.runtime_binary]\nrunsc = \"\"\n",
       "runsc, runc, and firecracker require plugin.runtime.filestore_dir"},
      {"overcommit below one", "[plugin.runtime]\nfilestore_overcommit_ratio = 0.5\n",
       "plugin.runtime: filestore_overcommit_ratio must be finite and at least 1.0, got 0.5"},
      {"platform with spaces", "[plugin.runtime.runsc]\nplatform = \" KVM \"\n", ""},
      {"ptrace platform", "[plugin.runtime.runsc]\nplatform = \"ptrace\"\n",
       "runtime configuration: runsc platform must be \"systrap\" or \"kvm\", got \"ptrace\""},
      {"cpu mode", "[plugin.resource]\ncpu_limit_mode = \"weird\"\n", "resource configuration: "},
      {"negative start concurrency", "[plugin.resource]\nstart_concurrency = -1\n",
       "resource configuration: start_concurrency must not be negative, got -1"},
      {"negative start queue limit", "[plugin.resource]\nstart_queue_limit = -2\n",
       "resource configuration: start_queue_limit must not be negative, got -2"},
      {"start turns and their queue", "[plugin.resource]\nstart_concurrency = 3\nstart_queue_limit = 9\n", ""},
      {"unknown NAT backend", "[plugin.network]\nnat_backend = \"pf\"\n",
       "network configuration: unsupported NAT backend \"pf\""},
      {"ACL without interface pool", "[plugin.network]\nenable_network_acl = true\n",
       "network ACL requires interface management"},
      {"garbage bin settings", "[plugin.garbage]\nworkers = 2\nmax_entries = 4\nmin_free_percent = 0\n", ""},
      {"garbage bin of no workers", "[plugin.garbage]\nworkers = -1\n",
       "plugin.garbage.workers must be between 0 and 64, got -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment for each case, so that neither files nor fake state of a refused
    // construction reach the next one.
    ServiceEnv env;
    env.markPod();
    auto svc = env.build(env.writeConfig(c.tables));
    if (c.want.empty()) {
      ASSERT_TRUE(svc.has_value()) << svc.error().Message();
    } else {
      ASSERT_FALSE(svc.has_value());
      EXPECT_THAT(svc.error().Message(), HasSubstr(c.want));
    }
  }
}

// loadServiceConfig makes the root directory before it loads the file. The load then fails on the
// missing file, yet the directory remains, with the mode 0755 that was passed to MkdirAll.
TEST(ServiceConfigTest, MissingFileStillCreatesTheConfigurationDirectory) {
  ServiceEnv env;
  auto svc = env.build(env.dir.Sub("nope/config.toml"));
  ASSERT_FALSE(svc.has_value());
  EXPECT_THAT(svc.error().Message(), HasSubstr("no such file or directory"));
  struct stat st;
  ASSERT_EQ(stat(env.confDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// Checks both places where a normalised value must arrive: the service's own copy of the
// configuration (" KVM " becomes "kvm", an unset backend becomes "iptables") and the arguments
// that the factories received ("SHARES" reaches the cgroup factory as "shares"). Normalising after
// the managers were built would pass the first half and fail the second.
TEST(ServiceConfigTest, NormalisedValuesReachTheManagers) {
  ServiceEnv env;
  env.markPod();
  auto svc = env.build(env.writeConfig(
      "[plugin.runtime.runsc]\nplatform = \" KVM \"\n"
      "[plugin.resource]\ncgroup_cache_size = 1\ncpu_limit_mode = \"SHARES\"\n"));
  ASSERT_TRUE(svc.has_value()) << svc.error().Message();
  auto* impl = Impl(*svc);
  EXPECT_EQ(serviceInternals::config(*impl).PluginConfig.RuntimeConfig.Runsc.Platform, "kvm");
  EXPECT_EQ(serviceInternals::config(*impl).PluginConfig.NetworkConfig.NatBackend, "iptables");
  EXPECT_EQ(env.cgroupCpuMode, "shares");
  EXPECT_EQ(env.volumeConfig.LoopDeviceDir, "/dev");
  EXPECT_EQ(env.imageConfig.Root, env.imageRoot());
}

// The fake backend takes settings of its own, so configureNATBackend finds the configurable
// interface on it and passes the device and the local forwarding switch. The fake writes the call
// down as text, the device first and the switch second.
TEST(ServiceConfigTest, ConfigurableNATBackendIsConfigured) {
  ServiceEnv env;
  env.markPod();
  auto svc = env.build(env.writeConfig(
      "[plugin.network]\nbpfnat_device = \"eth9\"\nenable_local_dnat = true\n"));
  ASSERT_TRUE(svc.has_value()) << svc.error().Message();
  EXPECT_THAT(env.nat->calls(), ::testing::Contains("Configure eth9 true"));

  // Configure is called even though this configuration has no network table, so a backend that
  // refuses its settings stops the construction. The message names the backend and carries no
  // further prefix, since loadServiceConfig passes the error on unchanged.
  ServiceEnv failing;
  failing.markPod();
  failing.nat->failOn("Configure", errord::Error::New("no device"));
  auto bad = failing.build(failing.writeConfig());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "configure NAT backend iptables: no device");
}

// An out-of-range value is replaced by the maximum, not moved to the nearest bound: -5 gives 1000,
// not 1. Both bounds themselves are kept, so 1 stays 1 and 1000 stays 1000.
TEST(ServiceConfigTest, SandboxLimitIsClamped) {
  for (auto [in, want] : std::vector<std::pair<int64_t, int64_t>>{
           {0, 1000}, {-5, 1000}, {5000, 1000}, {10, 10}, {1, 1}, {1000, 1000}}) {
    EXPECT_EQ(sandboxLimit(in), want) << in;
  }
  // The second half checks that both pools get the clamped number: 5000 in the file becomes 1000
  // for the cgroup and the interface factory, while the interface cache size of 3 is passed on as
  // written.
  ServiceEnv env;
  env.markPod();
  auto svc = env.build(env.writeConfig(
      "[plugin.resource]\nmax_instance_num = 5000\ncgroup_cache_size = 2\ninterface_cache_size = 3\n"));
  ASSERT_TRUE(svc.has_value()) << svc.error().Message();
  EXPECT_EQ(env.cgroupLimit, 1000);
  EXPECT_EQ(env.ifaceArgs.size, 1000);
  EXPECT_EQ(env.ifaceArgs.cacheSize, 3);
  EXPECT_EQ(env.ifaceArgs.sandboxRoot, env.sandboxRoot());
}

// The directories that start-up may wipe must be absolute and below "/"; nothing is removed when
// one is not.
TEST(ServiceConfigTest, UnsafeStateDirectoriesStopStartUpBeforeAnythingIsRemoved) {
  // "@" stands for a directory of the test's own.
  struct Case {
    std::string rootDir, storeDir, want;
  };
  // The last case is not spelled "/", but CleanPath reduces "//./" to it. A plain comparison of
  // the text would let it through and the wipe would work on the root of the host.
  const std::vector<Case> cases = {
      {"", "@", "rootDir must be set to an absolute path"},
      {"relative/root", "@", "rootDir must be an absolute path, got \"relative/root\""},
      {"/", "@", "rootDir must not be the root directory"},
      {"@", "", "storeDir must be set to an absolute path"},
      {"@", "store", "storeDir must be an absolute path"},
      {"@", "//./", "storeDir must not be the root directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rootDir + " " + c.storeDir);
    // The pod marker is left out on purpose of the check: were the directories accepted, the start
    // would count as a new pod and wipe all three places. The three files that survive below
    // therefore prove that the check comes before any removal.
    ServiceEnv env;
    Touch(env.sandboxRoot() + "/sbox-keep/meta.pb");
    Touch(env.storeDir() + "/metadata.db");
    Touch(env.imageRoot() + "/layer");
    // Only the directory under test gets the bad value; the other one points into the test's own
    // folder, so the message can only come from the setting named in the case.
    const std::string top = "rootDir = \"" + (c.rootDir == "@" ? env.rootDir() : c.rootDir) +
                            "\"\nstoreDir = \"" +
                            (c.storeDir == "@" ? env.storeDir() : c.storeDir) + "\"\n";
    auto svc = env.build(env.writeConfig("", top));
    ASSERT_FALSE(svc.has_value());
    EXPECT_THAT(svc.error().Message(), HasSubstr(c.want));
    EXPECT_TRUE(Exists(env.sandboxRoot() + "/sbox-keep/meta.pb"));
    EXPECT_TRUE(Exists(env.storeDir() + "/metadata.db"));
    EXPECT_TRUE(Exists(env.imageRoot() + "/layer"));
  }
}

// ---------------------------------------------------------------------------------------------
// The pod identity marker.

TEST(PodIdentityTest, FirstStartWipesAndMarksThenTheSameHostKeepsTheState) {
  // With no marker the read fails with ENOENT, which is the one read error that counts as a new
  // pod. The test then builds twice more over the same directories, once with the same host and
  // once with another.
  ServiceEnv env;
  Touch(env.storeDir() + "/stale");
  Touch(env.sandboxRoot() + "/sbox-old/meta.pb");
  Touch(env.rootDir() + "/other/keep");
  Touch(env.imageRoot() + "/layer");
  const std::string cfg = env.writeConfig();
  {
    // The inner block ends the first service before the next build. lockDaemonState refuses a
    // rootDir whose lock another open descriptor still holds, so two services cannot share these
    // directories.
    logging::Capture cap;
    auto svc = env.build(cfg);
    ASSERT_TRUE(svc.has_value()) << svc.error().Message();
    // The host name is quoted by %q and the logger then escapes those quotes inside its own quoted
    // message, so the captured line holds a backslash before each of them.
    EXPECT_TRUE(HasLine(cap, "pod identity changed (hostname=\\\"node-a\\\"): wiping persisted state"));
  }
  EXPECT_FALSE(Exists(env.storeDir() + "/stale"));
  EXPECT_FALSE(Exists(env.sandboxRoot() + "/sbox-old"));
  // The wipe recreates only storeDir, where the marker has to go, and the sandbox root is made
  // again by makeSandboxFoldersPrivate. Nothing here makes the image root again, so it stays
  // absent with the fake image module.
  EXPECT_FALSE(Exists(env.imageRoot()));
  EXPECT_TRUE(Exists(env.rootDir() + "/other/keep"));  // nothing else under rootDir
  EXPECT_EQ(ReadText(env.storeDir() + "/.pod_host"), "node-a");
  struct stat st;
  ASSERT_EQ(stat((env.storeDir() + "/.pod_host").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The same host: nothing removed.
  Touch(env.sandboxRoot() + "/unrelated");
  // Put back after the first wipe, so that the second start has something in both roots that it
  // could wrongly remove.
  Touch(env.imageRoot() + "/layer");
  {
    logging::Capture cap;
    auto svc = env.build(cfg);
    ASSERT_TRUE(svc.has_value()) << svc.error().Message();
    EXPECT_FALSE(HasLine(cap, "pod identity changed"));
  }
  EXPECT_TRUE(Exists(env.sandboxRoot() + "/unrelated"));
  EXPECT_TRUE(Exists(env.imageRoot() + "/layer"));

  // A renamed host wipes again.
  env.host = "node-b";
  // The marker still reads "node-a" while the service is now told "node-b". The mismatch alone
  // triggers the wipe, and the marker is rewritten with the new name.
  auto svc = env.build(cfg);
  ASSERT_TRUE(svc.has_value()) << svc.error().Message();
  EXPECT_FALSE(Exists(env.sandboxRoot() + "/unrelated"));
  EXPECT_EQ(ReadText(env.storeDir() + "/.pod_host"), "node-b");
}

// The names in `dir`, "." and ".." left out; none for a folder that cannot be read.
std::vector<std::string> Names(const std::string& dir) {
  // The error code form makes a folder that cannot be opened yield an end iterator instead of an
  // exception. A missing folder and an empty one look the same to the callers.
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  return names;
}

// The wipe moves the sandbox root and the image root aside into the bin in rootDir (its task held
// here), where the next start removes them without waiting for it.
TEST(PodIdentityTest, TheWipeMovesTheOldPodsTreesIntoTheGarbageBin) {
  ServiceEnv env;
  Touch(env.sandboxRoot() + "/sbox-old/rootfs/file");
  Touch(env.imageRoot() + "/layer");
  const std::string cfg = env.writeConfig();
  const std::string garbage = env.rootDir() + "/_garbage";
  {
    auto o = env.options();
    // Keeps the bin from removing what it takes in, so the moved trees can still be examined after
    // the service has gone.
    o.holdGarbage = true;
    auto svc = env.build(cfg, std::move(o));
    ASSERT_TRUE(svc.has_value()) << svc.error().Message();
  }
  EXPECT_TRUE(Names(env.sandboxRoot()).empty());  // made again, empty
  EXPECT_FALSE(Exists(env.imageRoot()));
  // The names that the bin gives its entries are not assumed. Each tree is recognised by a file
  // laid down above: one entry must hold the old sandbox's file and another the image layer.
  std::set<std::string> kept;
  for (const auto& name : Names(garbage)) {
    if (Exists(garbage + "/" + name + "/sbox-old/rootfs/file")) kept.insert("containers");
    if (Exists(garbage + "/" + name + "/layer")) kept.insert("image");
  }
  // The bin is empty when DiscardTree had to fall back to removing the trees in place. Then there
  // is nothing to compare and the test is skipped. If only one of the two trees arrived, the
  // comparison below fails instead.
  if (kept.empty() && Names(garbage).empty()) GTEST_SKIP() << "the temporary folder is on a memory file system";
  EXPECT_EQ(kept, (std::set<std::string>{"containers", "image"}));

  // The same host: nothing more is wiped, and what the bin holds is removed behind the start-up.
  auto svc = env.build(cfg);
  ASSERT_TRUE(svc.has_value()) << svc.error().Message();
  // Polls every 100 ms for at most 600 rounds, so about 60 s, and leaves as soon as the bin is
  // empty. The removal runs behind the start-up, so the entries may still be there when build()
  // returns.
  for (int i = 0; i < 600 && !Names(garbage).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(Names(garbage).empty());
}

// Reading a directory as a file fails with an error other than ENOENT, so resetStateIfPodChanged
// returns before its first removal. Unlike a file with its permission bits cleared, this also
// fails for a test that runs as root.
TEST(PodIdentityTest, UnreadableMarkerStopsStartUpWithoutWiping) {
  ServiceEnv env;
  // A directory where the marker should be: it exists, but cannot be read as a file.
  fs::create_directories(env.storeDir() + "/.pod_host");
  Touch(env.storeDir() + "/metadata.db");
  Touch(env.sandboxRoot() + "/sbox-live/meta.pb");
  auto svc = env.build(env.writeConfig());
  ASSERT_FALSE(svc.has_value());
  EXPECT_THAT(svc.error().Message(), HasSubstr("reset state on pod change: read pod identity marker"));
  EXPECT_THAT(svc.error().Message(), HasSubstr("is a directory"));
  EXPECT_TRUE(Exists(env.storeDir() + "/metadata.db"));
  EXPECT_TRUE(Exists(env.sandboxRoot() + "/sbox-live/meta.pb"));
}

// The exact message shows the two layers that guardPersistedState adds: "get hostname" around the
// cause and "reset state on pod change" around that. A failed lookup must end the start, as
// comparing the marker with an empty name would wipe the state.
TEST(PodIdentityTest, HostnameFailureIsWrapped) {
  ServiceEnv env;
  auto o = env.options();
  o.hostname = []() -> errord::Result<std::string> {
    return errord::Unexpected(errord::Error::New("uts gone"));
  };
  auto svc = env.build(env.writeConfig(), std::move(o));
  ASSERT_FALSE(svc.has_value());
  EXPECT_EQ(svc.error().Message(), "reset state on pod change: get hostname: uts gone");
}

// ---------------------------------------------------------------------------------------------
// Lease records of an older form.

TEST(LeaseRecordFormTest, IncompatibleRecordDiscardsTheStoreOnce) {
  // `records` maps a bucket of the store to its raw text. The check looks at "cgroup" and
  // "bridgeIp" only.
  struct Case {
    std::string name;
    std::map<std::string, std::string> records;
    bool removed;
  };
  // The accepted cases show how lenient the form is: a null record, null items, unknown keys
  // beside them and another letter case of "items" all pass. The refused ones are a bare array,
  // items that are not texts, and text that is no JSON.
  const std::vector<Case> cases = {
      {"no records", {}, false},
      {"current form", {{"cgroup", R"({"items":["/sandbox/a"]})"}, {"bridgeIp", R"({"items":null,"x":1})"}}, false},
      {"null record", {{"cgroup", "null"}}, false},
      {"items by another case", {{"cgroup", R"({"Items":["a"]})"}}, false},
      {"cgroup array", {{"cgroup", R"(["/sandbox/a"])"}}, true},
      {"bridgeIp items of numbers", {{"bridgeIp", R"({"items":[1,2]})"}}, true},
      {"garbage", {{"cgroup", "not json"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string path = dir.Sub("metadata.db");
    // This store stays open while the function opens its own on the same path. Unlinking takes
    // away the name of the file, which is what Exists looks at below, and does not need the other
    // handle closed.
    auto db = store::NewStoreImp(path);
    // StoreRaw returns an error that tests as true when set, so ASSERT_FALSE means that the write
    // succeeded. The unrelated "other" record makes sure that the file exists even in the case
    // without lease records.
    ASSERT_FALSE(db->StoreRaw("other", "keep"));
    for (const auto& [k, v] : c.records) ASSERT_FALSE(db->StoreRaw(k, v));
    logging::Capture cap;
    // No error in any case: an incompatible record is a reason to start with an empty store, not
    // to refuse to start.
    EXPECT_FALSE(resetMetadataIfResourceStateIncompatible(path));
    EXPECT_EQ(!Exists(path), c.removed);
    // One warning at most, since the function returns after it has removed the file for the first
    // bad bucket and does not go on to the second.
    EXPECT_EQ(CountLines(cap, "removing stale db"), c.removed ? 1 : 0);
  }
  testsupport::TempDir dir;
  // A store that does not exist yet is the normal state of a first start. The stat ahead of
  // opening the store answers this case with ENOENT and no error.
  EXPECT_FALSE(resetMetadataIfResourceStateIncompatible(dir.Sub("absent.db")));
}

// ---------------------------------------------------------------------------------------------
// Runtime handlers.

TEST(RuntimeHandlerTest, MissingRequiredRunscIsRetriedOnTheSchedule) {
  // runsc is configured but its factory always fails, so the construction runs through the whole
  // retry schedule. It must still succeed, only without that handler. The virtual clock lets the
  // schedule of about half a minute pass without waiting.
  ServiceEnv env;
  env.markPod();
  VirtualClock clock;
  auto o = env.options();
  o.clock = clock.clock();
  int runscCalls = 0;
  o.factories.runtimeHandlers["runsc"] = [&](const config::Config&, const std::string&,
                                             std::shared_ptr<runtime::BundleLoader>, std::shared_ptr<util::GarbageBin>)
      -> errord::Result<std::shared_ptr<runtime::Handler>> {
    ++runscCalls;
    return errord::Unexpected(errord::Error::New("runsc not ready"));
  };
  logging::Capture cap;
  // The binary must be a file that exists: a missing one is reported from stat, as the runc case
  // of the next test shows, and the factory would not be reached. filestore_dir is set because
  // validateRuntimeFilestore demands it as soon as runsc is configured.
  auto svc = env.build(env.writeConfig("[plugin.runtime]\nfilestore_dir = \"" + env.dir.Sub("fs") +
                                       "\"\n[plugin.runtime.runtime_binary]\nrunsc = \"/bin/true\"\n"),
                       std::move(o));
  ASSERT_TRUE(svc.has_value()) << svc.error().Message();
  using std::chrono::milliseconds;
  std::vector<std::chrono::nanoseconds> want;
  // The pause doubles from 100 ms up to a ceiling of 6.4 s. The first six add up to 6.3 s, and
  // four of 6.4 s bring the clock to 31.9 s. At 25.5 s the limit of 30 s is not reached yet, so
  // one more full pause is taken and the end lies beyond the limit.
  for (int ms : {100, 200, 400, 800, 1600, 3200, 6400, 6400, 6400, 6400}) want.push_back(milliseconds(ms));
  EXPECT_EQ(clock.sleeps, want);
  EXPECT_EQ(runscCalls, 11);  // passes at 0, 0.1, 0.3, ... 25.5 and 31.9 s
  EXPECT_EQ(CountLines(cap, "load required runtime runsc handler failed: runsc not ready"), 11);
  EXPECT_TRUE(HasLine(cap, "level=error msg=\"timeout waiting for runtime handlers after 30s\""));
  EXPECT_EQ(serviceInternals::handlerOf(*Impl(*svc), "runsc"), nullptr);
}

// Only runsc holds up the start. It fails twice and loads on the third pass, so there are two
// sleeps, although kata, runc and weird are still missing at that point. The three stand for
// different reasons: a factory that fails, a binary that does not exist and a name without a
// factory.
TEST(RuntimeHandlerTest, OptionalRuntimesCauseNoDelayAndRunscLoadsOnARetry) {
  ServiceEnv env;
  env.markPod();
  VirtualClock clock;
  auto o = env.options();
  o.clock = clock.clock();
  auto handler = std::make_shared<fakes::FakeHandler>();
  int runscCalls = 0;
  o.factories.runtimeHandlers["runsc"] = [&](const config::Config&, const std::string& binary,
                                             std::shared_ptr<runtime::BundleLoader> loader, std::shared_ptr<util::GarbageBin>)
      -> errord::Result<std::shared_ptr<runtime::Handler>> {
    EXPECT_EQ(binary, "/bin/true");
    EXPECT_EQ(loader->BundleParentDir(), env.sandboxRoot());
    // The counter goes up before the comparison: calls 1 and 2 fail, call 3 returns the handler.
    if (++runscCalls < 3) return errord::Unexpected(errord::Error::New("not yet"));
    return std::shared_ptr<runtime::Handler>(handler);
  };
  int kataCalls = 0;
  o.factories.runtimeHandlers["kata"] = [&](const config::Config&, const std::string&,
                                            std::shared_ptr<runtime::BundleLoader>, std::shared_ptr<util::GarbageBin>)
      -> errord::Result<std::shared_ptr<runtime::Handler>> {
    ++kataCalls;
    return errord::Unexpected(errord::Error::New("no kvm"));
  };
  logging::Capture cap;
  auto svc = env.build(
      env.writeConfig("[plugin.runtime]\nfilestore_dir = \"" + env.dir.Sub("fs") +
                      "\"\n[plugin.runtime.runtime_binary]\nrunsc = \"/bin/true\"\n"
                      "kata = \"/bin/true\"\nrunc = \"/nonexistent/runc\"\nweird = \"/bin/true\"\n"),
      std::move(o));
  ASSERT_TRUE(svc.has_value()) << svc.error().Message();
  EXPECT_EQ(clock.sleeps.size(), 2u);
  // The same pointer comes back, so the service registered the handler that the factory made and
  // did not wrap it.
  EXPECT_EQ(serviceInternals::handlerOf(*Impl(*svc), "runsc"), handler);
  EXPECT_EQ(kataCalls, 3);  // every pass tries every missing handler again
  EXPECT_TRUE(HasLine(cap, "loaded runtime handler for runsc"));
  EXPECT_TRUE(HasLine(cap, "optional runtime kata is unavailable: no kvm"));
  EXPECT_TRUE(HasLine(cap, "optional runtime runc is unavailable: stat /nonexistent/runc: no such file or directory"));
  EXPECT_TRUE(HasLine(cap, "optional runtime weird is unavailable: not implemented"));
  EXPECT_FALSE(HasLine(cap, "timeout waiting"));
}

// The runtimes receive the bin, its folders made in rootDir and, once the volume manager has set
// the filestore up, in filestore_dir (where the writable layers are).
TEST(RuntimeHandlerTest, RuntimesGetTheGarbageBinWithItsFolders) {
  ServiceEnv env;
  env.markPod();
  auto o = env.options();
  std::shared_ptr<util::GarbageBin> received;
  bool foldersMade = false;
  o.factories.runtimeHandlers["runsc"] = [&](const config::Config&, const std::string&,
                                             std::shared_ptr<runtime::BundleLoader>,
                                             std::shared_ptr<util::GarbageBin> garbage)
      -> errord::Result<std::shared_ptr<runtime::Handler>> {
    received = garbage;
    // Examined inside the factory, at the moment the runtime is being made. Looking after build()
    // would only show that the folders exist in the end, not that they and the started volume
    // manager were there before the first runtime.
    foldersMade = Exists(env.rootDir() + "/_garbage") && Exists(env.dir.Sub("fs/_garbage")) &&
                  env.volume->started.load();
    return std::shared_ptr<runtime::Handler>(std::make_shared<fakes::FakeHandler>());
  };
  auto svc = env.build(env.writeConfig("[plugin.runtime]\nfilestore_dir = \"" + env.dir.Sub("fs") +
                                       "\"\n[plugin.runtime.runtime_binary]\nrunsc = \"/bin/true\"\n"),
                       std::move(o));
  ASSERT_TRUE(svc.has_value()) << svc.error().Message();
  ASSERT_TRUE(received);
  EXPECT_TRUE(foldersMade);
  struct stat st {};
  // The mask 07777 also covers the set-id and sticky bits, so the folder must have exactly 0700.
  // It takes in writable layers of sandboxes, which no other host user may reach.
  ASSERT_EQ(stat(env.dir.Sub("fs/_garbage").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// With disable_cgroup the service leaves out runc even though it is configured and has a working
// factory, and it builds no pool even though a cache size of 4 is given.
TEST(RuntimeHandlerTest, DisabledCgroupsLoadOnlyRunscAndBuildNoPool) {
  ServiceEnv env;
  env.markPod();
  VirtualClock clock;
  auto o = env.options();
  o.clock = clock.clock();
  int runcCalls = 0;
  o.factories.runtimeHandlers["runc"] = [&](const config::Config&, const std::string&,
                                            std::shared_ptr<runtime::BundleLoader>, std::shared_ptr<util::GarbageBin>)
      -> errord::Result<std::shared_ptr<runtime::Handler>> {
    ++runcCalls;
    return std::shared_ptr<runtime::Handler>(std::make_shared<fakes::FakeHandler>());
  };
  int runscTries = 0;
  o.factories.runtimeHandlers["runsc"] = [&](const config::Config&, const std::string&,
                                             std::shared_ptr<runtime::BundleLoader>, std::shared_ptr<util::GarbageBin>)
      -> errord::Result<std::shared_ptr<runtime::Handler>> {
    // The first failure forces a second pass over the runtimes. That is why the message about runc
    // is expected twice below: it is logged once in each pass.
    if (++runscTries < 2) return errord::Unexpected(errord::Error::New("later"));
    return std::shared_ptr<runtime::Handler>(std::make_shared<fakes::FakeHandler>());
  };
  logging::Capture cap;
  auto svc = env.build(env.writeConfig("[plugin.runtime]\nfilestore_dir = \"" + env.dir.Sub("fs") +
                                       "\"\n[plugin.runtime.runtime_binary]\nrunsc = \"/bin/true\"\n"
                                       "runc = \"/bin/true\"\n"
                                       "[plugin.resource]\ndisable_cgroup = true\ncgroup_cache_size = 4\n"),
                       std::move(o));
  ASSERT_TRUE(svc.has_value()) << svc.error().Message();
  EXPECT_EQ(runcCalls, 0);
  EXPECT_EQ(CountLines(cap, "runtime runc is not registered: experimental cgroup-disabled mode"), 2);
  EXPECT_TRUE(HasLine(cap, "EXPERIMENTAL: cgroup management is disabled"));
  // The initial value of ServiceEnv, so the cgroup factory was never called. The null pool in the
  // service confirms it from the other side.
  EXPECT_EQ(env.cgroupLimit, -1);  // no pool
  EXPECT_EQ(serviceInternals::cgroupPool(*Impl(*svc)), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Rollback of a failed construction and the refusals of sandboxes that predate a switch.

TEST(ServiceRollbackTest, FailedStepUndoesWhatWasBuiltNewestFirst) {
  // The interface factory is the step that fails, after the resource module, the image module, the
  // volume manager and the cgroup pool were built. Those four are undone in reverse, and the
  // interface manager gets no ShutDown as it was never handed over.
  ServiceEnv env;
  env.markPod();
  env.ifaceErr = errord::Error::New(
      "legacy pooled veth lease pv.1 is still active; drain existing sandboxes before enabling the "
      "TAP interface cache");
  // A second failure, this time within the rollback. It must neither hide the first error nor keep
  // the image and resource modules from being stopped, so it only shows up as a log line.
  env.volume->stopErr = errord::Error::New("busy");
  logging::Capture cap;
  // The socket path is what brings the resource module into this construction; the tests that do
  // not set it have no "resource" entry in their order.
  auto svc = env.build(env.writeConfig(
      "[plugin.node_resource]\nsock_path = \"" + env.dir.Sub("nr.sock") +
      "\"\n[plugin.resource]\ncgroup_cache_size = 1\ninterface_cache_size = 1\n"));
  ASSERT_FALSE(svc.has_value());
  // Compared for equality, not for a part: the text of the refusal tells the operator what to do
  // and must arrive without a prefix.
  EXPECT_EQ(svc.error().Message(), env.ifaceErr.Message());  // as is
  EXPECT_THAT(env.order.get(),
              ElementsAre("resource New", "resource Start", "image New", "volume Start",
                          "cgroup New", "interface New", "cgroup ShutDown", "volume Stop",
                          "image Stop", "resource Stop"));
  EXPECT_TRUE(HasLine(cap, "init rollback: volumemanager Stop failed: busy"));
}

// A module whose Start failed is stopped all the same, since it may have set up a part of its
// work. Nothing that comes after it has been built, so the order has just these three entries.
TEST(ServiceRollbackTest, NodeResourceStartFailureStopsTheModule) {
  ServiceEnv env;
  env.markPod();
  env.resource->failOn("Start", errord::Error::New("address in use"));
  auto svc = env.build(env.writeConfig("[plugin.node_resource]\nsock_path = \"/x.sock\"\n"));
  ASSERT_FALSE(svc.has_value());
  EXPECT_EQ(svc.error().Message(), "node-resource module start: address in use");
  EXPECT_THAT(env.order.get(), ElementsAre("resource New", "resource Start", "resource Stop"));
}

// A sandbox that survived the restart, with its pooled endpoint recorded in config.json.
void WriteSurvivingSandbox(const ServiceEnv& env, const std::string& id, const std::string& runtime,
                           const std::string& lease) {
  // Writes the two files by which the restart knows a sandbox: "meta.pb", which records it with
  // its runtime, and "config.json", which carries the endpoint as an annotation. An empty `lease`
  // stands for a sandbox without a pooled endpoint.
  const std::string bundle = env.sandboxRoot() + "/" + id;
  fs::create_directories(bundle);
  v1::SandboxMetadata md;
  md.set_id(id);
  md.set_runtime_handler(runtime);
  std::ofstream(bundle + "/meta.pb", std::ios::binary) << md.SerializeAsString();
  // The JSON library turns a braced list into an object when each element is a pair that starts
  // with a string, so the inner braces give annotations with a single key.
  nlohmann::json doc = {{"ociVersion", "1.0.2"},
                        {"annotations", {{sandbox::ResourceAnnotationKey("interface"), lease}}}};
  if (lease.empty()) doc["annotations"] = nlohmann::json::object();
  std::ofstream(bundle + "/config.json") << doc.dump();
}

// Builds the lease text through the same ToString that the type offers, so the annotation follows
// its current schema instead of a JSON text copied into the test.
std::string LeaseText(const std::string& ip, const std::string& dev) {
  networkmanager::NetResource r;
  r.SchemaVersion = networkmanager::NetResourceSchemaVersion;
  r.EndpointType = "tap";
  networkmanager::HostInterface h;
  h.Index = 7;
  h.Name = dev;
  r.Interface = h;
  r.Ip = ip;
  r.Gateway = "10.0.0.1";
  return r.ToString();
}

TEST(ServiceRollbackTest, AccessControlRestoreGetsTheLiveBindingsAndItsRefusalStopsStartUp) {
  // Three starts with the same settings: the live binding is handed over, access control refuses,
  // and a sandbox has no endpoint to bind. A daemon that went on in the last two cases would leave
  // a running sandbox without its policy.
  const std::string cfgTables =
      "[plugin.network]\nenable_network_acl = true\ndns_proxy_concurrency_limit = 7\n"
      "[plugin.runtime]\nresolv_conf_path = \"/etc/my-resolv\"\n"
      "[plugin.resource]\ninterface_cache_size = 1\ncgroup_cache_size = 1\n";
  {
    ServiceEnv env;
    env.markPod();
    WriteSurvivingSandbox(env, "sbox-kata", "kata", LeaseText("10.0.0.5", "tap.10.0.0.5"));
    WriteSurvivingSandbox(env, "sbox-runc", "runc", "");  // runc sandboxes are not enforced
    auto svc = env.build(env.writeConfig(cfgTables));
    ASSERT_TRUE(svc.has_value()) << svc.error().Message();
    // Two sandboxes are on disk but only one binding is passed on. It is put together from the
    // sandbox's identifier and the address and device in its lease annotation.
    ASSERT_EQ(env.acl->restored.size(), 1u);
    EXPECT_EQ(env.acl->restored.at("sbox-kata"),
              (networkacl::Binding{"sbox-kata", "10.0.0.5", "tap.10.0.0.5"}));
    EXPECT_EQ(env.aclConfig.BridgeIP, "10.0.0.1");
    EXPECT_EQ(env.aclConfig.ResolverPath, "/etc/my-resolv");
    EXPECT_EQ(env.aclConfig.DNSProxyConcurrencyLimit, 7);
    EXPECT_FALSE(env.aclConfig.DisableProxy);
  }
  {
    ServiceEnv env;
    env.markPod();
    WriteSurvivingSandbox(env, "sbox-kata", "kata", LeaseText("10.0.0.5", "tap.10.0.0.5"));
    env.acl->failOn("Restore", errord::Error::New("active sandbox sbox-kata has no managed network "
                                                  "ACL state; drain the node before enabling ACL"));
    auto svc = env.build(env.writeConfig(cfgTables));
    ASSERT_FALSE(svc.has_value());
    EXPECT_EQ(svc.error().Message(),
              "restore network ACL state: active sandbox sbox-kata has no managed network ACL "
              "state; drain the node before enabling ACL");
    // The access-control manager had been built when its Restore failed, so it is closed first,
    // and the rest follows in reverse order of construction.
    EXPECT_THAT(env.order.get(),
                ElementsAre("image New", "volume Start", "cgroup New", "interface New", "acl New",
                            "acl Restore", "acl Close", "interface ShutDown", "cgroup ShutDown",
                            "volume Stop", "image Stop"));
  }
  {
    ServiceEnv env;
    env.markPod();
    // A kata sandbox is enforced, so unlike the runc sandbox of the first part it may not lack an
    // endpoint. The start ends before Restore could be given an incomplete set.
    WriteSurvivingSandbox(env, "sbox-bare", "kata", "");
    auto svc = env.build(env.writeConfig(cfgTables));
    ASSERT_FALSE(svc.has_value());
    EXPECT_EQ(svc.error().Message(), "sandbox sbox-bare has no network resource");
  }
}

// The configuration of the restarts over the real access-control manager.
constexpr char kACLRestartConfig[] =
    "[plugin.network]\nenable_network_acl = true\n"
    "[plugin.resource]\ninterface_cache_size = 1\ncgroup_cache_size = 1\n";

// The access-control state stored for a sandbox at `ip` behind "tap.<ip>": bound at the interface
// index `ifIndex`, at generation 4, with every DNS name allowed.
networkacl::persistedEntry StoredACLEntry(const std::string& ip, int64_t ifIndex) {
  networkacl::persistedEntry e;
  e.IP = ip;
  e.HostVeth = "tap." + ip;
  e.IfIndex = ifIndex;
  // The tests expect generation 5 after a restart, one more than the stored 4, which tells a
  // policy that was applied again from one that was merely kept.
  e.Generation = 4;
  e.Policy.DNS = networkacl::DNSPolicy{networkacl::actionAllow, {}};
  return e;
}

// A restart over the real access-control manager: the live non-runc sandboxes are re-applied at
// their next generation, and one that has no stored state stops start-up.
TEST(ServiceStartUpTest, AccessControlRestoresTheLiveSandboxesAfterARestart) {
  const networkacl::persistedEntry kata = StoredACLEntry("10.0.0.5", 3);
  const networkacl::persistedEntry gone = StoredACLEntry("10.0.0.9", 9);
  // The state of "sbox-gone" is stored in both rounds, so the second one has a readable record
  // that lacks only the live sandbox. What is refused is the missing entry, not an empty store.
  for (bool withState : {true, false}) {
    SCOPED_TRACE(withState ? "with state" : "without state");
    ServiceEnv env;
    env.markPod();
    WriteSurvivingSandbox(env, "sbox-kata", "kata", LeaseText("10.0.0.5", "tap.10.0.0.5"));
    WriteSurvivingSandbox(env, "sbox-runc", "runc", "");
    // Written to the very file that the service opens as its metadata store, before the service is
    // built. The name must match metadataStorePath.
    auto db = store::NewStoreImp(env.storeDir() + "/metadata.db");
    std::map<std::string, networkacl::persistedEntry> entries{{"sbox-gone", gone}};
    if (withState) entries["sbox-kata"] = kata;
    ASSERT_FALSE(db->StoreRaw(networkacl::kStateKey, *networkacl::encodeState(entries)));
    fakes::RecordedACL acl;
    auto o = env.options();
    o.factories.newNetworkACL = acl.factory();
    auto svc = env.build(env.writeConfig(kACLRestartConfig), std::move(o));
    if (!withState) {
      ASSERT_FALSE(svc.has_value());
      EXPECT_EQ(svc.error().Message(),
                "restore network ACL state: active sandbox sbox-kata has no managed network ACL "
                "state; drain the node before enabling ACL");
      continue;
    }
    ASSERT_TRUE(svc.has_value()) << svc.error().Message();
    auto stored = acl.stored();
    ASSERT_EQ(stored.size(), 1u);
    // Generation 5 is the stored 4 plus one. That the map has a single entry shows that the
    // vanished sandbox was dropped and that the runc sandbox was never added.
    EXPECT_EQ(stored.at("sbox-kata").Generation, 5u);
    // The order matters as well. The stored index 3 no longer fits the interface, which now has
    // index 100, so the old index is forgotten first. Then the leftovers of the vanished sandbox
    // go, and last the live one moves from generation 4 to 5 with the new index on both sides.
    EXPECT_EQ(acl.log->take(),
              (std::vector<std::string>{"forget #3",  // its interface was made again
                                        "cleanup sbox-gone 10.0.0.9/tap.10.0.0.9#9@4!",
                                        "apply 10.0.0.5/tap.10.0.0.5#100@4 -> "
                                        "10.0.0.5/tap.10.0.0.5#100@5"}));
  }
}

// A Delete killed after its runtime had ended the sandbox, with part of the resources released:
// the restart finishes it (the record goes, the pool takes the endpoint back, access control
// drops what it still held) instead of refusing to start, and re-adopts the other sandboxes.
TEST(ServiceStartUpTest, ADeleteCutShortAfterItsRuntimeIsFinishedByTheRestart) {
  const networkacl::persistedEntry kata = StoredACLEntry("10.0.0.5", 3);
  struct Case {
    const char* name;
    // The files the Delete had written in the bundle, and whether the pool and access control
    // still held the sandbox's endpoint.
    std::map<std::string, std::string> files;
    // When set, the lease really comes from the fake pool, so the restart has to hand it back.
    // When not set, the annotation names an endpoint that the pool does not hold, as after a
    // release that had already happened.
    bool endpointHeld;
    bool aclHeld;
  };
  const Case cases[] = {
      // As a daemon that wrote no mark left it, killed right before the record went.
      {"endpoint marked released", {{"released", "cgroup\ninterface\n"}}, false, false},
      {"marked, access control removed", {{"deleting", ""}}, true, false},
      {"marked, nothing released yet", {{"deleting", ""}}, true, true},
  };
  // Each case has an intact sandbox next to the interrupted one, so finishing the Delete can be
  // seen not to disturb the re-adoption of the other.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServiceEnv env;
    env.markPod();
    WriteSurvivingSandbox(env, "sbox-kata", "kata", LeaseText("10.0.0.5", "tap.10.0.0.5"));
    std::string lease = LeaseText("10.0.0.6", "tap.10.0.0.6");
    // Taken from the same fake that the service will use, so the lease counts as held when the
    // restart looks at it.
    if (tc.endpointHeld) lease = *env.iface->Allocate();
    WriteSurvivingSandbox(env, "sbox-cut", "runsc", lease);
    for (const auto& [name, text] : tc.files) {
      std::ofstream(env.sandboxRoot() + "/sbox-cut/" + name) << text;
    }
    std::map<std::string, networkacl::persistedEntry> entries{{"sbox-kata", kata}};
    if (tc.aclHeld) entries["sbox-cut"] = StoredACLEntry("10.0.0.6", 6);
    auto db = store::NewStoreImp(env.storeDir() + "/metadata.db");
    ASSERT_FALSE(db->StoreRaw(networkacl::kStateKey, *networkacl::encodeState(entries)));
    fakes::RecordedACL acl;
    auto o = env.options();
    o.factories.newNetworkACL = acl.factory();
    logging::Capture cap;
    auto svc = env.build(env.writeConfig(kACLRestartConfig), std::move(o));
    ASSERT_TRUE(svc.has_value()) << svc.error().Message();
    EXPECT_TRUE(HasLine(cap, "finish the delete of sandbox sbox-cut cut short by a restart"));
    EXPECT_FALSE(Exists(env.sandboxRoot() + "/sbox-cut"));
    // Empty in all three cases: the lease was either returned by the restart or had not been held
    // to begin with.
    EXPECT_TRUE(env.iface->leased().empty());
    auto stored = acl.stored();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.at("sbox-kata").Generation, 5u);
    const auto calls = acl.log->take();
    // Access control is asked to clean up exactly once when it still had an entry for the sandbox,
    // and not at all when it had none.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& c) { return c.starts_with("cleanup sbox-cut"); }),
              tc.aclHeld ? 1 : 0);
  }
}

// Two GPUs as the NVIDIA tools report them: devices 0 and 1, "GPU-0" and "GPU-1".
xpumanager::gpuManager::Hooks TwoScriptedGPUs() {
  // Scripts the three ways in which the manager reaches the host: running a program, checking a
  // path and finding a tool. Any program other than the listing tool gets the bare driver version
  // as its answer, so the real manager works on a machine without a GPU.
  return {.run =
              [](const util::Context&, const std::string& program, const std::vector<std::string>&)
              -> std::pair<std::string, errord::Error> {
            if (program.ends_with("nvidia-container-cli")) {
              return {"NVRM version: 550.54.15\n"
                      "Device Index: 0\nModel: NVIDIA T4\nGPU UUID: GPU-0\n"
                      "Device Index: 1\nModel: NVIDIA T4\nGPU UUID: GPU-1\n",
                      errord::Error()};
            }
            return {"550.54.15\n", errord::Error()};
          },
          .stat = [](const std::string&) { return errord::Error(); },
          .lookPath = [](const std::string& name) -> errord::Result<std::string> {
            return "/usr/bin/" + name;
          }};
}

// What a Start leaves in a sandbox's bundle: "meta.pb" once the sandbox is recorded, the runtime
// it was handed to, and its resources in "config.json".
struct BundleFiles {
  std::string id;
  std::string recordedRuntime;  // "meta.pb" naming it, when not empty
  std::string launchedBy;       // "launched-runtime", when not empty
  std::string cgroup, lease;    // the resource annotations, when not empty
  int gpu = -1;                 // the device of its GPU lease, none below 0
};

// Leaves out the file or annotation of each empty field, while "config.json" is always written. A
// bundle without "meta.pb" is one whose Start was never recorded.
void WriteBundle(const ServiceEnv& env, const BundleFiles& f) {
  const std::string bundle = env.sandboxRoot() + "/" + f.id;
  fs::create_directories(bundle);
  if (!f.recordedRuntime.empty()) {
    v1::SandboxMetadata md;
    md.set_id(f.id);
    md.set_runtime_handler(f.recordedRuntime);
    std::ofstream(bundle + "/meta.pb", std::ios::binary) << md.SerializeAsString();
  }
  if (!f.launchedBy.empty()) std::ofstream(bundle + "/launched-runtime") << f.launchedBy;
  nlohmann::json annotations = nlohmann::json::object();
  if (!f.cgroup.empty()) annotations[sandbox::ResourceAnnotationKey("cgroup")] = f.cgroup;
  if (!f.lease.empty()) annotations[sandbox::ResourceAnnotationKey("interface")] = f.lease;
  // Device 0 is a valid device, so the test is for "not negative" and the default of -1 means no
  // GPU.
  if (f.gpu >= 0) {
    const std::string uuid = "GPU-" + std::to_string(f.gpu);
    // The lease is JSON kept as text inside an annotation, so it is dumped to a string here and
    // escaped once more when the whole document is dumped below.
    annotations[config::AnnotationKey(xpumanager::kAllocationAnnotationName)] =
        nlohmann::json({{"sandbox_id", f.id},
                        {"type", "gpu"},
                        {"device_ids", {f.gpu}},
                        {"device_uuids", {uuid}}})
            .dump();
  }
  std::ofstream(bundle + "/config.json")
      << nlohmann::json({{"ociVersion", "1.0.2"}, {"annotations", annotations}}).dump();
}

// A Delete cut short after its runtime had ended the sandbox leaves the GPU lease in
// "config.json": the restart that finishes the Delete gives the GPU back (and the transient
// checkpoint memory), so that another sandbox can have it; a sandbox that survived keeps its own.
TEST(ServiceStartUpTest, ADeleteFinishedByTheRestartGivesBackItsGPU) {
  // Uses the real GPU manager over scripted tools, so the leases checked at the end are those it
  // worked out itself from the bundles on disk.
  ServiceEnv env;
  env.markPod();
  WriteBundle(env, {.id = "sbox-cut", .recordedRuntime = "runsc", .gpu = 0});
  std::ofstream(env.sandboxRoot() + "/sbox-cut/deleting") << "";
  WriteBundle(env, {.id = "sbox-keep", .recordedRuntime = "runsc", .gpu = 1});
  // Filled by the factory during build(). The shared pointer lets the test question the manager
  // that the service is using.
  std::shared_ptr<xpumanager::gpuManager> gpus;
  auto o = env.options();
  o.factories.newXPUManager = [&gpus](const std::string&, const std::string& root) {
    gpus = std::make_shared<xpumanager::gpuManager>("/bin/true", root, TwoScriptedGPUs());
    return gpus;
  };
  // Setting the socket path adds the resource module, which is where the release of the checkpoint
  // memory is recorded.
  auto svc = env.build(env.writeConfig("[plugin.node_resource]\nsock_path = \"/x.sock\"\n"),
                       std::move(o));
  ASSERT_TRUE(svc.has_value()) << svc.error().Message();
  ASSERT_TRUE(gpus->Healthy()) << gpus->Reason().Message();
  // GPU-0 belonged to the interrupted sandbox and is free, GPU-1 stays with the survivor. The
  // Acquire of device 0 below then shows that it can really be given to someone else and is not
  // just missing from the list.
  EXPECT_EQ(gpus->Leases(), (std::map<std::string, std::string>{{"GPU-1", "sbox-keep"}}));
  v1::XpuAllocation want;
  want.set_type("gpu");
  want.add_device_ids(0);
  EXPECT_TRUE(gpus->Acquire("sbox-next", {want}).has_value());
  const auto calls = env.resource->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      "ReleaseTransientMemory firecracker-checkpoint:sbox-cut"),
            calls.end());
}

// The start-up sweep of the bundles that no "meta.pb" names (a Start killed after it handed the
// sandbox to its runtime and before it recorded it): the sweep asks that runtime to delete the
// sandbox, listed or not, and gives back its cgroup, endpoint and GPU once the runtime has done so.
// While its runtime has not (its Delete fails, or it did not load at this start) the sandbox may
// still run: its bundle stays where the runtime finds it, its endpoint is taken out of service and
// its leases stay; a failed Delete is tried again while the daemon runs, a runtime that did not
// load is asked at the next start.
TEST(ServiceStartUpTest, TheSweepOfUnrecordedSandboxesKeepsTheLeasesOfOneThatMayStillRun) {
  struct Case {
    const char* name;
    bool loaded;        // the runtime loads at the first start
    bool listed;        // its List names the sandbox
    bool deleteFails;   // its Delete fails at the first start
    bool launched;      // the Start had handed the sandbox to its runtime
    bool kept;          // the first start keeps the bundle and its leases
  };
  // Only two of the five keep the bundle: the Delete that fails and the runtime that did not load.
  // What the List says makes no difference, and a sandbox that was never handed over can be
  // cleared away without asking a runtime.
  const Case cases[] = {
      {"deleted", true, true, false, true, false},
      {"a Delete that fails", true, true, true, true, true},
      {"a List that leaves a live sandbox out", true, false, false, true, false},
      {"a runtime not loaded", false, false, false, true, true},
      {"never handed to its runtime", true, false, false, false, false},
  };
  const std::string tables =
      "[plugin.runtime]\nruntime_binary = { kata = \"/bin/true\" }\n"
      "[plugin.resource]\ninterface_cache_size = 1\ncgroup_cache_size = 1\n";
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServiceEnv env;
    env.markPod();
    // Both leases are taken from the fake pools before the service exists, so they count as held
    // when the sweep begins and can be seen to go back or to stay.
    const std::string cgroup = *env.cgroup->Allocate();
    const std::string lease = *env.iface->Allocate();
    WriteBundle(env, {.id = "sbox-lost",
                      .launchedBy = tc.launched ? "kata" : "",
                      .cgroup = cgroup,
                      .lease = lease,
                      .gpu = 0});
    auto kata = std::make_shared<fakes::FakeHandler>();
    if (tc.listed) kata->SetStates({runtime::State{.ID = "sbox-lost"}});
    if (tc.deleteFails) kata->SetDeleteError(errord::Error::New("shim does not answer"));
    std::shared_ptr<xpumanager::gpuManager> gpus;
    // Makes the options for either start. The handler is the same object in both, so its record of
    // deletions spans the restart, while the GPU manager is built anew each time and has to find
    // its leases again from the bundles.
    auto options = [&](bool loaded) {
      auto o = env.options();
      o.factories.newXPUManager = [&gpus](const std::string&, const std::string& root) {
        gpus = std::make_shared<xpumanager::gpuManager>("/bin/true", root, TwoScriptedGPUs());
        return gpus;
      };
      o.factories.runtimeHandlers["kata"] =
          [kata, loaded](const config::Config&, const std::string&,
                         std::shared_ptr<runtime::BundleLoader>, std::shared_ptr<util::GarbageBin>)
          -> errord::Result<std::shared_ptr<runtime::Handler>> {
        if (!loaded) return errord::Unexpected(errord::Error::New("no KVM"));
        return std::shared_ptr<runtime::Handler>(kata);
      };
      return o;
    };
    const std::string bundle = env.sandboxRoot() + "/sbox-lost";
    // True only when the bundle and all three kinds of lease are gone. A sweep that removed the
    // folder but forgot a lease would leak it for as long as the daemon runs.
    auto gone = [&] {
      return !Exists(bundle) && env.cgroup->leased().empty() && env.iface->leased().empty() &&
             gpus->Leases().empty();
    };
    logging::Capture cap;
    auto svc = env.build(env.writeConfig(tables), options(tc.loaded));
    ASSERT_TRUE(svc.has_value()) << svc.error().Message();
    const std::vector<std::string> deleted = kata->Deleted();
    // Looks at the first entry only, since a failing Delete may already have been tried again by
    // now. The handler must have been asked exactly when it was loaded and the sandbox had been
    // handed to it.
    EXPECT_EQ(!deleted.empty() && deleted.front() == "sbox-lost", tc.loaded && tc.launched);
    if (!tc.kept) {
      EXPECT_TRUE(gone()) << "leases " << env.cgroup->leased().size() << " "
                          << env.iface->leased().size() << " gpus " << gpus->Leases().size();
      continue;
    }
    // "config.json" is what still names the leases, so it has to remain in its place and must not
    // have been moved to the recycle directory.
    EXPECT_TRUE(Exists(bundle + "/config.json"));
    EXPECT_FALSE(Exists(env.rootDir() + "/_recycle/sbox-lost"));
    EXPECT_EQ(env.cgroup->leased(), std::set<std::string>{cgroup});
    EXPECT_EQ(env.iface->leased(), std::set<std::string>{lease});
    EXPECT_EQ(gpus->Leases(), (std::map<std::string, std::string>{{"GPU-0", "sbox-lost"}}));
    const auto ifaceCalls = env.iface->calls();
    // Deactivating takes the endpoint out of service without returning it. The lease stays held,
    // so the pool cannot give the address to another sandbox while this one may still be running.
    EXPECT_NE(std::find(ifaceCalls.begin(), ifaceCalls.end(), "Deactivate " + lease),
              ifaceCalls.end());
    if (tc.deleteFails) {
      // Tried again while the daemon runs, until the runtime has deleted it.
      ASSERT_TRUE(Eventually([&] { return kata->Deleted().size() >= 3; }, std::chrono::seconds(10)));
      // After three failed attempts nothing has been given up. Only when the error is cleared
      // below may a later attempt release everything.
      EXPECT_TRUE(Exists(bundle + "/config.json"));
      EXPECT_EQ(env.cgroup->leased(), std::set<std::string>{cgroup});
      kata->SetDeleteError({});
      EXPECT_TRUE(Eventually(gone, std::chrono::seconds(10)));
    } else {
      // The next start, with the runtime loaded, has it deleted.
      svc->reset();
      // The first service was destroyed just before, as two cannot hold the state lock of one
      // rootDir. Its end must leave the bundle in place for this start to find.
      auto again = env.build(env.writeConfig(tables), options(true));
      ASSERT_TRUE(again.has_value()) << again.error().Message();
      // One entry in all: the first start had no handler to ask, and the second needed one call.
      EXPECT_EQ(kata->Deleted(), std::vector<std::string>{"sbox-lost"});
      EXPECT_TRUE(gone());
    }
  }
}

// An unrecorded bundle may name a cgroup and an endpoint its Start gave back before the restart
// (its rollback could not have the runtime delete the sandbox), which have gone to a sandbox that
// is registered now. The unrecorded sandbox holds neither: its endpoint is not taken out of service
// and its teardown, once its runtime has deleted it, gives back nothing the other sandbox holds.
TEST(ServiceStartUpTest, AnUnrecordedSandboxHoldsNothingARegisteredOneRecords) {
  ServiceEnv env;
  env.markPod();
  const std::string cgroup = *env.cgroup->Allocate();
  const std::string lease = *env.iface->Allocate();
  // Both bundles name the same cgroup and endpoint, but only this one has a "meta.pb", so the
  // registry holds it and the leases are its own.
  WriteBundle(env, {.id = "sbox-new", .recordedRuntime = "kata", .cgroup = cgroup, .lease = lease});
  WriteBundle(env, {.id = "sbox-old", .launchedBy = "kata", .cgroup = cgroup, .lease = lease});
  auto kata = std::make_shared<fakes::FakeHandler>();
  // The failure keeps the old sandbox in the state in which its endpoint would normally be
  // deactivated. The test can then show that this does not happen to an endpoint that a registered
  // sandbox records.
  kata->SetDeleteError(errord::Error::New("shim does not answer"));
  auto o = env.options();
  o.factories.runtimeHandlers["kata"] = [kata](const config::Config&, const std::string&,
                                               std::shared_ptr<runtime::BundleLoader>, std::shared_ptr<util::GarbageBin>)
      -> errord::Result<std::shared_ptr<runtime::Handler>> {
    return std::shared_ptr<runtime::Handler>(kata);
  };
  auto svc = env.build(env.writeConfig("[plugin.runtime]\nruntime_binary = { kata = \"/bin/true\" }\n"
                                       "[plugin.resource]\ninterface_cache_size = 1\n"
                                       "cgroup_cache_size = 1\n"),
                       std::move(o));
  ASSERT_TRUE(svc.has_value()) << svc.error().Message();
  // At least two attempts, so the retry that runs while the daemon is up has been through the
  // failure path too, not only the first try at start-up.
  ASSERT_TRUE(Eventually([&] { return kata->Deleted().size() >= 2; }, std::chrono::seconds(10)));
  kata->SetDeleteError({});
  ASSERT_TRUE(Eventually([&] { return !Exists(env.sandboxRoot() + "/sbox-old"); },
                         std::chrono::seconds(10)));
  EXPECT_EQ(env.cgroup->leased(), std::set<std::string>{cgroup});
  EXPECT_EQ(env.iface->leased(), std::set<std::string>{lease});
  // These look at all calls since the environment was made, so they cover the failing phase as
  // well as the final teardown. One such call would have cut off or recycled what the registered
  // sandbox is using.
  for (const auto& call : env.iface->calls()) EXPECT_FALSE(call.starts_with("Deactivate")) << call;
  for (const auto& call : env.cgroup->calls()) EXPECT_FALSE(call.starts_with("Recycle")) << call;
}

// At start-up the recorded port-forwarding rules of sandboxes the registry no longer holds are
// removed, and a damaged record is kept aside instead of stopping the daemon.
TEST(ServiceStartUpTest, PortForwardingRecordIsCleanedAndADamagedOneNeverBlocks) {
  // Produces the record with its keys in a fixed order, as the stored text is compared as a whole
  // further down. Building it with a JSON object could sort the keys differently and break the
  // comparison.
  auto rule = [](const std::string& id, int dst, const std::string& ip, int target) {
    return errord::Sprintf(R"([{"Protocol":"tcp","DstPort":%d,"TargetIP":"%s","TargetPort":%d,)"
                           R"("SandboxID":"%s"}])",
                           dst, ip, target, id);
  };
  {
    ServiceEnv env;
    env.markPod();
    WriteSurvivingSandbox(env, "sbox-kept", "kata", LeaseText("10.0.0.5", "tap.10.0.0.5"));
    auto db = store::NewStoreImp(env.storeDir() + "/metadata.db");
    ASSERT_FALSE(db->StoreRaw("portForwardState",
                              R"({"Version":1,"Sandboxes":{"sbox-gone":)" +
                                  rule("sbox-gone", 9090, "10.0.0.6", 90) + R"(,"sbox-kept":)" +
                                  rule("sbox-kept", 8080, "10.0.0.5", 80) + "}}"));
    // Installs both rules in the fake backend beforehand, as rules that outlived the previous
    // daemon. Port 9090 belongs to a sandbox without a bundle and must be gone after the start;
    // port 8080 must remain.
    ASSERT_FALSE(env.nat->SetupDNATRule("tcp", 8080, "10.0.0.5", 80));
    ASSERT_FALSE(env.nat->SetupDNATRule("tcp", 9090, "10.0.0.6", 90));
    auto svc = env.build(env.writeConfig());
    ASSERT_TRUE(svc.has_value()) << svc.error().Message();
    EXPECT_EQ(env.nat->installed(), (std::set<std::string>{"tcp:8080->10.0.0.5:80"}));
    // Read back through the test's own handle on the store, so this checks what the service has
    // written and not what it remembers.
    auto record = db->LoadRaw("portForwardState");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(*record, R"({"Version":1,"Sandboxes":{"sbox-kept":)" +
                           rule("sbox-kept", 8080, "10.0.0.5", 80) + "}}");
  }
  {
    ServiceEnv env;
    env.markPod();
    auto db = store::NewStoreImp(env.storeDir() + "/metadata.db");
    // A JSON text that breaks off in the middle, so it cannot be parsed at all.
    ASSERT_FALSE(db->StoreRaw("portForwardState", "{\"Sandboxes\":"));
    logging::Capture cap;
    auto svc = env.build(env.writeConfig());
    ASSERT_TRUE(svc.has_value()) << svc.error().Message();
    EXPECT_TRUE(HasLine(cap, "port forwarding state is damaged"));
    EXPECT_EQ(db->LoadRaw("portForwardState.damaged").value_or("<none>"), "{\"Sandboxes\":");
    EXPECT_EQ(db->LoadRaw("portForwardState").value_or("<none>"), R"({"Version":1,"Sandboxes":{}})");
  }
}

// Calls the built-in factory directly, without a service or fakes, so the refusal of the backend
// name comes from the code that a real daemon uses.
TEST(ServiceRollbackTest, TheBuiltAccessControlRefusesAnUnknownBackend) {
  networkacl::Config c;
  c.BridgeIP = "10.0.0.1";
  c.Backend = "nftables";
  auto acl = DefaultFactories().newNetworkACL(c);
  ASSERT_FALSE(acl.has_value());
  EXPECT_NE(acl.error().Message().find(R"(unsupported network ACL backend "nftables")"),
            std::string::npos)
      << acl.error().Message();
}

TEST(ServiceRollbackTest, MissingFactoriesAnswerNotSupported) {
  ServiceEnv env;
  env.markPod();
  auto o = env.options();
  // An empty factory only matters because the settings below switch access control on. The error
  // has to keep ErrNotImplemented reachable through its wrapping, which the errord::Is check
  // confirms.
  o.factories.newNetworkACL = nullptr;
  auto svc = env.build(env.writeConfig(
                           "[plugin.network]\nenable_network_acl = true\n"
                           "[plugin.resource]\ninterface_cache_size = 1\n"),
                       std::move(o));
  ASSERT_FALSE(svc.has_value());
  EXPECT_EQ(svc.error().Message(),
            "initialize network ACL: network access control is not supported by this build: not "
            "implemented");
  EXPECT_TRUE(errord::Is(svc.error(), errord::ErrNotImplemented));

  // Without image module and volume manager factories the service runs on stand-ins.
  ServiceEnv bare;
  bare.markPod();
  auto ob = bare.options();
  ob.factories.newImageModule = nullptr;
  ob.factories.newVolumeManager = nullptr;
  auto ok = bare.build(bare.writeConfig("[plugin.runtime]\nfilestore_dir = \"" +
                                        bare.dir.Sub("filestore") + "\"\n"),
                       std::move(ob));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_TRUE(fs::is_directory(bare.dir.Sub("filestore")));
  auto mount = serviceInternals::imageService(*Impl(*ok)).MountOCI({"docker.io/library/busybox"});
  ASSERT_FALSE(mount.has_value());
  EXPECT_THAT(mount.error().Message(), HasSubstr("image service is not configured"));
}

// ---------------------------------------------------------------------------------------------
// Run, health and shutdown.

TEST(ServiceLifecycleTest, ReadyAfterRecoveryAndHousekeepingUntilAManagerStops) {
  ServiceEnv env;
  env.markPod();
  // Three planned failures keep the service from being ready until the fourth attempt. That is why
  // the test expects four calls and three log lines about the retry.
  env.image->reconcileFailures = 3;
  auto svc = env.build(env.writeConfig());
  ASSERT_TRUE(svc.has_value()) << svc.error().Message();
  // A service that has been built but does not run yet is not ready, whatever its managers report.
  EXPECT_FALSE((*svc)->Ready());
  logging::Capture cap;
  // Run blocks until Shutdown, so it gets a thread of its own and its result is collected through
  // the future.
  auto run = std::async(std::launch::async, [&] { return (*svc)->Run(); });
  ASSERT_TRUE(Eventually([&] { return (*svc)->Ready(); }, std::chrono::seconds(10)));
  EXPECT_EQ(env.image->reconcileCalls.load(), 4);
  EXPECT_EQ(CountLines(cap, "brisvelfs recovery is incomplete; retrying"), 3);
  EXPECT_TRUE(HasLine(cap, "error=\"1 recovered brisvelfs daemons still need cleanup\""));

  // Readiness is worked out again at each question: it falls with the health of the module and
  // comes back with it, without another recovery.
  env.image->healthy = false;
  EXPECT_FALSE((*svc)->Ready());
  env.image->healthy = true;
  EXPECT_TRUE((*svc)->Ready());

  (*svc)->Shutdown();
  // Bounded, so that a Run that does not return is reported here as a failure before the result is
  // fetched.
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(run.get());
  EXPECT_FALSE((*svc)->Ready());  // the image module and the volume manager have stopped
}

TEST(ServiceLifecycleTest, ShutdownStopsTheManagersInOrderEvenWhenOneFails) {
  ServiceEnv env;
  env.markPod();
  // The cgroup manager is the first to be stopped, so its failure would show if one error were
  // allowed to end the sequence early.
  env.cgroup->failOn("ShutDown", errord::Error::New("saver stuck"));
  auto svc = env.build(env.writeConfig(
      "[plugin.node_resource]\nsock_path = \"/x.sock\"\n"
      "[plugin.network]\nenable_network_acl = true\n"
      "[plugin.resource]\ncgroup_cache_size = 1\ninterface_cache_size = 1\n"));
  ASSERT_TRUE(svc.has_value()) << svc.error().Message();
  auto run = std::async(std::launch::async, [&] { return (*svc)->Run(); });
  // A divider in the log. The entries of the construction lie before it, and only what follows is
  // compared with the expected order of stopping.
  env.order.add("-- shutdown --");
  logging::Capture cap;
  (*svc)->Shutdown();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto all = env.order.get();
  std::vector<std::string> after(std::find(all.begin(), all.end(), "-- shutdown --") + 1, all.end());
  // This is not the rollback order: the cgroup manager goes before access control and interfaces,
  // and the volume manager comes last, after the image module. A change to one of the two orders
  // does not carry over to the other.
  EXPECT_THAT(after, ElementsAre("cgroup ShutDown", "acl Close", "interface ShutDown", "image Stop",
                                 "resource Stop", "volume Stop"));
  EXPECT_TRUE(HasLine(cap, "shutdown: failed to stop cgroup manager: saver stuck"));
  EXPECT_TRUE(HasLine(cap, "sandbox service shutting down: cleaning up sandboxes"));
  EXPECT_TRUE(HasLine(cap, "sandbox service shutdown complete"));
}

// Every registered sandbox goes through the delete road; one that cannot be deleted costs one
// warning and the managers still stop.
TEST(ServiceLifecycleTest, ShutdownDeletesTheSandboxesFirst) {
  ServiceEnv env;
  env.markPod();
  WriteSurvivingSandbox(env, "sbox-runsc", "runsc", "");
  // Only runsc is configured, so this sandbox has no handler that could delete it. It provides the
  // one failure that the shutdown must get past.
  WriteSurvivingSandbox(env, "sbox-nokata", "kata", "");
  auto handler = std::make_shared<fakes::FakeHandler>();
  auto o = env.options();
  o.factories.runtimeHandlers["runsc"] = [&](const config::Config&, const std::string&,
                                             std::shared_ptr<runtime::BundleLoader>, std::shared_ptr<util::GarbageBin>)
      -> errord::Result<std::shared_ptr<runtime::Handler>> {
    return std::shared_ptr<runtime::Handler>(handler);
  };
  auto svc = env.build(env.writeConfig("[plugin.runtime]\nfilestore_dir = \"" + env.dir.Sub("fs") +
                                       "\"\n[plugin.runtime.runtime_binary]\nrunsc = \"/bin/true\"\n"
                                       "[plugin.resource]\ncgroup_cache_size = 1\n"),
                       std::move(o));
  ASSERT_TRUE(svc.has_value()) << svc.error().Message();
  auto run = std::async(std::launch::async, [&] { return (*svc)->Run(); });
  logging::Capture cap;
  (*svc)->Shutdown();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_THAT(handler->Deleted(), ElementsAre("sbox-runsc"));
  // Gone from the registry, not just stopped: the shutdown takes the complete way of a Delete for
  // each sandbox.
  EXPECT_FALSE(serviceInternals::registry(*Impl(*svc)).Get("sbox-runsc").has_value());
  // Counting first and then looking for the name shows that the only failure is the kata sandbox
  // and that it is not reported twice.
  EXPECT_EQ(CountLines(cap, "shutdown: failed to delete sandbox"), 1);
  EXPECT_TRUE(HasLine(cap, "shutdown: failed to delete sandbox sbox-nokata"));
  EXPECT_THAT(env.order.get(), ::testing::Contains("cgroup ShutDown"));
  EXPECT_THAT(env.order.get(), ::testing::Contains("volume Stop"));
}

// Starts admitted before the shutdown finish before it lists the sandboxes to delete; later
// Starts are refused.
TEST(ServiceLifecycleTest, ShutdownWaitsForAdmittedStartsAndRefusesNewOnes) {
  ServiceEnv env;
  env.markPod();
  auto svc = env.build(env.writeConfig("[plugin.resource]\ncgroup_cache_size = 1\n"));
  ASSERT_TRUE(svc.has_value()) << svc.error().Message();
  auto* impl = Impl(*svc);
  // Stands for a Start in progress. As long as this object lives, the service counts one admitted
  // Start; destroying it ends that Start.
  auto ticket = serviceInternals::admitStart(*impl);
  ASSERT_TRUE(ticket.has_value());
  auto run = std::async(std::launch::async, [&] { return (*svc)->Run(); });
  // On a thread of its own, since Shutdown is expected to block until the ticket held above is
  // given up.
  auto shutdown = std::async(std::launch::async, [&] { (*svc)->Shutdown(); });

  // Once the shutdown has begun, a new Start is refused with UNAVAILABLE.
  ASSERT_TRUE(Eventually([&] { return !serviceInternals::admitStart(*impl).has_value(); }, std::chrono::seconds(5)));
  // Asked once more to get at the error itself, as the polling above only yields yes or no and
  // drops its tickets at once. The status code tells clients that the service is going away, not
  // that their request was wrong.
  auto refused = serviceInternals::admitStart(*impl);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(errord::ToStatus(refused.error()).error_code(), grpc::StatusCode::UNAVAILABLE);

  // It waits for the admitted one.
  EXPECT_EQ(shutdown.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // The managers must still be up while a Start is under way, because that Start may be using
  // them.
  EXPECT_THAT(env.order.get(), ::testing::Not(::testing::Contains("cgroup ShutDown")));
  { auto done = std::move(*ticket); }
  // The block above moved the ticket into a local that ended with the block. Nothing else held the
  // shutdown back, so it has to finish now.
  ASSERT_EQ(shutdown.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_THAT(env.order.get(), ::testing::Contains("cgroup ShutDown"));
}

}  // namespace
}  // namespace corvalod::server
