// Reading requests: the target, JSON helpers, "_source" fetching, unknown-field suggestions and
// index names.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>

#include "tools/opensearch-standin/engine_internal.h"

namespace varnix::standin {

namespace {

// Turns raw request text into usable values and words the errors for input that does not fit.
// ParseTarget cuts a target into path segments and query parameters, splitting first and
// percent-decoding each piece afterwards. The "_source" helpers fill a FetchSpec from either a
// JSON value or a query parameter, and UnknownField ranks known names by edit distance to suggest
// a correction. The rest are small conversions and checks, such as index names and integers. The
// functions keep no state between calls apart from one JSON parser per thread.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding as the REST layer does it for path parts and parameters ("+" is a blank).
std::string Decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape counts only when two hex digits follow: "%2F" gives 2 * 16 + 15 = 47, a slash,
    // while a cut-off "%4" or "%zz" is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2])));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splitting before decoding keeps an encoded slash inside its segment: "/a%2Fb/c" gives "a/b" and
// "c". Empty segments vanish, so "/a//b/" gives "a" and "b".
void ParsePath(std::string_view path, std::vector<std::string>& segments) {
  size_t pos = 0;
  while (pos < path.size()) {
    if (path[pos] == '/') {
      ++pos;
      continue;
    }
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    segments.push_back(Decode(path.substr(pos, end - pos)));
    pos = end;
  }
}

void ParseQueryString(std::string_view query,
                      std::vector<std::pair<std::string, std::string>>& params) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    size_t eq = part.find('=');
    if (!part.empty()) {
      // Only the first "=" separates, and a name without one gets an empty value: "a=1&b&c=x=y"
      // gives a/"1", b/"" and c/"x=y". Repeated names are kept in order.
      params.emplace_back(Decode(part.substr(0, eq)),
                          eq == std::string_view::npos ? "" : Decode(part.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
}

// Similarity used for "did you mean" suggestions: 1 - edit distance / longer length.
float Similarity(std::string_view a, std::string_view b) {
  // Two rows of the edit distance table are enough. While row i is filled, prev[j] is the distance
  // between the first i - 1 characters of a and the first j of b.
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] != b[j - 1])});
    }
    // The finished row becomes prev, which is why the result is read from prev after the loop,
    // even when a is empty.
    std::swap(prev, cur);
  }
  const size_t longer = std::max(a.size(), b.size());
  // "includ" against "includes" has distance 2 and longer length 8, giving 0.75. Two empty texts
  // would divide by zero, so they count as equal.
  return longer == 0 ? 1.0f : 1.0f - static_cast<float>(prev[b.size()]) / longer;
}

}  // namespace

// Reusing the parser saves its buffers between requests. Elements from one parse become invalid at
// the next parse on the same thread, so copy what has to last, for example with FromDom.
simdjson::dom::parser& Parser() {
  thread_local simdjson::dom::parser parser;
  return parser;
}

const char* TokenName(simdjson::dom::element e) {
  switch (e.type()) {
    case simdjson::dom::element_type::ARRAY:
      return "START_ARRAY";
    case simdjson::dom::element_type::OBJECT:
      return "START_OBJECT";
    case simdjson::dom::element_type::INT64:
    case simdjson::dom::element_type::UINT64:
      return "VALUE_NUMBER_INT";
    case simdjson::dom::element_type::DOUBLE:
      return "VALUE_NUMBER_FLOAT";
    case simdjson::dom::element_type::STRING:
      return "VALUE_STRING";
    case simdjson::dom::element_type::BOOL:
      return e.get_bool().value_unsafe() ? "VALUE_TRUE" : "VALUE_FALSE";
    case simdjson::dom::element_type::NULL_VALUE:
      return "VALUE_NULL";
  }
  return "null";
}

bool IsBlank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

// Gives the text of a scalar, with doubles in the form the JVM prints; null, arrays and objects
// give nullopt.
std::optional<std::string> SimpleText(simdjson::dom::element e) {
  switch (e.type()) {
    case simdjson::dom::element_type::STRING:
      return std::string(e.get_string().value_unsafe());
    case simdjson::dom::element_type::INT64:
      return std::to_string(e.get_int64().value_unsafe());
    case simdjson::dom::element_type::UINT64:
      return std::to_string(e.get_uint64().value_unsafe());
    case simdjson::dom::element_type::DOUBLE: {
      std::string s;
      AppendJavaDouble(s, e.get_double().value_unsafe());
      return s;
    }
    case simdjson::dom::element_type::BOOL:
      return e.get_bool().value_unsafe() ? "true" : "false";
    default:
      return std::nullopt;
  }
}

std::string EncodeSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: isalnum is undefined for negative values, and c >> 4 would index
  // before kHex for bytes from 0x80 up.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

Target ParseTarget(std::string_view target) {
  Target t;
  const size_t q = target.find('?');
  // rawPath stays undecoded, and only the first "?" ends it; later ones belong to the query.
  t.rawPath = std::string(target.substr(0, q));
  ParsePath(t.rawPath, t.segments);
  if (q != std::string_view::npos) ParseQueryString(target.substr(q + 1), t.params);
  return t;
}

