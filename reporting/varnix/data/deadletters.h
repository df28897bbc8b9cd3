// Dead letters: a message refused for good is written, with its bytes as they were read and
// headers telling why, to the dead-letter topic, and its offset may be committed only once the
// cluster acknowledged that record.
//
// Each refused message becomes one letter, which holds a share of the message's pending state
// (see shared/offsets) until its record was acknowledged. A letter that cannot be written is
// tried again after pauses of 1 s doubling to 30 s (sleeps of the store's loop), for as long as
// its partition is read by this consumer; a letter given up (its partition fenced, its consumer
// closing, the letters stopping) loses its hold, so that the message is read again later.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "microservices/common/analytics/executor.h"
#include "shared/clock/clock.h"
#include "shared/mq/producer.h"
#include "shared/offsets/tracker.h"

namespace varnix::data {

// The classes of refusal, as the "varnix.reason" header tells them.
namespace reason {
inline constexpr std::string_view kDecode = "decode";               // the value did not decode
inline constexpr std::string_view kMissingID = "missing_id";        // its record has no id
inline constexpr std::string_view kUnknownEvent = "unknown_event";  // it holds no known record
inline constexpr std::string_view kItemRefused = "item_refused";    // the store refused its item
// The store refused the request that carried its update alone (400), or answered it with an
// error for the request as a whole, or with an answer that could not be read.
inline constexpr std::string_view kRequestRefused = "request_refused";
// The file document its tier correction was for is not in the store.
inline constexpr std::string_view kDocumentMissing = "document_missing";
// A look-up its handling needed got an answer that is not usable.
inline constexpr std::string_view kLookupRefused = "lookup_refused";
}  // namespace reason

// The record's headers.
inline constexpr std::string_view kHeaderTopic = "varnix.source.topic";
inline constexpr std::string_view kHeaderPartition = "varnix.source.partition";
inline constexpr std::string_view kHeaderOffset = "varnix.source.offset";
inline constexpr std::string_view kHeaderReason = "varnix.reason";
inline constexpr std::string_view kHeaderErrorType = "varnix.error.type";
inline constexpr std::string_view kHeaderErrorReason = "varnix.error.reason";
inline constexpr std::string_view kHeaderIndex = "varnix.index";
inline constexpr std::string_view kHeaderDocumentID = "varnix.document.id";
inline constexpr std::string_view kHeaderTime = "varnix.time";
inline constexpr std::string_view kHeaderVersion = "varnix.version";

// A UTC time as the "varnix.time" header tells it: 2026-12-18T05:01:02.345Z.
std::string LetterTime(clk::WallTime t);

// The record of a refused message: its bytes, key and headers. `offset` is the message's.
mq::Record LetterRecord(const std::string& topic, const offsets::MessageBytes& bytes,
                        int64_t offset, const offsets::Refusal& why, clk::WallTime decided,
                        std::string_view version);

class DeadLetters {
 public:
  // Letters are written by `producer` to `topic`; their pauses are sleeps of `loop`, which must
  // outlive them. `version` goes into every record.
  DeadLetters(analytics::Executor& loop, std::shared_ptr<mq::Producer> producer, std::string topic,
              std::string version);
  // Stops (see Stop).
  ~DeadLetters();
  DeadLetters(const DeadLetters&) = delete;
  DeadLetters& operator=(const DeadLetters&) = delete;

  const std::string& Topic() const;

  // The refusal sink of one tracker, whose messages were read from `sourceTopic`: a letter of
  // it stops being tried again once `stop` is requested (its partition was taken away or its
  // consumer closes), and its hold is lost.
  offsets::Tracker::RefusalSink SinkFor(std::string sourceTopic, std::stop_token stop);

  // Letters not yet acknowledged.
  size_t Pending() const;
  // Waits until every letter was acknowledged or given up, or `deadline` passed; true when none
  // is left.
  bool WaitIdle(clk::MonoTime deadline);
  // Letters whose holds are fenced and that wait for their next attempt give up now.
  void CutFenced();
  // Every letter waiting for its next attempt gives up now, and later refusals are given up at
  // once; a record on its way is still told its outcome.
  void Stop();

  struct State;
  struct Letter;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace varnix::data
