// The daemon entry with this build's factories except for four neighbours, so that a shutdown
// meets a teardown that cannot finish and a Start that cannot end:
// - "runsc" is the stand-in runtime, deleting in two halves as runc does: the Delete answers once
//   the sandbox has ended, its teardown (access control among the rest) runs behind the answer and
//   is retried while it fails; its launch of a sandbox whose command is "hang" creates the file
//   the sandbox's stdout names and never returns, as a runtime stuck in its launch;
// - access control is the real manager on the daemon's metadata store, with a backend that
//   installs nothing and fails to clean a sandbox up (always, or, when CORVALOD_TEST_ACL_CLEANUP_FAILS
//   names a file, while that file exists), and no DNS proxy;
// - the interface pool is an in-memory stand-in that takes two seconds to stop, as a pool with
//   many endpoints to tear down does, so that retries fall due after access control has closed;
// - the shutdown waits 500 ms for the Starts under way instead of 30 s, and 500 ms for the
//   teardowns instead of a minute.
// Everything else is the production code path (command line, logging, servers, service).
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/corvalod/daemon.h"
#include "internal/logging/logging.h"
#include "service/factories.h"
#include "service/service.h"
#include "pkg/networkmanager/networkacl/acl_manager.h"
#include "pkg/networkmanager/networkacl/backend.h"
#include "test/fakes/neighbour_fakes.h"
#include "test/fakes/standin_handler.h"

namespace corvalod {
namespace {

// The command of a sandbox whose launch never returns.
constexpr const char* kHangCommand = "hang";

class StagedStandin : public fakes::StandinHandler, public runtime::StagedDeleter {
 public:
  using StandinHandler::StandinHandler;
  errord::Error Start(const util::Context& ctx, const runtime::StartConfig& config) override {
    if (config.Command.size() == 1 && config.Command[0] == kHangCommand) {
      logging::Infof("stand-in: the launch of sandbox %s never returns", config.ID);
      // What tells the test that the Start has come this far.
      std::ofstream(config.Stdout).flush();
      std::mutex mu;
      std::condition_variable never;
      std::unique_lock lock(mu);
      never.wait(lock, [] { return false; });
    }
    return StandinHandler::Start(ctx, config);
  }
  errord::Error DeleteSandboxOnly(const util::Context& ctx, const std::string& id) override {
    return Delete(ctx, id);
  }
  errord::Error ReleaseHostState(const std::string&) override { return {}; }
};

// Enforcement that installs nothing and cannot clean a sandbox up.
class UncleanableBackend : public networkacl::Backend {
 public:
  errord::Error applyLocked(const networkacl::persistedEntry&,
                            const networkacl::persistedEntry&) override {
    return {};
  }
  errord::Error rollbackApplyLocked(const networkacl::persistedEntry&,
                                    const networkacl::persistedEntry&) override {
    return {};
  }
  errord::Error cleanupLocked(const std::string&, const networkacl::persistedEntry&) override {
    const char* knob = std::getenv("CORVALOD_TEST_ACL_CLEANUP_FAILS");
    std::error_code ec;
    if (knob != nullptr && *knob != '\0' && !std::filesystem::exists(knob, ec)) return {};
    return errord::Error::New("injected clean-up failure");
  }
  errord::Error applyDomainGrantsLocked(const networkacl::persistedEntry&,
                                        const networkacl::persistedEntry&) override {
    return {};
  }
  errord::Error setDomainGrantExpiriesLocked(
      const networkacl::persistedEntry&, std::span<const networkacl::domainGrantExpiry>) override {
    return {};
  }
  errord::Error forgetInterfaceIndexLocked(int64_t) override { return {}; }
  bool restoreFromStoredEntry() const override { return false; }
  errord::Error close(bool) override { return {}; }
};

class NoDNSProxy : public networkacl::DNSProxy {
 public:
  errord::Error close() override { return {}; }
};

class SlowToStopInterfaces : public fakes::FakeInterfaceManager {
 public:
  errord::Error ShutDown() override {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return FakeInterfaceManager::ShutDown();
  }
};

int Run(int argc, char** argv) {
  server::ServiceOptions options;
  options.factories = server::DefaultFactories();
  options.factories.runtimeHandlers["runsc"] =
      [](const config::Config&, const std::string&, std::shared_ptr<runtime::BundleLoader> loader, std::shared_ptr<util::GarbageBin>)
      -> errord::Result<std::shared_ptr<runtime::Handler>> {
    return std::make_shared<StagedStandin>(std::move(loader));
  };
  options.factories.newNetworkACL = [](const networkacl::Config& c)
      -> errord::Result<std::shared_ptr<networkacl::Manager>> {
    networkacl::Options o;
    o.newBackend = [](const std::string&, const std::array<uint8_t, 4>&)
        -> errord::Result<std::unique_ptr<networkacl::Backend>> {
      return std::unique_ptr<networkacl::Backend>(new UncleanableBackend());
    };
    o.newDNSProxy = [](const networkacl::DNSProxyArgs&)
        -> errord::Result<std::unique_ptr<networkacl::DNSProxy>> {
      return std::unique_ptr<networkacl::DNSProxy>(new NoDNSProxy());
    };
    // One index per endpoint, as the kernel gives: an orphaned entry whose clean-up fails then
    // conflicts with no other sandbox.
    o.linkIndex = [](const std::string& name) -> errord::Result<int64_t> {
      return static_cast<int64_t>(100 + std::hash<std::string>{}(name) % 100000);
    };
    o.pinDir = "/nonexistent/corvalod-test-pins";
    auto m = networkacl::New(c, std::move(o));
    if (!m) return errord::Unexpected(m.error());
    return std::shared_ptr<networkacl::Manager>(*m);
  };
  options.factories.newInterfaceManager = [](const server::InterfaceManagerArgs&)
      -> errord::Result<std::shared_ptr<networkmanager::InterfaceManager>> {
    return std::make_shared<SlowToStopInterfaces>();
  };
  options.shutdownStartWait = std::chrono::milliseconds(500);
  options.shutdownTeardownWait = std::chrono::milliseconds(500);
  return cmd::Main(std::vector<std::string>(argv, argv + argc), std::move(options));
}

}  // namespace
}  // namespace corvalod

int main(int argc, char** argv) { return corvalod::Run(argc, argv); }