// Accepts one string or an array of strings. Items are appended, so out may already hold the
// leading ones when a later item makes this return false.
bool StringList(simdjson::dom::element e, std::vector<std::string>& out) {
  if (e.is_string()) {
    out.emplace_back(e.get_string().value_unsafe());
    return true;
  }
  if (!e.is_array()) return false;
  for (auto item : AsArray(e)) {
    if (!item.is_string()) return false;
    out.emplace_back(item.get_string().value_unsafe());
  }
  return true;
}

std::optional<OsError> ParseFetch(simdjson::dom::element e, FetchSpec& spec) {
  spec = FetchSpec{};
  spec.given = true;
  if (e.is_bool()) {
    spec.fetch = e.get_bool().value_unsafe();
    return std::nullopt;
  }
  spec.fetch = true;
  if (e.is_string() || e.is_array()) {
    // An array holding anything but strings does not return here and falls through to the error at
    // the end.
    if (StringList(e, spec.includes)) return std::nullopt;
  } else if (e.is_object()) {
    for (auto field : AsObject(e)) {
      if (field.key == "includes" || field.key == "include") {
        if (!StringList(field.value, spec.includes)) break;
      } else if (field.key == "excludes" || field.key == "exclude") {
        if (!StringList(field.value, spec.excludes)) break;
      } else {
        return ParsingError("Unknown key for a " + std::string(TokenName(field.value)) + " in [" +
                            std::string(field.key) + "].");
      }
    }
    return std::nullopt;
  }
  return ParsingError("Expected one of [VALUE_BOOLEAN, START_OBJECT] but found [" +
                      std::string(TokenName(e)) + "]");
}

void ApplySourceParam(const std::string& value, FetchSpec& spec) {
  spec.given = true;
  // "false" turns fetching off, "true" or an empty value only turns it on, and other text is a
  // list of include patterns: "a,b.c" replaces includes with "a" and "b.c". Excludes are left
  // alone.
  spec.fetch = value != "false";
  if (value != "true" && value != "false" && !value.empty()) spec.includes = SplitCommas(value);
}

std::vector<std::string> SplitCommas(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    size_t c = s.find(',');
    // A comma at position 0 marks an empty item, which is skipped: "a,,b," gives "a" and "b".
    if (c != 0) out.emplace_back(s.substr(0, c));
    if (c == std::string_view::npos) break;
    s.remove_prefix(c + 1);
  }
  return out;
}

// Gives the line and column, both from 1 and counted in bytes, of the opening quote where the
// quoted key first occurs. For "size" in {"size":1} that is [1:2]; a key that is not found gives
// [1:1].
std::string Location(std::string_view text, std::string_view key) {
  std::string quoted = "\"" + std::string(key) + "\"";
  size_t at = text.find(quoted);
  if (at == std::string_view::npos) at = 0;
  size_t line = 1, col = 1;
  for (size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return "[" + std::to_string(line) + ":" + std::to_string(col) + "]";
}

OsError UnknownField(std::string_view parserName, std::string_view text, std::string_view field,
                     const std::vector<std::string_view>& candidates) {
  std::vector<std::pair<float, std::string_view>> close;
  for (auto c : candidates) {
    float s = Similarity(field, c);
    // The similarity must be above one half, not equal to it: "siez" against "size" has distance 2
    // of 4, exactly 0.5, and is not suggested.
    if (s > 0.5f) close.emplace_back(s, c);
  }
  // Best match first; the stable sort keeps equally close names in the order of the candidates.
  std::stable_sort(close.begin(), close.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string reason = Location(text, field) + " [" + std::string(parserName) +
                       "] unknown field [" + std::string(field) + "]";
  if (close.size() == 1) {
    reason += " did you mean [" + std::string(close[0].second) + "]?";
  } else if (close.size() > 1) {
    reason += " did you mean any of [";
    for (size_t i = 0; i < close.size(); ++i) {
      if (i > 0) reason += ", ";
      reason += close[i].second;
    }
    reason += "]?";
  }
  return OsError{400, "x_content_parse_exception", std::move(reason), {}, nullptr};
}

// The first rule broken decides the message, so "_Abc" is reported for its capital letter and not
// for the underscore. `why` is set only when the name is refused.
bool ValidIndexName(std::string_view name, std::string& why) {
  if (name.empty()) {
    why = "must not be empty";
    return false;
  }
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') {
      why = "must be lowercase";
      return false;
    }
  }
  if (name.front() == '_' || name.front() == '-' || name.front() == '+') {
    why = "must not start with '_', '-', or '+'";
    return false;
  }
  if (name == "." || name == "..") {
    why = "must not be '.' or '..'";
    return false;
  }
  for (char c : std::string_view(" \"*\\<|,>/?#:")) {
    if (name.find(c) != std::string_view::npos) {
      why = "must not contain the following characters [ , \", *, \\, <, |, ,, >, /, ?]";
      return false;
    }
  }
  return true;
}

std::optional<int64_t> ParseLong(std::string_view s) {
  // from_chars does not accept a leading plus sign, so one is removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole text must be a number in range: "12x" stops before the end, and a value beyond 64
  // bits sets ec. Both give nullopt, as does an empty text or a lone "+".
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// Wall-clock time since the Unix epoch. It can jump when the system clock is set, so it suits
// timestamps rather than measuring durations.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace varnix::standin
