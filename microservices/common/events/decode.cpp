// JSON reading of the event records and of the per-file document, through the field tables.
#include <simdjson.h>

#include "microservices/common/events/events.h"
#include "shared/json/record_reader.h"

namespace varnix::events {
namespace {

namespace dom = simdjson::dom;

const char* KindName(dom::element_type t) {
  switch (t) {
    case dom::element_type::ARRAY:
      return "an array";
    case dom::element_type::OBJECT:
      return "an object";
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE:
      return "a number";
    case dom::element_type::STRING:
      return "a string";
    case dom::element_type::BOOL:
      return "a bool";
    case dom::element_type::NULL_VALUE:
      return "null";
  }
  return "an unknown value";
}

std::string WantName(const json::Want& w) {
  return json::WantPhrase(w, "an object");
}

[[nodiscard]] errors::Error KeyError(const json::KeyPath& path, std::string_view why) {
  std::string text = "key \"";
  path.Append(text);
  text += "\": ";
  text += why;
  return errors::New(std::move(text));
}

// Queue messages: strict. Keys match ignoring case by Unicode case folding; null sets a field to
// zero; numbers too wide for the parser fail only under a field's key; any value that does not
// fit its field fails the whole message and leaves the event empty.
struct MessageRules : json::BaseRules {
  static constexpr json::Fold kFold = json::Fold::kFull;
  static constexpr bool kNullZeroes = true;
  static constexpr bool kWideNumbers = true;
  static constexpr bool kClearOnError = true;

  [[nodiscard]] static errors::Error ParseError(simdjson::error_code code, std::string_view) {
    return logging::Errorf("invalid JSON: %s", simdjson::error_message(code));
  }

  [[nodiscard]] static errors::Error Fail(const json::Failure& f) {
    const dom::element& v = f.value;
    switch (f.problem) {
      case json::Problem::kKind:
        if (f.slot == json::Slot::kRoot) {
          return logging::Errorf("%s must be a JSON object, found %s",
                                 f.want.record == "Event" ? "an event" : "a file document",
                                 KindName(v.type()));
        }
        return KeyError(*f.path, logging::Sprintf("expected %s, found %s", WantName(f.want),
                                                  KindName(v.type())));
      case json::Problem::kRange:
        if (v.type() == dom::element_type::INT64) {
          return KeyError(
              *f.path, logging::Sprintf("%v is out of range for %s", v.get_int64().value_unsafe(),
                                        WantName(f.want)));
        }
        return KeyError(*f.path, logging::Sprintf("%v is out of range for %s",
                                                  v.get_uint64().value_unsafe(), WantName(f.want)));
      case json::Problem::kFraction:
        return KeyError(*f.path,
                        logging::Sprintf("%v is not a whole number (%s expects digits only)",
                                         v.get_double().value_unsafe(), WantName(f.want)));
      case json::Problem::kWide:
        return KeyError(*f.path, logging::Sprintf("number %s is out of range", f.text));
      case json::Problem::kInvalid:
        break;
    }
    return KeyError(*f.path, f.text);
  }
};

// Stored per-file documents: as messages, but a field that does not fit is left zero and the
// other keys are still read.
struct StoredDocumentRules : MessageRules {
  static constexpr bool kLenient = true;
  static constexpr bool kClearOnError = false;
};

}  // namespace

errors::Error DecodeEvent(std::string_view json, Event& out) {
  return json::Decode<MessageRules>(json, out);
}

errors::Error DecodeEventObject(const simdjson::dom::element& value, Event& out) {
  out = Event{};
  auto err = json::ReadRecord<MessageRules>(value, out);
  if (err) out = Event{};
  return err;
}

errors::Error DecodeOsFileObj(std::string_view json, OsFileObj& out) {
  return json::Decode<StoredDocumentRules>(json, out);
}

}  // namespace varnix::events

namespace varnix::json {

errors::Error ValueCodec<events::DateTime>::Read(const At& at, const simdjson::dom::element& v,
                                                 events::DateTime& out) {
  if (v.is_null()) {
    if (at.nullZeroes) out = events::DateTime{};
    return nullptr;
  }
  const auto want = Want::Other("an RFC 3339 time text");
  if (!v.is_string()) return at.Fail(Problem::kKind, Slot::kField, v, want);
  if (auto err = events::ParseRFC3339(v.get_string().value_unsafe(), out)) {
    return at.Fail(Problem::kInvalid, Slot::kField, v, want, err->Error());
  }
  return nullptr;
}

}  // namespace varnix::json
