// A bulk transport for batcher tests: records every body it sends and answers from a script, on
// the batcher's loop, without HTTP. An answer held back (Hold) keeps the exchange travelling
// until Release, so that a test can queue more while a request is in flight.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "microservices/common/analytics/bulk_transport.h"
#include "microservices/common/analytics/executor.h"
#include "microservices/common/analytics/types.h"

namespace varnix::analytics::testing {

class ScriptedTransport final : public BulkTransport {
 public:
  struct Answer {
    std::string body;   // the answer's body when `status` is 0; empty: every item taken
    int status = 0;     // a non-2xx status for the request as a whole
    bool hold = false;  // kept travelling until Release
  };
  static Answer Taken() { return Answer{"", 0, false}; }
  static Answer Status(int status) { return Answer{"", status, false}; }
  static Answer Held() { return Answer{"", 0, true}; }

  explicit ScriptedTransport(Executor& loop) : loop_(loop) {}

  // The answers of the next requests, in order; past the script every item is taken.
  void Script(std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    for (auto& a : answers) script_.push_back(std::move(a));
  }

  void Send(BulkSend send, BulkAnswerFn done) override {
    loop_.Post([this, send = std::move(send), done = std::move(done)]() mutable {
      std::string body = send.body();
      std::function<void()> finish;
      {
        std::lock_guard lock(mu_);
        Answer answer;
        if (!script_.empty()) {
          answer = std::move(script_.front());
          script_.pop_front();
        }
        if (answer.status == 0 && answer.body.empty()) answer.body = AllTaken(body);
        finish = [answer, done = std::move(done)]() {
          if (answer.status != 0) {
            done({}, std::make_shared<UnsuccessfulStatusCodeError>(answer.status));
          } else {
            done(answer.body, nullptr);
          }
        };
        // A held answer is in place before the body is seen: a test that saw the body and
        // releases finds it.
        if (answer.hold) held_.push_back(std::exchange(finish, nullptr));
        bodies_.push_back(std::move(body));
      }
      cv_.notify_all();
      if (finish) finish();
    });
  }

  // Lets the answers held back go, on the loop.
  void Release() {
    std::vector<std::function<void()>> held;
    {
      std::lock_guard lock(mu_);
      held.swap(held_);
    }
    loop_.Post([held = std::move(held)] {
      for (const auto& f : held) f();
    });
  }

  // The bodies sent so far, in order, and a wait until `n` were sent.
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  bool WaitForBodies(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return bodies_.size() >= n; });
  }

  // An answer taking every pair of `body` (one item per two lines).
  static std::string AllTaken(const std::string& body) {
    std::string items;
    size_t lines = 0;
    for (char c : body) lines += c == '\n';
    for (size_t i = 0; i < lines / 2; ++i) {
      if (i > 0) items += ",";
      items += R"({"update":{"_index":"i","_id":"x","status":200,"result":"updated"}})";
    }
    return R"({"errors":false,"items":[)" + items + "]}";
  }

 private:
  Executor& loop_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Answer> script_;
  std::vector<std::string> bodies_;
  std::vector<std::function<void()>> held_;
};

}  // namespace varnix::analytics::testing
