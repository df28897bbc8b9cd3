#include "microservices/common/analytics/types.h"

#include <simdjson.h>

#include "shared/json/record_reader.h"
#include "shared/logging/format.h"

namespace varnix::analytics {

// ---------------------------------------------------------------------------------------------
// Status codes

std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
  }
  return "";
}

std::string UnsuccessfulStatusCodeError::Error() const {
  return logging::Sprintf("Request to open search failed with status: %s and code: %d ",
                          StatusText(Code), Code);
}

bool IsStatus(const errors::Error& err, int code) {
  const auto* s = errors::As<UnsuccessfulStatusCodeError>(err);
  return s != nullptr && s->Code == code;
}

int64_t ItemStatus(const OSResponse& item) {
  const std::optional<MaybeInternalResponse>* maybe = nullptr;
  if (item.Insert) {
    maybe = &item.Insert->Maybe;
  } else if (item.Upsert) {
    maybe = &item.Upsert->Maybe;
  }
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
struct AnswerRules {
  static constexpr json::Fold kFold = json::Fold::kSimple;
  static constexpr bool kNullZeroes = false;
  static constexpr bool kWideNumbers = false;
  static constexpr bool kLenient = false;
  static constexpr bool kResetFirst = true;
  static constexpr bool kClearOnError = false;

  [[nodiscard]] static errors::Error ParseError(simdjson::error_code code, std::string_view) {
    return errors::New(std::string("json: ") + simdjson::error_message(code));
  }

  [[nodiscard]] static errors::Error Fail(const json::Failure& f) {
    std::string field;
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
    if (value == "number") {
      value += ' ';
      value += simdjson::to_string(f.value);
    }
    return errors::New(logging::Sprintf("json: cannot unmarshal %s into field %s of type %s", value,
                                        field, TypeName(f.want)));
  }
};

}  // namespace

OpenSearch OSConn;

OpenSearch::OpenSearch() = default;
OpenSearch::~OpenSearch() = default;

std::shared_ptr<HttpClient> OpenSearch::Client() {
  std::lock_guard lock(clientMu_);
  return client_;
}

void OpenSearch::ResetForTest() {
  {
    std::lock_guard lock(clientMu_);
    client_.reset();
  }
  {
    std::lock_guard lock(pathMu);
    URI = OSURI{};
  }
  {
    std::lock_guard lock(timeMu);
    LastSuccessfulReq.reset();
    IsHealthy = nullptr;
  }
  Config = OSConfig{};
}

errors::Error DecodeMaybeInternalResponse(std::string_view body, MaybeInternalResponse& out) {
  return json::Decode<AnswerRules>(body, out);
}

errors::Error DecodeOSBulkResponse(std::string_view body, OSBulkResponse& out) {
  return json::Decode<AnswerRules>(body, out);
}

}  // namespace varnix::analytics
