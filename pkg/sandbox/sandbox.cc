/*
 * Turns sandbox records into the values that other parts work with: annotation keys, log text and
 * the target used for metrics. ToLabels and sandboxMetricsTarget build their keys through
 * ResourceAnnotationKey, so a cgroup path recorded by the first is found again by the second.
 * Apart from LaunchedRuntime, which reads a file in the bundle, the functions work on their
 * arguments alone.
 */
#include "pkg/sandbox/sandbox.h"

#include "config/config.h"
#include "internal/util/fileutil.h"
#include "internal/util/strings.h"
#include "pkg/errord/format.h"
#include "pkg/sandbox/spec_decode.h"

namespace corvalod::sandbox {
namespace {

// std::map iterates in key order, so equal maps print the same text: a=1 and b=2 give "map[a:1
// b:2]", and an empty map gives "map[]".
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

class PoolOOMChecker final : public OOMChecker {
 public:
  explicit PoolOOMChecker(std::shared_ptr<cgroupmanager::CgroupManager> pool) : pool_(std::move(pool)) {}
  errord::Result<bool> OOMKilled(const std::string& cgroup_path) override {
    return pool_->OOMKilled(cgroup_path);
  }

 private:
  std::shared_ptr<cgroupmanager::CgroupManager> pool_;
};

}  // namespace

std::shared_ptr<OOMChecker> CgroupPoolOOMChecker(std::shared_ptr<cgroupmanager::CgroupManager> pool) {
  // A null pool must not be wrapped, since OOMKilled dereferences pool_ without a check; callers
  // test the returned pointer instead.
  if (!pool) return nullptr;
  return std::make_shared<PoolOOMChecker>(std::move(pool));
}

std::string ResourceAnnotationKey(std::string_view name) {
  return config::AnnotationKey("resource-" + std::string(name));
}

std::string LaunchedRuntime(const std::string& bundleDir) {
  auto text = util::ReadFile(bundleDir + "/" + std::string(kLaunchedRuntimeFileName));
  // An unreadable file and a blank one both end up as an empty string, so callers cannot tell them
  // apart.
  return text ? std::string(util::TrimSpace(*text)) : std::string();
}

std::string FormatSandbox(const Sandbox& s) {
  std::string md = s.Metadata ? "{" + api::DebugText(*s.Metadata) + "}" : "<nil>";
  std::string st = s.Status ? FormatStatus(s.Status->Get()) : "<nil>";
  std::string spec = s.Spec ? "{...}" : "<nil>";
  return errord::Sprintf("{Metadata:%s Status:%s Spec:%s PATH:%s}", md, st, spec, s.PATH);
}

std::string FormatResources(const std::map<std::string, std::string>& resources) {
  return FormatStringMap(resources);
}

std::map<std::string, std::string> OccupiedResource::ToLabels() const {
  std::map<std::string, std::string> labels;
  for (const auto& [name, value] : Resources) labels[ResourceAnnotationKey(name)] = value;
  return labels;
}

double sandboxCPULimit(const runtime::Spec& spec) {
  if (!spec.linux || !spec.linux->resources || !spec.linux->resources->cpu) return 0;
  const auto& cpu = *spec.linux->resources->cpu;
  // A quota of 150000 with a period of 100000 gives 1.5 CPUs. A quota of -1, meaning no limit, or
  // a zero period falls through to the shares, where 512 gives 0.5.
  if (cpu.quota && *cpu.quota > 0 && cpu.period && *cpu.period != 0) {
    return static_cast<double>(*cpu.quota) / static_cast<double>(*cpu.period);
  }
  if (cpu.shares && *cpu.shares != 0) return static_cast<double>(*cpu.shares) / 1024.0;
  return 0;
}

std::optional<MetricsTarget> sandboxMetricsTarget(const Sandbox& record) {
  if (!record.Metadata || !record.Spec) return std::nullopt;
  const auto& md = *record.Metadata;
  if (md.id().empty() || md.runtime_handler().empty()) return std::nullopt;
  MetricsTarget t;
  t.SandboxID = md.id();
  t.RuntimeClass = md.runtime_handler();
  auto it = record.Spec->annotations.find(ResourceAnnotationKey(kResourceCgroup));
  // The annotation wins over the specification's own cgroupsPath; an empty annotation counts as
  // absent. With neither, CgroupPath stays empty and the target is still returned.
  if (it != record.Spec->annotations.end() && !it->second.empty()) {
    t.CgroupPath = it->second;
  } else if (record.Spec->linux) {
    t.CgroupPath = record.Spec->linux->cgroupsPath;
  }
  for (const auto& [k, v] : md.metric_labels()) t.MetricLabels[k] = v;
  // These two are set after the metadata's labels are copied, so a user label with the same key
  // cannot replace the sandbox's identity.
  t.MetricLabels["sandbox_id"] = t.SandboxID;
  t.MetricLabels["runtime_class"] = t.RuntimeClass;
  t.CPULimit = sandboxCPULimit(*record.Spec);
  return t;
}

}  // namespace corvalod::sandbox
