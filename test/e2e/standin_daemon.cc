// The daemon entry with this build's factories plus the stand-in runtime as "runsc": the daemon
// the end-to-end tests start while no real runtime is linked in. Everything but the runtime is
// the production code path (command line, logging, servers, service, pools).
//
// With CORVALOD_STANDIN_GUEST naming the stand-in guest program, the runtime runs each command
// behind its sandbox's TAP (the handler's TAP mode) and records its children below the root
// directory, so that a daemon started after a kill adopts the sandboxes still running.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cmd/corvalod/daemon.h"
#include "service/factories.h"
#include "service/service.h"
#include "test/fakes/standin_handler.h"

namespace corvalod {
namespace {

int Run(int argc, char** argv) {
  server::ServiceOptions options;
  options.factories = server::DefaultFactories();
  options.factories.runtimeHandlers["runsc"] =
      [](const config::Config& cfg, const std::string&,
         std::shared_ptr<runtime::BundleLoader> loader, std::shared_ptr<util::GarbageBin>)
      -> errord::Result<std::shared_ptr<runtime::Handler>> {
    fakes::StandinHandler::Options standin;
    if (const char* guest = std::getenv("CORVALOD_STANDIN_GUEST"); guest && *guest) {
      standin.guestProgram = guest;
      standin.stateDir = cfg.RootDir + "/standin-guests";
    }
    return std::make_shared<fakes::StandinHandler>(std::move(loader), std::move(standin));
  };
  return cmd::Main(std::vector<std::string>(argv, argv + argc), std::move(options));
}

}  // namespace
}  // namespace corvalod

int main(int argc, char** argv) { return corvalod::Run(argc, argv); }
