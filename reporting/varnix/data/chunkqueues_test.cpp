#include "reporting/varnix/data/chunkqueues.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace varnix::data {
namespace {

using namespace std::chrono_literals;
using Outcome = ChunkQueues::Outcome;

// Waits until the loop has run everything posted to it before.
void Turn(analytics::Executor& loop) {
  std::promise<void> turned;
  loop.Post([&] { turned.set_value(); });
  turned.get_future().wait();
}

// A job that stays running until the test opens its gate, or ends as given up once its token is
// requested: a store exchange that takes as long as the test wants.
class Gate {
 public:
  explicit Gate(analytics::Executor& loop) : loop_(loop) {}
  // What the gate posted to the loop runs before it goes.
  ~Gate() {
    onStop_.reset();
    Turn(loop_);
  }

  ChunkQueues::Work Work(bool* sawStop = nullptr) {
    return [this, sawStop](std::stop_token stop, std::optional<clk::MonoTime> deadline,
                           ChunkQueues::Done done) {
      done_ = std::move(done);
      deadline_ = deadline;
      onStop_.emplace(stop, [this, sawStop] {
        loop_.Post([this, sawStop] {
          if (sawStop) *sawStop = true;
          done_(Outcome::kGivenUp);
        });
      });
      entered_.set_value();
    };
  }
  void WaitEntered() { entered_.get_future().wait(); }
  // Ends the job as given up, as a stop of its poster does.
  void Stop() {
    loop_.Post([this] { done_(Outcome::kGivenUp); });
  }
  void Open() {
    loop_.Post([this] { done_(Outcome::kDone); });
  }
  std::optional<clk::MonoTime> Deadline() const { return deadline_; }

