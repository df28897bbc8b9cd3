// Error values: one immutable value type returned beside results. A null Error is success.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace varnix::errors {

// The interface every error value implements: one operation giving its text.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string Error() const = 0;
};

// Shared, read-only error value; nullptr means "no error".
using Error = std::shared_ptr<const ErrorValue>;

// A plain error with a fixed text.
class TextError : public ErrorValue {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Error() const override { return text_; }

 private:
  std::string text_;
};

// New makes a plain error with the given text.
Error New(std::string text);

// ErrorCodeT names a class of failure; its text form is the code itself.
class ErrorCodeT {
 public:
  constexpr ErrorCodeT() = default;
  constexpr explicit ErrorCodeT(std::string_view code) : code_(code) {}
  std::string String() const { return std::string(code_); }
  constexpr std::string_view View() const { return code_; }
  friend constexpr bool operator==(const ErrorCodeT& a, const ErrorCodeT& b) {
    return a.code_ == b.code_;
  }

 private:
  std::string_view code_;
};

inline constexpr ErrorCodeT ErrConfigReadFailed{"ErrConfigReadFailed"};
inline constexpr ErrorCodeT ErrOSInitFailed{"ErrOSInitFailed"};
inline constexpr ErrorCodeT ErrInvalidInput{"ErrInvalidInput"};

// ErrorT is the structured error of the initialisation paths: a code, a message and the
// lower-level errors that caused it. Text: "code: message" or "code: message, <wrapped texts>".
class ErrorT : public ErrorValue {
 public:
  ErrorT(ErrorCodeT code, std::string message, std::vector<errors::Error> origErrs = {})
      : code_(code), message_(std::move(message)), origErrs_(std::move(origErrs)) {}

  std::string Error() const override;
  std::string String() const { return Error(); }

  ErrorCodeT Code() const { return code_; }
  const std::string& Message() const { return message_; }
  const std::vector<errors::Error>& OrigErrs() const { return origErrs_; }

 private:
  ErrorCodeT code_;
  std::string message_;
  std::vector<errors::Error> origErrs_;
};

// MakeErrorT builds an ErrorT wrapping `cause` when it is not null.
Error MakeErrorT(ErrorCodeT code, std::string message, Error cause = nullptr);

// constError: a constant-text error; Error() returns the text unchanged.
class constError : public ErrorValue {
 public:
  explicit constexpr constError(std::string_view text) : text_(text) {}
  std::string Error() const override { return std::string(text_); }
  constexpr std::string_view Text() const { return text_; }

 private:
  std::string_view text_;
};

// RestErrorT is the REST error record ("code", "message", "detail"). Declared for the family's
// services; this service never produces one.
struct RestErrorT {
  std::string Code;
  std::string Message;
  std::string Detail;
};

// Text returns err's text, or "<nil>" for no error.
std::string Text(const Error& err);

// As returns err as a T when it is one, else nullptr.
template <class T>
const T* As(const Error& err) {
  return dynamic_cast<const T*>(err.get());
}

// IsConst tells whether err is a constError with exactly this text.
inline bool IsConst(const Error& err, std::string_view text) {
  const auto* c = As<constError>(err);
  return c != nullptr && c->Text() == text;
}

}  // namespace varnix::errors
