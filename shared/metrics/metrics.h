// The process's Prometheus metrics page: one process-wide registry (prometheus-cpp) in which the
// program registers its own families, the usual process metrics (process_*, read from /proc at
// each scrape) and the log level in force. The families themselves, their names and labels,
// belong to the program that counts them; this module knows none of them. The page is served
// as text by the profiling server's /metrics.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace prometheus {
class Registry;
}  // namespace prometheus

namespace varnix::metrics {

// The process-wide registry the program's families are registered in. Families are listed on
// the page in the order they were registered.
prometheus::Registry& Registry();

// Content type of the text page.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Everything registered, in the Prometheus text format, with the process metrics and the
// current log level read at the time of the call.
std::string Serialize();

// The names of the metric families Serialize writes (histograms by their base name).
std::vector<std::string> FamilyNames();

// Measures real time from its construction (durations are measured, not waited for, so they
// do not go through the clock seam).
class Timer {
 public:
  double Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace varnix::metrics
