#include "reporting/varnix/servers.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <simdjson.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "reporting/varnix/pprof.h"
#include "shared/metrics/metrics.h"
#include "shared/trace/trace.h"

namespace varnix::shell {
namespace {

TEST(CleanRequestPath, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"/api/v1/varnix/isalive", "/api/v1/varnix/isalive"},
      {"//api//v1/varnix/isalive", "/api/v1/varnix/isalive"},
      {"/api/./v1/x/../varnix/isalive", "/api/v1/varnix/isalive"},
      {"/api/v1/varnix/isalive/", "/api/v1/varnix/isalive/"},
      {"/a/b/..//", "/a/"},
      {"/..", "/"},
      {"/../../x", "/x"},
      {"", "/"},
      {"/", "/"},
      {"a/b", "/a/b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanRequestPath(in), want) << in;
}

// The liveness server on a free port, asked over real HTTP.
TEST(LivenessServer, RouterTable) {
  ServerTask server(ServerTask::Kind::kLiveness, "127.0.0.1", 0);
  server.Start();
  ASSERT_TRUE(server.WaitListening());
  httplib::Client cli("127.0.0.1", server.BoundPort());
  struct Case {
    const char* method;
    const char* path;
    int status;
    std::string body;
    std::string location;
  };
  const Case cases[] = {
      {"POST", "/api/v1/varnix/isalive", 200, "", ""},
      {"GET", "/api/v1/varnix/isalive", 405, "", ""},
      {"PUT", "/api/v1/varnix/isalive", 405, "", ""},
      {"DELETE", "/api/v1/varnix/isalive", 405, "", ""},
      {"POST", "/api/v1/varnix/isalive/", 404, "404 page not found\n", ""},
      {"GET", "/", 404, "404 page not found\n", ""},
      {"POST", "/api/v1/other", 404, "404 page not found\n", ""},
      {"POST", "//api/v1/varnix/isalive", 301, "", "/api/v1/varnix/isalive"},
      {"GET", "/api/v1/./varnix/../varnix/isalive", 301, "", "/api/v1/varnix/isalive"},
      {"POST", "/api//v1/varnix/isalive/", 301, "", "/api/v1/varnix/isalive/"},
      {"GET", "/a//b?x=1", 301, "", "/a/b?x=1"},
  };
  for (const auto& c : cases) {
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    auto res = cli.send(req);
    ASSERT_TRUE(res) << c.method << " " << c.path;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res->body, c.body) << c.method << " " << c.path;
    EXPECT_EQ(res->get_header_value("Location"), c.location) << c.method << " " << c.path;
  }
  EXPECT_EQ(server.Shutdown(), nullptr);
}

TEST(LivenessServer, PortTakenLogsAndEndsTask) {
  ServerTask first(ServerTask::Kind::kLiveness, "127.0.0.1", 0);
  first.Start();
  ASSERT_TRUE(first.WaitListening());
  ServerTask second(ServerTask::Kind::kLiveness, "127.0.0.1", first.BoundPort());
  second.Start();
  EXPECT_FALSE(second.WaitListening());
  EXPECT_EQ(second.Shutdown(), nullptr);
  EXPECT_EQ(first.Shutdown(), nullptr);
}

class ProfilingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ServerTask>(ServerTask::Kind::kProfiling, "127.0.0.1", 0);
    server_->Start();
    ASSERT_TRUE(server_->WaitListening());
    cli_ = std::make_unique<httplib::Client>("127.0.0.1", server_->BoundPort());
    cli_->set_read_timeout(std::chrono::seconds(30));
  }
  std::unique_ptr<ServerTask> server_;
  std::unique_ptr<httplib::Client> cli_;
};

