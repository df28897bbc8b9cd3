/*
 * Turns the search store's HTTP answers into typed records and errors, and puts words to HTTP
 * statuses. The three decoders share one path: json::Decode fills the record under AnswerRules,
 * whose hooks word both syntax errors and values of the wrong type. ItemStatus then reads the
 * status out of a decoded bulk item. StatusText supplies the phrase in
 * UnsuccessfulStatusCodeError's text, and IsStatus recognises that error by its code. Nothing here
 * keeps state between calls.
 */
#include "microservices/common/analytics/types.h"

#include <simdjson.h>

#include <algorithm>
#include <iterator>

#include "shared/json/record_reader.h"
#include "shared/logging/format.h"

namespace varnix::analytics {

// ---------------------------------------------------------------------------------------------
// Requests

std::optional<std::chrono::milliseconds> TimeLimitUntil(std::optional<clk::MonoTime> deadline) {
  if (!deadline) return std::nullopt;
  // The cast cuts toward zero: 1.9 ms left becomes 1 ms and 0.4 ms becomes 0. A deadline already
  // past gives a zero or negative limit, not nullopt.
  return std::chrono::duration_cast<std::chrono::milliseconds>(*deadline -
                                                               clk::Current().MonoNow());
}

// ---------------------------------------------------------------------------------------------
// Status codes

namespace {

struct StatusPhrase {
  int code;
  std::string_view text;
};

// Sorted by code.
constexpr StatusPhrase kStatusPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// StatusText's binary search depends on this order, so an entry added out of place stops the
// build. Equal codes would pass; the search would then find the first of them.
static_assert(std::is_sorted(std::begin(kStatusPhrases), std::end(kStatusPhrases),
                             [](const StatusPhrase& a, const StatusPhrase& b) {
                               return a.code < b.code;
                             }));

}  // namespace

std::string_view StatusText(int code) {
  const auto* it = std::lower_bound(std::begin(kStatusPhrases), std::end(kStatusPhrases), code,
                                    [](const StatusPhrase& p, int c) { return p.code < c; });
  // lower_bound stops at the first code not below the wanted one: 306 lands on 307, which differs,
  // so the result is empty. 600 lands on the end, which must be tested before it is dereferenced.
  return it != std::end(kStatusPhrases) && it->code == code ? it->text : std::string_view{};
}

std::string UnsuccessfulStatusCodeError::Error() const {
  // A code without a phrase leaves the status part blank, so the number is what identifies the
  // answer.
  return logging::Sprintf("Request to open search failed with status: %s and code: %d ",
                          StatusText(Code), Code);
}

bool IsStatus(const errors::Error& err, int code) {
  const auto* s = errors::As<UnsuccessfulStatusCodeError>(err);
  // As gives null when err holds no such error, so the null test has to come first.
  return s != nullptr && s->Code == code;
}

int64_t ItemStatus(const OSResponse& item) {
  // Points at the part found, so that one check below serves both kinds. "create" wins if an item
  // has both.
  const std::optional<MaybeInternalResponse>* maybe = nullptr;
  if (item.Insert) {
    maybe = &item.Insert->Maybe;
  } else if (item.Upsert) {
    maybe = &item.Upsert->Maybe;
  }
  // Each test guards the dereference in the next. An item {"create":{"status":201}} passes them
  // all and gives 201; an item with neither kind gives 0.
  if (maybe == nullptr || !maybe->has_value() || !(*maybe)->Internal) return 0;
  return (*maybe)->Internal->Status;
}

// ---------------------------------------------------------------------------------------------
// Decoding

namespace {

using simdjson::dom::element_type;

const char* JsonTypeName(element_type t) {
  switch (t) {
    case element_type::ARRAY:
      return "array";
    case element_type::OBJECT:
      return "object";
    case element_type::STRING:
      return "string";
    case element_type::BOOL:
      return "bool";
    case element_type::NULL_VALUE:
      return "null";
    // Covers the numeric element types together. Fail compares against this very word to decide
    // whether to show the value.
    default:
      return "number";
  }
}

std::string TypeName(const json::Want& w) {
  switch (w.kind) {
    case json::Want::kBool:
      return "bool";
    case json::Want::kString:
      return "string";
    case json::Want::kInt:
      // Only the signed 64-bit kind drops its width; signed 32 bits reads "int32" and unsigned 64
      // bits "uint64".
      if (w.isSigned && w.bits == 64) return "int";
      return (w.isSigned ? "int" : "uint") + std::to_string(w.bits);
    case json::Want::kList:
      return "[]" + std::string(w.record);
    case json::Want::kRecord:
      return std::string(w.record);
    case json::Want::kOther:
      break;
  }
  return std::string(w.text);
}

// Answers of the search store. Keys match ignoring case by simple case mappings; null leaves a
// field as it is; the first value that does not fit its field fails the answer.
struct AnswerRules : json::BaseRules {
  [[nodiscard]] static errors::Error ParseError(simdjson::error_code code, std::string_view) {
    return errors::New(std::string("json: ") + simdjson::error_message(code));
  }

  [[nodiscard]] static errors::Error Fail(const json::Failure& f) {
    std::string field;
    // The root has no key, so the wanted record's name stands in for the field.
    switch (f.slot) {
      case json::Slot::kField:
      case json::Slot::kElement:
        field = std::string(f.owner) + "." + std::string(f.key);
        break;
      case json::Slot::kRecord:
        field = f.key;
        break;
      case json::Slot::kRoot:
        field = f.want.record;
        break;
    }
    std::string value = JsonTypeName(f.value.type());
    // Only numbers show their value, as in "number 1.5"; strings, lists and objects show just
    // their type, which keeps their content out of the message.
    if (value == "number") {
      value += ' ';
      value += simdjson::to_string(f.value);
    }
    return errors::New(logging::Sprintf("json: cannot unmarshal %s into field %s of type %s", value,
                                        field, TypeName(f.want)));
  }
};

}  // namespace

// Pass a fresh record: null leaves a plain field as it is, so a reused one could keep a value from
// an earlier answer.
errors::Error DecodeMaybeInternalResponse(std::string_view body, MaybeInternalResponse& out) {
  return json::Decode<AnswerRules>(body, out);
}

// A null error says only that the JSON fitted the record. Failed items show in out.Errors and in
// their ItemStatus.
errors::Error DecodeOSBulkResponse(std::string_view body, OSBulkResponse& out) {
  return json::Decode<AnswerRules>(body, out);
}

// If the answer lacks "_seq_no" and "_primary_term", a fresh record keeps the unassigned values
// and At.Known() is false.
errors::Error DecodeGetT(std::string_view body, GetT& out) {
  return json::Decode<AnswerRules>(body, out);
}

}  // namespace varnix::analytics
