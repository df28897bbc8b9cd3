// The search and count APIs: match_all, term, match and ids queries over live documents, in the
// order they were first written.
#include <algorithm>
#include <cstdlib>

#include "tools/opensearch-standin/engine_internal.h"

namespace varnix::standin {

using json::Writer;

namespace {

// One parsed query. kind tells which other members count: Term reads field and value, Ids reads
// ids, All reads none of them. The default All is what makes a search without a query match each
// live document.
struct Query {
  enum class Kind { All, Term, Ids } kind = Kind::All;
  std::string field;
  Value value;
  std::vector<std::string> ids;
};

// A term or match clause: {"field": value} or {"field": {"value"|"query": value}}.
void ParseTermClause(std::string_view name, simdjson::dom::element clause, Query& out) {
  // Each pass overwrites the one before, so of several fields in one clause the last decides. An
  // empty clause leaves out as it was.
  for (auto f : AsObject(clause)) {
    out.kind = Query::Kind::Term;
    out.field = std::string(f.key);
    simdjson::dom::element v = f.value;
    if (v.is_object()) {
      simdjson::dom::element inner;
      // A term clause keeps its operand under "value", a match clause under "query". An object
      // without that key is itself taken as the wanted value.
      if (v[name == "term" ? "value" : "query"].get(inner) == simdjson::SUCCESS) v = inner;
    }
    out.value = FromDom(v);
  }
}

std::optional<OsError> ParseQuery(simdjson::dom::element q, Query& out) {
  if (!q.is_object()) return ParsingError("[_na] query malformed, must start with start_object");
  for (auto clause : AsObject(q)) {
    const std::string_view name = clause.key;
    if (name == "match_all") {
      out.kind = Query::Kind::All;
    } else if (name == "term" || name == "match") {
      if (!clause.value.is_object()) break;
      ParseTermClause(name, clause.value, out);
    } else if (name == "ids") {
      out.kind = Query::Kind::Ids;
      simdjson::dom::element values;
      // Without "values" the list stays empty, and an ids query with an empty list matches no
      // document.
      if (clause.value["values"].get(values) == simdjson::SUCCESS) {
        StringList(values, out.ids);
      }
    } else {
      // Refusing an unknown query type keeps the search from running with the default match-all
      // and returning unfiltered documents.
      return ParsingError("unknown query [" + std::string(name) + "]");
    }
  }
  return std::nullopt;
}

// Finds a dotted path by trying the whole remaining path as one key before splitting at its first
// dot. For "a.b.c" in {"a": {"b.c": 5}} there is no key "a.b.c", so the walk enters "a", the path
// becomes "b.c", and that key gives 5. The result points into source, so it is good only as long
// as source is left unchanged.
const Value* Lookup(const Value& source, std::string_view path) {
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

// The value as a number: numbers, and strings that are a number in full.
bool AsNumber(const Value& v, double& d) {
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
      // The whole text must be consumed: "12" passes and "12a" fails because end stops at the "a".
      // The emptiness test is needed since for "" strtod stops at the start, which is also the
      // end.
      return !v.s.empty() && end == v.s.c_str() + v.s.size();
    }
    default:
      return false;
  }
}

// Compares in steps from strict to loose: an array by its elements, then plain equality, then as
// numbers, then a boolean against its text. A stored ["a", "b"] matches "b", and an empty array
// matches nothing.
bool ValueMatches(const Value& stored, const Value& wanted) {
  if (stored.kind == Value::Kind::Array) {
    for (const auto& e : stored.arr) {
      if (ValueMatches(e, wanted)) return true;
    }
    return false;
  }
  if (Equal(stored, wanted)) return true;
  double a = 0, b = 0;
  // Numbers are compared when at least one side is not a string, so a stored 5 matches "5". Two
  // strings are left to Equal, which keeps text from being matched by its numeric value.
  if (stored.kind != Value::Kind::String || wanted.kind != Value::Kind::String) {
    if (AsNumber(stored, a) && AsNumber(wanted, b)) return a == b;
  }
  if (stored.kind == Value::Kind::Bool && wanted.kind == Value::Kind::String) {
    return wanted.s == (stored.b ? "true" : "false");
  }
  return false;
}

bool Matches(const Query& q, const std::string& id, const Engine::Doc& doc) {
  switch (q.kind) {
    case Query::Kind::All:
      return true;
    case Query::Kind::Ids:
      return std::find(q.ids.begin(), q.ids.end(), id) != q.ids.end();
    case Query::Kind::Term: {
      // The id is kept beside the document and not looked up in its source, so it is compared here
      // before any path lookup. A value that is not a string cannot match.
      if (q.field == "_id") return q.value.kind == Value::Kind::String && q.value.s == id;
      const Value* v = Lookup(doc.parsed, q.field);
      // ".keyword" has 8 characters: "title.keyword" has 13, so the second lookup uses the first
      // 5, "title". It runs only when the full path found nothing, so a real field of that name
      // wins. The size must exceed 8, or the path left over would be empty.
      if (v == nullptr && q.field.size() > 8 &&
          q.field.compare(q.field.size() - 8, 8, ".keyword") == 0) {
        v = Lookup(doc.parsed, std::string_view(q.field).substr(0, q.field.size() - 8));
      }
      return v != nullptr && ValueMatches(*v, q.value);
    }
  }
  return false;
}

// What a search asks for: the query and the page of hits (body, then size and from parameters).
struct SearchSpec {
  Query query;
  int64_t size = 10;
  int64_t from = 0;
};

// Fills spec from the body and then from the URL, leaving defaults where neither speaks: a blank
// body means match all, 10 hits from position 0. Body keys other than query, size and from are
// passed over.
std::optional<OsError> ParseSearch(std::string_view body, const Target& t, SearchSpec& spec) {
  if (!IsBlank(body)) {
    simdjson::dom::element root;
    // The last argument lets simdjson copy the text if it lacks the padding the parser reads past
    // the end. The elements belong to the parser and are good until it parses again.
    if (auto err = Parser().parse(body.data(), body.size(), true).get(root)) {
      return JsonParseError(err);
    }
    if (!root.is_object()) {
      return ParsingError("Expected [START_OBJECT] but found [" + std::string(TokenName(root)) +
                          "]");
    }
    for (auto field : AsObject(root)) {
      if (field.key == "query") {
        if (auto e = ParseQuery(field.value, spec.query)) return e;
      } else if (field.key == "size" && field.value.is_int64()) {
        spec.size = field.value.get_int64().value_unsafe();
      } else if (field.key == "from" && field.value.is_int64()) {
        spec.from = field.value.get_int64().value_unsafe();
      }
    }
  }
  // The URL comes after the body so that its size and from win.
  if (const std::string* s = t.Param("size")) spec.size = std::atoll(s->c_str());
  if (const std::string* s = t.Param("from")) spec.from = std::atoll(s->c_str());
  return std::nullopt;
}

// The indices searched: every index when no names are given, else those the names (or
// patterns) match. A name without "*" that matches no index is an error.
std::optional<OsError> ResolveTargets(Store& store, const std::vector<std::string>& names,
                                      std::vector<Engine::Index*>& targets) {
  // The pointers collected lead into the store's own indices, so the store's mutex must be held
  // from before this call until their last use.
  auto& indices = store.Indices();
  if (names.empty()) {
    for (auto& [name, idx] : indices) targets.push_back(&idx);
    return std::nullopt;
  }
  for (const auto& name : names) {
    bool any = false;
    for (auto& [n, idx] : indices) {
      if (GlobMatch(name, n)) {
        targets.push_back(&idx);
        any = true;
      }
    }
    // A pattern without a match adds no target and is no error, so a search for it alone answers a
    // total of 0 over 0 shards.
    if (!any && name.find('*') == std::string::npos) return IndexNotFound(name);
  }
  return std::nullopt;
}

// Counts the matching documents and, unless only counting, writes the page of them as hits.
int64_t CollectHits(const std::vector<Engine::Index*>& targets, const SearchSpec& spec, bool count,
                    std::string& hits) {
  // total is both the count and the zero-based position of the next match, which is why the page
  // test below comes before the increment.
  int64_t total = 0;
  Writer hw(hits);
  hw.BeginArray();
  for (Engine::Index* idx : targets) {
    for (const auto& [id, doc] : idx->docs) {
      // A deleted document keeps its slot with live false, so it has to be skipped here.
      if (!doc.live || !Matches(spec.query, id, doc)) continue;
      // With from 10 and size 5 the positions 10 to 14 are written. The scan goes on after the
      // page, so total is exact and WriteHits can state the relation "eq".
      if (!count && total >= spec.from && total < spec.from + spec.size) {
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
  return total;
}

void WriteSearchShards(Writer& w, int64_t shards) {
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
}

void WriteHits(Writer& w, const SearchSpec& spec, int64_t total, const std::string& hits) {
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
  // For a from of 0 or more this is true just when the page holds a hit: total 3 with from 3
  // leaves it empty and gives null.
  if (total > spec.from && spec.size > 0) {
    w.Raw("1.0");
  } else {
    w.Null();
  }
  w.Key("hits").Raw(hits).EndObject();
}

Reply Search(Store& store, const Request& request, bool count) {
  SearchSpec spec;
  // Parsing comes before the lock, so a malformed request is answered without holding up others.
  if (auto e = ParseSearch(request.call.body, request.target, spec)) return ErrorReply(*e);
  // Held until the reply is built, because targets point into the store and its documents are read
  // while the hits are written.
  std::lock_guard lock(store.Mutex());
  std::vector<Engine::Index*> targets;
  if (auto e = ResolveTargets(store, SplitCommas(request.IndexPrefix()), targets)) {
    return ErrorReply(*e);
  }
  std::string hits;
  const int64_t total = CollectHits(targets, spec, count, hits);
  // Each target counts as one shard in the answer.
  const int64_t shards = static_cast<int64_t>(targets.size());
  Reply r;
  Writer w(r.body);
  if (count) {
    w.BeginObject().Key("count").Int(total);
    WriteSearchShards(w, shards);
    w.EndObject();
    return r;
  }
  w.BeginObject().Key("took").Int(1).Key("timed_out").Bool(false);
  WriteSearchShards(w, shards);
  WriteHits(w, spec, total, hits);
  w.EndObject();
  return r;
}

}  // namespace

Reply HandleSearch(Store& store, const Request& request) {
  return Search(store, request, false);
}

// size and from may be sent but do not change the count, since total rises for each match whatever
// the page.
Reply HandleCount(Store& store, const Request& request) {
  return Search(store, request, true);
}

}  // namespace varnix::standin
