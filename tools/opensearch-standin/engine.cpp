#include "tools/opensearch-standin/engine.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>

#include "shared/json/writer.h"

namespace varnix::standin {

namespace {

using json::Writer;

// ---------------------------------------------------------------------------------------------
// Errors in OpenSearch's envelope.

struct OsError {
  int status = 500;
  std::string type;
  std::string reason;
  // Metadata in OpenSearch's order: index, resource.id, shard, resource.type, index_uuid.
  std::vector<std::pair<std::string, std::string>> meta;
  std::shared_ptr<OsError> cause;
};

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
  WriteErrorFields(w, e, false);
  w.EndObject().EndArray();
  WriteErrorFields(w, e, true);
  w.EndObject().Key("status").Int(e.status).EndObject();
  return r;
}

// The short form used by the REST layer itself: {"error":"text","status":N} or without status.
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

std::optional<OsError> IdTooLong(const std::string& id) {
  if (id.size() <= kMaxIdBytes) return std::nullopt;
  return IllegalArgument("id [" + id + "] is too long, must be no longer than " +
                         std::to_string(kMaxIdBytes) +
                         " bytes but was: " + std::to_string(id.size()));
}

OsError Validation(const std::vector<std::string>& messages) {
  std::string reason = "Validation Failed: ";
  for (size_t i = 0; i < messages.size(); ++i) {
    reason += std::to_string(i + 1) + ": " + messages[i] + ";";
  }
  return {400, "action_request_validation_exception", std::move(reason), {}, nullptr};
}

OsError ShardError(int status, std::string type, std::string reason, const std::string& index,
                   const std::string& uuid) {
  return {status,
          std::move(type),
          std::move(reason),
          {{"index", index}, {"shard", "0"}, {"index_uuid", uuid}},
          nullptr};
}

// ---------------------------------------------------------------------------------------------
// Parsing helpers.

simdjson::dom::parser& Parser() {
  thread_local simdjson::dom::parser parser;
  return parser;
}

// The name Jackson gives the token that starts this value.
const char* TokenName(simdjson::dom::element e) {
  switch (e.type()) {
    case simdjson::dom::element_type::ARRAY:
      return "START_ARRAY";
    case simdjson::dom::element_type::OBJECT:
      return "START_OBJECT";
    case simdjson::dom::element_type::INT64:
    case simdjson::dom::element_type::UINT64:
      return "VALUE_NUMBER_INT";
    case simdjson::dom::element_type::DOUBLE:
      return "VALUE_NUMBER_FLOAT";
    case simdjson::dom::element_type::STRING:
      return "VALUE_STRING";
    case simdjson::dom::element_type::BOOL:
      return e.get_bool().value_unsafe() ? "VALUE_TRUE" : "VALUE_FALSE";
    case simdjson::dom::element_type::NULL_VALUE:
      return "VALUE_NULL";
  }
  return "null";
}

bool IsBlank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

OsError JsonParseError(simdjson::error_code code) {
  return {400,
          "json_parse_exception",
          std::string("Unexpected character or end of input: ") + simdjson::error_message(code),
          {},
          nullptr};
}

// The text of a simple value, as a parser's text() gives it.
std::optional<std::string> SimpleText(simdjson::dom::element e) {
  switch (e.type()) {
    case simdjson::dom::element_type::STRING:
      return std::string(e.get_string().value_unsafe());
    case simdjson::dom::element_type::INT64:
      return std::to_string(e.get_int64().value_unsafe());
    case simdjson::dom::element_type::UINT64:
      return std::to_string(e.get_uint64().value_unsafe());
    case simdjson::dom::element_type::DOUBLE: {
      std::string s;
      AppendJavaDouble(s, e.get_double().value_unsafe());
      return s;
    }
    case simdjson::dom::element_type::BOOL:
      return e.get_bool().value_unsafe() ? "true" : "false";
    default:
      return std::nullopt;
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding as the REST layer does it for path parts and parameters ("+" is a blank).
std::string Decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2])));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string EncodeSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

struct Target {
  std::string rawPath;
  std::vector<std::string> segments;  // decoded
  std::vector<std::pair<std::string, std::string>> params;

  const std::string* Param(std::string_view key) const {
    for (const auto& [k, v] : params) {
      if (k == key) return &v;
    }
    return nullptr;
  }
};

Target ParseTarget(std::string_view target) {
  Target t;
  const size_t q = target.find('?');
  t.rawPath = std::string(target.substr(0, q));
  std::string_view path = t.rawPath;
  size_t pos = 0;
  while (pos < path.size()) {
    if (path[pos] == '/') {
      ++pos;
      continue;
    }
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    t.segments.push_back(Decode(path.substr(pos, end - pos)));
    pos = end;
  }
  if (q != std::string_view::npos) {
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
      size_t amp = query.find('&');
      std::string_view part = query.substr(0, amp);
      size_t eq = part.find('=');
      if (!part.empty()) {
        t.params.emplace_back(Decode(part.substr(0, eq)),
                              eq == std::string_view::npos ? "" : Decode(part.substr(eq + 1)));
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  return t;
}

// ---------------------------------------------------------------------------------------------
// Source fetching and update bodies.

struct FetchSpec {
  bool given = false;
  bool fetch = false;
  std::vector<std::string> includes;
  std::vector<std::string> excludes;
};

bool StringList(simdjson::dom::element e, std::vector<std::string>& out) {
  if (e.is_string()) {
    out.emplace_back(e.get_string().value_unsafe());
    return true;
  }
  if (!e.is_array()) return false;
  for (auto item : AsArray(e)) {
    if (!item.is_string()) return false;
    out.emplace_back(item.get_string().value_unsafe());
  }
  return true;
}

std::optional<OsError> ParseFetch(simdjson::dom::element e, FetchSpec& spec) {
  spec = FetchSpec{};
  spec.given = true;
  if (e.is_bool()) {
    spec.fetch = e.get_bool().value_unsafe();
    return std::nullopt;
  }
  spec.fetch = true;
  if (e.is_string() || e.is_array()) {
    if (StringList(e, spec.includes)) return std::nullopt;
  } else if (e.is_object()) {
    for (auto field : AsObject(e)) {
      if (field.key == "includes" || field.key == "include") {
        if (!StringList(field.value, spec.includes)) break;
      } else if (field.key == "excludes" || field.key == "exclude") {
        if (!StringList(field.value, spec.excludes)) break;
      } else {
        return OsError{400,
                       "parsing_exception",
                       "Unknown key for a " + std::string(TokenName(field.value)) + " in [" +
                           std::string(field.key) + "].",
                       {},
                       nullptr};
      }
    }
    return std::nullopt;
  }
  return OsError{
      400,
      "parsing_exception",
      "Expected one of [VALUE_BOOLEAN, START_OBJECT] but found [" + std::string(TokenName(e)) + "]",
      {},
      nullptr};
}

std::vector<std::string> SplitCommas(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    size_t c = s.find(',');
    if (c != 0) out.emplace_back(s.substr(0, c));
    if (c == std::string_view::npos) break;
    s.remove_prefix(c + 1);
  }
  return out;
}

struct UpdateSpec {
  bool hasDoc = false;
  Value doc;
  bool docAsUpsert = false;
  bool hasUpsert = false;
  Value upsert;
  bool detectNoop = true;
  bool hasScript = false;
  FetchSpec fetch;
};

// Similarity used for "did you mean" suggestions: 1 - edit distance / longer length.
float Similarity(std::string_view a, std::string_view b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] != b[j - 1])});
    }
    std::swap(prev, cur);
  }
  const size_t longer = std::max(a.size(), b.size());
  return longer == 0 ? 1.0f : 1.0f - static_cast<float>(prev[b.size()]) / longer;
}

