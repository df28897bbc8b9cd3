/*
 * Reads the meaning out of a dead-letter record's headers, decides whether a filter takes the
 * record, and renders it as a list line, a JSON line or the full text. Header lookups go through
 * Record::Find, and numbers in headers through one strict parser, so a missing or malformed header
 * ends up as "absent" and not as an error. Text is scanned by a single UTF-8 walker: the terminal
 * formats turn control characters and invalid bytes into escapes, while the JSON format
 * substitutes invalid bytes and adds base64 for the key and value. The functions keep no state
 * between calls.
 */
#include "tools/deadletters/record.h"

#include <openssl/evp.h>
#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <ctime>

#include "microservices/common/events/datetime.h"
#include "shared/json/writer.h"

namespace varnix::deadletters {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Calls onChar(codepoint, bytes) for each UTF-8 character and onBad(byte) for each byte that does
// not begin a valid one.
template <class OnChar, class OnBad>
void Walk(std::string_view text, OnChar onChar, OnBad onBad) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    // utf8proc returns a negative value for an invalid sequence. Skipping just one byte guarantees
    // progress and lets a valid character right after the bad byte still be found: "\xff\xfe"
    // gives two onBad calls.
    if (n <= 0) {
      onBad(static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    onChar(cp, text.substr(i, static_cast<size_t>(n)));
    i += static_cast<size_t>(n);
  }
}

bool ValidUtf8(std::string_view text) {
  bool valid = true;
  Walk(
      text, [](utf8proc_int32_t, std::string_view) {}, [&](unsigned char) { valid = false; });
  return valid;
}

// The text with every invalid byte replaced by U+FFFD.
std::string Utf8Text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  Walk(
      text, [&](utf8proc_int32_t, std::string_view bytes) { out.append(bytes); },
      [&](unsigned char) { out += "\xef\xbf\xbd"; });
  return out;
}

std::string Base64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. Its result leaves the NUL out, so the resize drops it: 4 bytes take a
  // buffer of 9 and give 8 characters.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A text field of the JSON line: the text, and its exact bytes beside it when it is not UTF-8.
void TextField(json::Writer& w, std::string_view name, const std::optional<std::string>& v) {
  w.Key(name);
  if (!v) {
    w.Null();
    return;
  }
  if (ValidUtf8(*v)) {
    w.String(*v);
    return;
  }
  w.String(Utf8Text(*v));
  w.Key(std::string(name) + "_base64").String(Base64(*v));
}

// Accepts a number only when it fills the whole text, so "3 " and "1x" give nullopt, as does a
// value beyond int64_t. A minus sign is accepted; callers that need a non-negative number check
// for that themselves.
std::optional<int64_t> Whole(const std::string* text) {
  if (text == nullptr) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (text->empty() || ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return n;
}

// A missing header and one without a value both become empty text. Escaping here keeps a tab or
// line break in a value from adding a column or a line to the list.
std::string Field(const Record& r, std::string_view header) {
  const std::string* v = r.Find(header);
  return v == nullptr ? std::string() : Printable(*v);
}

std::string TimestampText(const Record& r) {
  if (r.timestampMs < 0) return "-";
  return TimeText(clk::WallTime{} + std::chrono::milliseconds(r.timestampMs));
}

}  // namespace

// The first header of the name decides, even when it has no value; a later duplicate is not looked
// at. The pointer refers into this record, so it must not outlive the record or a change to its
// headers.
const std::string* Record::Find(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.name == name) return h.value ? &*h.value : nullptr;
  }
  return nullptr;
}

std::optional<clk::WallTime> Record::When() const {
  if (const std::string* t = Find(kHeaderTime)) {
    events::DateTime dt;
    // Within the clock's range of 64-bit nanoseconds.
    if (ParseRFC3339(*t, dt) == nullptr && dt.Unix() > -9'000'000'000 &&
        dt.Unix() < 9'000'000'000) {
      return clk::WallTime{} + std::chrono::seconds(dt.Unix()) +
             std::chrono::nanoseconds(dt.Nanosecond());
    }
  }
  if (timestampMs >= 0) return clk::WallTime{} + std::chrono::milliseconds(timestampMs);
  return std::nullopt;
}