 private:
  struct Forward {
    std::function<void()> f;
    void operator()() const { f(); }
  };
  analytics::Executor& loop_;
  ChunkQueues::Done done_;
  std::optional<clk::MonoTime> deadline_;
  std::optional<std::stop_callback<Forward>> onStop_;
  std::promise<void> entered_;
};

// A job that ends at once with `outcome`, noting that it ran.
ChunkQueues::Work Ends(Outcome outcome, std::vector<std::string>* ran = nullptr,
                       std::string name = {}) {
  return [=](std::stop_token, std::optional<clk::MonoTime>, ChunkQueues::Done done) {
    if (ran) ran->push_back(name);  // jobs run on the loop, one at a time
    done(outcome);
  };
}

class ChunkQueuesTest : public ::testing::Test {
 protected:
  void SetUp() override { loop.Start(); }
  // The loop outlives the queues of each test.
  analytics::Executor loop;
  offsets::Tracker tracker;
};

TEST_F(ChunkQueuesTest, ChunksOverlapUpToTheBoundWhileOneChunkKeepsItsOrder) {
  ChunkQueues queues(loop, 2, 16);
  std::vector<std::string> ran;
  Gate a(loop), b(loop);
  ASSERT_TRUE(queues.Post("a", a.Work(), tracker.Begin(1), {}));
  ASSERT_TRUE(queues.Post("a", Ends(Outcome::kDone, &ran, "a later"), tracker.Begin(2), {}));
  ASSERT_TRUE(queues.Post("b", b.Work(), tracker.Begin(3), {}));
  // Two chunks run side by side; the third waits for a slot.
  a.WaitEntered();
  b.WaitEntered();
  ASSERT_TRUE(queues.Post("c", Ends(Outcome::kDone, &ran, "c"), tracker.Begin(4), {}));
  std::this_thread::sleep_for(50ms);
  std::promise<std::vector<std::string>> seen;
  loop.Post([&] { seen.set_value(ran); });
  EXPECT_TRUE(seen.get_future().get().empty()) << "a job ran out of turn or past the bound";
  EXPECT_EQ(tracker.Position(), std::nullopt) << "message 1 is still being handled";

  // b ends: its slot goes to c, which was waiting before a's next job.
  b.Open();
  a.Open();
  queues.WaitIdle();
  EXPECT_EQ(ran, (std::vector<std::string>{"c", "a later"}));
  EXPECT_EQ(tracker.Position(), 4);
}

TEST_F(ChunkQueuesTest, FullQueuesHoldThePosterUntilItsStop) {
  ChunkQueues queues(loop, 4, 2);
  Gate busy(loop);
  ASSERT_TRUE(queues.Post("x", busy.Work(), tracker.Begin(1), {}));
  ASSERT_TRUE(queues.Post("y", Ends(Outcome::kDone), tracker.Begin(2), {}));
  busy.WaitEntered();
  std::stop_source stop;
  std::promise<bool> posted;
  std::jthread poster([&] {
    posted.set_value(queues.Post("z", Ends(Outcome::kDone), tracker.Begin(3), stop.get_token()));
  });
  auto fut = posted.get_future();
  // y ends at once, which makes room: z goes in.
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
  poster.join();
  // z's end has been taken (its job ends at once, and its end is handled on the next turn).
  Turn(loop);
  Turn(loop);

  // Two jobs unfinished (x running, and one more) fill the queues: the next poster waits.
  ASSERT_TRUE(queues.Post("x", Ends(Outcome::kDone), tracker.Begin(4), {}));
  std::promise<bool> held;
  std::jthread late([&] {
    held.set_value(queues.Post("w", Ends(Outcome::kDone), tracker.Begin(5), stop.get_token()));
  });
  auto fut2 = held.get_future();
  EXPECT_EQ(fut2.wait_for(100ms), std::future_status::timeout) << "the queues are full";
  stop.request_stop();
  ASSERT_EQ(fut2.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(fut2.get());
  late.join();
  busy.Open();
  queues.WaitIdle();
  // Message 5 was never queued: it stays pending, and nothing at or past it is committable.
  EXPECT_EQ(tracker.Position(), 4);
  EXPECT_EQ(tracker.Lost(), 1u);
}

TEST_F(ChunkQueuesTest, OutcomesDecideWhatTheMessageBecomes) {
  std::vector<int64_t> refused;
  tracker.SetRefusalHook([&](int64_t offset) { refused.push_back(offset); });
  ChunkQueues queues(loop, 4, 16);
  ASSERT_TRUE(queues.Post("x", Ends(Outcome::kDone), tracker.Begin(1), {}));
  ASSERT_TRUE(queues.Post("x", Ends(Outcome::kRefused), tracker.Begin(2), {}));
  queues.WaitIdle();
  // Idle means the job and every copy of its hold are gone: the position is there already.
  EXPECT_EQ(tracker.Position(), 2);
  EXPECT_EQ(refused, std::vector<int64_t>{2});

  ASSERT_TRUE(queues.Post("y", Ends(Outcome::kGivenUp), tracker.Begin(3), {}));
  ASSERT_TRUE(queues.Post("z", Ends(Outcome::kDone), tracker.Begin(4), {}));
  queues.WaitIdle();
  EXPECT_EQ(tracker.Position(), 2) << "3 was given up: never passed";
  EXPECT_EQ(tracker.Lost(), 1u);
}

TEST_F(ChunkQueuesTest, StopCutsTheRunningJobAndRunsNoWaitingOne) {
  ChunkQueues queues(loop, 1, 16);
  Gate running(loop);
  bool sawStop = false;
  ASSERT_TRUE(queues.Post("x", running.Work(&sawStop), tracker.Begin(1), {}));
  std::vector<std::string> ran;
  ASSERT_TRUE(queues.Post("x", Ends(Outcome::kDone, &ran, "same chunk"), tracker.Begin(2), {}));
  ASSERT_TRUE(queues.Post("y", Ends(Outcome::kDone, &ran, "other chunk"), tracker.Begin(3), {}));
  running.WaitEntered();
  queues.Stop();
  EXPECT_TRUE(sawStop);
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(tracker.Lost(), 3u);
  EXPECT_EQ(tracker.Position(), std::nullopt);
  EXPECT_FALSE(queues.Post("x", Ends(Outcome::kDone), tracker.Begin(4), {}))
      << "stopped queues take nothing";
  EXPECT_EQ(tracker.Lost(), 4u);
}

TEST_F(ChunkQueuesTest, JobsOfAStoppedPosterNeverRunUnlessDraining) {
  ChunkQueues queues(loop, 1, 16);
  Gate first(loop);
  ASSERT_TRUE(queues.Post("x", first.Work(), tracker.Begin(1), {}));
  first.WaitEntered();
  // A job of a poster that stops while it waits: the consumer that read it has closed.
  std::stop_source poster;
  std::vector<std::string> ran;
  ASSERT_TRUE(
      queues.Post("x", Ends(Outcome::kDone, &ran, "late"), tracker.Begin(2), poster.get_token()));
  poster.request_stop();
  first.Open();
  queues.WaitIdle();
  EXPECT_TRUE(ran.empty()) << "a job ran after its consumer closed";
  EXPECT_EQ(tracker.Position(), 1);
  EXPECT_EQ(tracker.Lost(), 1u);

  // While draining they run, with the drain's deadline and without the poster's stop (another
  // chunk: nothing more of x runs for this tracker once one of its jobs was given up).
  clk::ManualClock clock;
  clk::ScopedClock scoped(clock);
  const clk::MonoTime deadline = clock.MonoNow() + 30s;
  Gate held(loop);
  ASSERT_TRUE(queues.Post("y", held.Work(), tracker.Begin(3), {}));
  held.WaitEntered();
  Gate drained(loop);
  ASSERT_TRUE(queues.Post("y", drained.Work(), tracker.Begin(4), poster.get_token()));
  queues.BeginDrain(deadline);
  held.Open();
  drained.WaitEntered();
  EXPECT_EQ(drained.Deadline(), deadline);
  drained.Open();
  EXPECT_TRUE(queues.Drain(deadline));
}

// Once an event of a chunk is given up, it is read again later; a later event of the same chunk
// applied meanwhile would store a version that makes the earlier one look counted. So no later
// job of that chunk from the same tracker runs; jobs of another tracker (the next consumer), of
// other chunks, and of a fenced tracker (its partition moved) are decided each on their own.
TEST_F(ChunkQueuesTest, AfterAJobIsGivenUpNoLaterJobOfItsChunkFromTheSameTrackerRuns) {
  clk::ManualClock clock;
  clk::ScopedClock scoped(clock);
  ChunkQueues queues(loop, 4, 16);
  std::vector<std::string> ran;
  // Draining at a stop: the job of k at offset 10 is cut at the drain's deadline and given up,
  // while k@11 waits behind it.
  queues.BeginDrain(clock.MonoNow() + 30s);
  Gate first(loop);
  ASSERT_TRUE(queues.Post("k", first.Work(), tracker.Begin(10), {}));
  first.WaitEntered();
  ASSERT_TRUE(queues.Post("k", Ends(Outcome::kDone, &ran, "k@11"), tracker.Begin(11), {}));
  ASSERT_TRUE(queues.Post("z", Ends(Outcome::kDone, &ran, "z@12"), tracker.Begin(12), {}));
  first.Stop();
  queues.WaitIdle();
  EXPECT_EQ(ran, (std::vector<std::string>{"z@12"}));
  // Posted later by the same consumer: still not applied.
  ASSERT_TRUE(queues.Post("k", Ends(Outcome::kDone, &ran, "k@13"), tracker.Begin(13), {}));
  // The consumer that reads k again from the committed position applies it.
  offsets::Tracker next;
  ASSERT_TRUE(queues.Post("k", Ends(Outcome::kDone, &ran, "k again@10"), next.Begin(10), {}));
  // A job whose tracker was fenced (its partition moved to another consumer) never runs.
  offsets::Tracker fenced;
  auto hold = fenced.Begin(5);
  fenced.Fence();
  ASSERT_TRUE(queues.Post("w", Ends(Outcome::kDone, &ran, "w fenced"), std::move(hold), {}));
  queues.WaitIdle();
  EXPECT_EQ(ran, (std::vector<std::string>{"z@12", "k again@10"}));
  EXPECT_EQ(tracker.Lost(), 3u) << "10, 11 and 13 are read again";
  EXPECT_EQ(tracker.Position(), std::nullopt);
  EXPECT_EQ(next.Pending(), 0u);
  EXPECT_EQ(fenced.Lost(), 1u);
}

TEST_F(ChunkQueuesTest, DrainEndsAtItsDeadlineAndCutsTheRunningJob) {
  clk::ManualClock clock;
  clk::ScopedClock scoped(clock);
  ChunkQueues queues(loop, 1, 16);
  Gate stuck(loop);  // never opened: a store that does not answer
  bool sawStop = false;
  ASSERT_TRUE(queues.Post("x", stuck.Work(&sawStop), tracker.Begin(1), {}));
  std::vector<std::string> ran;
  ASSERT_TRUE(queues.Post("x", Ends(Outcome::kDone, &ran, "next"), tracker.Begin(2), {}));
  stuck.WaitEntered();
  const clk::MonoTime deadline = clock.MonoNow() + 30s;
  std::jthread late([&] { clock.Advance(31s); });
  EXPECT_FALSE(queues.Drain(deadline));
  EXPECT_TRUE(sawStop);
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(tracker.Lost(), 2u);
  EXPECT_EQ(tracker.Position(), std::nullopt);
}

}  // namespace
}  // namespace varnix::data
