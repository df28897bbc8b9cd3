#include "microservices/common/analytics/types.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>

#include "shared/json/keys.h"
#include "shared/logging/format.h"

namespace varnix::analytics {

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

static_assert(std::is_sorted(std::begin(kStatusPhrases), std::end(kStatusPhrases),
                             [](const StatusPhrase& a, const StatusPhrase& b) {
                               return a.code < b.code;
                             }));

}  // namespace

std::string_view StatusText(int code) {
  const auto* it = std::lower_bound(std::begin(kStatusPhrases), std::end(kStatusPhrases), code,
                                    [](const StatusPhrase& p, int c) { return p.code < c; });
  return it != std::end(kStatusPhrases) && it->code == code ? it->text : std::string_view{};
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

using simdjson::dom::element;
using simdjson::dom::element_type;

using json::MatchKey;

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

errors::Error TypeError(const element& e, std::string_view field, std::string_view want) {
  std::string value = JsonTypeName(e.type());
  if (value == "number") {
    value += ' ';
    value += simdjson::to_string(e);
  }
  return errors::New(
      logging::Sprintf("json: cannot unmarshal %s into field %s of type %s", value, field, want));
}

errors::Error ReadString(const element& e, std::string_view field, std::string& out) {
  if (e.is_null()) return nullptr;
  std::string_view v;
  if (e.get(v) != simdjson::SUCCESS) return TypeError(e, field, "string");
  out.assign(v);
  return nullptr;
}

errors::Error ReadInt(const element& e, std::string_view field, int64_t& out) {
  if (e.is_null()) return nullptr;
  if (e.type() == element_type::INT64) {
    out = e.get_int64().value_unsafe();
    return nullptr;
  }
  if (e.type() == element_type::UINT64) {
    const uint64_t u = e.get_uint64().value_unsafe();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(u);
      return nullptr;
    }
  }
  return TypeError(e, field, "int");
}

errors::Error ReadBool(const element& e, std::string_view field, bool& out) {
  if (e.is_null()) return nullptr;
  if (e.type() != element_type::BOOL) return TypeError(e, field, "bool");
  out = e.get_bool().value_unsafe();
  return nullptr;
}

// Calls f(key, value) for each member of an object in document order. A null leaves the target
// untouched; anything else but an object is a type error.
template <class F>
errors::Error ForMembers(const element& e, std::string_view field, std::string_view record, F&& f) {
  if (e.type() != element_type::OBJECT) return TypeError(e, field, record);
  const simdjson::dom::object obj = e.get_object().value_unsafe();
  for (auto [key, value] : obj) {
    if (auto err = f(key, value)) return err;
  }
  return nullptr;
}

errors::Error ReadShards(const element& e, ShardsT& out) {
  if (e.is_null()) return nullptr;
  static constexpr std::array<std::string_view, 3> kKeys = {"total", "successful", "failed"};
  return ForMembers(e, "_shards", "ShardsT", [&](std::string_view key, element v) {
    switch (MatchKey(key, kKeys)) {
      case 0:
        return ReadInt(v, "ShardsT.total", out.Total);
      case 1:
        return ReadInt(v, "ShardsT.successful", out.Successful);
      case 2:
        return ReadInt(v, "ShardsT.failed", out.Failed);
    }
    return errors::Error{};
  });
}

errors::Error ReadRootCause(const element& e, std::vector<RootCauseT>& out) {
  if (e.is_null()) {
    out.clear();
    return nullptr;
  }
  if (e.type() != element_type::ARRAY) return TypeError(e, "OSError.root_cause", "[]RootCauseT");
  out.clear();
  static constexpr std::array<std::string_view, 2> kKeys = {"type", "reason"};
  const simdjson::dom::array list = e.get_array().value_unsafe();
  for (element item : list) {
    RootCauseT rc;
    if (!item.is_null()) {
      auto err = ForMembers(item, "OSError.root_cause", "RootCauseT",
                            [&](std::string_view key, element v) {
                              switch (MatchKey(key, kKeys)) {
                                case 0:
                                  return ReadString(v, "RootCauseT.type", rc.Type);
                                case 1:
                                  return ReadString(v, "RootCauseT.reason", rc.Reason);
                              }
                              return errors::Error{};
                            });
      if (err) return err;
    }
    out.push_back(std::move(rc));
  }
  return nullptr;
}

errors::Error ReadOSError(const element& e, std::optional<OSError>& out) {
  if (e.is_null()) {
    out.reset();
    return nullptr;
  }
  if (!out) out.emplace();
  static constexpr std::array<std::string_view, 3> kKeys = {"root_cause", "type", "reason"};
  return ForMembers(e, "error", "OSError", [&](std::string_view key, element v) {
    switch (MatchKey(key, kKeys)) {
      case 0:
        return ReadRootCause(v, out->RootCause);
      case 1:
        return ReadString(v, "OSError.type", out->Type);
      case 2:
        return ReadString(v, "OSError.reason", out->Reason);
    }
    return errors::Error{};
  });
}

// The keys of a MaybeInternalResponse: the InternalResponse members, then "error".
constexpr std::array<std::string_view, 8> kMaybeKeys = {"_index", "_type",  "_id",     "_version",
                                                        "result", "status", "_shards", "error"};

