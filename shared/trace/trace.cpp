/*
 * Buffers timed events in one process-wide vector while a capture runs and turns them into a JSON
 * document when it stops. Async and Instant check the capture flag without a lock and pass on to
 * RecordEvent, which checks it again under the mutex before appending. StartCapture empties the
 * buffer and raises the flag; StopCapture lowers it, takes the buffer out and formats it after
 * releasing the lock.
 */
#include "shared/trace/trace.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "shared/json/writer.h"

namespace varnix::trace {

namespace detail {

std::atomic<bool> g_capturing{false};

namespace {
struct Event {
  std::string name;
  std::string category;
  int64_t ts;
  int64_t dur;  // -1 for an instant
  int64_t tid;
  uint64_t id = 0;  // an async piece of work's track; 0 for the others
};

// A capture keeps at most this many events; later ones are dropped.
constexpr size_t kMaxEvents = 200'000;

std::mutex g_mu;
std::vector<Event> g_events;
bool g_truncated = false;

// The kernel thread id is asked for once per thread and kept, so later events of that thread cost
// no system call.
int64_t Tid() {
  thread_local const int64_t tid = static_cast<int64_t>(::syscall(SYS_gettid));
  return tid;
}
}  // namespace

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void RecordEvent(std::string_view name, std::string_view category, int64_t startUs, int64_t durUs,
                 uint64_t id) {
  std::lock_guard lock(g_mu);
  // A capture can stop between the caller's unlocked check and this lock; without the second check
  // the event would land in the buffer after StopCapture had emptied it.
  if (!g_capturing.load(std::memory_order_relaxed)) return;
  if (g_events.size() >= kMaxEvents) {
    g_truncated = true;
    return;
  }
  g_events.push_back(Event{std::string(name), std::string(category), startUs, durUs, Tid(), id});
}

void Record(std::string_view name, std::string_view category, int64_t startUs, int64_t durUs) {
  RecordEvent(name, category, startUs, durUs, 0);
}

}  // namespace detail

void Async(std::string_view name, std::string_view category, uint64_t id, int64_t startUs,
           int64_t endUs) {
  // An end before the start gives length 0, and id 0 becomes 1 because 0 marks events without a
  // track: id 0 from 500 to 450 is stored as id 1, ts 500, dur 0.
  if (Capturing())
    detail::RecordEvent(name, category, startUs, std::max<int64_t>(0, endUs - startUs),
                        id == 0 ? 1 : id);
}

void Instant(std::string_view name, std::string_view category) {
  if (Capturing()) detail::Record(name, category, detail::NowUs(), -1);
}

bool StartCapture() {
  std::lock_guard lock(detail::g_mu);
  if (detail::g_capturing.load()) return false;
  detail::g_events.clear();
  detail::g_truncated = false;
  detail::g_capturing.store(true);
  return true;
}

std::string StopCapture() {
  std::vector<detail::Event> events;
  bool truncated;
  {
    std::lock_guard lock(detail::g_mu);
    detail::g_capturing.store(false);
    events.swap(detail::g_events);
    truncated = detail::g_truncated;
  }
  std::string out;
  json::Writer w(out);
  const int64_t pid = ::getpid();
  w.BeginObject().Key("traceEvents").BeginArray();
  // The keys every event starts with.
  const auto begin = [&w](const detail::Event& e, std::string_view ph) -> json::Writer& {
    return w.BeginObject()
        .Key("name")
        .String(e.name)
        .Key("cat")
        .String(e.category)
        .Key("ph")
        .String(ph);
  };
  for (const auto& e : events) {
    if (e.id != 0) {
      // An async piece of work: its begin and its end on the track of its id.
      for (const bool start : {true, false}) {
        begin(e, start ? "b" : "e")
            .Key("id")
            .Int(static_cast<int64_t>(e.id))
            .Key("ts")
            .Int(start ? e.ts : e.ts + e.dur)
            .Key("pid")
            .Int(pid)
            .Key("tid")
            .Int(e.tid)
            .EndObject();
      }
      continue;
    }
    // A length of 0 still makes a complete event (X); a negative one makes an instant (i), which
    // carries a thread scope instead of a length.
    begin(e, e.dur < 0 ? "i" : "X").Key("ts").Int(e.ts);
    if (e.dur >= 0)
      w.Key("dur").Int(e.dur);
    else
      w.Key("s").String("t");
    w.Key("pid").Int(pid).Key("tid").Int(e.tid).EndObject();
  }
  w.EndArray().Key("displayTimeUnit").String("ms");
  w.Key("otherData").BeginObject().Key("truncated").Bool(truncated).EndObject();
  w.EndObject();
  return out;
}

}  // namespace varnix::trace
