/*
 * Turns a Config into a running image module and takes it down again. NewModule first checks the
 * values that need no disk access, then builds the optional registry client, the daemon manager,
 * the OCI manager and the worker, each step receiving what the earlier ones made. The registry
 * client is shared by its users and may be null. The health flag is raised only after the last
 * step, and Stop lowers it before closing the worker and the OCI manager.
 */
#include "pkg/imagemanager/image_module.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <regex>

#include "internal/logging/logging.h"
#include "internal/util/path.h"
#include "internal/util/strings.h"
#include "pkg/imagemanager/brisvelfs/daemon.h"
#include "pkg/imagemanager/brisvelfs/manager.h"
#include "pkg/imagemanager/brisvelfs/mounts.h"
#include "pkg/imagemanager/imageregistry/client.h"
#include "pkg/imagemanager/nydus/client.h"

namespace corvalod::imagemanager {
namespace {

using errord::Error;
using errord::Errorf;

// A base-10 integer of 64 bits with an optional sign, as a whole.
std::optional<int64_t> parseInt64(std::string_view s) {
  // std::from_chars takes a leading minus but no plus, so one plus is removed here: "+7" reads as
  // 7, while "++1" is refused on the next line.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Both tests are needed. from_chars stops at the first non-digit and reports success, so
  // "512MiB" would read as 512; the leftover text makes it nullopt, and parseMemorySize goes on to
  // its unit pattern.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The daemons' bootstrap fetch through the Nydus registry client.
class daemonBootstrapFetcher final : public brisvelfs::NydusClient {
 public:
  // Shares ownership of the client, so it stays alive while a daemon manager holds this adapter.
  explicit daemonBootstrapFetcher(std::shared_ptr<nydus::RegistryClient> client) : client_(std::move(client)) {}
  errord::Result<Bootstrap> FetchAndExtractBootstrapWithImageConfig(const util::Context& ctx,
                                                                    const std::string& imageURL,
                                                                    const std::string& outputDir,
                                                                    const std::string& proxyURL) override {
    auto r = client_->FetchAndExtractBootstrapWithImageConfig(ctx, imageURL, outputDir, proxyURL);
    if (!r) return r.error();
    // The result is a local value, so its members can be moved out instead of copied.
    return Bootstrap{std::move(r->Path), std::move(r->Env), std::move(r->ImageProcess)};
  }

 private:
  std::shared_ptr<nydus::RegistryClient> client_;
};

}  // namespace

errord::Result<int64_t> parseMemorySize(const std::string& text) {
  const std::string s(util::TrimSpace(text));
  if (s.empty() || s == "0") return int64_t{0};
  // Plain integers are returned as they are, negative ones included: "-1" gives -1. The unit
  // pattern below has no sign, so "-5MiB" is refused.
  if (auto v = parseInt64(s)) return *v;
  // Digits are required before the point, so "1.5GiB" matches and ".5GiB" does not. Being static,
  // the pattern is compiled once.
  static const std::regex re(R"(^(\d+(?:\.\d+)?)\s*(B|KiB|MiB|GiB|TiB|KB|MB|GB|TB)$)",
                             std::regex::ECMAScript | std::regex::icase);
  std::smatch m;
  if (!std::regex_match(s, m, re)) return Errorf("unsupported format, use e.g. 512MiB, 2GiB, or plain bytes");
  const std::string number = m[1].str();
  const std::string unit = util::ToLower(m[2].str());
  double value = 0;
  // from_chars ignores the locale, so the decimal separator is a point on every host.
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return Errorf("parse number %q: value out of range", number);
  }
  if (ec != std::errc() || end != number.data() + number.size()) {
    return Errorf("parse number %q: invalid syntax", number);
  }
  static const std::pair<const char*, double> units[] = {
      {"b", 1},          {"kb", 1e3},          {"mb", 1e6},          {"gb", 1e9},          {"tb", 1e12},
      {"kib", 1024.0},   {"mib", 1048576.0},   {"gib", 1073741824.0}, {"tib", 1099511627776.0},
  };
  // The pattern admits only the units listed in the table, so a match always replaces this
  // starting value.
  double mult = 1;
  for (const auto& [name, f] : units) {
    if (unit == name) mult = f;
  }
  // A fraction of a byte is cut off: "0.3KiB" is 307.2 and becomes 307.
  const double product = std::trunc(value * mult);
  // 2^63 is the first double past the range.
  if (!(product < 9223372036854775808.0)) return Errorf("memory size %q exceeds the 64-bit range", s);
  // The value is below 2^63 and not negative, so the cast is defined. "8388607TiB" still passes,
  // while "8388608TiB" is exactly 2^63 and was refused above.
  return static_cast<int64_t>(product);
}

// Concurrent callers wait in call_once until the first has finished. The health flag drops first,
// so Healthy is already false while the stores close. The worker was built over the OCI manager
// and is therefore closed before it. Errors from either Close are dropped.
void ImageModule::Stop() {
  std::call_once(closedOnce, [this] {
    healthy.store(false);
    if (worker) (void)worker->Close();
    if (ociMgr) (void)ociMgr->Close();
  });
}

// A module without a daemon manager has nothing to reconcile and reports no error.
Error ImageModule::ReconcileRecoveredDaemons() { return mgr ? mgr->ReconcileRecoveredDaemons() : Error(); }

errord::Result<std::shared_ptr<ImageModule>> NewModule(Config cfg) {
  if (cfg.Root.empty()) return Errorf("imagemanager: Root is required");
  if (cfg.BrisvelFsBin.empty()) cfg.BrisvelFsBin = kDefaultBrisvelFsBin;
  // Parsed before anything is built, so a bad limit leaves no root directory behind.
  auto limit = parseMemorySize(cfg.CgroupMemoryLimit);
  if (!limit) return Errorf("imagemanager: parse cgroup_memory_limit %q: %w", cfg.CgroupMemoryLimit, limit.error());

  // Both pointers stay null when no credentials path is set or the client cannot be built. The
  // code below passes them on in either case.
  std::shared_ptr<imageregistry::Client> registry;
  std::shared_ptr<nydus::RegistryClient> nydusClient;
  if (!cfg.RegistryAuthsPath.empty()) {
    auto c = imageregistry::NewClient(cfg.RegistryAuthsPath);
    if (!c) {
      logging::Warnf("imagemanager: registry client init failed (%v); proceeding without registry auth", c.error());
    } else {
      registry = *c;
      // One registry client for the OCI manager, the service's Nydus detection and the daemons'
      // bootstrap fetches.
      nydusClient = nydus::NewRegistryClientFromShared(registry);
    }
  }

  auto module = std::make_shared<ImageModule>();
  // Copied after the default program path was filled in, so module->cfg shows the path in use.
  module->cfg = cfg;
  module->cgroupMemoryLimit = *limit;

  // The daemons' /proc/<pid>/exe names the resolved program, so the manager gets that path.
  auto daemons = brisvelfs::NewManager(brisvelfs::ManagerConfig{
      .Context = util::Background(),
      .Root = cfg.Root,
      .OSSCfgPath = cfg.OSSTemplate,
      .NydusCfgPath = cfg.NydusTemplate,
      .BinPath = brisvelfs::ResolveBinPath(cfg.BrisvelFsBin),
      .NydusClient = nydusClient ? std::make_shared<daemonBootstrapFetcher>(nydusClient) : nullptr,
      .OSSAuthsPath = cfg.OSSAuthsPath,
      .RegistryAuthsPath = cfg.RegistryAuthsPath,
      .CgroupMemoryLimit = *limit,
      .DisableCgroup = cfg.DisableCgroup,
  });
  if (!daemons) return Errorf("imagemanager: brisvelfs manager: %w", daemons.error());
  module->mgr = *daemons;
  module->nydusClient = nydusClient;
  // One object serves as both the Nydus and the OSS mounter of the worker.
  auto mounts = std::make_shared<brisvelfs::DaemonMounts>(*daemons);

  auto oci = oci::NewManager(cfg.Root, cfg.NydusTemplate, registry);
  if (!oci) return Errorf("imagemanager: oci manager: %w", oci.error());
  module->ociMgr = std::shared_ptr<oci::Manager>(std::move(*oci));

  auto worker = api::NewHttpWorker(api::HttpWorkerConfig{
      .Manager = module->mgr,
      .OCIManager = module->ociMgr,
      .NydusClient = nydusClient,
      .NydusSuffix = cfg.NydusSuffix,
      .DBPath = util::Join(cfg.Root, "mount_records.db"),
      .Nydus = mounts,
      .OSS = mounts,
  });
  // The OCI manager is already open at this point, so it is closed explicitly before the
  // half-built module is dropped.
  if (!worker) {
    (void)module->ociMgr->Close();
    return Errorf("imagemanager: http worker: %w", worker.error());
  }
  module->worker = *worker;
  module->healthy.store(true);
  return module;
}

}  // namespace corvalod::imagemanager
