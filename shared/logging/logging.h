// The logging facade: level filtering, message formatting and one quoted key=value line per
// call on standard output:   level="info" msg="..." [source="file.cpp:ns::Fn:42"]
//
// The level follows a level source (the configuration store's log-level node). Until a source
// answers, the level is debug.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "shared/errors/errors.h"
#include "shared/logging/format.h"

namespace varnix::logging {

enum Level : uint32_t {
  PanicLevel = 0,
  FatalLevel = 1,
  ErrorLevel = 2,
  WarnLevel = 3,
  InfoLevel = 4,
  DebugLevel = 5,
  TraceLevel = 6,
};

// Text written in the line for a level ("warning" for WarnLevel).
std::string_view LevelText(Level l);
// Parses a level name after converting it to lower case; nothing is trimmed.
bool ParseLevel(std::string_view name, Level& out);

// An unbuffered hand-over of level names from the level source to the facade: Put blocks until
// the name was taken (or the queue closed), Take blocks until a name is put (or closed).
class LevelQueue {
 public:
  // Returns false when the queue was closed before the name was taken.
  bool Put(std::string name);
  // Returns false when the queue is closed.
  bool Take(std::string& name);
  void Close();
  bool Closed();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> pending_;
  uint64_t put_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
};

// The level source: fills the current level name and the queue of later names, or fails.
using LevelSource =
    std::function<errors::Error(std::string& current, std::shared_ptr<LevelQueue>& later)>;

// Installs the level source. Without one, the source fails and the level is debug.
void SetLevelSource(LevelSource source);

// Replaces the output (tests). The sink returns false when the line could not be written.
using Sink = std::function<bool(std::string_view line)>;
void SetOutput(Sink sink);

// Sets the current level by name. An unrecognised name sets error level, logs
// "Set to default log level Error" and returns the parse failure.
[[nodiscard]] errors::Error SetLogLevel(std::string_view name);
Level CurrentLevel();

// Runs initialisation; called by the facade itself on the first logging call.
[[nodiscard]] errors::Error InitLogging();

// Forgets initialisation and stops the level-following task (tests).
void ResetForTest();

// A format text together with the caller's location.
struct FormatAt {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> FormatAt(
      const S& f, std::source_location l = std::source_location::current())
      : text(f), loc(l) {}
  std::string_view text;
  std::source_location loc;
};

// The first value of an Error call together with the caller's location.
struct FirstAt {
  template <class T>
  FirstAt(const T& v, std::source_location l = std::source_location::current())
      : text(Sprint(v)), isText(TextLike<T>), loc(l) {}
  std::string text;
  bool isText;
  std::source_location loc;
};

namespace detail {
// True when a call of level l writes a line (runs initialisation when needed).
bool Enabled(Level l);
void Write(Level l, std::string_view msg, const std::source_location& loc);
std::string QualifiedFunction(const char* prettyName);
}  // namespace detail

// Quotes a value for the line: Go-style escapes, printable UTF-8 kept.
void AppendQuoted(std::string& out, std::string_view v);

// The facade handle. It holds no state.
class LogFields {
 public:
  template <class... A>
  void Errorf(FormatAt f, const A&... a) const {
    Logf(ErrorLevel, f, a...);
  }
  template <class... A>
  void Infof(FormatAt f, const A&... a) const {
    Logf(InfoLevel, f, a...);
  }
  template <class... A>
  void Debugf(FormatAt f, const A&... a) const {
    Logf(DebugLevel, f, a...);
  }
  template <class... A>
  void Error(FirstAt first, const A&... rest) const {
    if (!detail::Enabled(ErrorLevel)) return;
    std::string msg = std::move(first.text);
    bool prevText = first.isText;
    auto one = [&](const auto& v) {
      using T = std::decay_t<decltype(v)>;
      const bool isText = TextLike<T>;
      if (!isText && !prevText) msg += ' ';
      FormatValue(msg, v, false);
      prevText = isText;
    };
    (one(rest), ...);
    (void)one;
    detail::Write(ErrorLevel, msg, first.loc);
  }

 private:
  template <class... A>
  void Logf(Level l, const FormatAt& f, const A&... a) const {
    if (!detail::Enabled(l)) return;
    detail::Write(l, Sprintf(f.text, a...), f.loc);
  }
};

}  // namespace varnix::logging
