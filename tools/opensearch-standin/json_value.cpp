/*
 * Holds documents as ordered Value trees and does the work on them: building them from simdjson,
 * printing, comparing, merging and filtering. FromDom copies what it reads, so a tree stays valid
 * after the parser is reused, and it leaves object keys unique, which Equal and Merge build on.
 * Merge uses Equal to tell a real change from a no-op, so the rules for number kinds decide what
 * counts as an update. FilterSource walks a tree with dotted paths and lets GlobMatch decide what
 * stays.
 */
#include "tools/opensearch-standin/json_value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "shared/json/writer.h"

namespace varnix::standin {

// Members sit in a vector to keep their order, so a lookup is a linear scan. A value that is not
// an object has no members and gives nullptr. The returned pointer is good only until a member is
// added to or removed from obj.
const Value* Value::Find(std::string_view key) const {
  for (const auto& m : obj) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

Value* Value::Find(std::string_view key) {
  for (auto& m : obj) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

// Each case reads with value_unsafe because the switch has already settled the type, so no error
// can come back. Nested arrays and objects are converted by recursion.
Value FromDom(simdjson::dom::element e) {
  Value v;
  switch (e.type()) {
    case simdjson::dom::element_type::ARRAY:
      v.kind = Value::Kind::Array;
      for (auto child : AsArray(e)) v.arr.push_back(FromDom(child));
      break;
    case simdjson::dom::element_type::OBJECT:
      v.kind = Value::Kind::Object;
      for (auto field : AsObject(e)) {
        std::string_view key = field.key;
        // Duplicate keys: the last one wins, in the place of the first.
        if (Value* old = v.Find(key)) {
          *old = FromDom(field.value);
        } else {
          v.obj.emplace_back(std::string(key), FromDom(field.value));
        }
      }
      break;
    case simdjson::dom::element_type::INT64:
      v.kind = Value::Kind::Int;
      v.i = e.get_int64().value_unsafe();
      break;
    case simdjson::dom::element_type::UINT64:
      // simdjson reports this type only for integers above the signed 64-bit maximum, so 5 becomes
      // Int and 9223372036854775808 becomes Uint. Equal relies on that split.
      v.kind = Value::Kind::Uint;
      v.u = e.get_uint64().value_unsafe();
      break;
    case simdjson::dom::element_type::DOUBLE:
      v.kind = Value::Kind::Double;
      v.d = e.get_double().value_unsafe();
      break;
    case simdjson::dom::element_type::STRING:
      v.kind = Value::Kind::String;
      // The view points into the parser's own buffer, which the next parse overwrites, so the text
      // is copied.
      v.s = std::string(e.get_string().value_unsafe());
      break;
    case simdjson::dom::element_type::BOOL:
      v.kind = Value::Kind::Bool;
      v.b = e.get_bool().value_unsafe();
      break;
    case simdjson::dom::element_type::NULL_VALUE:
      v.kind = Value::Kind::Null;
      break;
  }
  return v;
}

void AppendJavaDouble(std::string& out, double d) {
  // Zero is handled apart because it has no leading digit to scale by; signbit is needed as -0.0
  // == 0 is true.
  if (d == 0) {
    out += std::signbit(d) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits, then laid out as Double.toString does.
  char buf[64];
  // The scientific form splits cleanly into digits and exponent: 123.456 gives "1.23456e+02",
  // hence digits "123456" and exp 2. The shortest form of a double fits easily in 64 bytes.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool negative = false;
  if (!sci.empty() && sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const size_t ePos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, ePos)) {
    if (c != '.') digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int exp = std::atoi(std::string(sci.substr(ePos + 1)).c_str());
  if (negative) out.push_back('-');
  const double mag = std::fabs(d);
  // Plain notation covers magnitudes from 0.001 up to but not including 10000000; outside that
  // range the exponent form below is used.
  if (mag >= 1e-3 && mag < 1e7) {
    if (exp >= 0) {
      // exp + 1 digits stand before the point. For 123.456 that is 3, giving "123.456"; for 1200.0
      // the digits "12" are padded to 4 places and ".0" is added.
      const size_t intLen = static_cast<size_t>(exp) + 1;
      if (digits.size() <= intLen) {
        out += digits;
        out.append(intLen - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, intLen);
        out.push_back('.');
        out.append(digits, intLen, std::string::npos);
      }
    } else {
      out += "0.";
      // A negative exponent needs -exp - 1 zeros after the point: 0.001 has digits "1" and exp -3,
      // so two zeros give "0.001".
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    }
    return;
  }
  out.push_back(digits[0]);
  out.push_back('.');
  // At least one digit must follow the point, so 1e7 prints as "1.0E7" while 1.5e20 prints as
  // "1.5E20".
  if (digits.size() > 1) {
    out.append(digits, 1, std::string::npos);
  } else {
    out.push_back('0');
  }
  out.push_back('E');
  out += std::to_string(exp);
}

void Serialize(const Value& v, std::string& out) {
  switch (v.kind) {
    case Value::Kind::Null:
      out += "null";
      break;
    case Value::Kind::Bool:
      out += v.b ? "true" : "false";
      break;
    case Value::Kind::Int:
      out += std::to_string(v.i);
      break;
    case Value::Kind::Uint:
      out += std::to_string(v.u);
      break;
    case Value::Kind::Double:
      AppendJavaDouble(out, v.d);
      break;
    case Value::Kind::String:
      json::AppendString(out, v.s);
      break;
    case Value::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.arr) {
        if (!first) out.push_back(',');
        first = false;
        Serialize(e, out);
      }
      out.push_back(']');
      break;
    }
    case Value::Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.obj) {
        if (!first) out.push_back(',');
        first = false;
        json::AppendString(out, k);
        out.push_back(':');
        Serialize(e, out);
      }
      out.push_back('}');
      break;
    }
  }
}

