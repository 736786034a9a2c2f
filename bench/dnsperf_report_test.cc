#include "bench/dnsperf_report.h"

#include <gtest/gtest.h>

namespace corvalod::bench {
namespace {

// A round enters the medians only when every target answered every query with NOERROR; one that
// answered nothing used to count at 0 q/s, and one that lost queries at the rate of the rest.
TEST(DnsperfReportTest, ARunCountsOnlyWhenEveryQueryGotNoerror) {
  auto report = [](const std::string& completed, const std::string& lost, const std::string& codes) {
    return "Statistics:\n\n  Queries sent:         100\n  Queries completed:    " + completed +
           "\n  Queries lost:         " + lost + "\n\n" + codes +
           "  Average packet size:  request 31, response 47\n  Run time (s):         2.000\n";
  };
  struct Case {
    std::string name;
    std::string output;
    std::string failure;  // empty: the run counts
  };
  const Case cases[] = {
      {"every answer NOERROR",
       report("100 (100.00%)", "0 (0.00%)", "  Response codes:       NOERROR 100 (100.00%)\n"), ""},
      {"another response code",
       report("100 (100.00%)", "0 (0.00%)",
              "  Response codes:       NOERROR 60 (60.00%), SERVFAIL 40 (40.00%)\n"),
       "SERVFAIL 40"},
      {"no answer at all", report("0 (0.00%)", "100 (100.00%)", ""),
       "no NOERROR answer, 100 queries lost"},
      {"queries lost",
       report("97 (97.00%)", "3 (3.00%)", "  Response codes:       NOERROR 97 (100.00%)\n"),
       "3 queries lost"},
      {"dnsperf did not run", "Error: socket: Address family not supported\n",
       "no statistics from dnsperf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DnsperfFigures f = ParseDnsperf(c.output);
    EXPECT_EQ(f.failure(), c.failure);
  }
  const DnsperfFigures ok = ParseDnsperf(cases[0].output);
  EXPECT_EQ(ok.qps, 50);
  EXPECT_EQ(ok.completed, 100);
}

}  // namespace
}  // namespace corvalod::bench
