// The index API: create, get and delete an index.
#include "tools/opensearch-standin/engine_internal.h"

namespace varnix::standin {

using json::Writer;

namespace {

// The parts of a create-index body, kept as sent (minified).
struct IndexParts {
  // The defaults must be valid JSON, not empty strings, because HandleGetIndex writes mappings and
  // aliases raw into its answer.
  std::string mappings = "{}";
  std::string settings = "{}";
  std::string aliases = "{}";
};

// Field names in "properties" must not be empty; the rest of a mapping is stored, not checked.
std::optional<OsError> CheckMappings(simdjson::dom::element mappings) {
  // A mapping that is not an object, or has no "properties" object, passes unchecked; this is also
  // where the recursion ends.
  if (!mappings.is_object()) return std::nullopt;
  simdjson::dom::element props;
  if (mappings["properties"].get(props) != simdjson::SUCCESS || !props.is_object()) {
    return std::nullopt;
  }
  for (auto field : AsObject(props)) {
    if (field.key.empty()) return IllegalArgument("field name cannot be an empty string");
    // Each property is itself treated as a mapping, so nested names are checked too: in
    // {"properties":{"a":{"properties":{"":{}}}}} the first call accepts "a" and the second
    // refuses the empty name.
    if (auto e = CheckMappings(field.value)) return e;
  }
  return std::nullopt;
}

std::optional<OsError> ParseCreateBody(std::string_view body, IndexParts& parts) {
  // A create without a body is valid and leaves the defaults in parts.
  if (IsBlank(body)) return std::nullopt;
  simdjson::dom::element root;
  // The last argument lets simdjson copy the body into a buffer with the padding it needs, as it
  // may read past the end of the text.
  if (auto err = Parser().parse(body.data(), body.size(), true).get(root)) {
    return JsonParseError(err);
  }
  if (!root.is_object()) {
    return OsError{400, "parse_exception", "Failed to derive xcontent", {}, nullptr};
  }
  for (auto field : AsObject(root)) {
    // Minified once here for whichever part the key selects. If a key is repeated, the later value
    // replaces the earlier one.
    std::string raw = simdjson::minify(field.value);
    if (field.key == "mappings") {
      if (auto e = CheckMappings(field.value)) return e;
      parts.mappings = std::move(raw);
    } else if (field.key == "settings") {
      parts.settings = std::move(raw);
    } else if (field.key == "aliases") {
      parts.aliases = std::move(raw);
    } else {
      return OsError{400,
                     "parse_exception",
                     "unknown key [" + std::string(field.key) + "] for create index",
                     {},
                     nullptr};
    }
  }
  return std::nullopt;
}

}  // namespace

Reply HandleCreateIndex(Store& store, const Request& request) {
  const std::string& name = request.Index();
  std::string why;
  if (!ValidIndexName(name, why)) return ErrorReply(InvalidIndexName(name, why));
  IndexParts parts;
  if (auto e = ParseCreateBody(request.call.body, parts)) return ErrorReply(*e);
  // The lookup and Create share one lock, so two requests for the same name cannot both find it
  // free. The body is already parsed by now, so a bad one leaves no half-made index behind.
  std::lock_guard lock(store.Mutex());
  if (Engine::Index* existing = store.Find(name)) {
    return ErrorReply(OsError{400,
                              "resource_already_exists_exception",
                              "index [" + name + "/" + existing->uuid + "] already exists",
                              {{"index", name}, {"index_uuid", existing->uuid}},
                              nullptr});
  }
  Engine::Index& idx = store.Create(name);
  idx.mappings = std::move(parts.mappings);
  idx.settings = std::move(parts.settings);
  idx.aliases = std::move(parts.aliases);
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

Reply HandleGetIndex(Store& store, const Request& request) {
  const std::string& name = request.Index();
  std::lock_guard lock(store.Mutex());
  Engine::Index* idx = store.Find(name);
  if (idx == nullptr) return ErrorReply(IndexNotFound(name));
  Reply r;
  Writer w(r.body);
  // Aliases and mappings go out as the text kept at creation, without escaping. The settings block
  // is put together here from the index's creation date and uuid and fixed values, with numbers
  // written as strings; idx->settings is not read.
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

Reply HandleDeleteIndex(Store& store, const Request& request) {
  const std::string& name = request.Index();
  std::lock_guard lock(store.Mutex());
  auto& indices = store.Indices();
  auto it = indices.find(name);
  if (it == indices.end()) return ErrorReply(IndexNotFound(name));
  // This destroys the index with its documents, so pointers to it from Find end here; handlers
  // therefore use such pointers only while they hold the lock.
  indices.erase(it);
  Reply r;
  r.body = R"({"acknowledged":true})";
  return r;
}

}  // namespace varnix::standin
