/*
 * Checks the metrics page against things the test itself changes: the log level, an open
 * descriptor, a running thread and spent CPU time. Most checks take a reading, cause a change and
 * read again, relying on each reading being a fresh collection. The last test compares the page's
 * text with the list of family names.
 */
#include "shared/metrics/metrics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <prometheus/counter.h>
#include <prometheus/registry.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "shared/logging/logging.h"
#include "shared/metrics/testing/metrics_testing.h"

namespace varnix::metrics {
namespace {

using testing::Value;
double Get(const std::string& series) {
  return Value(series);
}

TEST(MetricsTest, LogLevelShowsTheLevelInForce) {
  ASSERT_FALSE(logging::SetLogLevel("warn"));
  // The label is the text from LevelText, so "warn" shows up as "warning".
  EXPECT_EQ(Get(R"(varnix_log_level{level="warning"})"), 1);
  EXPECT_EQ(Get(R"(varnix_log_level{level="error"})"), 0);
  ASSERT_FALSE(logging::SetLogLevel("trace"));
  EXPECT_EQ(Get(R"(varnix_log_level{level="trace"})"), 1);
  EXPECT_EQ(Get(R"(varnix_log_level{level="warning"})"), 0);
}

TEST(MetricsTest, ProcessMetricsFollowTheProcess) {
  // The count leaves out the descriptor used for counting, so one more open file raises it by
  // exactly 1.
  const double fds = Get("process_open_fds");
  const int fd = ::open("/proc/self/stat", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Get("process_open_fds"), fds + 1);
  ::close(fd);

  const double threads = Get("process_threads");
  std::atomic<bool> release{false};
  // The thread must stay alive until the second reading, so it sleeps in a loop until released.
  std::thread t([&] {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  EXPECT_EQ(Get("process_threads"), threads + 1);
  release = true;
  t.join();

  // More than 1 MiB also guards the unit: 4 MiB given as 4096-byte pages would read only 1024.
  EXPECT_GT(Get("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(Get("process_virtual_memory_bytes"), Get("process_resident_memory_bytes"));
  EXPECT_GT(Get("process_max_fds"), 0);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double start = Get("process_start_time_seconds");
  // The boot time is in whole seconds, so the sum may be slightly off; one second of slack covers
  // that.
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 3600);
  const double cpu = Get("process_cpu_seconds_total");
  // volatile keeps the loop from being optimised away. It has to burn at least one clock tick, the
  // step in which CPU time grows.
  volatile double x = 0;
  for (int i = 0; i < 50'000'000; ++i) x = x + 1;
  EXPECT_GT(Get("process_cpu_seconds_total"), cpu);
}

TEST(MetricsTest, PageDescribesEveryFamilyAndNamesFollowConventions) {
  // Static, so the family is registered once even if the test is repeated in the same process.
  static auto& registered = prometheus::BuildCounter()
                                .Name("varnix_registered_total")
                                .Help("A family registered by the program.")
                                .Register(Registry());
  registered.Add({});
  const std::string page = Serialize();
  const auto names = FamilyNames();
  for (const char* want :
       {"varnix_registered_total", "varnix_log_level", "process_cpu_seconds_total"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
  for (const auto& n : names) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(n.rfind("varnix_", 0) == 0 || n.rfind("process_", 0) == 0);
    // The space after the name stops a longer name with the same beginning from matching.
    EXPECT_NE(page.find("# HELP " + n + " "), std::string::npos);
    EXPECT_NE(page.find("# TYPE " + n + " "), std::string::npos);
    const bool counter = page.find("# TYPE " + n + " counter") != std::string::npos;
    // Counters, and only they, end in "_total". The size test keeps the unsigned subtraction from
    // wrapping; for "varnix_registered_total", 23 characters, the comparison starts at 17.
    EXPECT_EQ(counter, n.size() > 6 && n.compare(n.size() - 6, 6, "_total") == 0);
  }
}

}  // namespace
}  // namespace varnix::metrics
