// The printf-style formatter used by every log call and composed error text.
//
// Verbs: %s (text), %d (decimal integer), %v (default rendering), %+v (records with field
// names), %% (a percent sign). Renderings:
//   texts as their characters, integers in decimal, bools as true/false;
//   errors as their text, an absent error or pointer as <nil>;
//   durations in the 1m0s notation;
//   lists as [a b c];
//   records as {v1 v2} (%v) or {Name1:v1 Name2:v2} (%+v), through their field table.
//
// A record declares its fields once, by specialising json::RecordTraits (shared/json/fields.h);
// the same table serves this formatter and the JSON reader and writer.
// Other types render through a specialisation of ValueFormatter<T>.
#pragma once

#include <charconv>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "shared/clock/clock.h"
#include "shared/errors/errors.h"
#include "shared/json/fields.h"

namespace varnix::logging {

using json::ForEachField;
using json::IsOptional;
using json::IsVector;
using json::Record;

// Specialise for custom renderings: static void Format(std::string& out, const T&, bool plus).
template <class T>
struct ValueFormatter;

template <class T>
concept HasValueFormatter = requires(std::string& out, const T& v) {
  ValueFormatter<T>::Format(out, v, true);
};

template <class T>
concept TextLike = std::is_convertible_v<const T&, std::string_view>;

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
struct IsSmartPtr : std::false_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

void AppendFloat(std::string& out, double v);

// FormatValue appends v's default rendering (%v, or %+v when plus).
template <class T>
void FormatValue(std::string& out, const T& v, bool plus) {
  if constexpr (HasValueFormatter<T>) {
    ValueFormatter<T>::Format(out, v, plus);
  } else if constexpr (std::is_same_v<T, errors::Error> ||
                       std::is_same_v<T, std::shared_ptr<errors::ErrorValue>>) {
    out += v ? v->Error() : std::string("<nil>");
  } else if constexpr (std::is_base_of_v<errors::ErrorValue, T>) {
    out += v.Error();
  } else if constexpr (TextLike<T>) {
    out += std::string_view(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    using I = std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>, std::type_identity<T>>;
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<typename I::type>(v));
    out.append(buf, r.ptr);
  } else if constexpr (std::is_floating_point_v<T>) {
    AppendFloat(out, static_cast<double>(v));
  } else if constexpr (IsDuration<T>::value) {
    out += clk::DurationString(std::chrono::duration_cast<clk::Duration>(v));
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      FormatValue(out, e, plus);
    }
    out += ']';
  } else if constexpr (IsMap<T>::value) {
    out += "map[";
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ' ';
      first = false;
      FormatValue(out, k, plus);
      out += ':';
      FormatValue(out, e, plus);
    }
    out += ']';
  } else if constexpr (IsSmartPtr<T>::value || std::is_pointer_v<T>) {
    if (!v) {
      out += "<nil>";
    } else {
      FormatValue(out, *v, plus);
    }
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      out += "<nil>";
    } else {
      FormatValue(out, *v, plus);
    }
  } else if constexpr (Record<T>) {
    out += '{';
    bool first = true;
    ForEachField<T>([&](const auto& f) {
      if (!first) out += ' ';
      first = false;
      if (plus) {
        out += f.name;
        out += ':';
      }
      FormatValue(out, v.*(f.member), plus);
    });
    out += '}';
  } else {
    static_assert(sizeof(T) == 0, "no rendering for this type: add RecordTraits or ValueFormatter");
  }
}

// One argument of a format, type-erased.
class Arg {
 public:
  template <class T>
  explicit Arg(const T& v)
      : p_(&v), fn_([](std::string& out, const void* p, char verb, bool plus) {
          const T& value = *static_cast<const T*>(p);
          if (verb == 'd' && !(std::is_integral_v<T> && !std::is_same_v<T, bool>)) {
            out += "%!d(";
            FormatValue(out, value, plus);
            out += ')';
            return;
          }
          FormatValue(out, value, plus);
        }) {}

  void Render(std::string& out, char verb, bool plus) const { fn_(out, p_, verb, plus); }

 private:
  const void* p_;
  void (*fn_)(std::string&, const void*, char, bool);
};

// Applies `format` to the arguments.
void FormatTo(std::string& out, std::string_view format, const Arg* args, size_t n);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  std::string out;
  if constexpr (sizeof...(A) == 0) {
    FormatTo(out, format, nullptr, 0);
  } else {
    const Arg list[] = {Arg(args)...};
    FormatTo(out, format, list, sizeof...(A));
  }
  return out;
}

// Renders values one after another, one blank between two adjacent values when neither is a
// text (as a print without format does).
template <class... A>
std::string Sprint(const A&... args) {
  std::string out;
  bool prevText = false;
  bool first = true;
  auto one = [&](const auto& v) {
    using T = std::decay_t<decltype(v)>;
    const bool isText = TextLike<T>;
    if (!first && !isText && !prevText) out += ' ';
    FormatValue(out, v, false);
    prevText = isText;
    first = false;
  };
  (one(args), ...);
  return out;
}

// Sprintf as an error value.
template <class... A>
[[nodiscard]] errors::Error Errorf(std::string_view format, const A&... args) {
  return errors::New(Sprintf(format, args...));
}

}  // namespace varnix::logging
