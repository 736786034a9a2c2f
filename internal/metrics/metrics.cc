/*
 * Registers the daemon's metric families in one Prometheus registry and updates them through small
 * recording functions. The first call that reaches Get builds the registry and its families
 * together, and later calls share them. A recorder passes its label values to the family's Add,
 * which returns the existing series for those labels or creates it, and then updates that series.
 * Scrape renders the whole registry as text. The recorders take no lock of their own, as
 * prometheus-cpp synchronises its families and metrics.
 */
#include "internal/metrics/metrics.h"

#include <cstdlib>
#include <exception>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/text_serializer.h>
#include <spdlog/spdlog.h>

namespace corvalod::metrics {
namespace {

// Gives each metric the same prefix: "gc_queue_len" becomes kNamespace, kSubsystem and the name,
// joined by underscores. Dashboards and alerts query the full name, so changing a part breaks
// them.
std::string FullName(std::string_view name) {
  return std::string(kNamespace) + "_" + std::string(kSubsystem) + "_" + std::string(name);
}

// The registry owns the families and the raw pointers only refer to them, so they are valid as
// long as the registry lives. The constructor sets each one or aborts, so recorders don't check
// for null.
struct Series {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  prometheus::Family<prometheus::Histogram>* action_latency_ms_his = nullptr;
  prometheus::Family<prometheus::Counter>* action_result_counter = nullptr;
  prometheus::Family<prometheus::Gauge>* resource_gauge = nullptr;
  prometheus::Family<prometheus::Counter>* runtime_call_result_counter = nullptr;
  prometheus::Family<prometheus::Gauge>* gc_queue_length_gauge = nullptr;
  prometheus::Family<prometheus::Counter>* garbage_removed_counter = nullptr;
  prometheus::Family<prometheus::Gauge>* start_queue_depth_gauge = nullptr;
  prometheus::Family<prometheus::Histogram>* start_queue_wait_ms_his = nullptr;
  prometheus::Family<prometheus::Counter>* start_queue_refusal_counter = nullptr;

