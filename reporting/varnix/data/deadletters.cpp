/*
 * Writes each refused message to a dead-letter topic and keeps the message's hold until the write
 * is acknowledged, so its offset is not passed while the letter is on its way. A sink made by
 * SinkFor turns the refusal into a Letter, Send hands it to the producer, and Told takes the
 * answer: it ends the letter, or pauses and sends again. A letter that gives up loses its hold,
 * which leaves the message to be read again. Letters and sinks share one State under its mutex,
 * and callbacks co-own it, so late answers still find it after DeadLetters is gone.
 */
#include "reporting/varnix/data/deadletters.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <optional>
#include <vector>

#include "reporting/varnix/common/service_metrics.h"
#include "shared/logging/logging.h"

namespace varnix::data {

namespace {
const logging::LogFields log;

constexpr std::string_view kNotWritten =
    "dead letter for %s/%d@%d not written: %v, trying again in %v";
}  // namespace

// Formats UTC with milliseconds: 1234 ms after the epoch splits into 1 s and 234 ms and gives
// 1970-01-01T00:00:01.234Z.
std::string LetterTime(clk::WallTime t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  const std::time_t secs = static_cast<std::time_t>(ms.count() / 1000);
  const int milli = static_cast<int>(ms.count() % 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, milli);
  return buf;
}

// Key and value are copied unchanged; all that is known about the refusal goes into headers. Index
// and document ID are left out when empty, while the other headers are present even with an empty
// value, so a reader must allow for the first two being absent.
mq::Record LetterRecord(const std::string& topic, const offsets::MessageBytes& bytes,
                        int64_t offset, const offsets::Refusal& why, clk::WallTime decided,
                        std::string_view version) {
  mq::Record r;
  r.topic = topic;
  r.key = bytes.key;
  r.value = bytes.value;
  auto add = [&r](std::string_view name, std::string value) {
    r.headers.emplace_back(std::string(name), std::move(value));
  };
  add(kHeaderTopic, bytes.topic);
  add(kHeaderPartition, std::to_string(bytes.partition));
  add(kHeaderOffset, std::to_string(offset));
  add(kHeaderReason, why.reason);
  add(kHeaderErrorType, why.errorType);
  add(kHeaderErrorReason, why.errorReason);
  if (!why.index.empty()) add(kHeaderIndex, why.index);
  if (!why.documentID.empty()) add(kHeaderDocumentID, why.documentID);
  add(kHeaderTime, LetterTime(decided));
  add(kHeaderVersion, std::string(version));
  return r;
}

// One refused message on its way to the topic.
struct DeadLetters::Letter {
  offsets::Hold hold;
  mq::Record record;
  std::string reason;
  int32_t partition = 0;
  int64_t offset = 0;
  std::string sourceTopic;
  clk::Backoff backoff;
  // Requested when its partition was taken away or its consumer closes (stop), or when it must
  // give up for another reason (cut): ends its pause.
  std::stop_token stop;
  // One per letter, so a single letter can be ended alone, whereas stop is shared by all letters
  // of the same sink.
  std::stop_source cut;
  std::unique_ptr<clk::EitherStop> pauseStop;
  // What the pending page tells of it; guarded by State::mu.
  int failures = 0;
  std::string lastError;
  std::optional<clk::MonoTime> nextAttempt;
};

struct DeadLetters::State : offsets::Holder, std::enable_shared_from_this<DeadLetters::State> {
  State(analytics::Executor& l, std::shared_ptr<mq::Producer> p, std::string t, std::string v)
      : loop(l), producer(std::move(p)), topic(std::move(t)), version(std::move(v)) {}

  analytics::Executor& loop;
  std::shared_ptr<mq::Producer> producer;
  const std::string topic;
  const std::string version;

  mutable std::mutex mu;
  std::set<std::shared_ptr<Letter>> letters;   // guarded by mu: not yet acknowledged
  std::vector<std::stop_source*> idleWaiters;  // guarded by mu
  bool stopped = false;                        // guarded by mu