// "[line:column]" of the first occurrence of "key" in text, as the JSON parser reports locations.
std::string Location(std::string_view text, std::string_view key) {
  std::string quoted = "\"" + std::string(key) + "\"";
  size_t at = text.find(quoted);
  if (at == std::string_view::npos) at = 0;
  size_t line = 1, col = 1;
  for (size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return "[" + std::to_string(line) + ":" + std::to_string(col) + "]";
}

std::optional<OsError> UnknownField(std::string_view parserName, std::string_view text,
                                    std::string_view field,
                                    const std::vector<std::string_view>& candidates) {
  std::vector<std::pair<float, std::string_view>> close;
  for (auto c : candidates) {
    float s = Similarity(field, c);
    if (s > 0.5f) close.emplace_back(s, c);
  }
  std::stable_sort(close.begin(), close.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string reason = Location(text, field) + " [" + std::string(parserName) +
                       "] unknown field [" + std::string(field) + "]";
  if (close.size() == 1) {
    reason += " did you mean [" + std::string(close[0].second) + "]?";
  } else if (close.size() > 1) {
    reason += " did you mean any of [";
    for (size_t i = 0; i < close.size(); ++i) {
      if (i > 0) reason += ", ";
      reason += close[i].second;
    }
    reason += "]?";
  }
  return OsError{400, "x_content_parse_exception", std::move(reason), {}, nullptr};
}

std::optional<OsError> ParseUpdateBody(std::string_view text, UpdateSpec& spec) {
  simdjson::dom::element root;
  if (auto err = Parser().parse(text.data(), text.size(), true).get(root)) {
    return JsonParseError(err);
  }
  if (!root.is_object()) {
    return OsError{400,
                   "parsing_exception",
                   "Expected START_OBJECT but found [" + std::string(TokenName(root)) + "]",
                   {},
                   nullptr};
  }
  static const std::vector<std::string_view> kFields = {
      "script",  "scripted_upsert", "upsert",         "doc", "doc_as_upsert", "detect_noop",
      "_source", "if_seq_no",       "if_primary_term"};
  for (auto field : AsObject(root)) {
    const std::string_view key = field.key;
    auto v = field.value;
    if (key == "doc") {
      if (!v.is_object()) {
        return OsError{400,
                       "x_content_parse_exception",
                       Location(text, key) + " [UpdateRequest] failed to parse field [doc]",
                       {},
                       nullptr};
      }
      spec.hasDoc = true;
      spec.doc = FromDom(v);
    } else if (key == "upsert") {
      if (!v.is_object()) {
        return OsError{400,
                       "x_content_parse_exception",
                       Location(text, key) + " [UpdateRequest] failed to parse field [upsert]",
                       {},
                       nullptr};
      }
      spec.hasUpsert = true;
      spec.upsert = FromDom(v);
    } else if (key == "doc_as_upsert" || key == "detect_noop" || key == "scripted_upsert") {
      bool b = false;
      if (v.is_bool()) {
        b = v.get_bool().value_unsafe();
      } else if (v.is_string() && (v.get_string().value_unsafe() == "true" ||
                                   v.get_string().value_unsafe() == "false")) {
        b = v.get_string().value_unsafe() == "true";
      } else {
        return OsError{400,
                       "x_content_parse_exception",
                       Location(text, key) + " [UpdateRequest] failed to parse field [" +
                           std::string(key) + "]",
                       {},
                       nullptr};
      }
      if (key == "doc_as_upsert") spec.docAsUpsert = b;
      if (key == "detect_noop") spec.detectNoop = b;
    } else if (key == "_source") {
      if (auto e = ParseFetch(v, spec.fetch)) return e;
    } else if (key == "script") {
      spec.hasScript = true;
    } else if (key == "if_seq_no" || key == "if_primary_term") {
      // Accepted; optimistic concurrency is not modelled by the stand-in.
    } else {
      return UnknownField("UpdateRequest", text, key, kFields);
    }
  }
  return std::nullopt;
}

void UpdateValidation(const UpdateSpec& spec, std::vector<std::string>& messages) {
  if (!spec.hasScript && !spec.hasDoc) messages.emplace_back("script or doc is missing");
  if (spec.hasScript && spec.hasDoc) messages.emplace_back("can't provide both script and doc");
  if (!spec.hasDoc && spec.docAsUpsert) {
    messages.emplace_back("doc must be specified if doc_as_upsert is enabled");
  }
}

bool ValidIndexName(std::string_view name, std::string& why) {
  if (name.empty()) {
    why = "must not be empty";
    return false;
  }
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') {
      why = "must be lowercase";
      return false;
    }
  }
  if (name.front() == '_' || name.front() == '-' || name.front() == '+') {
    why = "must not start with '_', '-', or '+'";
    return false;
  }
  if (name == "." || name == "..") {
    why = "must not be '.' or '..'";
    return false;
  }
  for (char c : std::string_view(" \"*\\<|,>/?#:")) {
    if (name.find(c) != std::string_view::npos) {
      why = "must not contain the following characters [ , \", *, \\, <, |, ,, >, /, ?]";
      return false;
    }
  }
  return true;
}