  Series() {
    // Registration fails only on a programming error (a bad or duplicate name); the daemon must
    // not run without its series.
    try {
      action_latency_ms_his = &prometheus::BuildHistogram()
                                   .Name(FullName("sandbox_action_latency_ms_his"))
                                   .Help("Sandbox action latency in milliseconds")
                                   .Register(*registry);
      action_result_counter = &prometheus::BuildCounter()
                                   .Name(FullName("sandbox_action_success_counter"))
                                   .Help("Sandbox action success counter")
                                   .Register(*registry);
      resource_gauge =
          &prometheus::BuildGauge()
               .Name(FullName("sandbox_resource_gauge"))
               .Help("Sandbox resource gauge, including network endpoints, cgroups, and sandboxes.")
               .Register(*registry);
      runtime_call_result_counter = &prometheus::BuildCounter()
                                         .Name(FullName("sandbox_runtime_call_result_counter"))
                                         .Help("Sandbox runtime call result counter")
                                         .Register(*registry);
      gc_queue_length_gauge =
          &prometheus::BuildGauge().Name(FullName("gc_queue_len")).Help("").Register(*registry);
      garbage_removed_counter = &prometheus::BuildCounter()
                                     .Name(FullName("garbage_removed_entries"))
                                     .Help("Entries the garbage bin removed, by road")
                                     .Register(*registry);
      start_queue_depth_gauge =
          &prometheus::BuildGauge()
               .Name(FullName("start_queue_depth"))
               .Help("Sandbox starts waiting for their turn to launch their runtime")
               .Register(*registry);
      start_queue_wait_ms_his =
          &prometheus::BuildHistogram()
               .Name(FullName("start_queue_wait_ms_his"))
               .Help("Time sandbox starts waited for their turn to launch their runtime, in "
                     "milliseconds")
               .Register(*registry);
      start_queue_refusal_counter =
          &prometheus::BuildCounter()
               .Name(FullName("start_queue_refusal_counter"))
               .Help("Sandbox starts that left the start queue without their turn, by reason")
               .Register(*registry);
    } catch (const std::exception& e) {
      // A lone string argument is logged as it is, so braces in the exception's text aren't taken
      // for format fields.
      spdlog::critical(std::string("register metrics: ") + e.what());
      std::abort();
    }
  }
};

Series& Get() {
  // Initialisation of a function-local static is thread-safe, so concurrent first callers get the
  // same Series.
  static Series* series = new Series();  // never destroyed: recorders may run during exit
  return *series;
}

// Copies the values into strings, so the views need to live only for the call. If a label name
// came twice, emplace would keep the first.
prometheus::Labels L(std::initializer_list<std::pair<const char*, std::string_view>> kv) {
  prometheus::Labels labels;
  for (const auto& [k, v] : kv) labels.emplace(k, std::string(v));
  return labels;
}

}  // namespace

// Builds the families if nothing has been recorded yet. The caller shares ownership of the
// registry.
std::shared_ptr<prometheus::Registry> Registry() { return Get().registry; }

void RecordActionLatencyMs(std::string_view stage, int64_t cost) {
  // Upper bounds in milliseconds, inclusive and in ascending order as the histogram requires. A
  // cost of 750 falls in the 1000 bucket, and one above 60000 only in the implicit +Inf bucket.
  static const prometheus::Histogram::BucketBoundaries kBuckets{100, 1000, 5000, 10000, 30000,
                                                                60000};
  Get().action_latency_ms_his->Add(L({{"action", stage}}), kBuckets).Observe(static_cast<double>(cost));
}

// Counts whatever result the caller passes, not just successes, despite the metric's name; the
// result label tells them apart.
void RecordActionResult(std::string_view action, std::string_view result) {
  Get().action_result_counter->Add(L({{"action", action}, {"result", result}})).Increment();
}

// Sets the absolute value, so callers pass the current total and not a change.
void RecordResourceGauge(std::string_view resource_type, double value) {
  Get().resource_gauge->Add(L({{"type", resource_type}})).Set(value);
}

// Each distinct mix of the three labels becomes a series that stays in the registry, so the values
// should come from small fixed sets and not from ids.
void RecordRuntimeCallResult(std::string_view action, std::string_view result,
                             std::string_view runtime) {
  Get()
      .runtime_call_result_counter->Add(L({{"action", action}, {"result", result}, {"runtime", runtime}}))
      .Increment();
}

void RecordGcQueueLength(std::string_view resource_type, double value) {
  Get().gc_queue_length_gauge->Add(L({{"type", resource_type}})).Set(value);
}

// Adds the whole batch in one step. The conversion to double is exact up to 2^53.
void RecordGarbageRemoved(std::string_view road, uint64_t entries) {
  Get().garbage_removed_counter->Add(L({{"road", road}})).Increment(static_cast<double>(entries));
}

// Without labels, Add({}) returns the same single series each time.
void RecordStartQueueDepth(double value) { Get().start_queue_depth_gauge->Add({}).Set(value); }

void RecordStartQueueWaitMs(int64_t cost) {
  // Starts at 10 ms, finer than the action latency buckets: a wait of 42 ms falls in the 100
  // bucket, and one of 8 ms in the 10 bucket.
  static const prometheus::Histogram::BucketBoundaries kBuckets{10,   100,   1000, 5000,
                                                                10000, 30000, 60000};
  Get().start_queue_wait_ms_his->Add({}, kBuckets).Observe(static_cast<double>(cost));
}

void RecordStartQueueRefusal(std::string_view reason) {
  Get().start_queue_refusal_counter->Add(L({{"reason", reason}})).Increment();
}

// Reading doesn't reset anything: counters and histograms keep growing from one scrape to the
// next.
std::string Scrape() { return prometheus::TextSerializer().Serialize(Registry()->Collect()); }

}  // namespace corvalod::metrics
