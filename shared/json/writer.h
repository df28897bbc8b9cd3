// A small compact JSON writer: keys in the order written, no blanks, strings escaped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnix::json {

// Appends s as a JSON string (with quotes). Control characters, quote and backslash are escaped;
// everything else, UTF-8 included, is copied as is.
void AppendString(std::string& out, std::string_view s);

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view v);
  Writer& Uint(uint64_t v);
  Writer& Int(int64_t v);
  Writer& Bool(bool v);
  Writer& Null();
  // Appends already encoded JSON as one value.
  Writer& Raw(std::string_view json);

 private:
  void BeforeValue();
  std::string& out_;
  // One entry per open container: whether a member was written already.
  std::vector<bool> first_;
  bool afterKey_ = false;
};

}  // namespace varnix::json
