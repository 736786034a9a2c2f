// The daemon entry with this build's factories and the runc runtime: what the end-to-end test
// and the benchmark start until the daemon's own factories name runc.
#include <memory>
#include <string>
#include <vector>

#include "cmd/corvalod/daemon.h"
#include "internal/server/factories.h"
#include "internal/server/service.h"
#include "pkg/runtime/runc/handler.h"

int main(int argc, char** argv) {
  corvalod::server::ServiceOptions options;
  options.factories = corvalod::server::DefaultFactories();
  options.factories.runtimeHandlers["runc"] = corvalod::runtime::runc::NewRuntimeHandler;
  return corvalod::cmd::Main(std::vector<std::string>(argv, argv + argc), std::move(options));
}
