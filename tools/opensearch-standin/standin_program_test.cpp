// The opensearch-standin program: announces its port, serves, ends cleanly on SIGTERM, and holds
// bulk answers for --delay-ms.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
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

TEST(StandinProgramTest, DelayHoldsBulkAnswersOnly) {
  constexpr auto kDelay = 1500ms;
  Program program({"--port", "0", "--delay-ms", std::to_string(kDelay.count())});
  ASSERT_GT(program.Pid(), 0);
  const int port = program.AnnouncedPort();
  ASSERT_GT(port, 0);
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10, 0);

  const std::string update =
      "{\"update\":{\"_index\":\"a\",\"_id\":\"1\"}}\n{\"doc\":{\"n\":1},\"doc_as_upsert\":true}\n";
  for (const char* path : {"/_bulk", "/a/_bulk"}) {
    const auto start = Clock::now();
    auto res = client.Post(path, update, "application/x-ndjson");
    const auto took = Clock::now() - start;
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_GE(took, kDelay) << path;
  }

  // Other requests are not held: well within the delay, the document is there.
  client.set_read_timeout(1, 0);
  auto doc = client.Get("/a/_doc/1");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->status, 200);
  EXPECT_NE(doc->body.find("\"n\":1"), std::string::npos) << doc->body;
}

TEST(StandinProgramTest, RefusesABadDelay) {
  for (const char* bad : {"-1", "x", "", "5ms", "3600001"}) {
    Program program({"--port", "0", "--delay-ms", bad});
    ASSERT_GT(program.Pid(), 0);
    EXPECT_EQ(program.Line(), "") << bad;  // nothing announced
    EXPECT_EQ(program.Wait(), 2) << bad;
  }
}

}  // namespace
