/*
 * Records a few samples through the metrics functions, then compares the text from Scrape() with
 * the exact lines expected of it. The samples land in one registry that lives as long as the
 * process and isn't reset between tests. The exact counts therefore hold only while nothing else
 * in the process records under the same label values, and each test scrapes only after its last
 * sample.
 */
#include "internal/metrics/metrics.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvalod::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(MetricsTest, LatencyHistogramBuckets) {
  RecordActionLatencyMs("MetricsTestLatency", 1999);
  RecordActionLatencyMs("MetricsTestLatency", 0);
  const std::string text = Scrape();
  const std::string n = std::string(kActionLatencyMsHisName);
  // The newline ending a pattern pins the whole value: without it, a count of 1 would also match
  // 10 or 1999.
  EXPECT_THAT(text, HasSubstr("# HELP " + n + " Sandbox action latency in milliseconds\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE " + n + " histogram\n"));
  // 0 lands in the first bucket, 1999 only from 5000 up.
  EXPECT_THAT(text, HasSubstr(n + "_bucket{action=\"MetricsTestLatency\",le=\"100\"} 1\n"));
  // Buckets are cumulative, so this one repeats the sample 0 already counted under 100; 1999 is
  // still above its bound.
  EXPECT_THAT(text, HasSubstr(n + "_bucket{action=\"MetricsTestLatency\",le=\"1000\"} 1\n"));
  EXPECT_THAT(text, HasSubstr(n + "_bucket{action=\"MetricsTestLatency\",le=\"5000\"} 2\n"));
  for (const char* le : {"10000", "30000", "60000", "+Inf"}) {
    EXPECT_THAT(text, HasSubstr(n + "_bucket{action=\"MetricsTestLatency\",le=\"" + le + "\"} 2\n"));
  }
  // The sum is 1999 + 0, so the cost reaches the histogram in milliseconds, unscaled.
  EXPECT_THAT(text, HasSubstr(n + "_sum{action=\"MetricsTestLatency\"} 1999\n"));
  EXPECT_THAT(text, HasSubstr(n + "_count{action=\"MetricsTestLatency\"} 2\n"));
}

TEST(MetricsTest, CountersAndGauges) {
  RecordActionResult("MetricsTestAction", kResultSuccess);
  RecordActionResult("MetricsTestAction", kResultSuccess);
  // A different result label makes a separate series, so this leaves the success count at 2 and
  // starts its own at 1.
  RecordActionResult("MetricsTestAction", kResultFailed);
  RecordRuntimeCallResult("delete", kResultFailed, "runc");
  RecordResourceGauge("sandbox", 3);
  RecordResourceGauge("sandbox", 2);  // a gauge keeps the last value
  RecordGcQueueLength("cgroup", 7);
  RecordGarbageRemoved(kGarbageRoadPushedBack, 5);
  RecordGarbageRemoved(kGarbageRoadPushedBack, 3);
  const std::string text = Scrape();
  EXPECT_THAT(text, HasSubstr("# HELP sandbox_internal_sandbox_action_success_counter Sandbox "
                              "action success counter\n"));
  EXPECT_THAT(text, HasSubstr("sandbox_internal_sandbox_action_success_counter{action="
                              "\"MetricsTestAction\",result=\"success\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("sandbox_internal_sandbox_action_success_counter{action="
                              "\"MetricsTestAction\",result=\"failed\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("sandbox_internal_sandbox_runtime_call_result_counter{action="
                              "\"delete\",result=\"failed\",runtime=\"runc\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("# HELP sandbox_internal_sandbox_resource_gauge Sandbox resource "
                              "gauge, including network endpoints, cgroups, and sandboxes.\n"));
  EXPECT_THAT(text, HasSubstr("sandbox_internal_sandbox_resource_gauge{type=\"sandbox\"} 2\n"));
  // Left open after the 3, so the overwritten value is caught whatever follows it.
  EXPECT_THAT(text, Not(HasSubstr("sandbox_internal_sandbox_resource_gauge{type=\"sandbox\"} 3")));
  EXPECT_THAT(text, HasSubstr("# TYPE sandbox_internal_gc_queue_len gauge\n"));
  EXPECT_THAT(text, HasSubstr("sandbox_internal_gc_queue_len{type=\"cgroup\"} 7\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE " + std::string(kGarbageRemovedCounterName) + " counter\n"));
  // The counter grows by the entries passed, not by calls: 5 + 3 gives 8, where counting calls
  // would give 2.
  EXPECT_THAT(text, HasSubstr(std::string(kGarbageRemovedCounterName) + "{road=\"pushed_back\"} 8\n"));
}

}  // namespace
}  // namespace corvalod::metrics
