// Test support: reads series from the metrics page as the service serves it.
#pragma once

#include <map>
#include <sstream>
#include <string>

#include "shared/metrics/metrics.h"

namespace varnix::metrics::testing {

// The samples of the page: "name{labels}" -> value.
inline std::map<std::string, double> Samples() {
  std::map<std::string, double> out;
  std::istringstream in(Serialize());
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t sp = line.rfind(' ');
    out[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
  }
  return out;
}

// The value of one series, e.g. R"(varnix_cache_writes_total{outcome="ok"})"; -1 when absent.
inline double Value(const std::string& series) {
  const auto s = Samples();
  const auto it = s.find(series);
  return it == s.end() ? -1 : it->second;
}

}  // namespace varnix::metrics::testing
