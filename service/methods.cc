/*
 * Answers the RPCs that mostly read state, by turning registry records, pool counters and handler
 * capabilities into protobuf replies. The methods check the request first, then look up the
 * sandbox or runtime, and in most failure paths pass the error through ToGRPC so that its sentinel
 * picks the status code. SetNetworkPolicy and Checkpoint hand their lookups on as callbacks, which
 * lets the access-control gate or the checkpoint coordinator decide when the registry is read.
 */
#include "service/methods.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "internal/logging/logging.h"
#include "internal/util/strings.h"
#include "internal/util/timeutil.h"
#include "pkg/errord/errord.h"
#include "pkg/errord/grpc.h"
#include "pkg/networkmanager/networkacl/policy.h"
#include "pkg/runtime/runtime.h"
#include "pkg/sandbox/manager.h"
#include "service/runtimecatalog/runtime_catalog.h"
#include "service/service.h"

namespace corvalod::server {
namespace {

// Only the ASCII blanks make an identifier blank, whatever the locale: an identifier of Unicode
// spaces is looked up as it is.
bool blank(std::string_view text) { return util::TrimASCIISpace(text).empty(); }

}  // namespace

v1::SandboxStatus sandboxStatusOf(const v1::SandboxMetadata& metadata,
                                  const sandbox::Status& status) {
  v1::SandboxStatus out;
  out.set_id(metadata.id());
  out.set_runtime(metadata.runtime_handler());
  out.set_state(status.State());
  // The stored time may be RFC 3339 text or a plain decimal number of seconds. Empty text gives 0,
  // so a sandbox that still runs is listed with finished_at 0.
  out.set_started_at(util::MustInt64(status.StartedAt));
  out.set_finished_at(util::MustInt64(status.FinishedAt));
  out.set_exit_code(status.ExitCode);
  if (!metadata.labels().empty()) *out.mutable_labels() = metadata.labels();
  if (!metadata.metric_labels().empty()) *out.mutable_metric_labels() = metadata.metric_labels();
  out.set_stdout(metadata.stdout());
  out.set_stderr(metadata.stderr());
  return out;
}

v1::WaitResponse waitResponseOf(const sandbox::Status& status) {
  v1::WaitResponse out;
  out.set_exit_code(status.ExitCode);
  if (status.OOMKilled) out.set_message(std::string(kOOMKilledMessage));
  return out;
}

errord::Result<v1::WaitResponse> sandboxService::Wait(const util::Context& ctx,
                                                      const v1::WaitRequest& req) {
  // The caller's context goes down with the call, so a client's deadline ends the wait even if the
  // sandbox has not exited.
  auto status = parts_.state.registry->WaitForExit(ctx, req.id());
  if (!status) return errord::Unexpected(errord::ToGRPC(status.error()));
  return waitResponseOf(*status);
}

errord::Result<v1::ListSandboxesResponse> sandboxService::List(
    const util::Context&, const v1::ListSandboxesRequest& req) {
  std::vector<sandbox::Sandbox> selected;
  // An identifier makes the selector irrelevant. It also changes the empty case: an unknown
  // identifier is NOT_FOUND, while a selector that matches nothing gives an OK reply with no
  // entries.
  if (!req.id().empty()) {
    selected = parts_.state.registry->List({sandbox::Manager::ListFilterById(req.id())});
    if (selected.empty()) return errord::Unexpected(errord::ToGRPC(errord::ErrNotFound));
  } else {
    selected = parts_.state.registry->List({sandbox::Manager::ListFilterByLabels(req.selector())});
  }
  v1::ListSandboxesResponse out;
  for (const auto& record : selected) {
    // Both pointers are dereferenced below, so a record that lacks either one is left out of the
    // listing.
    if (!record.Metadata || !record.Status) continue;
    *out.add_sandboxes() = sandboxStatusOf(*record.Metadata, record.Status->Get());
  }
  return out;
}

errord::Result<v1::StatsResponse> sandboxService::Stats(const util::Context&,
                                                        const v1::StatsRequest& req) {
  const std::string& id = req.id();
  if (id.empty()) return errord::Unexpected(errord::ToGRPC(errord::ErrInvalidArgument));
  // This comes before the registry lookup, so without per-sandbox cgroups even an unregistered
  // identifier gets FAILED_PRECONDITION and not NOT_FOUND.
  if (config_.PluginConfig.ResourceConfig.DisableCgroup) {
    return errord::Unexpected(errord::ToGRPC(errord::Errorf(
        "sandbox stats require per-sandbox cgroups: %w", errord::Error(errord::ErrFailedPrecondition))));
  }
  // CollectResourceByID is no test of registration, since the lease reconcile also calls it for
  // unrecorded sandboxes. This lookup is what limits Stats to registered ones.
  if (!parts_.state.registry->Get(id)) return errord::Unexpected(errord::ToGRPC(errord::ErrNotFound));
  auto resources = parts_.state.registry->CollectResourceByID(id);
  if (!resources) return errord::Unexpected(errord::ToGRPC(resources.error()));
  auto it = resources->Resources.find(std::string(sandbox::kResourceCgroup));
  if (it == resources->Resources.end() || it->second.empty()) {
    return errord::Unexpected(errord::Errorf("cgroup path not found for sandbox %s", id));
  }
  if (!parts_.resources.cgroupPool) return errord::Unexpected(errord::Error::New("cgroup manager is not configured"));
  auto stats = parts_.resources.cgroupPool->Stats(it->second);
  if (!stats) {
    // The cause's text only: whatever sentinel it wraps, the client sees UNKNOWN.
    return errord::Unexpected(
        errord::Errorf("stat cgroup %s failed: %v", it->second, stats.error().Message()));
  }
  v1::StatsResponse out;
  out.set_cpu_usage_ns(stats->CPUUsageNanos);
  out.set_cpu_user_ns(stats->CPUUserNanos);
  out.set_cpu_kernel_ns(stats->CPUKernelNanos);
  out.set_memory_usage_bytes(stats->MemoryUsageBytes);
  out.set_memory_limit_bytes(stats->MemoryLimitBytes);
  out.set_memory_max_usage_bytes(stats->MemoryMaxUsageBytes);
  return out;
}

errord::Result<v1::ListAvailableRuntimesResponse> sandboxService::ListAvailableRuntimes(
    const util::Context&, const v1::ListAvailableRuntimesRequest&) {
  if (!Healthy()) {
    return errord::Unexpected(
        errord::ToGRPCf(errord::ErrUnavailable, "sandbox service is not ready"));
  }
  std::vector<std::string> names = parts_.handlers->Keys();
  // Both reply lists are filled in this one order, so runtime_classes(i) and runtimes(i) name the
  // same runtime.
  std::sort(names.begin(), names.end());
  v1::ListAvailableRuntimesResponse out;
  for (const auto& name : names) {
    out.add_runtime_classes(name);
    v1::RuntimeInfo* info = out.add_runtimes();
    info->set_runtime_class(name);
    auto handler = parts_.handlers->Get(name);
    // The map may change between Keys and Get. The entry has already been added by then, so it
    // stays with its name and default capabilities, and the two lists keep equal lengths.
    if (!handler || !*handler) {
      logging::Debugf("runtime handler %q disappeared while listing capabilities", name);
      continue;
    }
    info->set_supports_checkpoint_restore(runtime::As<runtime::CheckpointHandler>(*handler) !=
                                          nullptr);
    // The paths come from a separate interface: a handler can support checkpoints without offering
    // them, and then both fields stay empty.
    if (auto* caps = runtime::As<runtime::CheckpointRestoreCapabilitiesProvider>(*handler)) {
      runtime::CheckpointRestoreCapabilities c = caps->CheckpointRestoreCapabilities();
      info->set_checkpoint_handoff_path(c.CheckpointHandoffPath);
      info->set_restore_env_path(c.RestoreEnvPath);
    }
  }
  return out;
}

errord::Result<v1::SetNetworkPolicyResponse> sandboxService::SetNetworkPolicy(
    const util::Context&, const v1::SetNetworkPolicyRequest& req) {
  const std::string& id = req.sandbox_id();
  // The request itself is judged before the service's setup and the sandbox's state, so a
  // malformed policy is INVALID_ARGUMENT even where access control is disabled.
  if (blank(id)) {
    return errord::Unexpected(errord::ToGRPC(
        errord::Errorf("sandbox ID is required: %w", errord::Error(errord::ErrInvalidArgument))));
  }
  // An absent policy goes in as null and is accepted: it replaces the current policy with the
  // empty one and does not mean "leave unchanged".
  auto policy =
      networkacl::NormalizePolicy(req.has_network_policy() ? &req.network_policy() : nullptr);
  if (!policy) {
    // The cause enters as text through %v and only the sentinel is wrapped with %w, so a rejected
    // policy is INVALID_ARGUMENT whatever its cause wraps.
    return errord::Unexpected(errord::ToGRPC(errord::Errorf(
        "invalid network policy: %v: %w", policy.error().Message(),
        errord::Error(errord::ErrInvalidArgument))));
  }
  if (!acl_) {
    return errord::Unexpected(errord::ToGRPC(
        errord::Errorf("network ACL is disabled: %w", errord::Error(errord::ErrFailedPrecondition))));
  }
  // The sandbox is looked up under the gate's lock, so it cannot be deleted in between.
  auto sandboxCanTakeAPolicy = [this, &id]() -> errord::Error {
    auto record = parts_.state.registry->Get(id);
    if (!record) return errord::Error(errord::ErrNotFound);
    // Runtime support is tested before the running state, so an exited sandbox of an unsupported
    // runtime is told about the runtime.
    if (record->Metadata) {
      const std::string& runtimeName = record->Metadata->runtime_handler();
      if (!runtimeTraits(runtimeName, handlerOf(runtimeName).get()).AccessControl) {
        return errord::Errorf("network ACL is not supported by runtime %s: %w", runtimeName,
                              errord::Error(errord::ErrFailedPrecondition));
      }
    }
    if (!record->Status || record->Status->Get().State() != v1::SANDBOX_STATE_RUNNING) {
      return errord::Errorf("sandbox %s is not running: %w", id,
                            errord::Error(errord::ErrFailedPrecondition));
    }
    return {};
  };
  if (auto err = acl_->SetPolicy(id, *policy, sandboxCanTakeAPolicy)) {
    return errord::Unexpected(errord::ToGRPC(err));
  }
  return v1::SetNetworkPolicyResponse();
}

errord::Result<v1::CheckpointResponse> sandboxService::Checkpoint(
    const util::Context& ctx, const v1::CheckpointRequest& req) {
  // The result is returned as the coordinator gives it, with no ToGRPC here, unlike the registry
  // errors above.
  return checkpoints_->Checkpoint(
      ctx, &req, [this](const std::string& id) { return parts_.state.registry->Get(id); },
      [this](const std::string& name) { return handlerOf(name); },
      [this](const std::string& id) { return parts_.state.registry->CollectResourceByID(id); });
}

}  // namespace corvalod::server
