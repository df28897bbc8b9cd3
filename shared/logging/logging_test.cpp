/*
 * Runs the logging facade against a captured output and a scripted level source, then checks which
 * lines come out and at what level. The facade's state belongs to the whole process, so the
 * fixture resets it around every test, and a source takes effect only when the next logging call
 * runs initialisation. Tests of waiting hold the source open on a promise while other threads log;
 * tests of asking again move a manual clock. The quoting and function-name tables need no fixture
 * and call their helpers directly.
 */
#include "shared/logging/logging.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace varnix::logging {
namespace {

using namespace std::chrono_literals;

// Captures the lines and installs a level source for one test.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTest();
    // The sink may be called from several threads at once in the concurrent tests, so the lines
    // are stored under the mutex.
    SetOutput([this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
      return true;
    });
  }
  void TearDown() override {
    // The level-following task is stopped first, then the source and sink go: both capture this
    // and must not outlive the fixture.
    ResetForTest();
    SetLevelSource(nullptr);
    SetOutput(nullptr);
  }
  // A source that answers `level` and hands out `queue` for later names.
  void Source(std::string level, std::shared_ptr<LevelQueue> queue = nullptr) {
    SetLevelSource([this, level, queue](std::string& cur, std::shared_ptr<LevelQueue>& later) {
      ++asked_;
      cur = level;
      later = queue;
      return errors::Error();
    });
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
  // Atomic because the source runs on whichever thread logs first.
  std::atomic<int> asked_{0};
};

TEST_F(LoggingTest, LevelFiltering) {
  struct Case {
    const char* level;
    bool errorf, error, infof, debugf;
  };
  // A call is written when its level number is not above the current one: at "fatal" (1) even
  // Errorf (2) is hidden, at "info" (4) only Debugf (5) is. The mixed-case names exercise the
  // lower-casing in ParseLevel.
  const Case cases[] = {
      {"panic", false, false, false, false}, {"fatal", false, false, false, false},
      {"error", true, true, false, false},   {"warning", true, true, false, false},
      {"WARN", true, true, false, false},    {"info", true, true, true, false},
      {"Debug", true, true, true, true},     {"trace", true, true, true, true},
  };
  for (const auto& c : cases) {
    // The source is asked only during initialisation, so without a reset each later case would
    // still run at the first case's level.
    ResetForTest();
    Source(c.level);
    lines_.clear();
    LogFields log;
    log.Errorf("e");
    log.Error("E");
    log.Infof("i");
    log.Debugf("d");
    std::vector<std::string> want;
    if (c.errorf) want.push_back("e");
    if (c.error) want.push_back("E");
    if (c.infof) want.push_back("i");
    if (c.debugf) want.push_back("d");
    auto got = Lines();
    ASSERT_EQ(got.size(), want.size()) << c.level;
    for (size_t k = 0; k < want.size(); ++k) {
      // The search includes both quotes, so a message must match in full and "e" cannot pass for
      // "E".
      EXPECT_NE(got[k].find("msg=\"" + want[k] + "\""), std::string::npos) << c.level << got[k];
      // "source" appears only at exactly debug level.
      EXPECT_EQ(got[k].find(" source=") != std::string::npos, std::string(c.level) == "Debug")
          << c.level;
    }
  }
}

TEST_F(LoggingTest, LineLayoutAndSource) {
  Source("debug");
  LogFields log;
  // The logging call must stay on the very next line, because its default argument records the
  // line of the call itself.
  const int line = __LINE__ + 1;
  log.Infof("Next offset to consume %v: %v\n", "", -1);
  auto got = Lines();
  ASSERT_EQ(got.size(), 1u);
  // The empty string formats to nothing, which leaves "consume : -1". The newline inside the
  // message is written as an escape, while the one ending the line is real.
  EXPECT_EQ(got[0],
            "level=\"info\" msg=\"Next offset to consume : -1\\n\" source=\"logging_test.cpp:"
            "varnix::logging::{anonymous}::LoggingTest_LineLayoutAndSource_Test::TestBody:" +
                std::to_string(line) + "\"\n");
}