// Applies the member with key index `idx` (in kMaybeKeys) to a MaybeInternalResponse, creating
// the response and, for the document keys, its InternalResponse part.
errors::Error ReadMaybeMember(int idx, const element& v, std::optional<MaybeInternalResponse>& m) {
  if (!m) m.emplace();
  if (idx == 7) return ReadOSError(v, m->Error);
  if (!m->Internal) m->Internal.emplace();
  InternalResponse& r = *m->Internal;
  switch (idx) {
    case 0:
      return ReadString(v, "InternalResponse._index", r.Index);
    case 1:
      return ReadString(v, "InternalResponse._type", r.DocType);
    case 2:
      return ReadString(v, "InternalResponse._id", r.ID);
    case 3:
      return ReadInt(v, "InternalResponse._version", r.Version);
    case 4:
      return ReadString(v, "InternalResponse.result", r.Result);
    case 5:
      return ReadInt(v, "InternalResponse.status", r.Status);
    case 6:
      return ReadShards(v, r.Shards);
  }
  return nullptr;
}

errors::Error ReadGet(const element& e, GetT& out) {
  if (e.is_null()) return nullptr;
  static constexpr std::array<std::string_view, 2> kKeys = {"found", "_source"};
  return ForMembers(e, "get", "GetT", [&](std::string_view key, element v) {
    switch (MatchKey(key, kKeys)) {
      case 0:
        return ReadBool(v, "GetT.found", out.Found);
      case 1:
        out.Source = simdjson::minify(v);
        return errors::Error{};
    }
    return errors::Error{};
  });
}

errors::Error ReadInsert(const element& e, std::optional<OSInsertResponse>& out) {
  if (e.is_null()) {
    out.reset();
    return nullptr;
  }
  if (!out) out.emplace();
  return ForMembers(e, "create", "OSInsertResponse", [&](std::string_view key, element v) {
    const int idx = MatchKey(key, kMaybeKeys);
    if (idx >= 0) return ReadMaybeMember(idx, v, out->Maybe);
    return errors::Error{};
  });
}

errors::Error ReadUpsert(const element& e, std::optional<OSUpsertResponse>& out) {
  if (e.is_null()) {
    out.reset();
    return nullptr;
  }
  if (!out) out.emplace();
  static constexpr std::array<std::string_view, 9> kKeys = {
      "_index", "_type", "_id", "_version", "result", "status", "_shards", "error", "get"};
  return ForMembers(e, "update", "OSUpsertResponse", [&](std::string_view key, element v) {
    const int idx = MatchKey(key, kKeys);
    if (idx == 8) return ReadGet(v, out->Get);
    if (idx >= 0) return ReadMaybeMember(idx, v, out->Maybe);
    return errors::Error{};
  });
}

errors::Error ReadItems(const element& e, std::vector<OSResponse>& out) {
  if (e.is_null()) {
    out.clear();
    return nullptr;
  }
  if (e.type() != element_type::ARRAY) return TypeError(e, "OSBulkResponse.items", "[]OSResponse");
  out.clear();
  static constexpr std::array<std::string_view, 2> kKeys = {"create", "update"};
  const simdjson::dom::array list = e.get_array().value_unsafe();
  for (element item : list) {
    OSResponse r;
    if (!item.is_null()) {
      auto err = ForMembers(item, "OSBulkResponse.items", "OSResponse",
                            [&](std::string_view key, element v) {
                              switch (MatchKey(key, kKeys)) {
                                case 0:
                                  return ReadInsert(v, r.Insert);
                                case 1:
                                  return ReadUpsert(v, r.Upsert);
                              }
                              return errors::Error{};
                            });
      if (err) return err;
    }
    out.push_back(std::move(r));
  }
  return nullptr;
}

errors::Error Parse(simdjson::dom::parser& parser, std::string_view body, element& out) {
  auto result = parser.parse(body.data(), body.size(), true);
  if (result.error() != simdjson::SUCCESS) {
    return errors::New(std::string("json: ") + simdjson::error_message(result.error()));
  }
  out = result.value_unsafe();
  return nullptr;
}

// One parser per thread: it keeps its buffers between answers.
simdjson::dom::parser& ThreadParser() {
  thread_local simdjson::dom::parser parser;
  return parser;
}

}  // namespace

errors::Error DecodeMaybeInternalResponse(std::string_view body, MaybeInternalResponse& out) {
  out = MaybeInternalResponse{};
  element root;
  if (auto err = Parse(ThreadParser(), body, root)) return err;
  if (root.is_null()) return nullptr;
  std::optional<MaybeInternalResponse> m;
  auto err = ForMembers(root, "MaybeInternalResponse", "MaybeInternalResponse",
                        [&](std::string_view key, element v) {
                          const int idx = MatchKey(key, kMaybeKeys);
                          if (idx >= 0) return ReadMaybeMember(idx, v, m);
                          return errors::Error{};
                        });
  if (m) out = std::move(*m);
  return err;
}

errors::Error DecodeOSBulkResponse(std::string_view body, OSBulkResponse& out) {
  out = OSBulkResponse{};
  element root;
  if (auto err = Parse(ThreadParser(), body, root)) return err;
  if (root.is_null()) return nullptr;
  static constexpr std::array<std::string_view, 4> kKeys = {"errors", "items", "error", "status"};
  return ForMembers(root, "OSBulkResponse", "OSBulkResponse", [&](std::string_view key, element v) {
    switch (MatchKey(key, kKeys)) {
      case 0:
        return ReadBool(v, "OSBulkResponse.errors", out.Errors);
      case 1:
        return ReadItems(v, out.Items);
      case 2:
        return ReadOSError(v, out.Error);
      case 3:
        return ReadInt(v, "OSBulkResponse.status", out.Status);
    }
    return errors::Error{};
  });
}

}  // namespace varnix::analytics