  void Send(const std::shared_ptr<Letter>& letter) {
    std::shared_ptr<mq::Producer> p;
    {
      std::lock_guard lock(mu);
      // Copied under the lock and used outside it: the copy keeps the producer alive through
      // Produce even if the destructor takes the member meanwhile, and Told, which the callback
      // runs, locks mu itself.
      p = producer;
    }
    if (!p) {
      Told(letter, errors::New("the dead-letter producer is closed"));
      return;
    }
    p->Produce(letter->record, [self = shared_from_this(), letter](errors::Error err) {
      self->Told(letter, std::move(err));
    });
  }

  // The letter of a message, as the pending page asks for it.
  void Describe(uint64_t source, int64_t offset, offsets::HolderReport& out) const override {
    out.holder = "dead letter";
    std::lock_guard lock(mu);
    for (const auto& letter : letters) {
      // Offsets repeat between partitions, so the source has to match as well.
      if (letter->offset != offset || letter->hold.Source() != source) continue;
      out.Add("topic", topic);
      out.Add("reason", letter->reason);
      out.AddNumber("failures", letter->failures);
      if (!letter->lastError.empty()) out.Add("last_error", letter->lastError);
      if (letter->nextAttempt) {
        const auto left = *letter->nextAttempt - clk::Current().MonoNow();
        // The time of the last planned attempt stays set while that attempt is under way, so the
        // difference can be negative and is shown as 0. Whole seconds are cut, not rounded: 2.9 s
        // left shows as 2.
        out.AddNumber(
            "next_attempt_in_seconds",
            std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(left).count()));
      }
      return;
    }
  }

  void Told(const std::shared_ptr<Letter>& letter, errors::Error err) {
    // Success is looked at before any reason to give up: a letter that was written counts as done
    // even during a stop.
    if (!err) {
      metrics::DeadLetterWritten(letter->reason);
      Leave(letter, false);
      return;
    }
    metrics::DeadLetterFailed();
    if (GivingUp(*letter)) {
      log.Errorf("dead letter for %s/%d@%d not written: %v, given up: the message is read again",
                 letter->sourceTopic, letter->partition, letter->offset, err);
      Leave(letter, true);
      return;
    }
    const clk::Duration pause = letter->backoff.Next();
    {
      std::lock_guard lock(mu);
      ++letter->failures;
      letter->lastError = err->Error();
      letter->nextAttempt = clk::Current().MonoNow() + pause;
    }
    log.Errorf(kNotWritten, letter->sourceTopic, letter->partition, letter->offset, err, pause);
    // The pause is a sleep of the store's loop, begun there.
    loop.Post([self = shared_from_this(), letter, pause] {
      self->loop.SleepFor(pause, letter->pauseStop->Token(), [self, letter](bool reached) {
        // A false reached means the pause was cut short. The second check is needed after a full
        // pause too, because fencing alone does not end a pause; only CutFenced turns it into a
        // stop.
        if (!reached || self->GivingUp(*letter)) {
          Leave(self, letter);
          return;
        }
        self->Send(letter);
      });
    });
  }

  static void Leave(const std::shared_ptr<State>& self, const std::shared_ptr<Letter>& letter) {
    self->Leave(letter, true);
  }

  // Locks mu, which is not recursive, so callers must not hold it.
  bool GivingUp(const Letter& letter) {
    std::lock_guard lock(mu);
    return stopped || letter.hold.Fenced() || letter.stop.stop_requested() ||
           letter.cut.stop_requested();
  }

  // The letter is done: acknowledged, or given up (its hold lost).
  void Leave(const std::shared_ptr<Letter>& letter, bool givenUp) {
    // Lose has to come before Reset, since a hold that is released without it counts the message
    // as handled.
    if (givenUp) letter->hold.Lose();
    letter->hold.Reset();
    std::lock_guard lock(mu);
    // Erased only after the hold is released, so when WaitIdle sees no letters, their messages are
    // already settled. Waiters are woken under mu because each pointer leads to a stop_source on a
    // WaitIdle stack, which cannot go away before that call gets the lock.
    letters.erase(letter);
    if (letters.empty()) {
      for (auto* w : idleWaiters) w->request_stop();
    }
  }
};

