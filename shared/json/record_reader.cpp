/*
 * Supports the reader templates with text parsing, key folding, the wording of failures and a
 * second chance for texts whose numbers overflow the parser. Decode parses first and turns to
 * RewriteWideNumbers only on a number error, then parses the rewritten text. The rewrite itself
 * calls ParseText to test tokens and to read escaped keys. All these calls share one parser and
 * one buffer per thread, so each parse invalidates the elements of the one before.
 */
#include "shared/json/record_reader.h"

#include <utf8proc.h>

namespace varnix::json {

// Recursion writes the outermost key first, so the key N in element 1 of list l gives "l[1].N".
void KeyPath::Append(std::string& out) const {
  if (parent != nullptr) {
    parent->Append(out);
    if (isElement) {
      out += '[';
      out += std::to_string(index);
      out += ']';
      return;
    }
    out += '.';
  }
  out += key;
}

std::string IntegerName(int bits, bool isSigned) {
  return std::string(isSigned ? "a signed " : "an unsigned ") + std::to_string(bits) +
         "-bit integer";
}

std::string WantPhrase(const Want& w, std::string_view record) {
  switch (w.kind) {
    case Want::kBool:
      return "a bool";
    case Want::kString:
      return "a string";
    case Want::kInt:
      return IntegerName(w.bits, w.isSigned);
    case Want::kList:
      return "an array";
    case Want::kRecord:
      return std::string(record);
    case Want::kOther:
      break;
  }
  return std::string(w.text);
}

namespace detail {

simdjson::error_code ParseText(std::string_view text, dom::element& root) {
  thread_local dom::parser parser;
  thread_local std::vector<char> padded;
  if (padded.size() < text.size() + simdjson::SIMDJSON_PADDING) {
    padded.resize(text.size() + simdjson::SIMDJSON_PADDING);
  }
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!text.empty()) std::memcpy(padded.data(), text.data(), text.size());
  // The buffer keeps bytes of earlier, longer texts, so the padding is zeroed on each call.
  std::memset(padded.data() + text.size(), 0, simdjson::SIMDJSON_PADDING);
  // The false tells simdjson that the padding is already in place, so it need not copy the text.
  return parser.parse(padded.data(), text.size(), false).get(root);
}

namespace {

// The ASCII letter a code point outside ASCII stands for ignoring case, or 0.
utf8proc_int32_t AsciiFold(utf8proc_int32_t cp, Fold fold) {
  if (fold == Fold::kFull) {
    utf8proc_int32_t folded[4];
    int boundclass = UTF8PROC_BOUNDCLASS_START;
    const auto len = utf8proc_decompose_char(cp, folded, 4, UTF8PROC_CASEFOLD, &boundclass);
    // A folding to several code points is refused: the sharp s becomes "ss", so len is 2.
    return len == 1 && folded[0] < 0x80 ? folded[0] : 0;
  }
  if (const auto lower = utf8proc_tolower(cp); lower < 0x80) return lower;
  // Dotless i lowercases to itself but uppercases to I, which is then lowered to i.
  if (const auto upper = utf8proc_toupper(cp); upper < 0x80) return utf8proc_tolower(upper);
  return 0;
}

// A number by the JSON grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(std::string_view t) {
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  // Leftover characters fail the token: "01" stops after the zero with i at 1 of 2.
  return i == t.size();
}

}  // namespace

bool FoldKey(std::string_view key, Fold fold, char (&buf)[kMaxKey], size_t& n) {
  n = 0;
  size_t i = 0;
  while (i < key.size()) {
    // The limit counts code points written, not bytes read: a Kelvin sign takes three bytes of key
    // but one place in buf.
    if (n == kMaxKey) return false;
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      buf[n++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    const auto used = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(key.data() + i),
                                       static_cast<utf8proc_ssize_t>(key.size() - i), &cp);
    if (used <= 0) return false;
    i += static_cast<size_t>(used);
    const auto ascii = AsciiFold(cp, fold);
    if (ascii == 0) return false;
    buf[n++] = static_cast<char>(ascii);
  }
  return true;
}

namespace {

// Where the scan of RewriteWideNumbers stands: nesting depth, and the top-level key whose value
// is being read.
struct ScanState {
  int depth = 0;
  bool rootIsObject = false;
  // Tells a top-level key from a top-level string value: set by the opening brace and by each
  // comma at depth 1, cleared once the key is taken.
  bool expectKey = false;
  // A view into the scanned text; it stays in force through nested values, so a number deep inside
  // counts under its top-level key.
  std::string_view rawKey;
};

// Steps over a string or a structural character at s[i]; false when s[i] starts something
// else (a number or a literal).
bool StepStructure(std::string_view s, size_t& i, ScanState& st) {
  const char c = s[i];
  if (c == '"') {
    size_t j = i + 1;
    while (j < s.size() && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
    if (j >= s.size()) {
      i = s.size();
      return true;
    }
    if (st.depth == 1 && st.rootIsObject && st.expectKey) {
      st.rawKey = s.substr(i + 1, j - i - 1);
      st.expectKey = false;
    }
    i = j + 1;
    return true;
  }
  if (c == '{' || c == '[') {
    if (st.depth == 0 && c == '{') st.rootIsObject = true;
    if (++st.depth == 1) st.expectKey = c == '{';
  } else if (c == '}' || c == ']') {
    --st.depth;
  } else if (c == ',') {
    if (st.depth == 1) st.expectKey = true;
  } else if (c == '-' || (c >= '0' && c <= '9')) {
    return false;
  }
  // Colons, spaces and the letters of true, false and null are passed one character at a time.
  ++i;
  return true;
}

// Whether the top-level key `rawKey` (as written) names a field. Keys with escapes are read
// through the parser; one that cannot be read counts as known. `key` gets the key read.
bool KeyIsKnown(std::string_view rawKey, bool (*known)(std::string_view), std::string& key) {
  key.assign(rawKey);
  if (key.find('\\') == std::string::npos) return known(key);
  if (dom::element k; !ParseText("\"" + key + "\"", k) && k.is_string()) {
    key.assign(k.get_string().value_unsafe());
    return known(key);
  }
  return true;
}

}  // namespace

void RewriteWideNumbers(std::string_view s, bool (*known)(std::string_view), std::string& out,
                        WideNumber& first) {
  out.clear();
  size_t last = 0;
  ScanState st;
  size_t i = 0;
  while (i < s.size()) {
    if (StepStructure(s, i, st)) continue;
    size_t j = i;
    while (j < s.size() && std::strchr("+-.eE0123456789", s[j]) != nullptr && s[j] != 0) ++j;
    const std::string_view token = s.substr(i, j - i);
    dom::element ignored;
    // ParseText yields a nonzero code on failure, so a token that fits the grammar yet does not
    // parse is too wide.
    if (st.depth >= 1 && st.rootIsObject && IsJsonNumber(token) && ParseText(token, ignored)) {
      std::string key;
      const bool isKnown = KeyIsKnown(st.rawKey, known, key);
      if (isKnown && !first.found) {
        first.found = true;
        first.key = key;
        first.token.assign(token);
      }
      out.append(s.substr(last, i - last));
      out += isKnown ? "null" : "0";
      last = j;
    }
    i = j;
  }
  // Each replacement adds at least one character, so an empty out means that none was made.
  if (!out.empty()) out.append(s.substr(last));
}

}  // namespace detail
}  // namespace varnix::json
