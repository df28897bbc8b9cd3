// Compact JSON writing of the two documents, driven by the field tables.
#include <charconv>
#include <type_traits>

#include "microservices/common/events/events.h"
#include "shared/json/writer.h"

namespace varnix::events {
namespace {

using logging::ForEachField;

template <class T>
bool IsZero(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || logging::IsVector<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, DateTime>) {
    return v.IsZero();
  } else {
    return v == T{};
  }
}

template <class R>
void AppendRecord(std::string& out, const R& rec, bool omitZero);

template <class T>
void AppendValue(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  } else if constexpr (std::is_same_v<T, std::string>) {
    json::AppendString(out, v);
  } else if constexpr (std::is_same_v<T, DateTime>) {
    char buf[DateTime::kMaxRFC3339];
    out += '"';
    out.append(buf, v.FormatRFC3339(buf));
    out += '"';
  } else if constexpr (logging::IsVector<T>::value) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i != 0) out += ',';
      // List elements are written whole.
      AppendRecord(out, v[i], false);
    }
    out += ']';
  } else {
    static_assert(sizeof(T) == 0, "no JSON writing for this field type");
  }
}

template <class R>
void AppendRecord(std::string& out, const R& rec, bool omitZero) {
  out += '{';
  bool first = true;
  ForEachField<R>([&](const auto& field) {
    const auto& value = rec.*(field.member);
    if (omitZero && IsZero(value)) return;
    if (!first) out += ',';
    first = false;
    json::AppendString(out, field.json);
    out += ':';
    AppendValue(out, value);
  });
  out += '}';
}

}  // namespace

void AppendOsFileObj(std::string& out, const OsFileObj& doc) {
  AppendRecord(out, doc, true);
}

std::string EncodeOsFileObj(const OsFileObj& doc) {
  std::string out;
  out.reserve(256);
  AppendOsFileObj(out, doc);
  return out;
}

void AppendDbRunHistory(std::string& out, const DbRunHistory& run) {
  AppendRecord(out, run, false);
}

std::string EncodeDbRunHistory(const DbRunHistory& run) {
  std::string out;
  out.reserve(512);
  AppendDbRunHistory(out, run);
  return out;
}

}  // namespace varnix::events
