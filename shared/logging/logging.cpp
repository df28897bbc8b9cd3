/*
 * Writes levelled log lines to a sink, with a level that comes from a source asked on demand.
 * Enabled runs Initialise until the source has answered once, and lines up to debug level pass in
 * the meantime. After a successful ask, a follower thread may take later names from a LevelQueue
 * and apply them through SetLogLevel. Write builds the line with quoted values and hands it to the
 * sink under a lock. One process-wide Facade holds the shared state.
 */
#include "shared/logging/logging.h"

#include <unistd.h>
#include <utf8proc.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "shared/clock/clock.h"

namespace varnix::logging {

namespace {

using namespace std::chrono_literals;

// While the level source fails it is asked again at most this often; calls in between write
// their line at debug level without waiting for the source.
constexpr clk::Duration kSourceRetry = 30s;

// Set while this task asks the level source: a line it writes meanwhile never waits for the
// answer it is itself waiting for.
thread_local bool tAsking = false;

// write may accept part of the line, so the rest is sent from where it stopped, and an interrupted
// call is repeated. Another error ends the loop with false.
bool WriteStdout(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// State shared by all threads. The level and flags are atomics, so once initialisation is complete
// a level check needs no lock.
struct Facade {
  std::atomic<uint32_t> level{DebugLevel};
  std::atomic<bool> initialised{false};
  std::atomic<bool> attempting{false};
  std::atomic<bool> failedOnce{false};
  std::mutex initMu;
  bool haveFailedAttempt = false;  // under initMu
  clk::MonoTime nextAttempt{};     // under initMu

  std::mutex sourceMu;
  LevelSource source;

  std::mutex outMu;
  Sink sink = WriteStdout;

  std::mutex followMu;
  std::shared_ptr<LevelQueue> queue;
  std::thread follower;

  ~Facade() { StopFollower(); }

  // Closing the queue makes Take return false, which ends the follower's loop. The thread is moved
  // out and joined after followMu is released, so the lock is not held while the last name is
  // applied. With no follower running this does nothing.
  void StopFollower() {
    std::thread t;
    {
      std::lock_guard lock(followMu);
      if (queue) queue->Close();
      queue.reset();
      t = std::move(follower);
    }
    if (t.joinable()) t.join();
  }
};

// Constructed on first use, so logging also works from the initialisers of other static objects.
Facade& F() {
  static Facade f;
  return f;
}

// The source is copied under the lock but called outside it, so a slow answer does not block
// SetLevelSource. A source that was not set counts as a failed ask.
[[nodiscard]] errors::Error AskSource(std::string& current, std::shared_ptr<LevelQueue>& later) {
  LevelSource src;
  {
    std::lock_guard lock(F().sourceMu);
    src = F().source;
  }
  if (!src) return errors::New("no log level source");
  return src(current, later);
}

// Assigning to a joinable std::thread terminates the program, so an earlier follower must be
// stopped first, as ResetForTest does. The thread keeps its own shared_ptr, and the queue
// therefore outlives the reset in StopFollower.
void StartFollower(std::shared_ptr<LevelQueue> q) {
  auto& f = F();
  std::lock_guard lock(f.followMu);
  f.queue = q;
  f.follower = std::thread([q] {
    std::string name;
    // An unknown name is logged and replaced by error level inside SetLogLevel.
    while (q->Take(name)) (void)SetLogLevel(name);
  });
}

// One initialisation attempt, serialised. Returns once the level is set for this call. Until
// the source has answered once, callers wait for the ask in progress; after a failure nobody
// waits, and the source is asked again at most every kSourceRetry.
void Initialise() {
  auto& f = F();
  // The source may log while it is being asked; going on would lock initMu a second time on the
  // same thread.
  if (tAsking) return;
  std::unique_lock lock(f.initMu, std::defer_lock);
  if (f.failedOnce.load(std::memory_order_acquire)) {
    // A caller that finds another caller asking the source does not wait for it.
    if (f.attempting.load(std::memory_order_acquire)) return;
    if (!lock.try_lock()) return;
  } else {
    lock.lock();
  }
  // Checked again under the lock, as another caller may have finished while this one waited.
  if (f.initialised.load(std::memory_order_acquire)) return;
  const auto now = clk::Current().MonoNow();
  // Callers that queued behind a failed first ask leave here instead of each asking again. After a
  // failure at 100s, the source is next asked at 130s or later.
  if (f.haveFailedAttempt && now < f.nextAttempt) {
    f.level.store(DebugLevel, std::memory_order_release);
    return;
  }
  f.attempting.store(true, std::memory_order_release);
  std::string current;
  std::shared_ptr<LevelQueue> later;
  tAsking = true;
  errors::Error err = AskSource(current, later);
  tAsking = false;
  if (err) {
    f.level.store(DebugLevel, std::memory_order_release);
    f.haveFailedAttempt = true;
    // The clock is read anew, so the pause counts from the end of the ask, however long that took.
    f.nextAttempt = clk::Current().MonoNow() + kSourceRetry;
    f.failedOnce.store(true, std::memory_order_release);
    f.attempting.store(false, std::memory_order_release);
    return;
  }
  // The level is in place before anyone can see initialisation complete; an unrecognised name
  // then logs its fallback line as a complete facade would.
  Level level;
  const bool known = ParseLevel(current, level);
  f.level.store(known ? level : ErrorLevel, std::memory_order_release);
  f.initialised.store(true, std::memory_order_release);
  f.attempting.store(false, std::memory_order_release);
  lock.unlock();
  // An unknown name has already been logged and replaced by error level.
  if (!known) (void)SetLogLevel(current);
  if (later) StartFollower(std::move(later));
}

// Decodes the UTF-8 character at i, which must lie within s. False means a cut-off, overlong or
// otherwise invalid sequence, with rune and len not to be used. E2 82 AC gives 0x2000 | 0x80 |
// 0x2C = 0x20AC with len 3.
bool DecodeRune(std::string_view s, size_t i, int32_t& rune, size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    rune = b0;
    len = 1;
    return true;
  }
  auto cont = [&](size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // C0 and C1 could start only overlong forms of ASCII, so the range begins at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return false;
    rune = ((b0 & 0x1F) << 6) | (at(1) & 0x3F);
    len = 2;
    return true;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return false;
    rune = ((b0 & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F);
    // Values below 0x800 fit in two bytes, and D800 to DFFF are surrogates, which UTF-8 does not
    // allow.
    if (rune < 0x800 || (rune >= 0xD800 && rune <= 0xDFFF)) return false;
    len = 3;
    return true;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return false;
    rune = ((b0 & 0x07) << 18) | ((at(1) & 0x3F) << 12) | ((at(2) & 0x3F) << 6) | (at(3) & 0x3F);
    if (rune < 0x10000 || rune > 0x10FFFF) return false;
    len = 4;
    return true;
  }
  return false;
}

bool IsPrint(int32_t r) {
  if (r == ' ') return true;
  switch (utf8proc_category(r)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// Highest digit first, padded with zeros: 0x1f in 4 digits gives 001f.
void AppendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int k = digits - 1; k >= 0; --k) out.push_back(kHex[(v >> (4 * k)) & 0xF]);
}

}  // namespace

std::string_view LevelText(Level l) {
  switch (l) {
    case PanicLevel:
      return "panic";
    case FatalLevel:
      return "fatal";
    case ErrorLevel:
      return "error";
    case WarnLevel:
      return "warning";
    case InfoLevel:
      return "info";
    case DebugLevel:
      return "debug";
    case TraceLevel:
      return "trace";
  }
  return "unknown";
}

// Ignores ASCII case and accepts both warn and warning. For an unknown name out is left untouched,
// so callers must look at the result first.
bool ParseLevel(std::string_view name, Level& out) {
  std::string lower(name);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static const std::pair<std::string_view, Level> kNames[] = {
      {"panic", PanicLevel},  {"fatal", FatalLevel}, {"error", ErrorLevel}, {"warn", WarnLevel},
      {"warning", WarnLevel}, {"info", InfoLevel},   {"debug", DebugLevel}, {"trace", TraceLevel},
  };
  for (const auto& [n, l] : kNames) {
    if (lower == n) {
      out = l;
      return true;
    }
  }
  return false;
}

// Blocks until this name is taken or the queue is closed. Names leave in order, so a Put that
// raised put_ to 3 knows its name is out once taken_ reaches 3. True means taken, not yet applied.
bool LevelQueue::Put(std::string name) {
  std::unique_lock lock(mu_);
  if (closed_) return false;
  pending_.push_back(std::move(name));
  const uint64_t mine = ++put_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return closed_ || taken_ >= mine; });
  return taken_ >= mine;
}

