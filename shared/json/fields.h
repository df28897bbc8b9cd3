// Field tables: a record declares its fields once, and the same table drives the %v/%+v
// rendering of logging, the JSON reader and the JSON writer.
//
//   template <> struct json::RecordTraits<Chunk> {
//     static constexpr std::string_view name = "Chunk";  // optional, used in error texts
//     static constexpr auto fields = std::make_tuple(
//         Field("ChunkID", "chunkid", &Chunk::ChunkID), ...);
//   };
//
// Besides plain fields a table may hold a flattened record (FlatField: the keys of a member
// record, or of an optional one, stand at the level of its parent) and raw JSON text (RawField:
// a std::string member that keeps a value's compact JSON text undecoded).
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace simdjson::dom {
class element;
}

namespace varnix::json {

struct At;

// Kinds of fields.
struct PlainKind {};
struct FlatKind {};
struct RawKind {};

// One field of a record: its Go-style name, its JSON key and the member it names.
template <class T, class M, class K = PlainKind>
struct FieldDesc {
  using Record = T;
  using Member = M;
  using Kind = K;
  std::string_view name;
  std::string_view json;
  M T::*member;
};

template <class T, class M>
constexpr FieldDesc<T, M> Field(std::string_view name, std::string_view json, M T::*member) {
  return FieldDesc<T, M>{name, json, member};
}

// A member record (or optional record) whose keys stand at the parent's level. An optional one is
// made present by the first of its keys read.
template <class T, class M>
constexpr FieldDesc<T, M, FlatKind> FlatField(std::string_view name, M T::*member) {
  return FieldDesc<T, M, FlatKind>{name, {}, member};
}

// A text member holding the compact JSON text of the value under `json`.
template <class T>
constexpr FieldDesc<T, std::string, RawKind> RawField(std::string_view name, std::string_view json,
                                                      std::string T::*member) {
  return FieldDesc<T, std::string, RawKind>{name, json, member};
}

// Specialise with `static constexpr auto fields = std::make_tuple(Field(...), ...);`.
template <class T>
struct RecordTraits;

template <class T>
concept Record = requires {
  RecordTraits<T>::fields;
};

// Calls f(field) for every field of record type T, in table order.
template <Record T, class F>
constexpr void ForEachField(F&& f) {
  std::apply([&](const auto&... field) { (f(field), ...); }, RecordTraits<T>::fields);
}

// The record's name for error texts: RecordTraits<T>::name, or empty.
template <Record T>
constexpr std::string_view RecordName() {
  if constexpr (requires { RecordTraits<T>::name; }) {
    return RecordTraits<T>::name;
  } else {
    return {};
  }
}

// Reading and writing of value types that are neither records nor the built-in kinds. Specialise
// with:
//   static errors::Error Read(const json::At& at, const simdjson::dom::element& v, T& out);
//   static void Write(std::string& out, const T& v);
//   static bool IsZero(const T& v);
// `at` tells where the value sits, reports failures and says how null is read (record_reader.h).
template <class T>
struct ValueCodec;

template <class T>
concept HasCodec = requires {
  sizeof(ValueCodec<T>);
};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace varnix::json
