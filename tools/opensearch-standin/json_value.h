// An ordered JSON value for the stand-in's documents: objects keep their key order the way
// OpenSearch's source maps do, so merged documents come back with existing keys in place and new
// keys at the end.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnix::standin {

struct Value {
  enum class Kind { Null, Bool, Int, Uint, Double, String, Array, Object };
  using Member = std::pair<std::string, Value>;

  Kind kind = Kind::Null;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string s;
  std::vector<Value> arr;
  std::vector<Member> obj;

  bool IsObject() const { return kind == Kind::Object; }
  // The member named key, or nullptr.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
};

// The object or array of an element already known to be one, by value (a range-for over
// get_object().value_unsafe() would outlive the temporary result it refers to).
inline simdjson::dom::object AsObject(simdjson::dom::element e) {
  return e.get_object().value_unsafe();
}
inline simdjson::dom::array AsArray(simdjson::dom::element e) {
  return e.get_array().value_unsafe();
}

// Converts a parsed simdjson element into a Value.
Value FromDom(simdjson::dom::element e);

// Appends v as compact JSON. Floating point numbers are written the way the JVM prints doubles
// ("1.0", "1.5", "1.0E20"), as OpenSearch does when it re-serialises a source.
void Serialize(const Value& v, std::string& out);
std::string Serialize(const Value& v);

// Appends a double the way Java's Double.toString prints it.
void AppendJavaDouble(std::string& out, double d);

// Equality of parsed values: integers and floating point numbers never compare equal (1 != 1.0),
// arrays compare element by element, objects compare as maps (key order does not matter).
bool Equal(const Value& a, const Value& b);

// Merges `changes` into `target` the way a partial document update does: objects merge
// recursively, every other value replaces the old one, keys new to `target` are appended.
// Returns whether anything changed; a value equal to the old one is left as it was.
bool Merge(Value& target, const Value& changes);

// Source filtering with include and exclude patterns (dotted paths, "*" wildcards). An object
// kept because of a pattern below it holds only the matching members; empty objects produced by
// filtering are dropped.
Value FilterSource(const Value& source, const std::vector<std::string>& includes,
                   const std::vector<std::string>& excludes);

// Glob match with "*" as the only wildcard.
bool GlobMatch(std::string_view pattern, std::string_view text);

}  // namespace varnix::standin