std::optional<int32_t> Record::SourcePartition() const {
  auto p = Whole(Find(kHeaderSourcePartition));
  // The number was read as 64 bits, so 2147483648 is seen as too large here and does not wrap to a
  // negative partition in the cast.
  if (!p || *p < 0 || *p > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(*p);
}

std::optional<SourcePosition> Record::Source() const {
  const std::string* topic = Find(kHeaderSourceTopic);
  auto partition = SourcePartition();
  auto offset = Whole(Find(kHeaderSourceOffset));
  if (topic == nullptr || !partition || !offset || *offset < 0) return std::nullopt;
  return SourcePosition{*topic, *partition, *offset};
}

// Both conditions must hold, and a record that lacks what a condition asks about fails it: no
// reason header fails a reason filter, and no known time fails `since`. Reasons are compared
// exactly, case included.
bool Matches(const Filter& filter, const Record& r) {
  if (!filter.reasons.empty()) {
    const std::string* reason = r.Find(kHeaderReason);
    if (reason == nullptr ||
        std::find(filter.reasons.begin(), filter.reasons.end(), *reason) == filter.reasons.end()) {
      return false;
    }
  }
  if (filter.since) {
    auto when = r.When();
    if (!when || *when < *filter.since) return false;
  }
  return true;
}

std::string Printable(std::string_view text, bool keepLineBreaks) {
  std::string out;
  out.reserve(text.size());
  auto escapeByte = [&](unsigned char c) {
    out += "\\x";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  };
  Walk(
      text,
      [&](utf8proc_int32_t cp, std::string_view bytes) {
        // Carriage return is not among the characters kept: it could move the cursor back and
        // overwrite text already shown.
        if (keepLineBreaks && (cp == '\n' || cp == '\t')) {
          out.append(bytes);
        } else if (cp < 0x20 || cp == 0x7f) {
          escapeByte(static_cast<unsigned char>(cp));
        } else if (cp >= 0x80 && cp <= 0x9f) {
          out += "\\u00";
          out.push_back(kHex[cp >> 4]);
          out.push_back(kHex[cp & 0xF]);
        } else {
          out.append(bytes);
        }
      },
      escapeByte);
  return out;
}

std::string TimeText(clk::WallTime t) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Rounds down for times before 1970 too, so the milliseconds stay within 0 to 999. For -1 ms:
  // (-1 - 999) / 1000 is -1 second, and -1 + 1000 leaves 999, giving 23:59:59.999 of the day
  // before.
  const int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  const auto millis = static_cast<int>(ms - secs * 1000);
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03dZ", millis);
  return out + frac;
}

std::string ListLine(const Record& r) {
  std::string line;
  auto when = r.When();
  // This is the refusal time, taken from the time header first. JsonLine and ShowText print the
  // record's own timestamp instead, so the two can differ for the same record.
  line += when ? TimeText(*when) : "-";
  line += '\t';
  line += Field(r, kHeaderSourcePartition) + "@" + Field(r, kHeaderSourceOffset);
  line += '\t';
  line += Field(r, kHeaderReason);
  line += '\t';
  line += Field(r, kHeaderDocumentId);
  line += '\t';
  line += std::to_string(r.partition) + ":" + std::to_string(r.offset);
  line += '\n';
  return line;
}

std::string JsonLine(const Record& r) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("partition").Int(r.partition);
  w.Key("offset").Int(r.offset);
  w.Key("timestamp");
  if (r.timestampMs >= 0) {
    w.String(TimestampText(r));
  } else {
    w.Null();
  }
  TextField(w, "key", r.key);
  TextField(w, "value", r.value);
  w.Key("headers").BeginObject();
  // Headers are written in record order, a repeated name once per occurrence. Unlike the key and
  // value they get no base64 companion, so their invalid bytes cannot be recovered from this line.
  for (const auto& h : r.headers) {
    w.Key(Utf8Text(h.name));
    if (h.value) {
      w.String(Utf8Text(*h.value));
    } else {
      w.Null();
    }
  }
  w.EndObject();
  w.EndObject();
  out += '\n';
  return out;
}

std::string ShowText(const Record& r) {
  std::string out;
  out += "partition: " + std::to_string(r.partition) + "\n";
  out += "offset: " + std::to_string(r.offset) + "\n";
  out += "timestamp: " + TimestampText(r) + "\n";
  out += "key: " + (r.key ? Printable(*r.key) : std::string("(none)")) + "\n";
  out += "headers:\n";
  for (const auto& h : r.headers) {
    out += "  " + Printable(h.name) + ": " + (h.value ? Printable(*h.value) : "(no value)") + "\n";
  }
  out += "value:\n";
  if (r.value) {
    out += Printable(*r.value, true);
    // `out` is not empty here, as "value:\n" was just added. An empty value therefore adds no
    // further line, which sets it apart from an absent one, shown as "(none)".
    if (out.back() != '\n') out += '\n';
  } else {
    out += "(none)\n";
  }
  return out;
}

}  // namespace varnix::deadletters
