/*
 * Builds the metrics page from three sources: the families in the shared registry, a gauge for the
 * log level, and process figures read from /proc. The last two are not registered but made afresh
 * and appended at each collection, so they show the state at that moment. Serialize and
 * FamilyNames both go through CollectAll, which keeps the names in step with the page.
 */
#include "shared/metrics/metrics.h"

#include <dirent.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <memory>
#include <sstream>

#include "shared/logging/logging.h"

namespace varnix::metrics {

namespace {

// Must list every Level: one left out would have no series, and the gauge would show no 1 while
// that level is in force.
constexpr std::array kLevels = {logging::PanicLevel, logging::FatalLevel, logging::ErrorLevel,
                                logging::WarnLevel,  logging::InfoLevel,  logging::DebugLevel,
                                logging::TraceLevel};

std::shared_ptr<prometheus::Registry>& Shared() {
  // Never destroyed: tasks may still count while the process exits.
  static auto* registry =
      new std::shared_ptr<prometheus::Registry>(std::make_shared<prometheus::Registry>());
  return *registry;
}

// ---- process metrics and log level, read at each scrape ----

std::string ReadAll(const char* path) {
  // Files in /proc report a size of 0, so the stream is read to its end rather than by size. A
  // file that cannot be opened yields an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

prometheus::MetricFamily GaugeFamily(std::string name, std::string help, double value,
                                     prometheus::MetricType type = prometheus::MetricType::Gauge) {
  prometheus::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  prometheus::ClientMetric m;
  // The serializer reads the member that matches the family's type, so a value put in the other
  // one would be written as 0.
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  f.metric.push_back(std::move(m));
  return f;
}

int CountOpenFds() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d)) {
    // Skips "." and "..", which are not descriptors.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  // With descriptors 0, 1 and 2 open, opendir adds a fourth entry, so 4 - 1 gives 3.
  return n - 1;  // the directory's own descriptor
}

// Seconds since the epoch at which the system booted ("btime" of /proc/stat).
double BootTime() {
  std::istringstream in(ReadAll("/proc/stat"));
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      double t = 0;
      in >> t;
      return t;
    }
    // Drops the rest of the line, so only the first word of a line is compared with the key.
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

void AppendProcess(std::vector<prometheus::MetricFamily>& out) {
  // /proc/self/stat: "pid (comm) state ..."; comm may hold spaces and parentheses, so fields are
  // counted from after the last ')'. Field 3 is the state.
  const std::string stat = ReadAll("/proc/self/stat");
  // For "7 (a) b) S 1" the last parenthesis is the one after b, so the name cannot shift the
  // fields.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return;
  std::istringstream in(stat.substr(close + 2));
  // The placeholder stands for field 2, so the state lands in f[1] and field 14 in f[12].
  std::vector<std::string> f(1, "");  // f[i] is field i + 2 of proc(5)
  std::string w;
  while (in >> w) f.push_back(w);
  auto field = [&](size_t n) -> double {  // n as numbered in proc(5)
    return n - 2 < f.size() ? std::strtod(f[n - 2].c_str(), nullptr) : 0.0;
  };
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // Both fields count clock ticks: 250 + 50 ticks at 100 per second give 3 seconds.
  out.push_back(GaugeFamily("process_cpu_seconds_total", "User and system CPU time spent.",
                            (field(14) + field(15)) / ticks, prometheus::MetricType::Counter));
  // Field 24 counts pages and needs the factor; field 23 below is already in bytes.
  out.push_back(
      GaugeFamily("process_resident_memory_bytes", "Resident memory size.", field(24) * page));
  out.push_back(GaugeFamily("process_virtual_memory_bytes", "Virtual memory size.", field(23)));
  out.push_back(GaugeFamily("process_threads", "Threads of the process.", field(20)));
  // Field 22 is in ticks since boot: a boot time of 1000 and 500 ticks at 100 per second give
  // 1005.
  out.push_back(GaugeFamily("process_start_time_seconds",
                            "Start time of the process since the epoch.",
                            BootTime() + field(22) / ticks));
  out.push_back(GaugeFamily("process_open_fds", "Open file descriptors.", CountOpenFds()));
  rlimit lim{};
  // When the limit cannot be read the family is left out rather than shown as 0.
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    out.push_back(GaugeFamily("process_max_fds", "Limit of open file descriptors.",
                              static_cast<double>(lim.rlim_cur)));
  }
}

void AppendLogLevel(std::vector<prometheus::MetricFamily>& out) {
  prometheus::MetricFamily f;
  f.name = "varnix_log_level";
  f.help = "The current log level: 1 for the level in force.";
  f.type = prometheus::MetricType::Gauge;
  // Read once before the loop, so a level change meanwhile cannot leave two series at 1 or none.
  const logging::Level current = logging::CurrentLevel();
  for (logging::Level l : kLevels) {
    prometheus::ClientMetric m;
    m.label.push_back({"level", std::string(logging::LevelText(l))});
    m.gauge.value = l == current ? 1 : 0;
    f.metric.push_back(std::move(m));
  }
  out.push_back(std::move(f));
}

std::vector<prometheus::MetricFamily> CollectAll() {
  // Collect returns a copy, so the families appended here never enter the registry or pile up
  // between scrapes.
  std::vector<prometheus::MetricFamily> all = Shared()->Collect();
  AppendLogLevel(all);
  AppendProcess(all);
  return all;
}

}  // namespace

std::string Serialize() {
  return prometheus::TextSerializer().Serialize(CollectAll());
}

std::vector<std::string> FamilyNames() {
  std::vector<std::string> names;
  for (const auto& f : CollectAll()) names.push_back(f.name);
  return names;
}

// The reference stays valid until the process ends, so callers may keep it, and the families they
// register, in statics.
prometheus::Registry& Registry() {
  return *Shared();
}

}  // namespace varnix::metrics
