// The daemon entry with this build's factories except for four neighbours, so that a shutdown
// meets a teardown that cannot finish:
// - "runsc" is the stand-in runtime, deleting in two halves as runc does: the Delete answers once
//   the sandbox has ended, its teardown (access control among the rest) runs behind the answer and
//   is retried while it fails;
// - access control is the real manager on the daemon's metadata store, with a backend that
//   installs nothing and always fails to clean a sandbox up, and no DNS proxy;
// - the interface pool is an in-memory stand-in that takes two seconds to stop, as a pool with
//   many endpoints to tear down does, so that retries fall due after access control has closed;
// - the shutdown waits 500 ms for the teardowns instead of a minute.
// Everything else is the production code path (command line, logging, servers, service).
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/corvalod/daemon.h"
#include "service/factories.h"
#include "service/service.h"
#include "pkg/networkmanager/networkacl/acl_manager.h"
#include "pkg/networkmanager/networkacl/backend.h"
#include "test/fakes/neighbour_fakes.h"
#include "test/fakes/standin_handler.h"

namespace corvalod {
namespace {

class StagedStandin : public fakes::StandinHandler, public runtime::StagedDeleter {
 public:
  using StandinHandler::StandinHandler;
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
    return errord::Error::New("injected clean-up failure");
  }
  errord::Error applyDomainGrantsLocked(const networkacl::persistedEntry&,
                                        const networkacl::persistedEntry&) override {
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
      [](const config::Config&, const std::string&, std::shared_ptr<runtime::BundleLoader> loader)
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
    o.linkIndex = [](const std::string&) -> errord::Result<int64_t> { return 100; };
    o.pinDir = "/nonexistent/corvalod-test-pins";
    auto m = networkacl::New(c, std::move(o));
    if (!m) return errord::Unexpected(m.error());
    return std::shared_ptr<networkacl::Manager>(*m);
  };
  options.factories.newInterfaceManager = [](const server::InterfaceManagerArgs&)
      -> errord::Result<std::shared_ptr<networkmanager::InterfaceManager>> {
    return std::make_shared<SlowToStopInterfaces>();
  };
  options.shutdownTeardownWait = std::chrono::milliseconds(500);
  return cmd::Main(std::vector<std::string>(argv, argv + argc), std::move(options));
}

}  // namespace
}  // namespace corvalod

int main(int argc, char** argv) { return corvalod::Run(argc, argv); }