TEST_F(LoggingTest, EmptyMessageDropsMsg) {
  Source("error");
  // At error level there is no source either, so dropping the empty msg leaves the level alone on
  // the line.
  LogFields{}.Errorf("%s", "");
  EXPECT_EQ(Lines(), std::vector<std::string>{"level=\"error\"\n"});
}

TEST_F(LoggingTest, UnrecognisedLevelFallsBackToError) {
  // Names are not trimmed, so the trailing newline makes this one unknown. Initialisation then
  // falls back to error level, which hides the Infof below but lets the fallback notice through.
  Source("debug\n");
  LogFields{}.Infof("hidden");
  EXPECT_EQ(CurrentLevel(), ErrorLevel);
  EXPECT_EQ(Lines(),
            std::vector<std::string>{"level=\"error\" msg=\"Set to default log level Error\"\n"});
  EXPECT_NE(SetLogLevel(" info"), nullptr);
}

TEST_F(LoggingTest, FailingSourceMeansDebugAndIsAskedAgainAfterThirtySeconds) {
  clk::ManualClock clock;
  clk::ScopedClock scoped(clock);
  int calls = 0;
  SetLevelSource([&](std::string& cur, std::shared_ptr<LevelQueue>&) {
    ++calls;
    if (calls < 2) return errors::New("unreachable");
    cur = "error";
    return errors::Error();
  });
  LogFields log;
  // The first call asks the source, which fails, so the level is debug. The second comes at the
  // same clock time and must not ask again, hence one call so far.
  log.Debugf("one");
  log.Debugf("two");
  EXPECT_EQ(calls, 1);
  clock.Advance(30s);
  // This call triggers the second ask and is itself filtered by the answer: debug is 5, error is
  // 2. Only "one" and "two" are therefore captured.
  log.Debugf("three");  // the source answers now: level error
  EXPECT_EQ(calls, 2);
  log.Debugf("four");
  auto got = Lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find("msg=\"one\""), std::string::npos);
  EXPECT_NE(got[0].find("source="), std::string::npos);
  EXPECT_NE(got[1].find("msg=\"two\""), std::string::npos);
}

TEST_F(LoggingTest, FollowsQueuedLevels) {
  auto q = std::make_shared<LevelQueue>();
  Source("error", q);
  LogFields log;
  // Besides being hidden at error level, this call runs initialisation, which hands the queue to
  // the facade. Without it nobody would take from the queue and the Put below would block for
  // good.
  log.Infof("before");
  ASSERT_TRUE(q->Put("info"));
  // Put returns once taken; the level is applied right after.
  for (int i = 0; i < 200 && CurrentLevel() != InfoLevel; ++i) std::this_thread::sleep_for(1ms);
  log.Infof("after");
  EXPECT_EQ(Lines(), std::vector<std::string>{"level=\"info\" msg=\"after\"\n"});
}