// Waits for a name; false means the queue is closed and the reader should stop.
bool LevelQueue::Take(std::string& name) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !pending_.empty(); });
  if (pending_.empty()) return false;
  name = std::move(pending_.front());
  pending_.pop_front();
  ++taken_;
  cv_.notify_all();
  return true;
}

void LevelQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // Dropped names are not counted in taken_, so the Put calls waiting on them wake and return
  // false.
  pending_.clear();
  cv_.notify_all();
}

bool LevelQueue::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

void SetLevelSource(LevelSource source) {
  std::lock_guard lock(F().sourceMu);
  F().source = std::move(source);
}

void SetOutput(Sink sink) {
  std::lock_guard lock(F().outMu);
  // An empty sink restores standard output.
  F().sink = sink ? std::move(sink) : Sink(WriteStdout);
}

// An unknown name still changes the level, to error, besides returning an error. The level is
// stored before the message is logged so that an error-level line passes the check in Enabled.
errors::Error SetLogLevel(std::string_view name) {
  Level l;
  if (ParseLevel(name, l)) {
    F().level.store(l, std::memory_order_release);
    return nullptr;
  }
  F().level.store(ErrorLevel, std::memory_order_release);
  LogFields{}.Error("Set to default log level Error");
  return errors::New(Sprintf("not a valid logrus Level: \"%s\"", name));
}

