// How a piece of the store's work ended, as one value: a bulk request, a flush of a batcher, the
// check of a bulk answer. The code says what the caller does next; the text says why, for the
// log lines and the pending report.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace varnix::analytics {

class [[nodiscard]] Outcome {
 public:
  enum class Code {
    kDone,       // everything was taken
    kTransient,  // not taken for a reason that is not the work's own: trying again can succeed
    kRefused,    // refused for good (or the answer could not be read): not tried again
    kCancelled,  // given up because its owner stopped or its deadline passed
  };

  Outcome() = default;
  static Outcome Done() { return Outcome(); }
  static Outcome Transient(std::string text, int64_t status = 0) {
    return Outcome(Code::kTransient, std::move(text), status);
  }
  static Outcome Refused(std::string text, int64_t status = 0, std::string errorType = {}) {
    Outcome o(Code::kRefused, std::move(text), status);
    o.errorType_ = std::move(errorType);
    return o;
  }
  // Cancelled, keeping why the last try failed (empty when none had).
  static Outcome Cancelled(std::string text = {}) {
    return Outcome(Code::kCancelled, std::move(text), 0);
  }

  [[nodiscard]] Code code() const { return code_; }
  [[nodiscard]] bool ok() const { return code_ == Code::kDone; }
  [[nodiscard]] bool transient() const { return code_ == Code::kTransient; }
  [[nodiscard]] bool refused() const { return code_ == Code::kRefused; }
  [[nodiscard]] bool cancelled() const { return code_ == Code::kCancelled; }
  // Why it did not end kDone; empty when it did (and for a cancel that followed no failure).
  [[nodiscard]] const std::string& text() const { return text_; }
  // The HTTP status of the answer that ended it, 0 without one.
  [[nodiscard]] int64_t status() const { return status_; }
  // The store's error type for a refusal, when the store named one.
  [[nodiscard]] const std::string& errorType() const { return errorType_; }

  // The same outcome, given up: what was not taken yet stays unsent.
  [[nodiscard]] Outcome AsCancelled() const {
    Outcome o = *this;
    o.code_ = Code::kCancelled;
    return o;
  }

 private:
  Outcome(Code code, std::string text, int64_t status)
      : code_(code), text_(std::move(text)), status_(status) {}

  Code code_ = Code::kDone;
  std::string text_;
  int64_t status_ = 0;
  std::string errorType_;
};

}  // namespace varnix::analytics