OsError InvalidIndexName(std::string_view name, const std::string& why) {
  const std::string n(name);
  return {400,
          "invalid_index_name_exception",
          "Invalid index name [" + n + "], " + why,
          {{"index", n}, {"index_uuid", "_na_"}},
          nullptr};
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The operations, with access to the engine's store. Every member expects mu_ to be held unless
// it says otherwise.

struct EngineOps {
  Engine& e;

  std::string RandomId(size_t length) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string id;
    uint64_t bits = rng() ^ (++e.idCounter_ * 0x9E3779B97F4A7C15ULL);
    for (size_t i = 0; i < length; ++i) {
      if (i % 10 == 9) bits = rng();
      id.push_back(kAlphabet[bits & 63]);
      bits >>= 6;
    }
    return id;
  }

  Engine::Index* Find(std::string_view name) {
    auto it = e.indices_.find(name);
    return it == e.indices_.end() ? nullptr : &it->second;
  }

  Engine::Index& Create(std::string_view name) {
    auto [it, inserted] = e.indices_.try_emplace(std::string(name));
    if (inserted) {
      it->second.name = std::string(name);
      it->second.uuid = RandomId(22);
      it->second.creationDate = NowMillis();
    }
    return it->second;
  }

  // The index a write goes to, created on first write; nullopt with an error when the name is
  // not a valid index name.
  Engine::Index* ForWrite(std::string_view name, OsError& error) {
    if (Engine::Index* idx = Find(name)) return idx;
    std::string why;
    if (!ValidIndexName(name, why)) {
      error = InvalidIndexName(name, why);
      return nullptr;
    }
    return &Create(name);
  }

  static Engine::Doc* FindDoc(Engine::Index& idx, const std::string& id) {
    auto it = idx.byId.find(id);
    return it == idx.byId.end() ? nullptr : &idx.docs[it->second].second;
  }

  static Engine::Doc& DocSlot(Engine::Index& idx, const std::string& id) {
    auto [it, inserted] = idx.byId.try_emplace(id, idx.docs.size());
    if (inserted) idx.docs.emplace_back(id, Engine::Doc{});
    return idx.docs[it->second].second;
  }

  // --- document writes ---------------------------------------------------------------------

  struct WriteResult {
    std::string_view result;  // created, updated, deleted, not_found, noop
    int64_t version = 0;
    int64_t seqNo = 0;
    const Engine::Doc* doc = nullptr;
  };

  // Index (or create) a document from its source text.
  std::optional<OsError> IndexDoc(Engine::Index& idx, const std::string& id,
                                  std::string_view source, bool createOnly, WriteResult& out) {
    if (IsBlank(source)) {
      return ShardError(400, "mapper_parsing_exception", "failed to parse, document is empty",
                        idx.name, idx.uuid);
    }
    simdjson::dom::element root;
    if (auto err = Parser().parse(source.data(), source.size(), true).get(root)) {
      OsError e =
          ShardError(400, "mapper_parsing_exception", "failed to parse", idx.name, idx.uuid);
      e.cause = std::make_shared<OsError>(JsonParseError(err));
      return e;
    }
    if (!root.is_object()) {
      return ShardError(400, "mapper_parsing_exception", "failed to parse", idx.name, idx.uuid);
    }
    Engine::Doc* existing = FindDoc(idx, id);
    if (createOnly && existing != nullptr && existing->live) {
      return ShardError(409, "version_conflict_engine_exception",
                        "[" + id +
                            "]: version conflict, document already exists (current version [" +
                            std::to_string(existing->version) + "])",
                        idx.name, idx.uuid);
    }
    Engine::Doc& doc = DocSlot(idx, id);
    const bool created = !doc.live;
    doc.source = std::string(source);
    doc.parsed = FromDom(root);
    doc.version += 1;
    doc.seqNo = idx.nextSeqNo++;
    doc.live = true;
    out = {created ? "created" : "updated", doc.version, doc.seqNo, &doc};
    return std::nullopt;
  }

  std::optional<OsError> UpdateDoc(Engine::Index& idx, const std::string& id,
                                   const UpdateSpec& spec, WriteResult& out) {
    if (spec.hasScript) {
      return IllegalArgument("scripted updates are not supported by the OpenSearch stand-in");
    }
    Engine::Doc* existing = FindDoc(idx, id);
    if (existing == nullptr || !existing->live) {
      if (!spec.docAsUpsert && !spec.hasUpsert) {
        return ShardError(404, "document_missing_exception", "[" + id + "]: document missing",
                          idx.name, idx.uuid);
      }
      Engine::Doc& doc = DocSlot(idx, id);
      doc.parsed = spec.docAsUpsert ? spec.doc : spec.upsert;
      doc.source = Serialize(doc.parsed);
      doc.version += 1;
      doc.seqNo = idx.nextSeqNo++;
      doc.live = true;
      out = {"created", doc.version, doc.seqNo, &doc};
      return std::nullopt;
    }
    // Merging in place is safe for a noop: values equal to the stored ones are left alone.
    const bool changed = Merge(existing->parsed, spec.doc);
    if (!changed && spec.detectNoop) {
      out = {"noop", existing->version, existing->seqNo, existing};
      return std::nullopt;
    }
    existing->source = Serialize(existing->parsed);
    existing->version += 1;
    existing->seqNo = idx.nextSeqNo++;
    out = {"updated", existing->version, existing->seqNo, existing};
    return std::nullopt;
  }

  WriteResult DeleteDoc(Engine::Index& idx, const std::string& id) {
    Engine::Doc& doc = DocSlot(idx, id);
    const bool found = doc.live;
    doc.live = false;
    doc.version += 1;
    doc.seqNo = idx.nextSeqNo++;
    doc.source.clear();
    doc.parsed = Value{};
    return {found ? "deleted" : "not_found", doc.version, doc.seqNo, nullptr};
  }

  // --- answer pieces -------------------------------------------------------------------------

  static void WriteShards(Writer& w, bool zero) {
    w.Key("_shards")
        .BeginObject()
        .Key("total")
        .Int(zero ? 0 : 2)
        .Key("successful")
        .Int(zero ? 0 : 1)
        .Key("failed")
        .Int(0)
        .EndObject();
  }

  static void WriteResultFields(Writer& w, const Engine::Index& idx, const std::string& id,
                                const WriteResult& r, bool zeroShards) {
    w.Key("_index")
        .String(idx.name)
        .Key("_id")
        .String(id)
        .Key("_version")
        .Int(r.version)
        .Key("result")
        .String(r.result);
    WriteShards(w, zeroShards);
    w.Key("_seq_no").Int(r.seqNo).Key("_primary_term").Int(1);
  }

  static void WriteSource(Writer& w, const Engine::Doc& doc, const FetchSpec& fetch) {
    if (fetch.includes.empty() && fetch.excludes.empty()) {
      w.Key("_source").Raw(doc.source);
    } else {
      w.Key("_source").Raw(Serialize(FilterSource(doc.parsed, fetch.includes, fetch.excludes)));
    }
  }

  static void WriteGet(Writer& w, const WriteResult& r, const FetchSpec& fetch) {
    if (!fetch.given || !fetch.fetch || r.doc == nullptr) return;
    w.Key("get")
        .BeginObject()
        .Key("_seq_no")
        .Int(r.doc->seqNo)
        .Key("_primary_term")
        .Int(1)
        .Key("found")
        .Bool(true);
    WriteSource(w, *r.doc, fetch);
    w.EndObject();
  }

  // --- indices ---------------------------------------------------------------------------------

  Reply CreateIndex(const std::string& name, std::string_view body) {
    std::string why;
    if (!ValidIndexName(name, why)) return ErrorReply(InvalidIndexName(name, why));
    std::string mappings = "{}", settings = "{}", aliases = "{}";
    if (!IsBlank(body)) {
      simdjson::dom::element root;
      if (auto err = Parser().parse(body.data(), body.size(), true).get(root)) {
        return ErrorReply(JsonParseError(err));
      }
      if (!root.is_object()) {
        return ErrorReply(
            OsError{400, "parse_exception", "Failed to derive xcontent", {}, nullptr});
      }
      for (auto field : AsObject(root)) {
        std::string raw = simdjson::minify(field.value);
        if (field.key == "mappings") {
          if (auto e = CheckMappings(field.value)) return ErrorReply(*e);
          mappings = std::move(raw);
        } else if (field.key == "settings") {
          settings = std::move(raw);
        } else if (field.key == "aliases") {
          aliases = std::move(raw);
        } else {
          return ErrorReply(OsError{400,
                                    "parse_exception",
                                    "unknown key [" + std::string(field.key) + "] for create index",
                                    {},
                                    nullptr});
        }
      }
    }
    std::lock_guard lock(e.mu_);
    if (Engine::Index* existing = Find(name)) {
      return ErrorReply(OsError{400,
                                "resource_already_exists_exception",
                                "index [" + name + "/" + existing->uuid + "] already exists",
                                {{"index", name}, {"index_uuid", existing->uuid}},
                                nullptr});
    }
    Engine::Index& idx = Create(name);
    idx.mappings = std::move(mappings);
    idx.settings = std::move(settings);
    idx.aliases = std::move(aliases);
    Reply r;
    Writer w(r.body);
    w.BeginObject()
        .Key("acknowledged")
        .Bool(true)
        .Key("shards_acknowledged")
        .Bool(true)
        .Key("index")
        .String(name)
        .EndObject();
    return r;
  }

  // Field names in "properties" must not be empty; the rest of a mapping is stored, not checked.
  static std::optional<OsError> CheckMappings(simdjson::dom::element mappings) {
    if (!mappings.is_object()) return std::nullopt;
    simdjson::dom::element props;
    if (mappings["properties"].get(props) != simdjson::SUCCESS || !props.is_object()) {
      return std::nullopt;
    }
    for (auto field : AsObject(props)) {
      if (field.key.empty()) return IllegalArgument("field name cannot be an empty string");
      if (auto e = CheckMappings(field.value)) return e;
    }
    return std::nullopt;
  }

  Reply GetIndex(const std::string& name) {
    std::lock_guard lock(e.mu_);
    Engine::Index* idx = Find(name);
    if (idx == nullptr) return ErrorReply(IndexNotFound(name));
    Reply r;
    Writer w(r.body);
    w.BeginObject()
        .Key(name)
        .BeginObject()
        .Key("aliases")
        .Raw(idx->aliases)
        .Key("mappings")
        .Raw(idx->mappings)
        .Key("settings")
        .BeginObject()
        .Key("index")
        .BeginObject()
        .Key("creation_date")
        .String(std::to_string(idx->creationDate))
        .Key("number_of_shards")
        .String("1")
        .Key("number_of_replicas")
        .String("1")
        .Key("uuid")
        .String(idx->uuid)
        .Key("version")
        .BeginObject()
        .Key("created")
        .String("136327827")
        .EndObject()
        .Key("provided_name")
        .String(name)
        .EndObject()
        .EndObject()
        .EndObject()
        .EndObject();
    return r;
  }

  Reply DeleteIndex(const std::string& name) {
    std::lock_guard lock(e.mu_);
    auto it = e.indices_.find(name);
    if (it == e.indices_.end()) return ErrorReply(IndexNotFound(name));
    e.indices_.erase(it);
    Reply r;
    r.body = R"({"acknowledged":true})";
    return r;
  }

  // --- single-document APIs --------------------------------------------------------------------

  static std::optional<int64_t> NumParam(const Target& t, std::string_view key) {
    const std::string* v = t.Param(key);
    if (v == nullptr) return std::nullopt;
    return std::atoll(v->c_str());
  }

  std::optional<OsError> CheckSeqNoParams(Engine::Index& idx, const std::string& id,
                                          const Target& t) {
    return CheckSeqNo(idx, id, FindDoc(idx, id), NumParam(t, "if_seq_no"),
                      NumParam(t, "if_primary_term"));
  }

  Reply IndexApi(const Target& t, const std::string& index, std::optional<std::string> id,
                 std::string_view body, bool createOnly) {
    if (body.empty()) {
      return ErrorReply(OsError{400, "parse_exception", "request body is required", {}, nullptr});
    }
    if (id && id->empty()) {
      return ErrorReply(IllegalArgument("if _id is specified it must not be empty"));
    }
    if (id) {
      if (auto err = IdTooLong(*id)) return ErrorReply(*err);
    }
    std::lock_guard lock(e.mu_);
    OsError error;
    Engine::Index* idx = ForWrite(index, error);
    if (idx == nullptr) return ErrorReply(error);
    const std::string docId = id ? *id : RandomId(20);
    WriteResult result;
    if (auto err = CheckSeqNoParams(*idx, docId, t)) return ErrorReply(*err);
    if (auto err = IndexDoc(*idx, docId, body, createOnly, result)) return ErrorReply(*err);
    Reply r;
    r.status = result.result == "created" ? 201 : 200;
    if (r.status == 201) {
      r.headers.emplace_back("Location",
                             "/" + EncodeSegment(index) + "/_doc/" + EncodeSegment(docId));
    }
    Writer w(r.body);
    w.BeginObject();
    WriteResultFields(w, *idx, docId, result, false);
    w.EndObject();
    return r;
  }

  Reply GetApi(const std::string& index, const std::string& id, const Target& t) {
    FetchSpec fetch;
    fetch.given = true;
    fetch.fetch = true;
    if (const std::string* s = t.Param("_source")) {
      if (*s == "false")
        fetch.fetch = false;
      else if (*s != "true" && !s->empty())
        fetch.includes = SplitCommas(*s);
    }
    if (const std::string* s = t.Param("_source_includes")) fetch.includes = SplitCommas(*s);
    if (const std::string* s = t.Param("_source_excludes")) fetch.excludes = SplitCommas(*s);
    std::lock_guard lock(e.mu_);
    Engine::Index* idx = Find(index);
    if (idx == nullptr) return ErrorReply(IndexNotFound(index));
    Engine::Doc* doc = FindDoc(*idx, id);
    Reply r;
    Writer w(r.body);
    w.BeginObject().Key("_index").String(index).Key("_id").String(id);
    if (doc == nullptr || !doc->live) {
      r.status = 404;
      w.Key("found").Bool(false).EndObject();
      return r;
    }
    w.Key("_version")
        .Int(doc->version)
        .Key("_seq_no")
        .Int(doc->seqNo)
        .Key("_primary_term")
        .Int(1)
        .Key("found")
        .Bool(true);
    if (fetch.fetch) WriteSource(w, *doc, fetch);
    w.EndObject();
    return r;
  }

  Reply DeleteDocApi(const Target& t, const std::string& index, const std::string& id) {
    if (auto err = IdTooLong(id)) return ErrorReply(*err);
    std::lock_guard lock(e.mu_);
    Engine::Index* idx = Find(index);
    if (idx == nullptr) return ErrorReply(IndexNotFound(index));
    if (auto err = CheckSeqNoParams(*idx, id, t)) return ErrorReply(*err);
    WriteResult result = DeleteDoc(*idx, id);
    Reply r;
    r.status = result.result == "deleted" ? 200 : 404;
    Writer w(r.body);
    w.BeginObject();
    WriteResultFields(w, *idx, id, result, false);
    w.EndObject();
    return r;
  }

  Reply UpdateApi(const std::string& index, const std::string& id, std::string_view body,
                  const Target& t) {
    if (body.empty()) {
      return ErrorReply(OsError{400, "parse_exception", "request body is required", {}, nullptr});
    }
    UpdateSpec spec;
    if (auto err = ParseUpdateBody(body, spec)) return ErrorReply(*err);
    if (const std::string* s = t.Param("_source")) {
      spec.fetch.given = true;
      spec.fetch.fetch = *s != "false";
      if (*s != "true" && *s != "false" && !s->empty()) spec.fetch.includes = SplitCommas(*s);
    }
    if (const std::string* s = t.Param("_source_includes")) {
      spec.fetch.given = spec.fetch.fetch = true;
      spec.fetch.includes = SplitCommas(*s);
    }
    std::vector<std::string> messages;
    if (id.empty()) messages.emplace_back("id is missing");
    UpdateValidation(spec, messages);
    if (!messages.empty()) return ErrorReply(Validation(messages));
    if (auto err = IdTooLong(id)) return ErrorReply(*err);
    std::lock_guard lock(e.mu_);
    OsError error;
    Engine::Index* idx = ForWrite(index, error);
    if (idx == nullptr) return ErrorReply(error);
    WriteResult result;
    if (auto err = CheckSeqNoParams(*idx, id, t)) return ErrorReply(*err);
    if (auto err = UpdateDoc(*idx, id, spec, result)) return ErrorReply(*err);
    Reply r;
    r.status = result.result == "created" ? 201 : 200;
    if (r.status == 201) {
      r.headers.emplace_back("Location", "/" + EncodeSegment(index) + "/_doc/" + EncodeSegment(id));
    }
    Writer w(r.body);
    w.BeginObject();
    WriteResultFields(w, *idx, id, result, result.result == "noop");
    WriteGet(w, result, spec.fetch);
    w.EndObject();
    return r;
  }

  // --- bulk -----------------------------------------------------------------------------------

  struct BulkItem {
    std::string action;
    std::string index;
    std::optional<std::string> id;
    std::string_view source;  // index/create document line
    UpdateSpec update;
    bool actionFetch = false;  // the action line carried _source
    std::optional<int64_t> ifSeqNo;
    std::optional<int64_t> ifPrimaryTerm;
  };

  // Optimistic concurrency: the write goes ahead only when the document has this sequence
  // number and primary term.
  static std::optional<OsError> CheckSeqNo(const Engine::Index& idx, const std::string& id,
                                           const Engine::Doc* doc, std::optional<int64_t> seqNo,
                                           std::optional<int64_t> term) {
    if (!seqNo && !term) return std::nullopt;
    const int64_t s = seqNo.value_or(-2), t = term.value_or(0);
    std::string reason = "[" + id + "]: version conflict, required seqNo [" + std::to_string(s) +
                         "], primary term [" + std::to_string(t) + "]. ";
    if (doc == nullptr || !doc->live) {
      reason += "but no document was found";
    } else if (doc->seqNo != s || t != 1) {
      reason +=
          "current document has seqNo [" + std::to_string(doc->seqNo) + "] and primary term [1]";
    } else {
      return std::nullopt;
    }
    return ShardError(409, "version_conflict_engine_exception", reason, idx.name, idx.uuid);
  }

  // Parses an action line's parameters into item; errors are request-level failures.
  static std::optional<OsError> ParseActionLine(std::string_view line, size_t lineNo,
                                                BulkItem& item, bool& skip) {
    skip = false;
    if (IsBlank(line)) {
      skip = true;
      return std::nullopt;
    }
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
    if (it == object.end()) {
      return IllegalArgument(at + "expected FIELD_NAME but found [END_OBJECT]");
    }
    item.action = std::string(it.key());
    if (item.action != "create" && item.action != "index" && item.action != "update" &&
        item.action != "delete") {
      return IllegalArgument(at +
                             "expected field [create], [delete], [index] or [update] but found [" +
                             item.action + "]");
    }
    simdjson::dom::element params = it.value();
    if (params.is_object()) {
      for (auto field : AsObject(params)) {
        const std::string_view key = field.key;
        auto v = field.value;
        if (key == "_source" && (v.is_object() || v.is_bool() || v.is_string())) {
          if (auto e = ParseFetch(v, item.update.fetch)) return e;
          item.actionFetch = true;
          continue;
        }
        if (v.is_array() || v.is_object()) {
          if (key == "dynamic_templates" && v.is_object()) continue;
          return IllegalArgument(at + "expected a simple value for field [" + std::string(key) +
                                 "] but found [" + TokenName(v) + "]");
        }
        if (v.is_null()) continue;
        if (key == "_index") {
          item.index = *SimpleText(v);
        } else if (key == "_id") {
          item.id = *SimpleText(v);
        } else if (key == "op_type") {
          // An index action with op_type create is a create, and answers as one.
          if (item.action == "index" && *SimpleText(v) == "create") item.action = "create";
        } else if (key == "routing" || key == "pipeline" || key == "version_type") {
        } else if (key == "retry_on_conflict" || key == "if_seq_no" || key == "if_primary_term" ||
                   key == "version") {
          if (!v.is_int64() && !v.is_uint64() && !v.is_string()) {
            return IllegalArgument("Current token (" + std::string(TokenName(v)) +
                                   ") not numeric, can not use numeric value accessors");
          }
          const int64_t number = std::atoll(SimpleText(v)->c_str());
          if (key == "if_seq_no") item.ifSeqNo = number;
          if (key == "if_primary_term") item.ifPrimaryTerm = number;
        } else if (key == "require_alias") {
        } else {
          return IllegalArgument("Action/metadata line [" + std::to_string(lineNo) +
                                 "] contains an unknown parameter [" + std::string(key) + "]");
        }
      }
    } else {
      return IllegalArgument(at + "expected START_OBJECT or END_OBJECT but found [" +
                             TokenName(params) + "]");
    }
    if (++it != object.end()) {
      return IllegalArgument(at + "expected END_OBJECT but found [FIELD_NAME]");
    }
    return std::nullopt;
  }

  static size_t NextLine(std::string_view body, size_t from, bool& unterminated) {
    size_t nl = body.find('\n', from);
    unterminated = nl == std::string_view::npos && from != body.size();
    return nl;
  }

  static std::string_view Slice(std::string_view body, size_t from, size_t to) {
    std::string_view line = body.substr(from, to - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

  std::optional<Engine::ItemFault> TakeFault(const std::string& index) {
    for (auto it = e.itemFaults_.begin(); it != e.itemFaults_.end(); ++it) {
      if (!it->index.empty() && it->index != index) continue;
      Engine::ItemFault f = *it;
      if (--it->count <= 0) e.itemFaults_.erase(it);
      return f;
    }
    return std::nullopt;
  }

  static std::string DefaultReason(const Engine::ItemFault& f, const std::string& id,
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

  static void WriteItemError(Writer& w, const std::string& action, const std::string& index,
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

  Reply Bulk(std::string_view body, const std::string& defaultIndex, const Target& t) {
    const auto start = std::chrono::steady_clock::now();
    // Request-level source fetching applies to every update item that does not set its own.
    FetchSpec defaultFetch;
    if (const std::string* s = t.Param("_source")) {
      defaultFetch.given = true;
      defaultFetch.fetch = *s != "false";
      if (*s != "true" && *s != "false" && !s->empty()) defaultFetch.includes = SplitCommas(*s);
    }
    if (const std::string* s = t.Param("_source_includes")) {
      if (!defaultFetch.given) defaultFetch.fetch = true;
      defaultFetch.given = true;
      defaultFetch.includes = SplitCommas(*s);
    }
    if (const std::string* s = t.Param("_source_excludes")) {
      if (!defaultFetch.given) defaultFetch.fetch = true;
      defaultFetch.given = true;
      defaultFetch.excludes = SplitCommas(*s);
    }
    std::vector<BulkItem> items;
    size_t from = 0, lineNo = 0;
    while (true) {
      bool unterminated = false;
      size_t nl = NextLine(body, from, unterminated);
      if (unterminated) {
        return ErrorReply(
            IllegalArgument("The bulk request must be terminated by a newline [\\n]"));
      }
      if (nl == std::string_view::npos) break;
      ++lineNo;
      BulkItem item;
      item.index = defaultIndex;
      item.update.fetch = defaultFetch;
      bool skip = false;
      if (auto err = ParseActionLine(Slice(body, from, nl), lineNo, item, skip)) {
        return ErrorReply(*err);
      }
      from = nl + 1;
      if (skip) continue;
      if (item.action != "delete") {
        nl = NextLine(body, from, unterminated);
        if (unterminated) {
          return ErrorReply(
              IllegalArgument("The bulk request must be terminated by a newline [\\n]"));
        }
        if (nl == std::string_view::npos) break;
        ++lineNo;
        std::string_view docLine = Slice(body, from, nl);
        if (item.action == "update") {
          const FetchSpec fromAction = item.update.fetch;
          if (auto err = ParseUpdateBody(docLine, item.update)) return ErrorReply(*err);
          // A _source on the action line wins over the one in the update body.
          if (item.actionFetch) item.update.fetch = fromAction;
        } else {
          item.source = docLine;
        }
        from = nl + 1;
      }
      items.push_back(std::move(item));
    }
    std::vector<std::string> messages;
    if (items.empty()) messages.emplace_back("no requests added");
    for (const auto& item : items) {
      if (item.index.empty()) messages.emplace_back("index is missing");
      if ((item.action == "update" || item.action == "delete") && (!item.id || item.id->empty())) {
        messages.emplace_back("id is missing");
      }
      if (item.action == "update") UpdateValidation(item.update, messages);
    }
    if (!messages.empty()) return ErrorReply(Validation(messages));

    Reply r;
    std::string itemsJson;
    itemsJson.reserve(items.size() * 256);
    bool errors = false;
    {
      std::lock_guard lock(e.mu_);
      Writer w(itemsJson);
      w.BeginArray();
      for (auto& item : items) {
        if (!ExecuteItem(w, item)) errors = true;
      }
      w.EndArray();
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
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

  // Runs one bulk item and writes its answer; false when the item failed.
  bool ExecuteItem(Writer& w, BulkItem& item) {
    const bool isIndexOp = item.action == "index" || item.action == "create";
    if (isIndexOp && !item.id) item.id = RandomId(20);
    const std::string& id = *item.id;
    if (auto err = IdTooLong(id)) {
      WriteItemError(w, item.action, item.index, id, *err);
      return false;
    }
    if (auto fault = TakeFault(item.index)) {
      Engine::Index* idx = Find(item.index);
      const Engine::Doc* doc = idx != nullptr ? FindDoc(*idx, id) : nullptr;
      WriteItemError(w, item.action, item.index, id,
                     ShardError(fault->status, fault->type, DefaultReason(*fault, id, doc),
                                item.index, idx != nullptr ? idx->uuid : "_na_"));
      return false;
    }
    if (isIndexOp && id.empty()) {
      WriteItemError(w, item.action, item.index, id,
                     IllegalArgument("if _id is specified it must not be empty"));
      return false;
    }
    OsError error;
    Engine::Index* idx = nullptr;
    if (item.action == "delete") {
      idx = Find(item.index);
      if (idx == nullptr) error = IndexNotFound(item.index);
    } else {
      idx = ForWrite(item.index, error);
    }
    if (idx == nullptr) {
      WriteItemError(w, item.action, item.index, id, error);
      return false;
    }
    WriteResult result;
    std::optional<OsError> err =
        CheckSeqNo(*idx, id, FindDoc(*idx, id), item.ifSeqNo, item.ifPrimaryTerm);
    if (err) {
      // answered below
    } else if (item.action == "delete") {
      result = DeleteDoc(*idx, id);
    } else if (item.action == "update") {
      err = UpdateDoc(*idx, id, item.update, result);
    } else {
      err = IndexDoc(*idx, id, item.source, item.action == "create", result);
    }
    if (err) {
      WriteItemError(w, item.action, item.index, id, *err);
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

  // --- search -----------------------------------------------------------------------------------

  struct Query {
    enum class Kind { All, Term, Ids } kind = Kind::All;
    std::string field;
    Value value;
    std::vector<std::string> ids;
  };

  static std::optional<OsError> ParseQuery(simdjson::dom::element q, Query& out) {
    if (!q.is_object()) {
      return OsError{400,
                     "parsing_exception",
                     "[_na] query malformed, must start with start_object",
                     {},
                     nullptr};
    }
    for (auto clause : AsObject(q)) {
      const std::string_view name = clause.key;
      if (name == "match_all") {
        out.kind = Query::Kind::All;
      } else if (name == "term" || name == "match") {
        if (!clause.value.is_object()) break;
        for (auto f : AsObject(clause.value)) {
          out.kind = Query::Kind::Term;
          out.field = std::string(f.key);
          simdjson::dom::element v = f.value;
          if (v.is_object()) {
            simdjson::dom::element inner;
            if (v[name == "term" ? "value" : "query"].get(inner) == simdjson::SUCCESS) v = inner;
          }
          out.value = FromDom(v);
        }
      } else if (name == "ids") {
        out.kind = Query::Kind::Ids;
        simdjson::dom::element values;
        if (clause.value["values"].get(values) == simdjson::SUCCESS) {
          StringList(values, out.ids);
        }
      } else {
        return OsError{
            400, "parsing_exception", "unknown query [" + std::string(name) + "]", {}, nullptr};
      }
    }
    return std::nullopt;
  }

  static const Value* Lookup(const Value& source, std::string_view path) {
    const Value* cur = &source;
    while (cur != nullptr) {
      if (const Value* direct = cur->IsObject() ? cur->Find(path) : nullptr) return direct;
      size_t dot = path.find('.');
      if (dot == std::string_view::npos || !cur->IsObject()) return nullptr;
      cur = cur->Find(path.substr(0, dot));
      path.remove_prefix(dot + 1);
    }
    return nullptr;
  }

  static bool ValueMatches(const Value& stored, const Value& wanted) {
    if (stored.kind == Value::Kind::Array) {
      for (const auto& e : stored.arr) {
        if (ValueMatches(e, wanted)) return true;
      }
      return false;
    }
    if (Equal(stored, wanted)) return true;
    auto number = [](const Value& v, double& d) {
      switch (v.kind) {
        case Value::Kind::Int:
          d = static_cast<double>(v.i);
          return true;
        case Value::Kind::Uint:
          d = static_cast<double>(v.u);
          return true;
        case Value::Kind::Double:
          d = v.d;
          return true;
        case Value::Kind::String: {
          char* end = nullptr;
          d = std::strtod(v.s.c_str(), &end);
          return !v.s.empty() && end == v.s.c_str() + v.s.size();
        }
        default:
          return false;
      }
    };
    double a = 0, b = 0;
    if (stored.kind != Value::Kind::String || wanted.kind != Value::Kind::String) {
      if (number(stored, a) && number(wanted, b)) return a == b;
    }
    if (stored.kind == Value::Kind::Bool && wanted.kind == Value::Kind::String) {
      return wanted.s == (stored.b ? "true" : "false");
    }
    return false;
  }

  static bool Matches(const Query& q, const std::string& id, const Engine::Doc& doc) {
    switch (q.kind) {
      case Query::Kind::All:
        return true;
      case Query::Kind::Ids:
        return std::find(q.ids.begin(), q.ids.end(), id) != q.ids.end();
      case Query::Kind::Term: {
        if (q.field == "_id") return q.value.kind == Value::Kind::String && q.value.s == id;
        const Value* v = Lookup(doc.parsed, q.field);
        if (v == nullptr && q.field.size() > 8 &&
            q.field.compare(q.field.size() - 8, 8, ".keyword") == 0) {
          v = Lookup(doc.parsed, std::string_view(q.field).substr(0, q.field.size() - 8));
        }
        return v != nullptr && ValueMatches(*v, q.value);
      }
    }
    return false;
  }

  Reply Search(const std::vector<std::string>& indexNames, std::string_view body, const Target& t,
               bool count) {
    Query q;
    int64_t size = 10, from = 0;
    if (!IsBlank(body)) {
      simdjson::dom::element root;
      if (auto err = Parser().parse(body.data(), body.size(), true).get(root)) {
        return ErrorReply(JsonParseError(err));
      }
      if (!root.is_object()) {
        return ErrorReply(
            OsError{400,
                    "parsing_exception",
                    "Expected [START_OBJECT] but found [" + std::string(TokenName(root)) + "]",
                    {},
                    nullptr});
      }
      for (auto field : AsObject(root)) {
        if (field.key == "query") {
          if (auto e = ParseQuery(field.value, q)) return ErrorReply(*e);
        } else if (field.key == "size" && field.value.is_int64()) {
          size = field.value.get_int64().value_unsafe();
        } else if (field.key == "from" && field.value.is_int64()) {
          from = field.value.get_int64().value_unsafe();
        }
      }
    }
    if (const std::string* s = t.Param("size")) size = std::atoll(s->c_str());
    if (const std::string* s = t.Param("from")) from = std::atoll(s->c_str());
    std::lock_guard lock(e.mu_);
    std::vector<Engine::Index*> targets;
    if (indexNames.empty()) {
      for (auto& [name, idx] : e.indices_) targets.push_back(&idx);
    } else {
      for (const auto& name : indexNames) {
        bool any = false;
        for (auto& [n, idx] : e.indices_) {
          if (GlobMatch(name, n)) {
            targets.push_back(&idx);
            any = true;
          }
        }
        if (!any && name.find('*') == std::string::npos) return ErrorReply(IndexNotFound(name));
      }
    }
    int64_t total = 0;
    Reply r;
    Writer w(r.body);
    std::string hits;
    Writer hw(hits);
    hw.BeginArray();
    for (Engine::Index* idx : targets) {
      for (const auto& [id, doc] : idx->docs) {
        if (!doc.live || !Matches(q, id, doc)) continue;
        if (!count && total >= from && total < from + size) {
          hw.BeginObject()
              .Key("_index")
              .String(idx->name)
              .Key("_id")
              .String(id)
              .Key("_score")
              .Raw("1.0")
              .Key("_source")
              .Raw(doc.source)
              .EndObject();
        }
        ++total;
      }
    }
    hw.EndArray();
    const int64_t shards = static_cast<int64_t>(targets.size());
    if (count) {
      w.BeginObject().Key("count").Int(total);
      w.Key("_shards")
          .BeginObject()
          .Key("total")
          .Int(shards)
          .Key("successful")
          .Int(shards)
          .Key("skipped")
          .Int(0)
          .Key("failed")
          .Int(0)
          .EndObject()
          .EndObject();
      return r;
    }
    w.BeginObject().Key("took").Int(1).Key("timed_out").Bool(false);
    w.Key("_shards")
        .BeginObject()
        .Key("total")
        .Int(shards)
        .Key("successful")
        .Int(shards)
        .Key("skipped")
        .Int(0)
        .Key("failed")
        .Int(0)
        .EndObject();
    w.Key("hits")
        .BeginObject()
        .Key("total")
        .BeginObject()
        .Key("value")
        .Int(total)
        .Key("relation")
        .String("eq")
        .EndObject()
        .Key("max_score");
    if (total > from && size > 0) {
      w.Raw("1.0");
    } else {
      w.Null();
    }
    w.Key("hits").Raw(hits).EndObject().EndObject();
    return r;
  }
};

// ---------------------------------------------------------------------------------------------
// Routing.

namespace {

constexpr std::string_view kRootInfo =
    "{\n"
    "  \"name\" : \"opensearch-standin\",\n"
    "  \"cluster_name\" : \"opensearch\",\n"
    "  \"cluster_uuid\" : \"c2FuZGJveC1jbHVzdGVyLXV1\",\n"
    "  \"version\" : {\n"
    "    \"distribution\" : \"opensearch\",\n"
    "    \"number\" : \"2.11.0\",\n"
    "    \"build_type\" : \"tar\",\n"
    "    \"build_hash\" : \"4dcad6dd1fd45b6bd91f041a041829c8687278fa\",\n"
    "    \"build_date\" : \"2023-10-13T02:55:55.511945994Z\",\n"
    "    \"build_snapshot\" : false,\n"
    "    \"lucene_version\" : \"9.7.0\",\n"
    "    \"minimum_wire_compatibility_version\" : \"7.10.0\",\n"
    "    \"minimum_index_compatibility_version\" : \"7.0.0\"\n"
    "  },\n"
    "  \"tagline\" : \"The OpenSearch Project: https://opensearch.org/\"\n"
    "}\n";

bool IsIndexName(const std::string& s) {
  return !s.empty() && s[0] != '_';
}

// The methods a known path accepts; empty when no handler serves the path.
std::vector<std::string_view> AllowedMethods(const std::vector<std::string>& seg) {
  const size_t n = seg.size();
  if (n == 0) return {"GET", "HEAD"};
  if (n == 1) {
    if (seg[0] == "_bulk") return {"POST", "PUT"};
    if (seg[0] == "_search" || seg[0] == "_count") return {"GET", "POST"};
    if (seg[0] == "_refresh") return {"POST", "GET"};
    if (IsIndexName(seg[0])) return {"GET", "HEAD", "PUT", "DELETE"};
    return {};
  }
  if (!IsIndexName(seg[0])) return {};
  if (n == 2) {
    if (seg[1] == "_bulk") return {"POST", "PUT"};
    if (seg[1] == "_search" || seg[1] == "_count") return {"GET", "POST"};
    if (seg[1] == "_refresh") return {"POST", "GET"};
    if (seg[1] == "_doc") return {"POST"};
    return {};
  }
  if (n == 3) {
    if (seg[1] == "_doc") return {"PUT", "POST", "GET", "HEAD", "DELETE"};
    if (seg[1] == "_create") return {"PUT", "POST"};
    if (seg[1] == "_update") return {"POST"};
  }
  return {};
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Engine::Engine() = default;

Reply Engine::Handle(const Call& call) {
  // A body needs a JSON content type, whatever the route.
  if (!call.body.empty()) {
    if (!call.contentType) return PlainErrorReply(406, "Content-Type header is missing", true);
    std::string media = Lower(call.contentType->substr(0, call.contentType->find(';')));
    while (!media.empty() && media.back() == ' ') media.pop_back();
    while (!media.empty() && media.front() == ' ') media.erase(0, 1);
    if (media != "application/json" && media != "application/x-ndjson") {
      return PlainErrorReply(
          406, "Content-Type header [" + std::string(*call.contentType) + "] is not supported",
          true);
    }
  }
  const Target t = ParseTarget(call.target);
  const auto& seg = t.segments;
  const std::string method(call.method);
  const auto allowed = AllowedMethods(seg);
  if (allowed.empty()) {
    return PlainErrorReply(
        400, "no handler found for uri [" + t.rawPath + "] and method [" + method + "]", false);
  }
  if (std::find(allowed.begin(), allowed.end(), method) == allowed.end()) {
    std::string list, header;
    for (auto m : allowed) {
      list += (list.empty() ? "" : ", ") + std::string(m);
      header += (header.empty() ? "" : ",") + std::string(m);
    }
    if (method == "OPTIONS") {
      Reply r;
      r.headers.emplace_back("Allow", header);
      return r;
    }
    Reply r = PlainErrorReply(405,
                              "Incorrect HTTP method for uri [" + t.rawPath + "] and method [" +
                                  method + "], allowed: [" + list + "]",
                              true);
    r.headers.emplace_back("Allow", header);
    return r;
  }

  EngineOps ops{*this};
  const size_t n = seg.size();
  if (n == 0) {
    Reply r;
    r.body = std::string(kRootInfo);
    return r;
  }
  if (n == 1 && seg[0] == "_bulk") return ops.Bulk(call.body, "", t);
  if (n == 1 && (seg[0] == "_search" || seg[0] == "_count")) {
    return ops.Search({}, call.body, t, seg[0] == "_count");
  }
  if (seg.back() == "_refresh") {
    Reply r;
    r.body = R"({"_shards":{"total":2,"successful":1,"failed":0})";
    return r;
  }
  const std::string& index = seg[0];
  if (n == 1) {
    if (method == "PUT") return ops.CreateIndex(index, call.body);
    if (method == "DELETE") return ops.DeleteIndex(index);
    return ops.GetIndex(index);
  }
  if (n == 2) {
    if (seg[1] == "_bulk") return ops.Bulk(call.body, index, t);
    if (seg[1] == "_search" || seg[1] == "_count") {
      return ops.Search(SplitCommas(index), call.body, t, seg[1] == "_count");
    }
    return ops.IndexApi(t, index, std::nullopt, call.body, false);  // POST /{index}/_doc
  }
  const std::string& id = seg[2];
  if (seg[1] == "_update") return ops.UpdateApi(index, id, call.body, t);
  if (seg[1] == "_create") return ops.IndexApi(t, index, id, call.body, true);
  if (method == "GET" || method == "HEAD") return ops.GetApi(index, id, t);
  if (method == "DELETE") return ops.DeleteDocApi(t, index, id);
  const std::string* opType = t.Param("op_type");
  return ops.IndexApi(t, index, id, call.body, opType != nullptr && *opType == "create");
}

void Engine::FailNextBulkItems(int count, int status, std::string type, std::string index,
                               std::string reason) {
  if (count <= 0) return;
  std::lock_guard lock(mu_);
  itemFaults_.push_back({count, status, std::move(type), std::move(index), std::move(reason)});
}

void Engine::ClearBulkItemFailures() {
  std::lock_guard lock(mu_);
  itemFaults_.clear();
}

std::optional<std::string> Engine::GetDocument(std::string_view index, std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = indices_.find(index);
  if (it == indices_.end()) return std::nullopt;
  auto d = it->second.byId.find(std::string(id));
  if (d == it->second.byId.end()) return std::nullopt;
  const Doc& doc = it->second.docs[d->second].second;
  if (!doc.live) return std::nullopt;
  return doc.source;
}

size_t Engine::DocumentCount(std::string_view index) const {
  std::lock_guard lock(mu_);
  auto it = indices_.find(index);
  if (it == indices_.end()) return 0;
  size_t n = 0;
  for (const auto& [id, doc] : it->second.docs) n += doc.live ? 1 : 0;
  return n;
}

std::vector<std::string> Engine::Indices() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const auto& [name, idx] : indices_) names.push_back(name);
  return names;
}

bool Engine::HasIndex(std::string_view index) const {
  std::lock_guard lock(mu_);
  return indices_.find(index) != indices_.end();
}

std::optional<std::string> Engine::IndexMappings(std::string_view index) const {
  std::lock_guard lock(mu_);
  auto it = indices_.find(index);
  if (it == indices_.end()) return std::nullopt;
  return it->second.mappings;
}

void Engine::Reset() {
  std::lock_guard lock(mu_);
  indices_.clear();
  itemFaults_.clear();
}

}  // namespace varnix::standin
