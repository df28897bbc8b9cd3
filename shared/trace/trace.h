// A timeline of the service's own work (message handling, flushes, probes, commits) for the
// profiling pages. Recording costs one atomic load while no capture runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace varnix::trace {

namespace detail {
extern std::atomic<bool> g_capturing;
void Record(std::string_view name, std::string_view category, int64_t startUs, int64_t durUs);
int64_t NowUs();
}  // namespace detail

inline bool Capturing() {
  return detail::g_capturing.load(std::memory_order_relaxed);
}

// Records one complete event spanning its own lifetime. `name` and `category` must outlive it
// (string literals).
class Span {
 public:
  Span(std::string_view name, std::string_view category)
      : name_(name), category_(category), start_(Capturing() ? detail::NowUs() : -1) {}
  ~Span() {
    if (start_ >= 0 && Capturing())
      detail::Record(name_, category_, start_, detail::NowUs() - start_);
  }
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  std::string_view name_;
  std::string_view category_;
  int64_t start_;
};

// Records a point event.
void Instant(std::string_view name, std::string_view category);

// The clock of the timeline, in microseconds.
inline int64_t NowUs() {
  return detail::NowUs();
}

// Records work that ran from `startUs` to `endUs` beside other work of its thread (an exchange
// travelling while the loop does other things): shown on a track of its own per `id`, so that
// overlapping pieces of work show as overlapping. `name` and `category` as for Span.
void Async(std::string_view name, std::string_view category, uint64_t id, int64_t startUs,
           int64_t endUs);

// Starts a capture. Returns false when another capture runs.
bool StartCapture();
// Ends the capture and returns it in the Chrome trace-event JSON format.
std::string StopCapture();

}  // namespace varnix::trace
