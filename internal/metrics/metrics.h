// The daemon's own Prometheus series and one recording function per series.
//
// The series live in one process-wide registry, which the metrics endpoint serves. They are
// created and registered together on first use of anything here (the daemon touches Registry()
// at start-up); a failure to register ends the process. Every exported name joins the namespace
// "sandbox", the subsystem "internal" and the series' own name with underscores.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <prometheus/registry.h>

namespace corvalod::metrics {

inline constexpr std::string_view kNamespace = "sandbox";
inline constexpr std::string_view kSubsystem = "internal";

// Exported names.
inline constexpr std::string_view kActionLatencyMsHisName =
    "sandbox_internal_sandbox_action_latency_ms_his";
inline constexpr std::string_view kActionResultCounterName =
    "sandbox_internal_sandbox_action_success_counter";
inline constexpr std::string_view kResourceGaugeName = "sandbox_internal_sandbox_resource_gauge";
inline constexpr std::string_view kRuntimeCallResultCounterName =
    "sandbox_internal_sandbox_runtime_call_result_counter";
inline constexpr std::string_view kGcQueueLengthGaugeName = "sandbox_internal_gc_queue_len";
inline constexpr std::string_view kGarbageRemovedCounterName = "sandbox_internal_garbage_removed_entries";

// Types of the garbage-collection queue gauge beside the cgroup pool's "cgroup": the garbage bin's
// backlog, in trees not removed yet.
inline constexpr std::string_view kGcTypeGarbage = "garbage";
// Values of the garbage counter's road label: removed by the bin's workers, or in place by a
// discard that the bin's backlog pushed back.
inline constexpr std::string_view kGarbageRoadBackground = "background";
inline constexpr std::string_view kGarbageRoadPushedBack = "pushed_back";
inline constexpr std::string_view kStartQueueDepthGaugeName = "sandbox_internal_start_queue_depth";
inline constexpr std::string_view kStartQueueWaitMsHisName =
    "sandbox_internal_start_queue_wait_ms_his";
inline constexpr std::string_view kStartQueueRefusalCounterName =
    "sandbox_internal_start_queue_refusal_counter";

// Values of the result label.
inline constexpr std::string_view kResultSuccess = "success";
inline constexpr std::string_view kResultFailed = "failed";

// The registry that the metrics endpoint serves; it holds the series.
std::shared_ptr<prometheus::Registry> Registry();

// Observes `cost` whole milliseconds in the action latency histogram under the action `stage`.
void RecordActionLatencyMs(std::string_view stage, int64_t cost);
// Adds 1 to the action counter (result "success" or "failed").
void RecordActionResult(std::string_view action, std::string_view result);
// Sets the resource gauge of `resource_type` ("sandbox", "cgroup", "interface").
void RecordResourceGauge(std::string_view resource_type, double value);
// Adds 1 to the runtime call counter.
void RecordRuntimeCallResult(std::string_view action, std::string_view result,
                             std::string_view runtime);
// Sets the garbage-collection queue gauge of `resource_type`.
void RecordGcQueueLength(std::string_view resource_type, double value);
// Adds `entries` (files, links, folders) to the garbage bin's counter of what it removed on `road`.
void RecordGarbageRemoved(std::string_view road, uint64_t entries);

// Sets the number of Starts waiting for their turn to launch their runtime.
void RecordStartQueueDepth(double value);
// Observes how long a Start waited for its turn, in whole milliseconds (0 when it had it at once).
void RecordStartQueueWaitMs(int64_t cost);
// Adds 1 to the Starts that left the queue without a turn, by `reason`: "busy" (the queue was
// full), "deadline", "cancelled" (the caller or a Delete of the sandbox), "shutdown".
void RecordStartQueueRefusal(std::string_view reason);

// The text exposition of the registry (what the metrics endpoint answers).
std::string Scrape();

}  // namespace corvalod::metrics
