// The builder of the runtimes: one handler per runtime_binary entry, each over its own bundle
// generator, with retries for the required runsc.

#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "internal/logging/logging.h"
#include "internal/util/backoff.h"
#include "internal/util/fileutil.h"
#include "pkg/errord/format.h"
#include "pkg/runtime/bundle_loader.h"
#include "service/runtimecatalog/runtime_catalog.h"
#include "service/service.h"
#include "service/service_builders.h"

namespace corvalod::server {
namespace {

constexpr auto kRuntimeHandlerDeadline = std::chrono::seconds(30);
// The pause doubles from 100 ms for as long as it is below 5 s, so it settles at 6.4 s.
constexpr auto kRuntimeHandlerInitialBackoff = std::chrono::milliseconds(100);
constexpr auto kRuntimeHandlerMaxBackoff = std::chrono::milliseconds(6400);

// Go's %v of a map[string]string: "map[a:x b:y]", keys in order.
std::string FormatStringMap(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += " ";
    first = false;
    out += k + ":" + v;
  }
  return out + "]";
}

// One pass over runtime_binary that tries every handler still missing. False while the required
// runsc is missing; an optional runtime that does not load leaves the pass complete.
bool loadRuntimeHandlersOnce(buildContext& b, sandbox::HandlerMap& handlers) {
  const bool disableCgroup = b.cfg.PluginConfig.ResourceConfig.DisableCgroup;
  bool complete = true;
  for (const auto& [name, binary] : b.cfg.PluginConfig.RuntimeConfig.RuntimeBinary) {
    const runtime::Traits traits = runtimeTraits(name);
    if (disableCgroup && !traits.RunsWithoutCgroup) {
      logging::Warnf(
          "runtime %v is not registered: experimental cgroup-disabled mode currently supports "
          "only runsc",
          name);
      continue;
    }
    if (handlers.Has(name)) continue;
    auto handler = newRuntimeHandler(b.factories, b.cfg, binary, name, b.garbage);
    if (handler) {
      logging::Infof("loaded runtime handler for %v", name);
      handlers.Set(name, *handler);
    } else if (traits.Default) {
      logging::Warnf("load required runtime %v handler failed: %v", name, handler.error());
      complete = false;
    } else {
      logging::Warnf("optional runtime %v is unavailable: %v", name, handler.error());
    }
  }
  return complete;
}

}  // namespace

void loadRuntimeHandlers(buildContext& b, const ServiceClock& clock,
                         sandbox::HandlerMap& handlers) {
  auto now = [&clock] { return clock.now ? clock.now() : std::chrono::steady_clock::now(); };
  auto sleep = [&clock](std::chrono::nanoseconds d) {
    if (clock.sleep) {
      clock.sleep(d);
    } else {
      std::this_thread::sleep_for(d);
    }
  };

  logging::Debugf("loading runtime handlers: %v",
                  FormatStringMap(b.cfg.PluginConfig.RuntimeConfig.RuntimeBinary));
  if (auto err = util::MkdirPrivate(b.sandboxRoot)) {
    logging::Errorf("create sandboxes dir failed: %v", err);
  }
  const auto deadline = now() + kRuntimeHandlerDeadline;
  util::Backoff backoff(kRuntimeHandlerInitialBackoff, 2, kRuntimeHandlerMaxBackoff);
  bool complete = loadRuntimeHandlersOnce(b, handlers);
  while (!complete && now() <= deadline) {
    sleep(backoff.Next());
    complete = loadRuntimeHandlersOnce(b, handlers);
  }
  if (!complete) {
    logging::Errorf("timeout waiting for runtime handlers after %v",
                    std::chrono::nanoseconds(kRuntimeHandlerDeadline));
  }
}

errord::Result<std::shared_ptr<runtime::Handler>> newRuntimeHandler(
    const ServiceFactories& factories, const config::Config& cfg, const std::string& binary,
    const std::string& runtimeName, std::shared_ptr<util::GarbageBin> garbage) {
  struct stat st;
  if (::stat(binary.c_str(), &st) != 0) {
    return errord::Unexpected(
        errord::Errorf("stat %s: %w", binary, errord::Error::FromErrno(errno)));
  }
  const runtime::Traits traits = runtimeTraits(runtimeName);
  if (traits.Name.empty()) return errord::Unexpected(errord::Error(errord::ErrNotImplemented));
  std::string baseFile;
  // A runtime that always starts from its built-in base specification ignores basic_spec.
  if (traits.BaseSpecFromConfig) {
    auto it = cfg.PluginConfig.RuntimeConfig.BasicSpec.find(runtimeName);
    if (it != cfg.PluginConfig.RuntimeConfig.BasicSpec.end()) baseFile = it->second;
  }
  auto loader = runtime::NewBundleLoader(baseFile, sandboxRootOf(cfg.RootDir));
  if (!loader) return errord::Unexpected(loader.error());
  auto factory = factories.runtimeHandlers.find(runtimeName);
  if (factory == factories.runtimeHandlers.end() || !factory->second) {
    return errord::Unexpected(notSupportedByBuild("runtime " + runtimeName));
  }
  return factory->second(cfg, binary, *loader, garbage);
}

}  // namespace corvalod::server
