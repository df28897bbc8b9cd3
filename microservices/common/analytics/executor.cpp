#include "microservices/common/analytics/executor.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "shared/trace/trace.h"

namespace varnix::analytics {

namespace {

// The longest single wait when neither libcurl nor a sleep sets one: posted work, a stop, an
// exchange's socket and a manual clock's move all wake the loop, so this only bounds the int.
constexpr std::chrono::hours kLongestPoll{24};

}  // namespace

struct Executor::Loop {
  // Wakes the loop when a sleep's or an exchange's stop is requested, from whatever thread.
  struct Wake {
    Loop* loop;
    void operator()() const {
      loop->stopSeen.store(true);
      curl_multi_wakeup(loop->multi);
    }
  };

  // One exchange from Transfer to its callback.
  struct Job {
    std::shared_ptr<HttpClient> client;
    HttpRequest request;
    std::function<void(HttpExchange)> done;
    // Requested by the request's stop or the executor's; the stop the transfer runs with.
    std::unique_ptr<clk::EitherStop> stop;
    std::unique_ptr<std::stop_callback<Wake>> onStop;
    std::unique_ptr<PreparedTransfer> transfer;  // while in the multi handle
    // When it went on its way, while a timeline is captured; -1 otherwise.
    int64_t startUs = -1;
  };

  struct Sleep {
    clk::MonoTime deadline;
    std::function<void(bool)> done;
    std::unique_ptr<clk::EitherStop> stop;
    std::unique_ptr<std::stop_callback<Wake>> onStop;
  };

  Loop(clk::Clock& clock, size_t maxTransfers)
      : clock(clock), maxTransfers(std::max<size_t>(1, maxTransfers)) {
    HttpClient::GlobalInit();
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(this->maxTransfers));
    // A clock moved by calls has no real deadline to wait for: its moves wake the poll.
    moved = clock.OnMove([this] { curl_multi_wakeup(multi); });
  }

  ~Loop() {
    moved.reset();  // no wake-up runs any more once this returns
    curl_multi_cleanup(multi);
  }

  void Run();
  void RunPosted();
  void AddJob(std::shared_ptr<Job> job);
  void AddSleep(std::shared_ptr<Sleep> sleep);
  void EndStopped();
  void StartWaiting();
  void Perform();
  void FireDueSleeps();
  [[nodiscard]] bool Drained();
  [[nodiscard]] int PollTimeout();
  void End(std::shared_ptr<Job> job, HttpExchange ex);
  void CountSleeps();
  uint64_t traced = 0;  // exchanges put on the timeline
  // Queues `task` unless the loop has ended; false when it has.
  bool Enqueue(std::function<void()> task);

  clk::Clock& clock;
  const size_t maxTransfers;
  CURLM* multi = nullptr;
  clk::Clock::Subscription moved;
  std::stop_source stopSource;  // requested by Stop
  std::atomic<bool> stopSeen{false};
  std::atomic<std::thread::id> loopId{};

  // Guards the fields below it.
  mutable std::mutex mu;
  std::condition_variable sleepsChanged;
  std::deque<std::function<void()>> posted;
  bool started = false;
  bool ended = false;  // the loop has exited: nothing handed over runs on it any more
  size_t sleeping = 0;
  // The earliest deadline of those sleeps: one at or before the clock's time is due and not
  // served yet.
  std::optional<clk::MonoTime> earliest;

  std::mutex lifeMu;  // Start and Stop
  std::jthread thread;

  // The loop's own: exchanges waiting for a free place, those in the multi handle, sleeps by
  // deadline and then by the order they came in.
  std::deque<std::shared_ptr<Job>> waiting;
  std::unordered_map<CURL*, std::shared_ptr<Job>> travelling;
  std::map<std::pair<clk::MonoTime, uint64_t>, std::shared_ptr<Sleep>> sleeps;
  uint64_t sleepSeq = 0;
};

