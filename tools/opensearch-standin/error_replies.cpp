// OpenSearch's error envelope and the errors several APIs answer with.
#include "tools/opensearch-standin/engine_internal.h"

namespace varnix::standin {

using json::Writer;

// Builds error answers in two stages. Small factory functions fill an OsError with a status, a
// type, a reason and extra string fields; ErrorReply then turns that value into the JSON envelope,
// and BodyRequired does both steps at once. The fields are written here into an object the caller
// has already opened, and an error's cause nests through recursion as "caused_by", each level in
// an object of its own. PlainErrorReply bypasses OsError for answers whose "error" is a bare
// string.
void WriteErrorFields(Writer& w, const OsError& e, bool withCause) {
  w.Key("type").String(e.type).Key("reason").String(e.reason);
  for (const auto& [k, v] : e.meta) w.Key(k).String(v);
  if (withCause && e.cause) {
    w.Key("caused_by").BeginObject();
    WriteErrorFields(w, *e.cause, true);
    w.EndObject();
  }
}

Reply ErrorReply(const OsError& e) {
  Reply r;
  r.status = e.status;
  Writer w(r.body);
  w.BeginObject().Key("error").BeginObject().Key("root_cause").BeginArray().BeginObject();
  // The error is written twice: without its cause as the single "root_cause" entry, then with the
  // cause chain directly under "error". The HTTP status is repeated in the body, after "error" is
  // closed.
  WriteErrorFields(w, e, false);
  w.EndObject().EndArray();
  WriteErrorFields(w, e, true);
  w.EndObject().Key("status").Int(e.status).EndObject();
  return r;
}

Reply PlainErrorReply(int status, std::string_view text, bool withStatus) {
  Reply r;
  r.status = status;
  Writer w(r.body);
  w.BeginObject().Key("error").String(text);
  if (withStatus) w.Key("status").Int(status);
  w.EndObject();
  return r;
}

OsError IndexNotFound(std::string_view index) {
  const std::string name(index);
  return {404,
          "index_not_found_exception",
          "no such index [" + name + "]",
          {{"index", name},
           {"resource.id", name},
           {"resource.type", "index_or_alias"},
           {"index_uuid", "_na_"}},
          nullptr};
}

// Document ids are at most this many bytes (UTF-8); a longer one is refused before anything else.
constexpr size_t kMaxIdBytes = 512;

OsError IllegalArgument(std::string reason) {
  return {400, "illegal_argument_exception", std::move(reason), {}, nullptr};
}

// The limit counts bytes, not characters: 512 bytes pass, 513 are refused, and an id of two-byte
// characters reaches the limit after 256 of them.
std::optional<OsError> IdTooLong(const std::string& id) {
  if (id.size() <= kMaxIdBytes) return std::nullopt;
  return IllegalArgument("id [" + id + "] is too long, must be no longer than " +
                         std::to_string(kMaxIdBytes) +
                         " bytes but was: " + std::to_string(id.size()));
}

// Numbers the messages from 1, so "a" and "b" give "Validation Failed: 1: a;2: b;".
OsError Validation(const std::vector<std::string>& messages) {
  std::string reason = "Validation Failed: ";
  for (size_t i = 0; i < messages.size(); ++i) {
    reason += std::to_string(i + 1) + ": " + messages[i] + ";";
  }
  return {400, "action_request_validation_exception", std::move(reason), {}, nullptr};
}

// The shard is always reported as "0"; the caller passes the index's uuid, where the errors about
// missing or badly named indices put "_na_".
OsError ShardError(int status, std::string type, std::string reason, const std::string& index,
                   const std::string& uuid) {
  return {status,
          std::move(type),
          std::move(reason),
          {{"index", index}, {"shard", "0"}, {"index_uuid", uuid}},
          nullptr};
}

OsError JsonParseError(simdjson::error_code code) {
  return {400,
          "json_parse_exception",
          std::string("Unexpected character or end of input: ") + simdjson::error_message(code),
          {},
          nullptr};
}

// `why` is a clause that continues the sentence after the comma, in the form ValidIndexName
// produces.
OsError InvalidIndexName(std::string_view name, const std::string& why) {
  const std::string n(name);
  return {400,
          "invalid_index_name_exception",
          "Invalid index name [" + n + "], " + why,
          {{"index", n}, {"index_uuid", "_na_"}},
          nullptr};
}

OsError ParsingError(std::string reason) {
  return {400, "parsing_exception", std::move(reason), {}, nullptr};
}

Reply BodyRequired() {
  return ErrorReply(OsError{400, "parse_exception", "request body is required", {}, nullptr});
}

}  // namespace varnix::standin
