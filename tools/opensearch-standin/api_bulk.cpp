// The bulk API: newline-delimited actions, each answered on its own; a request-level error only
// when the body cannot be read or fails validation.
#include <chrono>

#include "tools/opensearch-standin/engine_internal.h"

namespace varnix::standin {

using json::Writer;

namespace {

struct BulkItem {
  std::string action;
  std::string index;
  std::optional<std::string> id;
  std::string_view source;  // index/create document line
  UpdateSpec update;
  bool actionFetch = false;        // the action line carried _source
  std::optional<int64_t> ifSeqNo;  // an update's condition is its UpdateSpec's
  std::optional<int64_t> ifPrimaryTerm;
  int64_t retryOnConflict = 0;
  WriteVersion version;  // applied to index, create and delete actions
};

// The lines of a bulk body, each ended by a newline (a "\r" before it is dropped).
class BulkLines {
 public:
  explicit BulkLines(std::string_view body) : body_(body) {}

  // The next line; false at the end of the body, with err set when the body's last line has no
  // newline.
  bool Next(std::string_view& line, std::optional<OsError>& err) {
    const size_t nl = body_.find('\n', from_);
    if (nl == std::string_view::npos) {
      if (from_ != body_.size()) {
        err = IllegalArgument("The bulk request must be terminated by a newline [\\n]");
      }
      return false;
    }
    line = body_.substr(from_, nl - from_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    from_ = nl + 1;
    ++number_;
    return true;
  }
  // The 1-based number of the line Next gave last.
  size_t Number() const { return number_; }

 private:
  std::string_view body_;
  size_t from_ = 0;
  size_t number_ = 0;
};

// A numeric parameter of an action line: a JSON integer that fits a long, or a string holding
// one. Anything else fails the whole request.
std::optional<OsError> ActionLong(simdjson::dom::element v, int64_t& out) {
  if (v.is_int64()) {
    out = v.get_int64().value_unsafe();
    return std::nullopt;
  }
  const std::string text = *SimpleText(v);
  if (v.is_uint64()) {
    return IllegalArgument("Numeric value (" + text +
                           ") out of range of long (-9223372036854775808 - 9223372036854775807)");
  }
  if (v.is_string()) {
    if (const std::optional<int64_t> n = ParseLong(text)) {
      out = *n;
      return std::nullopt;
    }
  }
  return IllegalArgument("Current token (" + std::string(TokenName(v)) +
                         ") not numeric, can not use numeric value accessors");
}

// One parameter of an action line, other than a _source that is read as such.
std::optional<OsError> ParseActionParam(std::string_view key, simdjson::dom::element v,
                                        size_t lineNo, const std::string& at, BulkItem& item) {
  if (v.is_array() || v.is_object()) {
    if (key == "dynamic_templates" && v.is_object()) return std::nullopt;
    return IllegalArgument(at + "expected a simple value for field [" + std::string(key) +
                           "] but found [" + TokenName(v) + "]");
  }
  if (v.is_null()) return std::nullopt;
  if (key == "_index") {
    item.index = *SimpleText(v);
  } else if (key == "_id") {
    item.id = *SimpleText(v);
  } else if (key == "op_type") {
    // An index action with op_type create is a create, and answers as one.
    if (item.action == "index" && *SimpleText(v) == "create") item.action = "create";
  } else if (key == "routing" || key == "pipeline") {
  } else if (key == "version_type") {
    return ParseVersionType(*SimpleText(v), item.version.type);
  } else if (key == "retry_on_conflict" || key == "if_seq_no" || key == "if_primary_term" ||
             key == "version") {
    int64_t number = 0;
    if (auto e = ActionLong(v, number)) return e;
    if (key == "retry_on_conflict") item.retryOnConflict = number;
    if (key == "if_seq_no") item.ifSeqNo = number;
    if (key == "if_primary_term") item.ifPrimaryTerm = number;
    if (key == "version") item.version.version = number;
  } else if (key == "require_alias") {
  } else {
    return IllegalArgument("Action/metadata line [" + std::to_string(lineNo) +
                           "] contains an unknown parameter [" + std::string(key) + "]");
  }
  return std::nullopt;
}

// Parses an action line's parameters into item; errors are request-level failures.
std::optional<OsError> ParseActionLine(std::string_view line, size_t lineNo, BulkItem& item,
                                       bool& skip) {
  skip = IsBlank(line);
  if (skip) return std::nullopt;
  const std::string at = "Malformed action/metadata line [" + std::to_string(lineNo) + "], ";
  simdjson::dom::element root;
  if (auto err = Parser().parse(line.data(), line.size(), true).get(root)) {
    return JsonParseError(err);
  }
  if (!root.is_object()) {
    return IllegalArgument(at + "expected START_OBJECT but found [" + TokenName(root) + "]");
  }
  auto object = root.get_object().value_unsafe();
  auto it = object.begin();
  if (it == object.end()) return IllegalArgument(at + "expected FIELD_NAME but found [END_OBJECT]");
  item.action = std::string(it.key());
  if (item.action != "create" && item.action != "index" && item.action != "update" &&
      item.action != "delete") {
    return IllegalArgument(at +
                           "expected field [create], [delete], [index] or [update] but found [" +
                           item.action + "]");
  }
  simdjson::dom::element params = it.value();
  if (!params.is_object()) {
    return IllegalArgument(at + "expected START_OBJECT or END_OBJECT but found [" +
                           TokenName(params) + "]");
  }
  for (auto field : AsObject(params)) {
    auto v = field.value;
    if (field.key == "_source" && (v.is_object() || v.is_bool() || v.is_string())) {
      if (auto e = ParseFetch(v, item.update.fetch)) return e;
      item.actionFetch = true;
    } else if (auto e = ParseActionParam(field.key, v, lineNo, at, item)) {
      return e;
    }
  }
  if (++it != object.end())
    return IllegalArgument(at + "expected END_OBJECT but found [FIELD_NAME]");
  return std::nullopt;
}

// The line after an index, create or update action.
std::optional<OsError> ReadDocumentLine(std::string_view line, BulkItem& item) {
  if (item.action != "update") {
    item.source = line;
    return std::nullopt;
  }
  const FetchSpec fromAction = item.update.fetch;
  // The action line's condition and retries, unless the body sets its own condition.
  item.update.ifSeqNo = item.ifSeqNo;
  item.update.ifPrimaryTerm = item.ifPrimaryTerm;
  item.update.retryOnConflict = item.retryOnConflict;
  if (auto err = ParseUpdateBody(line, item.update)) return err;
  // A _source on the action line wins over the one in the update body.
  if (item.actionFetch) item.update.fetch = fromAction;
  return std::nullopt;
}

std::optional<OsError> ParseBulkBody(std::string_view body, const std::string& defaultIndex,
                                     const FetchSpec& defaultFetch, std::vector<BulkItem>& items) {
  BulkLines lines(body);
  std::string_view line;
  std::optional<OsError> err;
  while (lines.Next(line, err)) {
    BulkItem item;
    item.index = defaultIndex;
    item.update.fetch = defaultFetch;
    bool skip = false;
    if (auto e = ParseActionLine(line, lines.Number(), item, skip)) return e;
    if (skip) continue;
    if (item.action != "delete") {
      // An action without its document line at the end of the body is dropped.
      if (!lines.Next(line, err)) break;
      if (auto e = ReadDocumentLine(line, item)) return e;
    }
    items.push_back(std::move(item));
  }
  return err;
}

// Request-level source fetching applies to every update item that does not set its own.
FetchSpec BulkFetch(const Target& t) {
  FetchSpec fetch;
  if (const std::string* s = t.Param("_source")) ApplySourceParam(*s, fetch);
  if (const std::string* s = t.Param("_source_includes")) {
    if (!fetch.given) fetch.fetch = true;
    fetch.given = true;
    fetch.includes = SplitCommas(*s);
  }
  if (const std::string* s = t.Param("_source_excludes")) {
    if (!fetch.given) fetch.fetch = true;
    fetch.given = true;
    fetch.excludes = SplitCommas(*s);
  }
  return fetch;
}

std::vector<std::string> BulkValidation(const std::vector<BulkItem>& items) {
  std::vector<std::string> messages;
  if (items.empty()) messages.emplace_back("no requests added");
  for (const auto& item : items) {
    if (item.index.empty()) messages.emplace_back("index is missing");
    if ((item.action == "update" || item.action == "delete") && (!item.id || item.id->empty())) {
      messages.emplace_back("id is missing");
    }
    if (item.action == "update") UpdateValidation(item.update, messages);
    if (item.action == "index" || item.action == "create") {
      IndexVersionValidation(item.version, item.action == "create", item.id.has_value(),
                             item.ifSeqNo.has_value(), messages);
    }
    if (item.action == "delete") {
      WriteVersionValidation(item.version, item.ifSeqNo.has_value(), messages);
    }
  }
  return messages;
}

std::string DefaultReason(const Engine::ItemFault& f, const std::string& id,
                          const Engine::Doc* doc) {
  if (!f.reason.empty()) return f.reason;
  if (f.type == "version_conflict_engine_exception") {
    return "[" + id + "]: version conflict, document already exists (current version [" +
           std::to_string(doc != nullptr ? doc->version : 1) + "])";
  }
  if (f.type == "es_rejected_execution_exception") {
    return "rejected execution of coordinating operation [coordinating_and_primary_bytes=0, "
           "replica_bytes=0, all_bytes=0, coordinating_operation_bytes=0, "
           "max_coordinating_and_primary_bytes=0]";
  }
  if (f.type == "mapper_parsing_exception") return "failed to parse";
  return "injected failure";
}

void WriteItemError(Writer& w, const std::string& action, const std::string& index,
                    const std::string& id, const OsError& err) {
  w.BeginObject()
      .Key(action)
      .BeginObject()
      .Key("_index")
      .String(index)
      .Key("_id")
      .String(id)
      .Key("status")
      .Int(err.status)
      .Key("error")
      .BeginObject();
  WriteErrorFields(w, err, true);
  w.EndObject().EndObject().EndObject();
}

// The failure an item gets before it reaches its index: an id too long, an injected failure or
// an empty id.
std::optional<OsError> RefuseItem(Store& store, const BulkItem& item) {
  const std::string& id = *item.id;
  if (auto err = IdTooLong(id)) return err;
  if (auto fault = store.TakeFault(item.index)) {
    Engine::Index* idx = store.Find(item.index);
    const Engine::Doc* doc = idx != nullptr ? FindDoc(*idx, id) : nullptr;
    return ShardError(fault->status, fault->type, DefaultReason(*fault, id, doc), item.index,
                      idx != nullptr ? idx->uuid : "_na_");
  }
  if (auto fault = store.TakeShareFault(item.index, id)) {
    Engine::Index* idx = store.Find(item.index);
    const Engine::ItemFault as{1, fault->status, fault->type, item.index, {}};
    return ShardError(fault->status, fault->type,
                      DefaultReason(as, id, idx != nullptr ? FindDoc(*idx, id) : nullptr),
                      item.index, idx != nullptr ? idx->uuid : "_na_");
  }
  if ((item.action == "index" || item.action == "create") && id.empty()) {
    return IllegalArgument("if _id is specified it must not be empty");
  }
  return std::nullopt;
}

// Applies the item to its index: the index, or nullptr with the item's error.
Engine::Index* ApplyItem(Store& store, const BulkItem& item, WriteResult& result, OsError& error) {
  const std::string& id = *item.id;
  Engine::Index* idx = nullptr;
  if (item.action == "delete") {
    idx = store.Find(item.index);
    if (idx == nullptr) error = IndexNotFound(item.index);
  } else {
    idx = store.ForWrite(item.index, error);
  }
  if (idx == nullptr) return nullptr;
  std::optional<OsError> err;
  if (item.action == "update") {
    // An update checks its condition itself: a missing document is answered 404, not 409.
    err = UpdateDoc(*idx, id, item.update, result);
  } else if ((err = CheckSeqNo(*idx, id, FindDoc(*idx, id), item.ifSeqNo, item.ifPrimaryTerm))) {
    // answered below
  } else if (item.action == "delete") {
    err = DeleteDoc(*idx, id, item.version, result);
  } else {
    err = IndexDoc(*idx, id, item.source, item.action == "create", item.version, result);
  }
  if (!err) return idx;
  error = std::move(*err);
  return nullptr;
}

// Runs one bulk item and writes its answer; false when the item failed.
bool ExecuteItem(Store& store, Writer& w, BulkItem& item) {
  if ((item.action == "index" || item.action == "create") && !item.id) {
    item.id = store.RandomId(20);
  }
  const std::string& id = *item.id;
  OsError error;
  WriteResult result;
  Engine::Index* idx = nullptr;
  if (auto refused = RefuseItem(store, item)) {
    error = std::move(*refused);
  } else {
    idx = ApplyItem(store, item, result, error);
  }
  if (idx == nullptr) {
    WriteItemError(w, item.action, item.index, id, error);
    return false;
  }
  int status = 200;
  if (result.result == "created") status = 201;
  if (result.result == "not_found") status = 404;
  w.BeginObject().Key(item.action).BeginObject();
  WriteResultFields(w, *idx, id, result, false);
  if (item.action == "update") WriteGet(w, result, item.update.fetch);
  w.Key("status").Int(status).EndObject().EndObject();
  return true;
}

}  // namespace

Reply HandleBulk(Store& store, const Request& request) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<BulkItem> items;
  if (auto err = ParseBulkBody(request.call.body, request.IndexPrefix(), BulkFetch(request.target),
                               items)) {
    return ErrorReply(*err);
  }
  const std::vector<std::string> messages = BulkValidation(items);
  if (!messages.empty()) return ErrorReply(Validation(messages));

  std::string itemsJson;
  itemsJson.reserve(items.size() * 256);
  bool errors = false;
  {
    std::lock_guard lock(store.Mutex());
    Writer w(itemsJson);
    w.BeginArray();
    for (auto& item : items) {
      if (!ExecuteItem(store, w, item)) errors = true;
    }
    w.EndArray();
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
  Reply r;
  r.body.reserve(itemsJson.size() + 40);
  Writer w(r.body);
  w.BeginObject()
      .Key("took")
      .Int(took)
      .Key("errors")
      .Bool(errors)
      .Key("items")
      .Raw(itemsJson)
      .EndObject();
  return r;
}

}  // namespace varnix::standin
