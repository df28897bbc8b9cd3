// Writing records as compact JSON through their field tables (fields.h): keys in table order,
// no blanks, texts escaped as AppendString does. Nested records and list elements are written
// whole; a flattened part writes its keys at its parent's level (nothing when absent); a raw
// field copies its text (null when empty); an absent optional record is null.
#pragma once

#include <charconv>
#include <string>
#include <type_traits>

#include "shared/json/fields.h"
#include "shared/json/writer.h"

namespace varnix::json {

template <Record R>
void AppendRecord(std::string& out, const R& rec, bool omitZero = false);

namespace detail {

template <class T>
bool IsZero(const T& v) {
  if constexpr (HasCodec<T>) {
    return ValueCodec<T>::IsZero(v);
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (Record<T>) {
    return false;
  } else {
    return v == T{};
  }
}

template <class T>
void AppendValue(std::string& out, const T& v) {
  if constexpr (HasCodec<T>) {
    ValueCodec<T>::Write(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  } else if constexpr (std::is_same_v<T, std::string>) {
    AppendString(out, v);
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i != 0) out += ',';
      AppendValue(out, v[i]);
    }
    out += ']';
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      AppendValue(out, *v);
    } else {
      out += "null";
    }
  } else if constexpr (Record<T>) {
    AppendRecord(out, v, false);
  } else {
    static_assert(sizeof(T) == 0, "no JSON writing for this type: add a ValueCodec");
  }
}

template <Record R>
void AppendFields(std::string& out, const R& rec, bool omitZero, bool& first) {
  ForEachField<R>([&](const auto& field) {
    using F = std::decay_t<decltype(field)>;
    const auto& value = rec.*(field.member);
    if constexpr (std::is_same_v<typename F::Kind, FlatKind>) {
      if constexpr (IsOptional<typename F::Member>::value) {
        if (value) AppendFields(out, *value, omitZero, first);
      } else {
        AppendFields(out, value, omitZero, first);
      }
    } else {
      if (omitZero && IsZero(value)) return;
      if (!first) out += ',';
      first = false;
      AppendString(out, field.json);
      out += ':';
      if constexpr (std::is_same_v<typename F::Kind, RawKind>) {
        out += value.empty() ? std::string_view("null") : std::string_view(value);
      } else {
        AppendValue(out, value);
      }
    }
  });
}

}  // namespace detail

// Appends the record as a JSON object; with omitZero its zero fields (empty texts and lists,
// false, 0, absent parts) are left out.
template <Record R>
void AppendRecord(std::string& out, const R& rec, bool omitZero) {
  out += '{';
  bool first = true;
  detail::AppendFields(out, rec, omitZero, first);
  out += '}';
}

}  // namespace varnix::json
