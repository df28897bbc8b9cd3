// The opensearch-standin program: announces its port, serves, ends cleanly on SIGTERM, and holds
// answers for --latency-ms and --delay-ms.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The program started with some arguments; its standard output is read through a pipe.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv{const_cast<char*>(STANDIN_PROGRAM)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(STANDIN_PROGRAM, argv.data());
      _exit(127);
    }
    close(out[1]);
    lines_ = fdopen(out[0], "r");
  }
  ~Program() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (lines_ != nullptr) fclose(lines_);
  }

  // The first line of output, empty at end of file.
  std::string Line() {
    char line[256] = {};
    return lines_ != nullptr && fgets(line, sizeof line, lines_) != nullptr ? line : "";
  }
  // The port of "listening on 127.0.0.1:PORT", -1 when the first line is another one.
  int AnnouncedPort() {
    const std::string line = Line();
    const std::string prefix = "listening on 127.0.0.1:";
    if (line.rfind(prefix, 0) != 0) return -1;
    const int port = std::stoi(line.substr(prefix.size()));
    return line == prefix + std::to_string(port) + "\n" ? port : -1;
  }
  // Waits for the end of the process; its exit status, or -1 when a signal ended it.
  int Wait() {
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  FILE* lines_ = nullptr;
};

TEST(StandinProgramTest, AnnouncesServesAndStopsOnSigterm) {
  Program program({"--port", "0"});
  ASSERT_GT(program.Pid(), 0);
  const int port = program.AnnouncedPort();
  ASSERT_GT(port, 0);

  httplib::Client client("127.0.0.1", port);
  auto res = client.Head("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  ASSERT_EQ(kill(program.Pid(), SIGTERM), 0);
  EXPECT_EQ(program.Wait(), 0);
}

// --latency-ms holds every answer, --delay-ms holds bulk answers more, and the two add up. The
// requests of one program go out at once, each on a connection of its own: a held answer holds
// up no other, so each request takes its own hold and no more, several bulk requests included.
TEST(StandinProgramTest, LatencyAndDelayHoldAnswersByKind) {
  constexpr auto kLatency = 400ms;
  constexpr auto kDelay = 1200ms;
  // Less than the smallest hold that tells two cases apart.
  constexpr auto kSlack = 800ms;
  struct Options {
    const char* name;
    std::chrono::milliseconds latency, delay;
  };
  const Options programs[] = {
      {"latency only", kLatency, 0ms},
      {"delay only", 0ms, kDelay},
      {"latency and delay", kLatency, kDelay},
  };
  struct Request {
    const char* method;
    const char* path;
    bool bulk;
  };
  // No more at once than the listener's accept backlog takes (5): a connection beyond it waits
  // for the client's SYN to be sent again, a second later.
  const Request requests[] = {
      {"HEAD", "/", false},       {"GET", "/a/_doc/1", false}, {"POST", "/_bulk", true},
      {"POST", "/a/_bulk", true}, {"POST", "/_bulk", true},
  };
  const std::string update =
      "{\"update\":{\"_index\":\"a\",\"_id\":\"1\"}}\n{\"doc\":{\"n\":1},\"doc_as_upsert\":true}\n";
  for (const Options& o : programs) {
    SCOPED_TRACE(o.name);
    std::vector<std::string> args{"--port", "0"};
    for (auto [flag, value] : {std::pair{"--latency-ms", o.latency}, {"--delay-ms", o.delay}}) {
      if (value > 0ms) args.insert(args.end(), {flag, std::to_string(value.count())});
    }
    Program program(args);
    ASSERT_GT(program.Pid(), 0);
    const int port = program.AnnouncedPort();
    ASSERT_GT(port, 0);

    std::vector<int> status(std::size(requests), 0);
    std::vector<Clock::duration> took(std::size(requests));
    {
      std::vector<std::jthread> clients;
      for (size_t i = 0; i < std::size(requests); ++i) {
        clients.emplace_back([&, i] {
          const Request& r = requests[i];
          httplib::Client client("127.0.0.1", port);
          client.set_read_timeout(20, 0);
          const auto start = Clock::now();
          httplib::Result res =
              std::string(r.method) == "HEAD" ? client.Head(r.path)
              : std::string(r.method) == "GET"
                  ? client.Get(r.path)
                  : client.Post(r.path, r.bulk ? update : "{}",
                                r.bulk ? "application/x-ndjson" : "application/json");
          took[i] = Clock::now() - start;
          status[i] = res ? res->status : -1;
        });
      }
    }
    for (size_t i = 0; i < std::size(requests); ++i) {
      const Request& r = requests[i];
      SCOPED_TRACE(std::string(r.method) + " " + r.path);
      EXPECT_GT(status[i], 0);  // answered: 404 for the document read before it exists
      const auto hold = o.latency + (r.bulk ? o.delay : 0ms);
      EXPECT_GE(took[i], hold);
      EXPECT_LT(took[i], hold + kSlack);
    }
  }
}

TEST(StandinProgramTest, RefusesABadLatencyOrDelay) {
  for (const char* flag : {"--latency-ms", "--delay-ms"}) {
    for (const char* bad : {"-1", "x", "", "5ms", "3600001"}) {
      SCOPED_TRACE(std::string(flag) + " " + bad);
      Program program({"--port", "0", flag, bad});
      ASSERT_GT(program.Pid(), 0);
      EXPECT_EQ(program.Line(), "");  // nothing announced
      EXPECT_EQ(program.Wait(), 2);
    }
  }
}

}  // namespace
