// The update API: a partial document merged into the stored one, or an upsert.
#include "tools/opensearch-standin/engine_internal.h"

namespace varnix::standin {

using json::Writer;

namespace {

// Shared by the object, boolean and long fields, so a value of the wrong type gets the same form
// of error in each of them.
OsError FieldFailed(std::string_view text, std::string_view key) {
  return OsError{
      400,
      "x_content_parse_exception",
      Location(text, key) + " [UpdateRequest] failed to parse field [" + std::string(key) + "]",
      {},
      nullptr};
}

// A boolean field: true or false, also as a string.
std::optional<bool> BoolValue(simdjson::dom::element v) {
  // value_unsafe skips simdjson's own error check, so each call of it has to follow a type test.
  // Values such as 1 or "yes" end as nullopt, which the caller turns into FieldFailed.
  if (v.is_bool()) return v.get_bool().value_unsafe();
  if (v.is_string() &&
      (v.get_string().value_unsafe() == "true" || v.get_string().value_unsafe() == "false")) {
    return v.get_string().value_unsafe() == "true";
  }
  return std::nullopt;
}

// A long field: a JSON integer, or a string holding one.
std::optional<int64_t> LongValue(simdjson::dom::element v) {
  // Fails for 1.0 and for integers above the int64 range, which then fall through to nullopt.
  if (v.is_int64()) return v.get_int64().value_unsafe();
  if (v.is_string()) return ParseLong(v.get_string().value_unsafe());
  return std::nullopt;
}

// Handles one key of the body. The hasDoc and hasUpsert flags tell an absent object from an empty
// one, since {} is a valid doc. A key sent twice is parsed twice.
std::optional<OsError> ParseUpdateField(std::string_view text, std::string_view key,
                                        simdjson::dom::element v, UpdateSpec& spec) {
  // Handed to UnknownField with the rejected key. Keep it in step with the branches below when a
  // key is added.
  static const std::vector<std::string_view> kFields = {
      "script",  "scripted_upsert", "upsert",         "doc", "doc_as_upsert", "detect_noop",
      "_source", "if_seq_no",       "if_primary_term"};
  if (key == "doc") {
    if (!v.is_object()) return FieldFailed(text, key);
    spec.hasDoc = true;
    spec.doc = FromDom(v);
  } else if (key == "upsert") {
    if (!v.is_object()) return FieldFailed(text, key);
    spec.hasUpsert = true;
    spec.upsert = FromDom(v);
  } else if (key == "doc_as_upsert" || key == "detect_noop" || key == "scripted_upsert") {
    // All three must be booleans, but scripted_upsert is only checked: its value is not stored.
    const std::optional<bool> b = BoolValue(v);
    if (!b) return FieldFailed(text, key);
    if (key == "doc_as_upsert") spec.docAsUpsert = *b;
    if (key == "detect_noop") spec.detectNoop = *b;
  } else if (key == "_source") {
    if (auto e = ParseFetch(v, spec.fetch)) return e;
  } else if (key == "script") {
    // The script's content is not read. The flag is enough for UpdateValidation to refuse a script
    // beside a doc and for UpdateDoc to refuse scripts altogether.
    spec.hasScript = true;
  } else if (key == "if_seq_no" || key == "if_primary_term") {
    const std::optional<int64_t> n = LongValue(v);
    if (!n) return FieldFailed(text, key);
    (key == "if_seq_no" ? spec.ifSeqNo : spec.ifPrimaryTerm) = n;
  } else {
    return UnknownField("UpdateRequest", text, key, kFields);
  }
  return std::nullopt;
}

}  // namespace

// Stops at the first bad field and may leave spec partly filled, so a caller has to drop it on an
// error. Fields the body does not name keep what spec held before.
std::optional<OsError> ParseUpdateBody(std::string_view text, UpdateSpec& spec) {
  simdjson::dom::element root;
  if (auto err = Parser().parse(text.data(), text.size(), true).get(root)) {
    return JsonParseError(err);
  }
  if (!root.is_object()) {
    return ParsingError("Expected START_OBJECT but found [" + std::string(TokenName(root)) + "]");
  }
  for (auto field : AsObject(root)) {
    if (auto e = ParseUpdateField(text, field.key, field.value, spec)) return e;
  }
  return std::nullopt;
}

void UpdateValidation(const UpdateSpec& spec, std::vector<std::string>& messages) {
  // A compare-and-write update is refused before anything is applied when it could not keep its
  // promise: a retry would apply it to a document other than the one compared, and an upsert
  // would create a document that had nothing to compare with.
  if (spec.ifSeqNo) {
    if (spec.retryOnConflict > 0) {
      messages.emplace_back("compare and write operations can not be retried");
    }
    if (spec.docAsUpsert) {
      messages.emplace_back("compare and write operations can not be used with upsert");
    }
    if (spec.hasUpsert) {
      messages.emplace_back("upsert requests don't support `if_seq_no` and `if_primary_term`");
    }
  }
  // Exactly one of script and doc must be present. Messages are gathered instead of returning at
  // the first: a body of just {"doc_as_upsert": true} yields both this one and the one about
  // doc_as_upsert below.
  if (!spec.hasScript && !spec.hasDoc) messages.emplace_back("script or doc is missing");
  if (spec.hasScript && spec.hasDoc) messages.emplace_back("can't provide both script and doc");
  if (!spec.hasDoc && spec.docAsUpsert) {
    messages.emplace_back("doc must be specified if doc_as_upsert is enabled");
  }
}

// Checks run from the request alone up to the store: parameters, body, combined validation and id
// length come first, and only then is the lock taken and the index asked for. A request refused
// early thus changes nothing.
Reply HandleUpdate(Store& store, const Request& request) {
  const std::string& index = request.Index();
  const std::string& id = request.Id();
  const Target& t = request.target;
  if (request.call.body.empty()) return BodyRequired();
  UpdateSpec spec;
  // The query's condition first: the body's own if_seq_no and if_primary_term win over it.
  std::optional<int64_t> retries;
  if (auto err = NumberParam(t, "if_seq_no", "long", spec.ifSeqNo)) return ErrorReply(*err);
  if (auto err = NumberParam(t, "if_primary_term", "long", spec.ifPrimaryTerm)) {
    return ErrorReply(*err);
  }
  if (auto err = NumberParam(t, "retry_on_conflict", "int", retries)) return ErrorReply(*err);
  // Read by UpdateValidation, which refuses retries together with a sequence number condition.
  // UpdateDoc runs under the lock in one go and does not use it.
  spec.retryOnConflict = retries.value_or(0);
  if (auto err = ParseUpdateBody(request.call.body, spec)) return ErrorReply(*err);
  // The URL's source parameters follow the body, so they act on top of what its "_source" set.
  if (const std::string* s = t.Param("_source")) ApplySourceParam(*s, spec.fetch);
  if (const std::string* s = t.Param("_source_includes")) {
    // Naming fields to include implies that the source is wanted. WriteGet needs both flags set,
    // or it writes nothing.
    spec.fetch.given = spec.fetch.fetch = true;
    spec.fetch.includes = SplitCommas(*s);
  }
  std::vector<std::string> messages;
  // Put in the same list as the other messages, so a missing id is reported together with faults
  // of the body.
  if (id.empty()) messages.emplace_back("id is missing");
  UpdateValidation(spec, messages);
  if (!messages.empty()) return ErrorReply(Validation(messages));
  if (auto err = IdTooLong(id)) return ErrorReply(*err);
  // Held to the end of the function: result points to the stored document, and WriteGet still
  // reads it after the update.
  std::lock_guard lock(store.Mutex());
  OsError error;
  // A null index means that the store refused the write, with the reason left in error.
  Engine::Index* idx = store.ForWrite(index, error);
  if (idx == nullptr) return ErrorReply(error);
  WriteResult result;
  if (auto err = UpdateDoc(*idx, id, spec, result)) return ErrorReply(*err);
  Reply r;
  SetWriteStatus(r, result, index, id);
  Writer w(r.body);
  w.BeginObject();
  // A noop reports zero shards, as nothing was stored.
  WriteResultFields(w, *idx, id, result, result.result == "noop");
  WriteGet(w, result, spec.fetch);
  w.EndObject();
  return r;
}

}  // namespace varnix::standin