void Executor::Loop::Run() {
  loopId.store(std::this_thread::get_id());
  while (true) {
    RunPosted();
    if (stopSeen.exchange(false)) EndStopped();
    StartWaiting();
    Perform();
    FireDueSleeps();
    if (Drained()) break;
    curl_multi_poll(multi, nullptr, 0, PollTimeout(), nullptr);
  }
  // Everything handed over has run; the id may be reused by a later thread.
  loopId.store(std::thread::id{});
}

void Executor::Loop::RunPosted() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mu);
    batch.swap(posted);
  }
  // Tasks posted by these run in the next round, after them.
  for (auto& task : batch) task();
}

bool Executor::Loop::Drained() {
  if (!stopSource.stop_requested()) return false;
  if (!waiting.empty() || !travelling.empty() || !sleeps.empty()) return false;
  std::lock_guard lock(mu);
  if (!posted.empty()) return false;
  ended = true;
  return true;
}

int Executor::Loop::PollTimeout() {
  if (stopSeen.load()) return 0;
  if (!waiting.empty() && travelling.size() < maxTransfers) return 0;
  {
    std::lock_guard lock(mu);
    if (!posted.empty()) return 0;
  }
  std::chrono::milliseconds timeout = kLongestPoll;
  long curlMs = -1;
  curl_multi_timeout(multi, &curlMs);
  if (curlMs >= 0) timeout = std::min(timeout, std::chrono::milliseconds(curlMs));
  if (!sleeps.empty()) {
    if (const auto left = clock.RealTimeUntil(sleeps.begin()->first.first)) {
      timeout = std::min(timeout, std::chrono::ceil<std::chrono::milliseconds>(*left));
    }
  }
  return static_cast<int>(timeout.count());
}

void Executor::Loop::AddJob(std::shared_ptr<Job> job) {
  assert(loopId.load() == std::this_thread::get_id());
  job->stop = std::make_unique<clk::EitherStop>(job->request.stop, stopSource.get_token());
  // Runs at once when a stop was requested already.
  job->onStop = std::make_unique<std::stop_callback<Wake>>(job->stop->Token(), Wake{this});
  waiting.push_back(std::move(job));
}

void Executor::Loop::AddSleep(std::shared_ptr<Sleep> sleep) {
  assert(loopId.load() == std::this_thread::get_id());
  sleep->onStop = std::make_unique<std::stop_callback<Wake>>(sleep->stop->Token(), Wake{this});
  const auto key = std::make_pair(sleep->deadline, sleepSeq++);
  sleeps.emplace(key, std::move(sleep));
  CountSleeps();
}

void Executor::Loop::CountSleeps() {
  {
    std::lock_guard lock(mu);
    sleeping = sleeps.size();
    earliest = sleeps.empty() ? std::nullopt : std::optional(sleeps.begin()->first.first);
  }
  sleepsChanged.notify_all();
}

void Executor::Loop::End(std::shared_ptr<Job> job, HttpExchange ex) {
  if (job->startUs >= 0) {
    // Exchanges overlap on this one thread: each gets a track of its own on the timeline.
    trace::Async("store exchange", "analytics", ++traced, job->startUs, trace::NowUs());
  }
  // The handle goes back to the pool before the callback, which may start the next exchange.
  job->transfer.reset();
  auto done = std::move(job->done);
  job.reset();
  done(std::move(ex));
}