TEST_F(ProfilingTest, CmdlineIndexAndMethods) {
  auto res = cli_->Get("/debug/pprof/cmdline");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  want.pop_back();  // no NUL after the last argument
  EXPECT_EQ(res->body, want);

  res = cli_->Get("/debug/pprof/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("href=\"heap\""), std::string::npos);
  EXPECT_NE(res->body.find("href=\"threads\""), std::string::npos);

  res = cli_->Get("/debug/pprof/threads");
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("http-pprof"), std::string::npos) << res->body;

  EXPECT_EQ(cli_->Get("/debug/pprof/nothing")->status, 404);
  EXPECT_EQ(cli_->Get("/elsewhere")->status, 404);
  EXPECT_EQ(cli_->Post("/debug/pprof/cmdline", "", "text/plain")->status, 405);

  res = cli_->Get("/debug/pprof/heap");
  ASSERT_TRUE(res);
  if (!HeapProfilingAvailable()) {
    EXPECT_EQ(res->status, 501);
    EXPECT_NE(res->body.find("not available in this build"), std::string::npos);
  }
}

TEST_F(ProfilingTest, MetricsPageInTextFormat) {
  metrics::MessageConsumed(metrics::MessageKind::kFile);
  auto res = cli_->Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), metrics::kContentType);
  EXPECT_NE(res->body.find("# TYPE varnix_messages_consumed_total counter\n"), std::string::npos);
  EXPECT_NE(res->body.find("\nvarnix_messages_consumed_total{kind=\"file\"} "), std::string::npos);
  EXPECT_NE(res->body.find("\nprocess_open_fds "), std::string::npos);
  EXPECT_EQ(cli_->Post("/metrics", "", "text/plain")->status, 405);
  EXPECT_EQ(cli_->Get("/metrics/")->status, 404);
}

TEST_F(ProfilingTest, SymbolLookup) {
  auto res = cli_->Get("/debug/pprof/symbol");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "num_symbols: 1\n");
  char addr[32];
  std::snprintf(addr, sizeof addr, "%p", reinterpret_cast<void*>(&ResolveSymbols));
  res = cli_->Post("/debug/pprof/symbol", std::string(addr) + "+0x0", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, std::string("num_symbols: 1\n") + addr +
                           " varnix::shell::ResolveSymbols[abi:cxx11](std::basic_string_view<char, "
                           "std::char_traits<char> >)\n");
}

TEST_F(ProfilingTest, TraceCapturesWork) {
  std::jthread worker([](std::stop_token st) {
    while (!st.stop_requested()) {
      trace::Span s("HandleEvent", "data");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto res = cli_->Get("/debug/pprof/trace?seconds=1");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_EQ(parser.parse(res->body).get(doc), simdjson::SUCCESS);
  simdjson::dom::array events;
  ASSERT_EQ(doc["traceEvents"].get(events), simdjson::SUCCESS);
  EXPECT_GT(events.size(), 10u);
}

TEST_F(ProfilingTest, CpuProfileReadByPprof) {
  if (std::system("command -v google-pprof >/dev/null") != 0)
    GTEST_SKIP() << "google-pprof missing";
  std::jthread burner([](std::stop_token st) {
    volatile uint64_t x = 0;
    while (!st.stop_requested()) x = x * 31 + 7;
  });
  auto res = cli_->Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  ASSERT_FALSE(res->body.empty());
  const auto dir = std::filesystem::temp_directory_path();
  const std::string file = (dir / ("cpu-" + std::to_string(::getpid()) + ".prof")).string();
  std::ofstream(file, std::ios::binary) << res->body;
  const std::string cmd = "google-pprof --text /proc/" + std::to_string(::getpid()) + "/exe " +
                          file + " > " + file + ".txt 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream txt(file + ".txt");
  std::string out((std::istreambuf_iterator<char>(txt)), std::istreambuf_iterator<char>());
  EXPECT_NE(out.find("Total:"), std::string::npos) << out;
  std::filesystem::remove(file);
  std::filesystem::remove(file + ".txt");
}

}  // namespace
}  // namespace varnix::shell
