// Matching JSON object keys to record fields when decoding answers and documents: a key names a
// field when it equals the field's key, or else equals it ignoring letter case.
#pragma once

#include <span>
#include <string_view>

namespace varnix::json {

// Equal ignoring case, code point by code point with simple case mappings (the Kelvin sign
// matches "k" and the long s matches "s", but "ß" never matches "ss"). Invalid bytes compare as
// themselves.
bool EqualFold(std::string_view a, std::string_view b);

// Index of the field that `key` names among `names`: the exact match, else the first match
// ignoring case, else -1.
int MatchKey(std::string_view key, std::span<const std::string_view> names);

}  // namespace varnix::json