void Executor::Loop::EndStopped() {
  std::vector<std::pair<std::shared_ptr<Job>, HttpExchange>> ended;
  for (auto it = waiting.begin(); it != waiting.end();) {
    if (!(*it)->stop->Token().stop_requested()) {
      ++it;
      continue;
    }
    auto job = std::move(*it);
    it = waiting.erase(it);
    // A transfer made with its stop requested ends before any traffic, as cut short (or as
    // not buildable).
    PreparedTransfer t(*job->client, job->request.method, job->request.url,
                       job->request.contentType, job->request.body, job->request.limit,
                       job->stop->Token());
    ended.emplace_back(std::move(job), std::move(*t.Early()));
  }
  for (auto it = travelling.begin(); it != travelling.end();) {
    if (!it->second->stop->Token().stop_requested()) {
      ++it;
      continue;
    }
    auto job = std::move(it->second);
    it = travelling.erase(it);
    curl_multi_remove_handle(multi, job->transfer->Handle());
    job->transfer->Cut();
    HttpExchange ex = job->transfer->Finish(CURLE_ABORTED_BY_CALLBACK);
    ended.emplace_back(std::move(job), std::move(ex));
  }
  std::vector<std::shared_ptr<Sleep>> woken;
  for (auto it = sleeps.begin(); it != sleeps.end();) {
    if (!it->second->stop->Token().stop_requested()) {
      ++it;
      continue;
    }
    woken.push_back(std::move(it->second));
    it = sleeps.erase(it);
  }
  if (!woken.empty()) CountSleeps();
  for (auto& [job, ex] : ended) End(std::move(job), std::move(ex));
  for (auto& sleep : woken) {
    auto done = std::move(sleep->done);
    sleep.reset();
    done(false);
  }
}

void Executor::Loop::StartWaiting() {
  while (!waiting.empty() && travelling.size() < maxTransfers) {
    auto job = std::move(waiting.front());
    waiting.pop_front();
    const HttpRequest& r = job->request;
    job->transfer = std::make_unique<PreparedTransfer>(*job->client, r.method, r.url, r.contentType,
                                                       r.body, r.limit, job->stop->Token());
    if (auto& early = job->transfer->Early()) {
      HttpExchange ex = std::move(*early);
      End(std::move(job), std::move(ex));
      continue;
    }
    CURL* h = job->transfer->Handle();
    if (curl_multi_add_handle(multi, h) != CURLM_OK) {
      HttpExchange ex = job->transfer->Finish(CURLE_FAILED_INIT);
      End(std::move(job), std::move(ex));
      continue;
    }
    if (trace::Capturing()) job->startUs = trace::NowUs();
    travelling.emplace(h, std::move(job));
  }
}

void Executor::Loop::Perform() {
  if (travelling.empty()) return;
  int running = 0;
  curl_multi_perform(multi, &running);
  std::vector<std::pair<std::shared_ptr<Job>, CURLcode>> finished;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* h = msg->easy_handle;
    const CURLcode rc = msg->data.result;
    curl_multi_remove_handle(multi, h);
    auto it = travelling.find(h);
    if (it == travelling.end()) continue;
    // A kept connection the server had closed meanwhile: the exchange goes again on a new one.
    if (it->second->transfer->AgainOnNewConnection(rc) &&
        curl_multi_add_handle(multi, h) == CURLM_OK) {
      continue;
    }
    finished.emplace_back(std::move(it->second), rc);
    travelling.erase(it);
  }
  for (auto& [job, rc] : finished) {
    HttpExchange ex = job->transfer->Finish(rc);
    End(std::move(job), std::move(ex));
  }
}

void Executor::Loop::FireDueSleeps() {
  if (sleeps.empty()) return;
  const auto now = clock.MonoNow();
  std::vector<std::shared_ptr<Sleep>> due;
  while (!sleeps.empty() && sleeps.begin()->first.first <= now) {
    due.push_back(std::move(sleeps.begin()->second));
    sleeps.erase(sleeps.begin());
  }
  if (due.empty()) return;
  CountSleeps();
  for (auto& sleep : due) {
    auto done = std::move(sleep->done);
    sleep.reset();
    done(true);
  }
}

bool Executor::Loop::Enqueue(std::function<void()> task) {
  bool first = false;
  {
    std::lock_guard lock(mu);
    if (ended) return false;
    first = posted.empty();
    posted.push_back(std::move(task));
  }
  // One wake-up per batch the loop takes: whoever found the list empty wakes it after adding,
  // and the loop takes everything added until then in one go. A wake-up is a write to a socket.
  if (first && loopId.load() != std::this_thread::get_id()) curl_multi_wakeup(multi);
  return true;
}

// ---------------------------------------------------------------------------------------------

Executor::Executor(clk::Clock& clock, size_t maxTransfers)
    : loop_(std::make_unique<Loop>(clock, maxTransfers)) {}

