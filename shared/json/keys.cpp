/*
 * Compares strings by decoding both sides one code point at a time, and looks for a key's field in
 * two passes over the names.
 */
#include "shared/json/keys.h"

#include <utf8proc.h>

namespace varnix::json {

namespace {
// Next code point of s at i (advancing i); an invalid byte comes back as itself.
utf8proc_int32_t NextRune(std::string_view s, size_t& i) {
  utf8proc_int32_t r;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                  static_cast<utf8proc_ssize_t>(s.size() - i), &r);
  if (n <= 0) {
    // Stepping a single byte here keeps the loop in EqualFold moving on malformed input.
    r = static_cast<unsigned char>(s[i]);
    ++i;
  } else {
    i += static_cast<size_t>(n);
  }
  return r;
}
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ra = NextRune(a, i);
    const auto rb = NextRune(b, j);
    if (ra == rb) continue;
    // Either mapping may be the one that agrees: the long s lowercases to itself but uppercases to
    // S.
    if (utf8proc_tolower(ra) == utf8proc_tolower(rb)) continue;
    if (utf8proc_toupper(ra) == utf8proc_toupper(rb)) continue;
    return false;
  }
  // "ab" against "abc" stops with j at 2 of 3.
  return i == a.size() && j == b.size();
}

int MatchKey(std::string_view key, std::span<const std::string_view> names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (EqualFold(names[i], key)) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace varnix::json
