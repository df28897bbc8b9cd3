#include "microservices/common/analytics/executor.h"

#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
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
      loop->WakeUp();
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
    epoll = epoll_create1(EPOLL_CLOEXEC);
    wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wakeFd;
    epoll_ctl(epoll, EPOLL_CTL_ADD, wakeFd, &ev);
    // libcurl tells which sockets to watch and when it wants to be called back; the loop waits
    // on them itself and hands libcurl only the sockets that are ready, so a turn costs what
    // happened in it, not a look at every exchange in flight.
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(this->maxTransfers));
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Loop::OnSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Loop::OnTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    // A clock moved by calls has no real deadline to wait for: its moves wake the poll.
    moved = clock.OnMove([this] { WakeUp(); });
  }

  ~Loop() {
    moved.reset();              // no wake-up runs any more once this returns
    curl_multi_cleanup(multi);  // may still tell of sockets to forget
    ::close(wakeFd);
    ::close(epoll);
  }

  // Wakes the loop's wait from any thread.
  void WakeUp() const {
    const uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
  }
  // libcurl's callbacks: a socket to watch for reading and/or writing, or to forget; the time
  // until libcurl wants its timeout handled (-1: none).
  static int OnSocket(CURL* easy, curl_socket_t sock, int what, void* self, void* socketData);
  static int OnTimer(CURLM* multi, long timeoutMs, void* self);
  void Wait(int timeoutMs);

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
  int epoll = -1;
  int wakeFd = -1;
  // When libcurl wants its timeout handled (real time); unset when it wants nothing.
  std::optional<std::chrono::steady_clock::time_point> curlDue;
  // Sockets found ready by the last wait, with what they are ready for.
  std::vector<std::pair<curl_socket_t, int>> ready;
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
    Wait(PollTimeout());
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
  if (curlDue) {
    const auto left = *curlDue - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    timeout = std::min(timeout, std::chrono::ceil<std::chrono::milliseconds>(left));
  }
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

int Executor::Loop::OnSocket(CURL*, curl_socket_t sock, int what, void* self, void*) {
  auto* loop = static_cast<Loop*>(self);
  if (what == CURL_POLL_REMOVE) {
    epoll_ctl(loop->epoll, EPOLL_CTL_DEL, sock, nullptr);
    return 0;
  }
  epoll_event ev{};
  ev.events =
      ((what & CURL_POLL_IN) != 0 ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) != 0 ? EPOLLOUT : 0u);
  ev.data.fd = sock;
  // A socket libcurl asks about again changes what it is watched for; a new one is added.
  if (epoll_ctl(loop->epoll, EPOLL_CTL_MOD, sock, &ev) != 0 && errno == ENOENT) {
    epoll_ctl(loop->epoll, EPOLL_CTL_ADD, sock, &ev);
  }
  return 0;
}

int Executor::Loop::OnTimer(CURLM*, long timeoutMs, void* self) {
  auto* loop = static_cast<Loop*>(self);
  if (timeoutMs < 0) {
    loop->curlDue.reset();
  } else {
    loop->curlDue = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  }
  return 0;
}

void Executor::Loop::Wait(int timeoutMs) {
  std::array<epoll_event, 64> events{};
  const int n = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), timeoutMs);
  for (int i = 0; i < n; ++i) {
    const epoll_event& ev = events[static_cast<size_t>(i)];
    if (ev.data.fd == wakeFd) {
      uint64_t count = 0;
      (void)!::read(wakeFd, &count, sizeof count);
      continue;
    }
    int mask = 0;
    if ((ev.events & EPOLLIN) != 0) mask |= CURL_CSELECT_IN;
    if ((ev.events & EPOLLOUT) != 0) mask |= CURL_CSELECT_OUT;
    if ((ev.events & (EPOLLERR | EPOLLHUP)) != 0) mask |= CURL_CSELECT_ERR;
    ready.emplace_back(ev.data.fd, mask);
  }
}

void Executor::Loop::Perform() {
  int running = 0;
  // Only the sockets that are ready, then libcurl's timeout when it is due; a socket libcurl
  // forgot meanwhile is told of harmlessly.
  std::vector<std::pair<curl_socket_t, int>> now;
  now.swap(ready);
  for (const auto& [sock, mask] : now) curl_multi_socket_action(multi, sock, mask, &running);
  if (curlDue && *curlDue <= std::chrono::steady_clock::now()) {
    curlDue.reset();
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
  }
  if (travelling.empty()) return;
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
  if (first && loopId.load() != std::this_thread::get_id()) WakeUp();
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
  loop_->WakeUp();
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
