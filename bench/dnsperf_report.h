// What one dnsperf run reported (run with -v, so that every answer is listed with its latency),
// and whether the run may enter a benchmark's figures.
#pragma once

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/strings.h"

namespace corvalod::bench {

struct DnsperfFigures {
  bool reported = false;  // dnsperf printed its statistics
  double completed = 0;   // queries answered
  double lost = 0;        // queries without an answer
  double qps = 0;         // NOERROR answers per second
  std::map<std::string, double> codes;  // response code -> answers
  std::vector<double> latencies;        // seconds, NOERROR answers only, ascending

  double pct(double p) const {
    if (latencies.empty()) return 0;
    return latencies[std::min(latencies.size() - 1, static_cast<size_t>(p * latencies.size()))];
  }

  // Why the run cannot count, empty when it can: a target that answered nothing, lost queries or
  // gave another response code than NOERROR would enter the figures at a rate it never served.
  std::string failure() const {
    if (!reported) return "no statistics from dnsperf";
    std::string out;
    auto add = [&out](const std::string& why) { out += (out.empty() ? "" : ", ") + why; };
    if (completed == 0 || codes.count("NOERROR") == 0 || codes.at("NOERROR") == 0) {
      add("no NOERROR answer");
    }
    if (lost > 0) add(std::to_string(static_cast<long>(lost)) + " queries lost");
    for (const auto& [code, n] : codes) {
      if (code != "NOERROR" && n > 0) add(code + " " + std::to_string(static_cast<long>(n)));
    }
    return out;
  }
};

inline double ParseNumber(std::string_view text) {
  double v = 0;
  if (std::sscanf(std::string(text).c_str(), "%lf", &v) != 1) return 0;
  return v;
}

// Reads dnsperf's output, e.g.
//   Queries completed:    19860 (100.00%)
//   Queries lost:         0 (0.00%)
//   Response codes:       NOERROR 19860 (100.00%)
//   Run time (s):         1.000
// and with -v one "> NOERROR ... <latency>" line per answer.
inline DnsperfFigures ParseDnsperf(std::string_view output) {
  DnsperfFigures f;
  double runTime = 0;
  for (auto line : util::Split(output, '\n')) {
    auto fields = util::Fields(line);
    if (line.find("Run time (s):") != std::string_view::npos && !fields.empty()) {
      runTime = ParseNumber(fields.back());
    } else if (line.find("Queries completed:") != std::string_view::npos && fields.size() >= 3) {
      f.reported = true;
      f.completed = ParseNumber(fields[2]);
    } else if (line.find("Queries lost:") != std::string_view::npos && fields.size() >= 3) {
      f.lost = ParseNumber(fields[2]);
    } else if (line.find("Response codes:") != std::string_view::npos) {
      // "Response codes: NOERROR 19860 (50.00%), REFUSED 19860 (50.00%)"
      for (size_t i = 2; i + 1 < fields.size(); ++i) {
        if (fields[i].find('(') != std::string_view::npos) continue;
        f.codes[std::string(fields[i])] += ParseNumber(fields[i + 1]);
        ++i;
      }
    } else if (fields.size() > 2 && fields[0] == ">" && fields[1] == "NOERROR") {
      f.latencies.push_back(ParseNumber(fields.back()));
    }
  }
  if (runTime > 0) f.qps = (f.codes.count("NOERROR") ? f.codes["NOERROR"] : 0) / runTime;
  std::sort(f.latencies.begin(), f.latencies.end());
  return f;
}

}  // namespace corvalod::bench
