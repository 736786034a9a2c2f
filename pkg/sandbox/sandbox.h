// The registry's records: one Sandbox per registered identifier, the resources recorded in its
// specification, and the metrics target the node-resource module measures it by. Also the two
// small interfaces through which the registry reaches the cgroup pool and the node-resource
// module, which are built after it and set up by the service.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/runtime/v1/api.h"
#include "pkg/cgroupmanager/cgroupmanager.h"
#include "pkg/errord/errord.h"
#include "pkg/runtime/oci_spec.h"
#include "pkg/sandbox/status.h"

namespace corvalod::sandbox {

inline constexpr std::string_view kMetaFileName = "meta.pb";
inline constexpr std::string_view kSpecFileName = "config.json";
// The names of the resources a Delete has already given back, one a line, in the bundle.
inline constexpr std::string_view kReleasedFileName = "released";
// Present (empty) once a Delete that releases the resources before the record has had the
// runtime end the sandbox: a restart finishes that Delete instead of re-adopting the sandbox.
inline constexpr std::string_view kDeletingFileName = "deleting";
// Written by a Start right before it hands the sandbox to its runtime: the runtime's name. A
// restart that finds the bundle without "meta.pb" asks that runtime whether the sandbox is gone.
inline constexpr std::string_view kLaunchedRuntimeFileName = "launched-runtime";
inline constexpr std::string_view kSandboxDirPrefix = "sbox";
inline constexpr std::string_view kSandboxIDPrefix = "sbox-";
// The resource names the service records in a sandbox's annotations.
inline constexpr std::string_view kResourceCgroup = "cgroup";
inline constexpr std::string_view kResourceInterface = "interface";

// The annotation key of resource `name`: the daemon's prefix, "/resource-" and the name.
std::string ResourceAnnotationKey(std::string_view name);

// The runtime named in the "launched-runtime" file of the bundle `bundleDir`; empty when there is
// none or it cannot be read.
std::string LaunchedRuntime(const std::string& bundleDir);

// A registered sandbox. Only the status changes after a record is built; storing new metadata
// builds a new record, so a holder of the old one keeps reading a status that no longer moves.
struct Sandbox {
  std::shared_ptr<const v1::SandboxMetadata> Metadata;
  std::shared_ptr<StatusStorage> Status;
  // As decoded from "config.json"; members that did not decode stay empty.
  std::shared_ptr<const runtime::Spec> Spec;
  std::string PATH;
};

// Go-style "%+v" text of a record, for log lines.
std::string FormatSandbox(const Sandbox& s);

struct OccupiedResource {
  std::string ID;
  std::map<std::string, std::string> Resources;

  // The annotations that record the resources.
  std::map<std::string, std::string> ToLabels() const;
};

struct MetricsTarget {
  std::string SandboxID;
  std::string RuntimeClass;
  std::string CgroupPath;
  double CPULimit = 0;  // in CPUs
  std::map<std::string, std::string> MetricLabels;

  bool operator==(const MetricsTarget&) const = default;
};

// Go-style "%+v" text of a resource map ("map[cgroup:/x interface:...]").
std::string FormatResources(const std::map<std::string, std::string>& resources);

// A predicate on a record, used to filter listings.
using ListOption = std::function<bool(const Sandbox&)>;

// The cgroup pool as the exit monitors use it.
class OOMChecker {
 public:
  virtual ~OOMChecker() = default;
  // True when the kernel's OOM killer has killed a process of the leased cgroup `cgroup_path`.
  [[nodiscard]] virtual errord::Result<bool> OOMKilled(const std::string& cgroup_path) = 0;
};

// The cgroup pool's OOM query as an OOMChecker (null for a null pool).
std::shared_ptr<OOMChecker> CgroupPoolOOMChecker(std::shared_ptr<cgroupmanager::CgroupManager> pool);

// The node-resource module's side of a recorded stop.
class StopObserver {
 public:
  virtual ~StopObserver() = default;
  // Called in the task that records the stop (the event loop, or the caller of Delete).
  virtual void MarkSandboxStopped(const MetricsTarget& target) = 0;
};

// What the node-resource collector asks for each time it collects; the registry implements it.
class SandboxMetricsSource {
 public:
  virtual ~SandboxMetricsSource() = default;
  virtual std::vector<MetricsTarget> SandboxMetricsTargets() const = 0;
};

// The CPU limit of a specification in CPUs: quota / period, else shares / 1024, else 0.
double sandboxCPULimit(const runtime::Spec& spec);
// The record's metrics target, or none when its metadata, specification, identifier or runtime
// name is missing.
std::optional<MetricsTarget> sandboxMetricsTarget(const Sandbox& record);

}  // namespace corvalod::sandbox