DeadLetters::DeadLetters(analytics::Executor& loop, std::shared_ptr<mq::Producer> producer,
                         std::string topic, std::string version)
    : state_(std::make_shared<State>(loop, std::move(producer), std::move(topic),
                                     std::move(version))) {}

DeadLetters::~DeadLetters() {
  Stop();
  // The producer fails what is still on its way as it goes; those letters give up.
  std::shared_ptr<mq::Producer> p;
  {
    std::lock_guard lock(state_->mu);
    // Stop has already set stopped, so a Send that finds no producer gives up in Told instead of
    // pausing again. The producer is released outside the lock because the failures it reports
    // lead to Told, which takes mu.
    p = std::move(state_->producer);
  }
  p.reset();
}

const std::string& DeadLetters::Topic() const {
  return state_->topic;
}

offsets::Tracker::RefusalSink DeadLetters::SinkFor(std::string sourceTopic, std::stop_token stop) {
  return [state = state_, sourceTopic = std::move(sourceTopic), stop = std::move(stop)](
             offsets::Hold message, const offsets::Refusal& why) {
    const offsets::MessageBytes* bytes = message.Bytes();
    if (bytes == nullptr) {
      // Not kept: the message cannot be written, so it must not be committed past either.
      message.Lose();
      return;
    }
    auto letter = std::make_shared<Letter>();
    // The bytes are reached through the message, so all that is needed from them is copied before
    // the hold moves into the letter. A message without an offset is written as -1.
    letter->offset = message.Offset().value_or(-1);
    letter->partition = bytes->partition;
    letter->sourceTopic = sourceTopic;
    letter->reason = why.reason;
    letter->record = LetterRecord(state->topic, *bytes, letter->offset, why, clk::Current().Now(),
                                  state->version);
    letter->hold = std::move(message);
    letter->hold.Label(state.get());
    letter->stop = stop;
    letter->pauseStop = std::make_unique<clk::EitherStop>(stop, letter->cut.get_token());
    {
      std::lock_guard lock(state->mu);
      // Checked under the same lock as the insert: a letter is either in the set when Stop copies
      // it, or sees stopped here and is never sent.
      if (state->stopped) {
        letter->hold.Lose();
        return;
      }
      state->letters.insert(letter);
    }
    state->Send(letter);
  };
}

size_t DeadLetters::Pending() const {
  std::lock_guard lock(state_->mu);
  return state_->letters.size();
}

bool DeadLetters::WaitIdle(clk::MonoTime deadline) {
  std::stop_source idle;
  {
    std::lock_guard lock(state_->mu);
    if (state_->letters.empty()) return true;
    // Registered under the same lock as the empty check, so the last letter cannot leave in
    // between and go unnoticed until the deadline.
    state_->idleWaiters.push_back(&idle);
  }
  (void)clk::Current().SleepUntil(deadline, idle.get_token());
  std::lock_guard lock(state_->mu);
  std::erase(state_->idleWaiters, &idle);
  // Read afresh, as a new letter may have come in since the wake-up, or the last one may have left
  // just at the deadline.
  return state_->letters.empty();
}

void DeadLetters::CutFenced() {
  std::vector<std::shared_ptr<Letter>> fenced;
  {
    std::lock_guard lock(state_->mu);
    for (const auto& letter : state_->letters) {
      if (letter->hold.Fenced()) fenced.push_back(letter);
    }
  }
  // request_stop runs the registered callbacks on this thread, so it is called without mu, on a
  // copied list whose shared pointers keep the letters alive.
  for (const auto& letter : fenced) letter->cut.request_stop();
}

// Ends pauses but does not wait: a letter whose write is under way stays pending until the
// producer answers. Calling it again is harmless, as the destructor does after an explicit Stop.
void DeadLetters::Stop() {
  std::vector<std::shared_ptr<Letter>> all;
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    all.assign(state_->letters.begin(), state_->letters.end());
  }
  for (const auto& letter : all) letter->cut.request_stop();
}

}  // namespace varnix::data