TEST_F(LoggingTest, ConcurrentFirstCallsAskSourceOnce) {
  Source("info");
  std::vector<std::thread> ts;
  // Eight threads race to be the first caller; one of them asks and the others have to share its
  // answer.
  for (int i = 0; i < 8; ++i) ts.emplace_back([] { LogFields{}.Infof("x"); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(asked_.load(), 1);
}

// Until the source has answered once, other first callers wait for the answer and then log at
// the level it gave; a line the asking task writes meanwhile does not wait.
TEST_F(LoggingTest, FirstCallersWaitForTheFirstAnswer) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> asking{false};
  SetLevelSource([&](std::string& cur, std::shared_ptr<LevelQueue>&) {
    ++asked_;
    // The asking thread logs while its own ask is still open. If it waited for the first answer
    // like other callers, it would wait for itself and never return.
    LogFields{}.Debugf("inside the source");  // written at once, at debug level
    asking = true;
    released.wait();
    cur = "error";
    return errors::Error();
  });
  auto first = std::async(std::launch::async, [] { LogFields{}.Errorf("first"); });
  // Waits up to about half a second for the source to be entered, so that the second caller surely
  // finds an ask in progress.
  for (int i = 0; i < 500 && !asking; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(asking);
  auto second = std::async(std::launch::async, [] {
    LogFields{}.Infof("second, hidden at error level");
    LogFields{}.Errorf("second");
  });
  // Here a timeout is the success case: the second caller must still be blocked, since the source
  // has not been released.
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout) << "did not wait";
  release.set_value();
  first.get();
  second.get();
  EXPECT_EQ(asked_.load(), 1);
  const auto got = Lines();
  // The three lines are the one from inside the source, "first" and "second"; the Infof is dropped
  // because the answer was error level.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[0].find("msg=\"inside the source\""), std::string::npos) << got[0];
  // "first" and "second" may arrive in either order, so both are checked alike. Finding the text
  // at position 0 means the line starts with it.
  for (size_t k = 1; k < 3; ++k) {
    EXPECT_EQ(got[k].find("hidden"), std::string::npos) << got[k];
    EXPECT_EQ(got[k].rfind("level=\"error\"", 0), 0u) << got[k];
  }
}

// After a failed ask nobody waits: a caller finding an ask in progress writes at debug level.
TEST_F(LoggingTest, AfterAFailureCallersDoNotWait) {
  clk::ManualClock clock;
  clk::ScopedClock scoped(clock);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  std::atomic<bool> asking{false};
  SetLevelSource([&](std::string& cur, std::shared_ptr<LevelQueue>&) {
    // The first ask fails and ends the waiting phase; the second blocks until released, which
    // leaves an ask in progress for the other caller to meet.
    if (++calls == 1) return errors::New("unreachable");
    asking = true;
    released.wait();
    cur = "error";
    return errors::Error();
  });
  LogFields{}.Debugf("one");
  // Makes the next ask due, so the asker below goes to the source instead of keeping the debug
  // level.
  clock.Advance(30s);
  auto asker = std::async(std::launch::async, [] { LogFields{}.Errorf("asker"); });
  for (int i = 0; i < 500 && !asking; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(asking);
  auto other = std::async(std::launch::async, [] { LogFields{}.Debugf("meanwhile"); });
  // The source is still held here, so finishing at all proves that this caller did not wait for
  // it.
  EXPECT_EQ(other.wait_for(5s), std::future_status::ready);
  release.set_value();
  asker.get();
  const auto got = Lines();
  ASSERT_EQ(got.size(), 3u);
  // The order is fixed: "one" came before the retry, and the asker cannot write until the release,
  // so "meanwhile" is second.
  EXPECT_NE(got[1].find("msg=\"meanwhile\""), std::string::npos) << got[1];
}

TEST(Quote, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"l1\nl2\ttab\r\a\b\f\v", R"("l1\nl2\ttab\r\a\b\f\v")"},
      {std::string("\x01\x1b\x7f", 3), R"("\x01\x1b\x7f")"},
      {"bad\xff\xc3", R"("bad\xff\xc3")"},
      {"caf\xC3\xA9 \xE6\x97\xA5", "\"caf\xC3\xA9 \xE6\x97\xA5\""},
      {"nbsp\xC2\xA0", R"("nbsp\u00a0")"},
      {"zw\xE2\x80\x8B", R"("zw\u200b")"},
      {"tag\xF3\xA0\x80\x81", R"("tag\U000e0001")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// Spaces and parentheses cannot simply be split on: the return type may hold spaces inside its
// template arguments, and so may the function's own, as in F<a b>, which must survive whole.
TEST(QualifiedFunction, StripsReturnTypeAndParameters) {
  EXPECT_EQ(
      detail::QualifiedFunction("void varnix::data::EventHandler::HandleEvent(const Message&)"),
      "varnix::data::EventHandler::HandleEvent");
  EXPECT_EQ(detail::QualifiedFunction("int main()"), "main");
  EXPECT_EQ(
      detail::QualifiedFunction("std::vector<int, std::allocator<int> > ns::F<a b>(int) const"),
      "ns::F<a b>");
}

}  // namespace
}  // namespace varnix::logging