Executor::Executor(size_t maxTransfers) : Executor(clk::Current(), maxTransfers) {}

Executor::~Executor() {
  Stop();
}

void Executor::Start() {
  std::lock_guard life(loop_->lifeMu);
  {
    std::lock_guard lock(loop_->mu);
    if (loop_->started) return;
    loop_->started = true;
  }
  loop_->thread = std::jthread([loop = loop_.get()] { loop->Run(); });
}

void Executor::Stop() {
  loop_->stopSource.request_stop();
  loop_->stopSeen.store(true);
  curl_multi_wakeup(loop_->multi);
  // A callback stopping its own executor: the loop ends after it, joined by the next Stop or
  // the destructor.
  if (OnLoop()) return;
  // A loop never started still runs what was handed to it, ending it as stopped.
  Start();
  std::lock_guard life(loop_->lifeMu);
  if (loop_->thread.joinable()) loop_->thread.join();
}

bool Executor::Stopping() const {
  return loop_->stopSource.stop_requested();
}

void Executor::Post(std::function<void()> task) {
  (void)loop_->Enqueue(std::move(task));  // after Stop nothing runs, as documented
}

void Executor::Defer(std::function<void()> task) {
  if (!loop_->Enqueue(task)) task();
}

void Executor::Settle() {
  if (OnLoop()) return;
  {
    std::lock_guard lock(loop_->mu);
    if (!loop_->started) return;
  }
  std::promise<void> turned;
  Defer([&turned] { turned.set_value(); });
  turned.get_future().wait();
}

void Executor::SleepUntil(clk::MonoTime deadline, std::stop_token stop,
                          std::function<void(bool)> done) {
  auto sleep = std::make_shared<Loop::Sleep>();
  sleep->deadline = deadline;
  sleep->done = std::move(done);
  sleep->stop = std::make_unique<clk::EitherStop>(stop, loop_->stopSource.get_token());
  if (OnLoop()) {
    loop_->AddSleep(std::move(sleep));
    return;
  }
  if (!loop_->Enqueue([loop = loop_.get(), sleep] { loop->AddSleep(sleep); })) {
    sleep->done(false);
  }
}

void Executor::SleepFor(clk::Duration d, std::stop_token stop, std::function<void(bool)> done) {
  SleepUntil(loop_->clock.MonoNow() + d, std::move(stop), std::move(done));
}

void Executor::Transfer(std::shared_ptr<HttpClient> client, HttpRequest request,
                        std::function<void(HttpExchange)> done) {
  auto job = std::make_shared<Loop::Job>();
  job->client = std::move(client);
  job->request = std::move(request);
  job->done = std::move(done);
  if (OnLoop()) {
    loop_->AddJob(std::move(job));
    return;
  }
  if (loop_->Enqueue([loop = loop_.get(), job] { loop->AddJob(job); })) return;
  // The loop has ended: the exchange ends here as one whose owner stopped.
  const HttpRequest& r = job->request;
  PreparedTransfer t(*job->client, r.method, r.url, r.contentType, r.body, r.limit,
                     loop_->stopSource.get_token());
  job->done(std::move(*t.Early()));
}

bool Executor::OnLoop() const {
  return loop_->loopId.load() == std::this_thread::get_id();
}

void Executor::AssertOnLoop() const {
  assert(OnLoop() || Stopping());
}

clk::Clock& Executor::Clock() const {
  return loop_->clock;
}

size_t Executor::Sleeping() const {
  std::lock_guard lock(loop_->mu);
  return loop_->sleeping;
}

bool Executor::WaitForSleeping(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(loop_->mu);
  // Sleeps whose time has come but which the loop has not served yet do not count: a test that
  // moved a manual clock waits until the loop has run what fell due.
  return loop_->sleepsChanged.wait_for(lock, limit, [&] {
    return loop_->sleeping >= n && (!loop_->earliest || *loop_->earliest > loop_->clock.MonoNow());
  });
}

}  // namespace varnix::analytics