std::string Serialize(const Value& v) {
  std::string out;
  Serialize(v, out);
  return out;
}

bool Equal(const Value& a, const Value& b) {
  const bool aInt = a.kind == Value::Kind::Int || a.kind == Value::Kind::Uint;
  const bool bInt = b.kind == Value::Kind::Int || b.kind == Value::Kind::Uint;
  // Integers are settled before the general kind check, and only values of the same integer kind
  // are compared by number.
  if (aInt && bInt) {
    if (a.kind == b.kind) return a.kind == Value::Kind::Int ? a.i == b.i : a.u == b.u;
    return false;  // one side does not fit a signed 64-bit number, so they differ
  }
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Value::Kind::Null:
      return true;
    case Value::Kind::Bool:
      return a.b == b.b;
    case Value::Kind::Double:
      return a.d == b.d;
    case Value::Kind::String:
      return a.s == b.s;
    case Value::Kind::Array:
      if (a.arr.size() != b.arr.size()) return false;
      for (size_t i = 0; i < a.arr.size(); ++i) {
        if (!Equal(a.arr[i], b.arr[i])) return false;
      }
      return true;
    case Value::Kind::Object:
      // With equal sizes and unique keys, finding each member of a in b is enough; b cannot hold
      // an extra key.
      if (a.obj.size() != b.obj.size()) return false;
      for (const auto& [k, v] : a.obj) {
        const Value* other = b.Find(k);
        if (other == nullptr || !Equal(v, *other)) return false;
      }
      return true;
    default:
      return false;
  }
}

// Both values are expected to be objects: members are read from obj alone, so a `changes` of
// another kind has none and leaves the target as it is. A null in `changes` is stored like any
// other value and does not remove the key.
bool Merge(Value& target, const Value& changes) {
  bool changed = false;
  for (const auto& [k, v] : changes.obj) {
    Value* old = target.Find(k);
    if (old == nullptr) {
      target.obj.emplace_back(k, v);
      changed = true;
    } else if (old->IsObject() && v.IsObject()) {
      // The recursive call stands on the left of || so that it runs even when an earlier key has
      // already set changed; swapped, later nested changes would be skipped.
      changed = Merge(*old, v) || changed;
    } else if (!Equal(*old, v)) {
      *old = v;
      changed = true;
    }
  }
  return changed;
}

// Greedy matching that backtracks to the latest "*" only, without recursion. "a*c" on "abc": a
// matches, the star first takes nothing, c fails against b, so the star takes b and c then
// matches. The whole text must match, and "*" also crosses dots, so "me*" matches "meta.deep".
bool GlobMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Go back to just after the star and let it swallow one more character than at the last try.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

bool AnyMatch(const std::vector<std::string>& patterns, std::string_view path) {
  for (const auto& p : patterns) {
    if (GlobMatch(p, path)) return true;
  }
  return false;
}

// Filters one value found at `path`; returns false when nothing of it is kept.
bool FilterAt(const Value& v, const std::string& path, const std::vector<std::string>& includes,
              const std::vector<std::string>& excludes, bool included, Value& out);

Value FilterObject(const Value& object, const std::string& prefix,
                   const std::vector<std::string>& includes,
                   const std::vector<std::string>& excludes, bool included) {
  Value out;
  out.kind = Value::Kind::Object;
  for (const auto& [k, v] : object.obj) {
    const std::string path = prefix.empty() ? k : prefix + "." + k;
    Value kept;
    if (FilterAt(v, path, includes, excludes, included, kept)) out.obj.emplace_back(k, kept);
  }
  return out;
}

bool FilterAt(const Value& v, const std::string& path, const std::vector<std::string>& includes,
              const std::vector<std::string>& excludes, bool included, Value& out) {
  // Excludes are checked first, so they win over includes and drop the whole subtree at this path.
  if (AnyMatch(excludes, path)) return false;
  // Once a path is included, everything below it is too, unless excluded: "meta" brings
  // "meta.tier" along.
  const bool inc = included || AnyMatch(includes, path);
  if (v.IsObject()) {
    // With no excludes nothing below can be dropped, so the subtree is copied without walking it.
    if (inc && excludes.empty()) {
      out = v;
      return true;
    }
    out = FilterObject(v, path, includes, excludes, inc);
    // An object that was itself included stays even when it is empty; one visited only in search
    // of deeper matches must have kept something.
    return inc || !out.obj.empty();
  }
  if (v.kind == Value::Kind::Array) {
    out = Value{};
    out.kind = Value::Kind::Array;
    for (const auto& e : v.arr) {
      Value kept;
      // Elements share the array's path, without an index. With include "list.a",
      // [{"a":1,"b":2},{"b":3}] becomes [{"a":1}]: the second element keeps nothing and is
      // dropped.
      if (FilterAt(e, path, includes, excludes, inc, kept)) out.arr.push_back(std::move(kept));
    }
    return inc || !out.arr.empty();
  }
  if (!inc) return false;
  out = v;
  return true;
}

}  // namespace

Value FilterSource(const Value& source, const std::vector<std::string>& includes,
                   const std::vector<std::string>& excludes) {
  if (!source.IsObject()) return source;
  // An empty include list means everything is included from the start, leaving only the excludes
  // to cut.
  return FilterObject(source, "", includes, excludes, includes.empty());
}

}  // namespace varnix::standin
