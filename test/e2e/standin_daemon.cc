// The daemon entry with this build's factories plus the stand-in runtime as "runsc": the daemon
// the end-to-end tests start while no real runtime is linked in. Everything but the runtime is
// the production code path (command line, logging, servers, service, pools).
#include <memory>
#include <string>
#include <vector>

#include "cmd/corvalod/daemon.h"
#include "internal/server/factories.h"
#include "internal/server/service.h"
#include "test/fakes/standin_handler.h"

namespace corvalod {
namespace {

int Run(int argc, char** argv) {
  server::ServiceOptions options;
  options.factories = server::DefaultFactories();
  options.factories.runtimeHandlers["runsc"] =
      [](const config::Config&, const std::string&, std::shared_ptr<runtime::BundleLoader> loader)
      -> errord::Result<std::shared_ptr<runtime::Handler>> {
    return std::make_shared<fakes::StandinHandler>(std::move(loader));
  };
  return cmd::Main(std::vector<std::string>(argv, argv + argc), std::move(options));
}

}  // namespace
}  // namespace corvalod

int main(int argc, char** argv) { return corvalod::Run(argc, argv); }