Level CurrentLevel() {
  return static_cast<Level>(F().level.load(std::memory_order_acquire));
}

// Returns no error even when the source fails, because logging then carries on at debug level and
// a later call asks again.
errors::Error InitLogging() {
  Initialise();
  return nullptr;
}

void ResetForTest() {
  auto& f = F();
  // Stopped before the state is cleared, so that a name still being applied cannot overwrite the
  // level set below.
  f.StopFollower();
  std::lock_guard lock(f.initMu);
  f.initialised.store(false);
  f.haveFailedAttempt = false;
  f.failedOnce.store(false);
  f.level.store(DebugLevel);
}

// Bytes that are not valid UTF-8 are escaped one at a time and decoding resumes at the next byte:
// 61 FF becomes "a\xff". Printable characters are copied unchanged, and line breaks are escaped,
// which keeps a log entry on one line.
void AppendQuoted(std::string& out, std::string_view v) {
  out.push_back('"');
  size_t i = 0;
  while (i < v.size()) {
    int32_t r;
    size_t len;
    if (!DecodeRune(v, i, r, len)) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(v[i]), 2);
      ++i;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          AppendHex(out, static_cast<uint32_t>(r), 2);
        } else if (IsPrint(r)) {
          out.append(v.substr(i, len));
        } else if (r < 0x10000) {
          out += "\\u";
          AppendHex(out, static_cast<uint32_t>(r), 4);
        } else {
          out += "\\U";
          AppendHex(out, static_cast<uint32_t>(r), 8);
        }
    }
    i += len;
  }
  out.push_back('"');
}

namespace detail {

bool Enabled(Level l) {
  auto& f = F();
  if (f.initialised.load(std::memory_order_acquire)) {
    return l <= f.level.load(std::memory_order_relaxed);
  }
  Initialise();
  // The ask failed or is still running elsewhere, so the line is judged by debug level without
  // waiting.
  if (!f.initialised.load(std::memory_order_acquire)) return l <= DebugLevel;
  return l <= f.level.load(std::memory_order_acquire);
}

std::string QualifiedFunction(const char* pretty) {
  // "ret ns::Cls::Fn(args) const" -> "ns::Cls::Fn": cut the parameter list, then the return type.
  std::string_view s(pretty);
  // Counts open angle brackets, so parentheses and blanks inside template arguments are not taken
  // as cut points. In "std::map<int, int> a::F(int)" the blank after the comma is skipped and the
  // result is a::F.
  int depth = 0;
  size_t paren = std::string_view::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '<') ++depth;
    if (c == '>' && depth > 0) --depth;
    if (c == '(' && depth == 0) {
      // "operator()" keeps its own parentheses.
      if (i >= 8 && s.substr(i - 8, 8) == "operator" && i + 1 < s.size() && s[i + 1] == ')') {
        ++i;
        continue;
      }
      paren = i;
      break;
    }
  }
  std::string_view head = s.substr(0, paren);
  depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < head.size(); ++i) {
    const char c = head[i];
    if (c == '<') ++depth;
    if (c == '>' && depth > 0) --depth;
    if (c == ' ' && depth == 0) start = i + 1;
  }
  return std::string(head.substr(start));
}

void Write(Level l, std::string_view msg, const std::source_location& loc) {
  auto& f = F();
  // Source positions are added at exactly debug level, and also before initialisation is complete.
  const bool debug = f.level.load(std::memory_order_acquire) == DebugLevel ||
                     !f.initialised.load(std::memory_order_acquire);
  std::string line;
  line.reserve(msg.size() + 64);
  line += "level=";
  AppendQuoted(line, LevelText(l));
  if (!msg.empty()) {
    line += " msg=";
    AppendQuoted(line, msg);
  }
  if (debug) {
    std::string source;
    const char* file = loc.file_name();
    if (file == nullptr || *file == '\0') {
      source = "???:???:0";
    } else {
      std::string_view path(file);
      const size_t slash = path.rfind('/');
      source.append(slash == std::string_view::npos ? path : path.substr(slash + 1));
      source += ':';
      const std::string fn = QualifiedFunction(loc.function_name());
      source += fn.empty() ? std::string("???") : fn;
      source += ':';
      source += std::to_string(loc.line());
    }
    line += " source=";
    AppendQuoted(line, source);
  }
  line += '\n';
  bool ok;
  {
    // Keeps lines from different threads apart. The sink runs with outMu held, so it must not
    // write a log line itself.
    std::lock_guard lock(f.outMu);
    ok = f.sink(line);
  }
  // Reported straight to standard error, since logging the failure would go through the same
  // failing sink again.
  if (!ok) {
    const std::string err = Sprintf("Failed to write to log, %v\n", std::strerror(errno));
    (void)!::write(STDERR_FILENO, err.data(), err.size());
  }
}

}  // namespace detail

}  // namespace varnix::logging
