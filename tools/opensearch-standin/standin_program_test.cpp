// The opensearch-standin program: announces its port, serves, and ends cleanly on SIGTERM.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

TEST(StandinProgramTest, AnnouncesServesAndStopsOnSigterm) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execl(STANDIN_PROGRAM, STANDIN_PROGRAM, "--port", "0", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  FILE* lines = fdopen(out[0], "r");
  char line[256] = {};
  ASSERT_NE(fgets(line, sizeof line, lines), nullptr);
  const std::string announced = line;
  const std::string prefix = "listening on 127.0.0.1:";
  ASSERT_EQ(announced.rfind(prefix, 0), 0u) << announced;
  const int port = std::stoi(announced.substr(prefix.size()));
  EXPECT_EQ(announced, prefix + std::to_string(port) + "\n");

  httplib::Client client("127.0.0.1", port);
  auto res = client.Head("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  fclose(lines);
}

}  // namespace
