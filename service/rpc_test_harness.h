// A test harness for the service's RPCs: the real sandboxService, built by NewSandboxService from a
// configuration file in a temporary directory, with fakes for every neighbour and the stand-in
// runtime (real child processes) for "runsc" and "runc", served over a real gRPC Unix socket and
// driven through the API test client.
//
// The fakes of the undo-relevant operations also write one line each into a shared, ordered log
// ("runtime.Delete <id>", "iface.Deactivate", "acl.Remove <id>", ...), so a test can check the
// order in which Start's undo or Delete's road touched them across components.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include "pkg/errord/errord.h"
#include "service/service.h"
#include "service/service_internals_for_test.h"
#include "test/fakes/image_service_fake.h"
#include "test/fakes/neighbour_fakes.h"
#include "test/fakes/standin_handler.h"
#include "test/support/client/api_client.h"
#include "test/support/temp_dir.h"

namespace corvalod::server::testing {

using namespace std::chrono_literals;

// The shared ordered log.
class EventLog {
 public:
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class LoggedCgroupManager : public fakes::FakeCgroupManager {
 public:
  explicit LoggedCgroupManager(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
  errord::Error Recycle(const std::string& path) override {
    log_->Add("cgroup.Recycle");
    hook();
    return FakeCgroupManager::Recycle(path);
  }
  // Called inside every Recycle, e.g. to hold a teardown; set before the calls it concerns. The
  // test thread sets it while teardown workers call it, and the calls that order the two pass
  // through gRPC, which ThreadSanitizer cannot see into: the hook is swapped and read under a
  // lock of its own, and called outside it, since a hook may block.
  class Hook {
   public:
    Hook& operator=(std::function<void()> fn) {
      auto next = fn ? std::make_shared<const std::function<void()>>(std::move(fn)) : nullptr;
      std::lock_guard lock(mu_);
      fn_ = std::move(next);
      return *this;
    }
    void operator()() const {
      std::shared_ptr<const std::function<void()>> fn;
      {
        std::lock_guard lock(mu_);
        fn = fn_;
      }
      if (fn) (*fn)();
    }

   private:
    mutable std::mutex mu_;
    std::shared_ptr<const std::function<void()>> fn_;
  };
  Hook hook;
  // What LeaseHeadroom answers: 0 (the pool cannot tell) unless a test sets it.
  std::atomic<int64_t> headroom{0};
  int64_t LeaseHeadroom() const override { return headroom.load(); }

 private:
  std::shared_ptr<EventLog> log_;
};

class LoggedInterfaceManager : public fakes::FakeInterfaceManager {
 public:
  explicit LoggedInterfaceManager(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
  errord::Error Deactivate(const std::string& l) override {
    log_->Add("iface.Deactivate");
    return FakeInterfaceManager::Deactivate(l);
  }
  errord::Error Release(const std::string& l) override {
    log_->Add("iface.Release");
    return FakeInterfaceManager::Release(l);
  }
  errord::Error Discard(const std::string& l) override {
    log_->Add("iface.Discard");
    return FakeInterfaceManager::Discard(l);
  }
  // What LeaseHeadroom answers: 0 (the pool cannot tell) unless a test sets it.
  std::atomic<int64_t> headroom{0};
  int64_t LeaseHeadroom() const override { return headroom.load(); }

 private:
  std::shared_ptr<EventLog> log_;
};

class LoggedACLManager : public fakes::FakeACLManager {
 public:
  explicit LoggedACLManager(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
  errord::Error Register(const networkacl::Binding& b, const networkacl::Policy& p) override {
    log_->Add("acl.Register " + b.SandboxID);
    return FakeACLManager::Register(b, p);
  }
  errord::Error Remove(const std::string& id) override {
    log_->Add("acl.Remove " + id);
    return FakeACLManager::Remove(id);
  }

 private:
  std::shared_ptr<EventLog> log_;
};

class LoggedXPUManager : public fakes::FakeXPUManager {
 public:
  explicit LoggedXPUManager(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
  void Release(const std::string& id) override {
    log_->Add("xpu.Release " + id);
    FakeXPUManager::Release(id);
  }

 private:
  std::shared_ptr<EventLog> log_;
};

class LoggedNATBackend : public fakes::FakeNATBackend {
 public:
  explicit LoggedNATBackend(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
  errord::Error CleanupDNATRule(const std::string& p, uint16_t d, const std::string& ip,
                                uint16_t t) override {
    log_->Add("nat.CleanupDNATRule");
    return FakeNATBackend::CleanupDNATRule(p, d, ip, t);
  }

 private:
  std::shared_ptr<EventLog> log_;
};

class LoggedImageService : public fakes::FakeImageService {
 public:
  explicit LoggedImageService(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
  errord::Error UmountOCI(const imagemanager::api::OCIUmountRequest& req) override {
    log_->Add("image.UmountOCI");
    return FakeImageService::UmountOCI(req);
  }

 private:
  std::shared_ptr<EventLog> log_;
};

class LoggedStandin : public fakes::StandinHandler {
 public:
  LoggedStandin(std::shared_ptr<const runtime::OciLoader> loader, std::shared_ptr<EventLog> log)
      : StandinHandler(std::move(loader)), log_(std::move(log)) {}
  errord::Error Delete(const util::Context& ctx, const std::string& id) override {
    log_->Add("runtime.Delete " + id);
    return StandinHandler::Delete(ctx, id);
  }

 private:
  std::shared_ptr<EventLog> log_;
};

// A stand-in whose Delete comes in two halves, as runc's does: the stand-in's own Delete ends the
// sandbox, the release of the host state and the stop signal are only logged.
class StagedStandin : public LoggedStandin,
                      public runtime::StagedDeleter,
                      public runtime::StopSignaller {
 public:
  errord::Error SignalStop(const util::Context&, const std::string& id) override {
    log_->Add("runtime.SignalStop " + id);
    return {};
  }
  StagedStandin(std::shared_ptr<const runtime::OciLoader> loader, std::shared_ptr<EventLog> log)
      : LoggedStandin(std::move(loader), log), log_(std::move(log)) {}
  errord::Error DeleteSandboxOnly(const util::Context& ctx, const std::string& id) override {
    return Delete(ctx, id);
  }
  errord::Error ReleaseHostState(const std::string& id) override {
    log_->Add("runtime.ReleaseHostState " + id);
    return {};
  }

 private:
  std::shared_ptr<EventLog> log_;
};

// The two-halved stand-in that also waits out a grace period as runc's handler does, logged as
// "runtime.AwaitStop <id>".
class GracefulStandin : public StagedStandin, public runtime::GracefulStopper {
 public:
  GracefulStandin(std::shared_ptr<const runtime::OciLoader> loader, std::shared_ptr<EventLog> log)
      : StagedStandin(std::move(loader), log), log_(std::move(log)) {}
  void AwaitStop(const util::Context&, const std::string& id) override {
    log_->Add("runtime.AwaitStop " + id);
  }

 private:
  std::shared_ptr<EventLog> log_;
};

class FakeImageModule : public imagemanager::Module {
 public:
  explicit FakeImageModule(std::shared_ptr<imagemanager::api::Service> svc) : svc_(std::move(svc)) {}
  std::shared_ptr<imagemanager::api::Service> Service() override { return svc_; }
  bool Healthy() const override { return !stopped_; }
  void Stop() override { stopped_ = true; }
  errord::Error ReconcileRecoveredDaemons() override { return {}; }

 private:
  std::shared_ptr<imagemanager::api::Service> svc_;
  std::atomic<bool> stopped_{false};
};

struct HarnessOptions {
  bool acl = false;
  bool disableCgroup = false;
  bool resourceModule = false;
  bool filestore = true;
  // The "runc" stand-in deletes in two halves (a runtime::StagedDeleter).
  bool stagedRunc = false;
  // ... and waits out a grace period first (a runtime::GracefulStopper), as runc's handler does.
  bool gracefulRunc = false;
  // Extra TOML lines appended to the configuration.
  std::string extraToml;
  // When set, the GPU allocator (from the runsc program path and the sandbox root) instead of the
  // logged fake, and the handler of "runsc" instead of the stand-in.
  std::function<std::shared_ptr<xpumanager::Manager>(const std::string&, const std::string&)>
      xpuManager;
  std::function<errord::Result<std::shared_ptr<runtime::Handler>>(
      const config::Config&, const std::string&, std::shared_ptr<runtime::BundleLoader>, std::shared_ptr<util::GarbageBin>)>
      runscHandler;
  // When set, builds network access control instead of the logged fake.
  std::function<errord::Result<std::shared_ptr<networkacl::Manager>>(const networkacl::Config&)>
      newNetworkACL;
  // When not zero, how long the shutdown waits for the teardowns behind answered Deletes.
  std::chrono::nanoseconds shutdownTeardownWait{0};
  // When not zero, how long the shutdown waits for the Starts under way.
  std::chrono::nanoseconds shutdownStartWait{0};
  // When not zero, max_instance_num.
  int64_t maxInstances = 0;
  // When not zero, start_concurrency.
  int64_t startConcurrency = 0;
  // When set, changes what Start uses (a collaborator no configuration leaves out, a test hook)
  // once the service is built and before it runs or serves. Nothing changes it later: gRPC's
  // threads read it without a lock, and the order between a test's change and the request that
  // reads it would pass only through gRPC, where ThreadSanitizer cannot see it.
  std::function<void(startCollaborators&)> adjustStart;
};

class Harness {
 public:
  explicit Harness(HarnessOptions opts = {}) : opts_(opts) {}

  ~Harness() { Down(); }

  void Up() {
    log = std::make_shared<EventLog>();
    cgroup = std::make_shared<LoggedCgroupManager>(log);
    iface = std::make_shared<LoggedInterfaceManager>(log);
    acl = std::make_shared<LoggedACLManager>(log);
    xpu = std::make_shared<LoggedXPUManager>(log);
    images = std::make_shared<LoggedImageService>(log);
    resourceMod = std::make_shared<fakes::FakeResourceModule>();
    nat = std::make_shared<LoggedNATBackend>(log);
    natRegistry.Register("iptables", nat);

    const std::string configPath = dir.Sub("config.toml");
    {
      std::ofstream out(configPath);
      out << "rootDir = \"" << dir.Sub("root") << "\"\n"
          << "storeDir = \"" << dir.Sub("store") << "\"\n"
          << "[plugin.runtime]\n";
      if (opts_.filestore) out << "filestore_dir = \"" << dir.Sub("filestore") << "\"\n";
      out << "runtime_binary = { runsc = \"/bin/true\", runc = \"/bin/true\" }\n"
          << "[plugin.resource]\n"
          << "cgroup_cache_size = 2\n"
          << "interface_cache_size = 2\n"
          << "disable_cgroup = " << (opts_.disableCgroup ? "true" : "false") << "\n";
      if (opts_.maxInstances != 0) out << "max_instance_num = " << opts_.maxInstances << "\n";
      if (opts_.startConcurrency != 0) {
        out << "start_concurrency = " << opts_.startConcurrency << "\n";
      }
      out
          << "[plugin.network]\n"
          << "enable_network_acl = " << (opts_.acl ? "true" : "false") << "\n";
      if (opts_.resourceModule) {
        out << "[plugin.node_resource]\nsock_path = \"" << dir.Sub("node.sock") << "\"\n";
      }
      out << opts_.extraToml;
    }

    ServiceOptions so;
    so.hostname = [] { return errord::Result<std::string>("testhost"); };
    so.registry.HousekeepingInterval = 50ms;
    so.factories.newXPUManager = [this](const std::string&, const std::string&) { return xpu; };
    so.factories.newResourceModule = [this](const std::string&, const std::string&)
        -> errord::Result<std::shared_ptr<resourcemanager::Module>> { return resourceMod; };
    so.factories.newImageModule = [this](const imagemanager::Config&)
        -> errord::Result<std::shared_ptr<imagemanager::Module>> {
      return std::make_shared<FakeImageModule>(images);
    };
    so.factories.newCgroupManager = [this](std::shared_ptr<store::DbStore>,
                                           const config::ResourceConfig&, int64_t)
        -> errord::Result<std::shared_ptr<cgroupmanager::CgroupManager>> { return cgroup; };
    so.factories.newInterfaceManager = [this](const InterfaceManagerArgs&)
        -> errord::Result<std::shared_ptr<networkmanager::InterfaceManager>> { return iface; };
    so.factories.newNetworkACL = [this](const networkacl::Config&)
        -> errord::Result<std::shared_ptr<networkacl::Manager>> { return acl; };
    so.factories.natBackends = &natRegistry;
    for (const std::string name : {"runsc", "runc"}) {
      so.factories.runtimeHandlers[name] =
          [this, name](const config::Config&, const std::string&,
                       std::shared_ptr<runtime::BundleLoader> loader, std::shared_ptr<util::GarbageBin>)
          -> errord::Result<std::shared_ptr<runtime::Handler>> {
        std::shared_ptr<LoggedStandin> handler;
        if (name == "runc" && opts_.gracefulRunc) {
          handler = std::make_shared<GracefulStandin>(loader, log);
        } else if (name == "runc" && opts_.stagedRunc) {
          handler = std::make_shared<StagedStandin>(loader, log);
        } else {
          handler = std::make_shared<LoggedStandin>(loader, log);
        }
        std::lock_guard lock(mu_);
        runtimes[name] = handler;
        return std::shared_ptr<runtime::Handler>(handler);
      };
    }

    if (opts_.xpuManager) so.factories.newXPUManager = opts_.xpuManager;
    if (opts_.runscHandler) so.factories.runtimeHandlers["runsc"] = opts_.runscHandler;
    if (opts_.newNetworkACL) so.factories.newNetworkACL = opts_.newNetworkACL;
    if (opts_.shutdownTeardownWait.count() != 0) {
      so.shutdownTeardownWait = opts_.shutdownTeardownWait;
    }
    if (opts_.shutdownStartWait.count() != 0) so.shutdownStartWait = opts_.shutdownStartWait;

    auto built = NewSandboxService(dir.Sub("etc"), configPath, std::move(so));
    ASSERT_TRUE(built.has_value()) << built.error().Message();
    service = std::move(*built);
    svc = dynamic_cast<sandboxService*>(service.get());
    ASSERT_NE(svc, nullptr);
    if (opts_.adjustStart) opts_.adjustStart(serviceInternals::startBeforeServing(*svc));

    runner = std::jthread([this] { (void)service->Run(); });
    for (int i = 0; i < 500 && !serviceInternals::recoveryReady(*svc).load(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(serviceInternals::recoveryReady(*svc).load());

    socket = dir.Sub("api.sock");
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + socket, grpc::InsecureServerCredentials());
    ASSERT_FALSE(service->RegisterServer(builder, {}));
    server = builder.BuildAndStart();
    ASSERT_NE(server, nullptr);
    auto dialed = testsupport::ApiClient::Dial(socket);
    ASSERT_TRUE(dialed.has_value()) << dialed.error().Message();
    client = std::move(*dialed);
  }

  void Down() {
    client.reset();
    if (server) {
      server->Shutdown(std::chrono::system_clock::now() + 5s);
      server->Wait();
    }
    if (service && !shutDown_) {
      service->Shutdown();
      shutDown_ = true;
    }
    if (runner.joinable()) runner.join();
    server.reset();
    service.reset();
    svc = nullptr;
  }

  // The daemon's shutdown, while the server still answers.
  void ShutdownService() {
    if (service && !shutDown_) {
      service->Shutdown();
      shutDown_ = true;
    }
  }

  std::shared_ptr<LoggedStandin> runtimeOf(const std::string& name) {
    std::lock_guard lock(mu_);
    return runtimes[name];
  }

  // A folder of the test's that none of the daemon's folders is in, for a request to name.
  std::string HostFolder(const std::string& name) const {
    const std::string path = dir.Sub("host/" + name);
    std::filesystem::create_directories(path);
    return path;
  }
  // A start request for `runtime` that runs `command`, with a LOCAL root filesystem (beside the
  // daemon's folders: one that held them would be refused).
  v1::StartRequest Request(const std::string& id, std::vector<std::string> command,
                           const std::string& runtimeName = "runsc") {
    v1::StartRequest req;
    req.set_sandbox_id(id);
    req.set_runtime(runtimeName);
    req.mutable_rootfs()->set_type(v1::LOCAL);
    req.mutable_rootfs()->set_path(HostFolder("rootfs"));
    for (auto& c : command) req.add_command(std::move(c));
    return req;
  }
  // The same with an image root filesystem through the fake image service.
  v1::StartRequest ImageRequest(const std::string& id, std::vector<std::string> command,
                                const std::string& runtimeName = "runsc") {
    v1::StartRequest req = Request(id, std::move(command), runtimeName);
    req.mutable_rootfs()->Clear();
    req.mutable_rootfs()->set_type(v1::IMAGE);
    req.mutable_rootfs()->set_image_url("registry.test/app:1");
    return req;
  }

  std::string BundleDir(const std::string& id) const { return dir.Sub("root/containers/" + id); }

  // What this harness was built with, e.g. to build another like it.
  const HarnessOptions& options() const { return opts_; }

  testsupport::TempDir dir;
  std::shared_ptr<EventLog> log;
  std::shared_ptr<LoggedCgroupManager> cgroup;
  std::shared_ptr<LoggedInterfaceManager> iface;
  std::shared_ptr<LoggedACLManager> acl;
  std::shared_ptr<LoggedXPUManager> xpu;
  std::shared_ptr<LoggedImageService> images;
  std::shared_ptr<fakes::FakeResourceModule> resourceMod;
  std::shared_ptr<LoggedNATBackend> nat;
  networkmanager::NatBackendRegistry natRegistry;
  std::map<std::string, std::shared_ptr<LoggedStandin>> runtimes;  // guarded by mu_
  std::unique_ptr<SandboxService> service;
  sandboxService* svc = nullptr;
  std::jthread runner;
  std::string socket;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<testsupport::ApiClient> client;

 private:
  HarnessOptions opts_;
  std::mutex mu_;
  bool shutDown_ = false;
};

// Waits until `pred` holds; false after `timeout`.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = 10s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

}  // namespace corvalod::server::testing
