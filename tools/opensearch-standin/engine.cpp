// The engine: the store's state, the routes from (method, path shape) to the API handlers
// (api_*.cpp) and the inspection calls for tests.
#include "tools/opensearch-standin/engine.h"

#include <cctype>
#include <random>

#include "tools/opensearch-standin/engine_internal.h"

namespace varnix::standin {

// ---------------------------------------------------------------------------------------------
// The store.

std::string Store::RandomId(size_t length) {
  // Exactly 64 characters, so any 6-bit value is a valid index into it.
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // Each thread seeds its own generator once, so the generator itself needs no lock. The counter
  // mixed in below belongs to the engine and does need the store's mutex held.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string id;
  // The multiplier is odd, so different counter values give different masks: if two threads drew
  // the same number, the first nine characters of their ids would still differ.
  uint64_t bits = rng() ^ (++engine.idCounter_ * 0x9E3779B97F4A7C15ULL);
  for (size_t i = 0; i < length; ++i) {
    // A draw has 64 bits and a character uses 6, so one draw covers at most ten characters. The
    // refill comes at i = 9, 19, 29 and so on: a 22-character id takes nine characters from the
    // first draw, ten from the second and three from the third.
    if (i % 10 == 9) bits = rng();
    id.push_back(kAlphabet[bits & 63]);
    bits >>= 6;
  }
  return id;
}

// The map's transparent comparator lets a string_view be looked up without building a string. The
// pointer stays valid while other indices come and go, until this one is erased.
Engine::Index* Store::Find(std::string_view name) {
  auto it = engine.indices_.find(name);
  return it == engine.indices_.end() ? nullptr : &it->second;
}

Engine::Index& Store::Create(std::string_view name) {
  // An existing index comes back untouched; only a new entry gets its name, uuid and creation
  // time.
  auto [it, inserted] = engine.indices_.try_emplace(std::string(name));
  if (inserted) {
    it->second.name = std::string(name);
    it->second.uuid = RandomId(22);
    it->second.creationDate = NowMillis();
  }
  return it->second;
}

Engine::Index* Store::ForWrite(std::string_view name, OsError& error) {
  // The name is checked only when the index is absent, and the caller's error is written only when
  // nullptr is returned.
  if (Engine::Index* idx = Find(name)) return idx;
  std::string why;
  if (!ValidIndexName(name, why)) {
    error = InvalidIndexName(name, why);
    return nullptr;
  }
  return &Create(name);
}

// Faults are tried in the order they were queued, and the first that fits is used up by one. With
// a fault for "a" queued ahead of one for any index, an item on "b" skips the first and takes the
// second.
std::optional<Engine::ItemFault> Store::TakeFault(const std::string& index) {
  auto& faults = engine.itemFaults_;
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (!it->index.empty() && it->index != index) continue;
    // Copied before the count drops, because erasing the entry would leave nothing to return. The
    // copy's count therefore still includes this item.
    Engine::ItemFault f = *it;
    if (--it->count <= 0) faults.erase(it);
    return f;
  }
  return std::nullopt;
}

std::optional<Engine::ShareFault> Store::TakeShareFault(const std::string& index,
                                                        const std::string& id) {
  const Engine::ShareFault& f = engine.shareFault_;
  // Nothing is recorded unless the id is refused, so refused_ gains one entry per refusal, and an
  // id sent twice appears twice.
  if (f.share == 0 || !Engine::InRefusedShare(id, f.share)) return std::nullopt;
  engine.refused_.emplace_back(index, id);
  return f;
}

// ---------------------------------------------------------------------------------------------
// Routing.

namespace {

// One route: a path shape, a method and the handler that answers them. A shape's segments are
// literals, "{index}" (an index name: not empty, not starting with '_') or "{id}" (anything).
// The routes of one shape are listed in the order their methods are named in a 405's answer.
struct Route {
  std::string_view shape;
  std::string_view method;
  Handler handler;
};

// Literals such as "_bulk" cannot collide with "{index}", which rejects a leading underscore, so
// the order of different shapes does not affect which one matches.
constexpr Route kRoutes[] = {
    {"", "GET", HandleRootInfo},
    {"", "HEAD", HandleRootInfo},
    {"_bulk", "POST", HandleBulk},
    {"_bulk", "PUT", HandleBulk},
    {"_search", "GET", HandleSearch},
    {"_search", "POST", HandleSearch},
    {"_count", "GET", HandleCount},
    {"_count", "POST", HandleCount},
    {"_refresh", "POST", HandleRefresh},
    {"_refresh", "GET", HandleRefresh},
    {"{index}", "GET", HandleGetIndex},
    {"{index}", "HEAD", HandleGetIndex},
    {"{index}", "PUT", HandleCreateIndex},
    {"{index}", "DELETE", HandleDeleteIndex},
    {"{index}/_bulk", "POST", HandleBulk},
    {"{index}/_bulk", "PUT", HandleBulk},
    {"{index}/_search", "GET", HandleSearch},
    {"{index}/_search", "POST", HandleSearch},
    {"{index}/_count", "GET", HandleCount},
    {"{index}/_count", "POST", HandleCount},
    {"{index}/_refresh", "POST", HandleRefresh},
    {"{index}/_refresh", "GET", HandleRefresh},
    {"{index}/_doc", "POST", HandleIndexDocAutoId},
    {"{index}/_doc/{id}", "PUT", HandleIndexDoc},
    {"{index}/_doc/{id}", "POST", HandleIndexDoc},
    {"{index}/_doc/{id}", "GET", HandleGetDoc},
    {"{index}/_doc/{id}", "HEAD", HandleGetDoc},
    {"{index}/_doc/{id}", "DELETE", HandleDeleteDoc},
    {"{index}/_create/{id}", "PUT", HandleCreateDoc},
    {"{index}/_create/{id}", "POST", HandleCreateDoc},
    {"{index}/_update/{id}", "POST", HandleUpdate},
};

bool IsIndexName(const std::string& s) {
  return !s.empty() && s[0] != '_';
}

// Walks the shape and the segments in step. "{index}/_doc/{id}" takes ["logs", "_doc", "7"], but
// not ["logs", "_doc"], which runs out of segments, nor a list with a fourth. The empty shape
// matches only an empty list.
bool ShapeMatches(std::string_view shape, const std::vector<std::string>& segments) {
  size_t i = 0;
  while (!shape.empty()) {
    const size_t slash = shape.find('/');
    const std::string_view part = shape.substr(0, slash);
    if (i == segments.size()) return false;
    const std::string& segment = segments[i++];
    if (part == "{index}") {
      if (!IsIndexName(segment)) return false;
    } else if (part != "{id}" && part != segment) {
      return false;
    }
    // The last part has no slash after it, so the rest of the shape is dropped and the loop ends.
    shape.remove_prefix(slash == std::string_view::npos ? shape.size() : slash + 1);
  }
  return i == segments.size();
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters because std::tolower is undefined for negative values other than EOF, which a
  // plain char above 127 can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A body needs a JSON content type, whatever the route: the refusal, if any.
std::optional<Reply> CheckContentType(const Call& call) {
  if (call.body.empty()) return std::nullopt;
  if (!call.contentType) return PlainErrorReply(406, "Content-Type header is missing", true);
  // Parameters are cut off and case is ignored: "Application/JSON; charset=UTF-8" is compared as
  // "application/json". Without a semicolon, find gives npos and the whole value is kept.
  std::string media = Lower(call.contentType->substr(0, call.contentType->find(';')));
  while (!media.empty() && media.back() == ' ') media.pop_back();
  while (!media.empty() && media.front() == ' ') media.erase(0, 1);
  if (media != "application/json" && media != "application/x-ndjson") {
    return PlainErrorReply(
        406, "Content-Type header [" + std::string(*call.contentType) + "] is not supported", true);
  }
  return std::nullopt;
}

// The answer to a method the path's routes do not take (OPTIONS lists the ones they take).
Reply MethodNotAllowed(const Target& t, const std::string& method,
                       const std::vector<std::string_view>& allowed) {
  // The same methods in two spellings: "GET, POST" for the error text and "GET,POST" for the Allow
  // header.
  std::string list, header;
  for (auto m : allowed) {
    list += (list.empty() ? "" : ", ") + std::string(m);
    header += (header.empty() ? "" : ",") + std::string(m);
  }
  // OPTIONS succeeds with the default status 200 and an empty body; other methods get the 405 with
  // the same Allow header.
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

}  // namespace

Engine::Engine() = default;

// The content type is checked before routing, so a body of an unsupported type gets 406 even on an
// unknown path. No lock is taken here: handlers lock the mutex themselves, and std::mutex must not
// be locked twice by one thread.
Reply Engine::Handle(const Call& call) {
  if (auto refused = CheckContentType(call)) return *refused;
  const Target t = ParseTarget(call.target);
  const std::string method(call.method);
  std::vector<std::string_view> allowed;
  for (const Route& route : kRoutes) {
    if (!ShapeMatches(route.shape, t.segments)) continue;
    if (route.method == method) {
      Store store{*this};
      // Request only refers to call and t, so a handler must not keep it beyond its return.
      return route.handler(store, Request{call, t});
    }
    allowed.push_back(route.method);
  }
  // A matching shape either returned above or added its method, so an empty list means that no
  // shape fits the path. OPTIONS on such a path gets this 400 too.
  if (allowed.empty()) {
    return PlainErrorReply(
        400, "no handler found for uri [" + t.rawPath + "] and method [" + method + "]", false);
  }
  return MethodNotAllowed(t, method, allowed);
}

// ---------------------------------------------------------------------------------------------
// Test controls and inspection.

void Engine::FailNextBulkItems(int count, int status, std::string type, std::string index,
                               std::string reason) {
  // TakeFault matches an entry before lowering its count, so a queued count of 0 would still fail
  // one item.
  if (count <= 0) return;
  std::lock_guard lock(mu_);
  itemFaults_.push_back({count, status, std::move(type), std::move(index), std::move(reason)});
}

// Replaces any earlier share and starts a new list of refusals. A share of 0 turns the refusals
// off.
void Engine::RefuseShareOfItems(uint32_t share, int status, std::string type) {
  std::lock_guard lock(mu_);
  shareFault_ = {share, status, std::move(type)};
  refused_.clear();
}

std::vector<std::pair<std::string, std::string>> Engine::RefusedItems() const {
  std::lock_guard lock(mu_);
  return refused_;
}

// About one id in `share` is refused: a share of 4 takes roughly a quarter, a share of 1 takes
// them all. Zero is handled first, as it would otherwise be a division by zero.
bool Engine::InRefusedShare(std::string_view id, uint32_t share) {
  if (share == 0) return false;
  uint32_t h = 2166136261u;  // FNV-1a: the same ids on every run and every platform
  // The unsigned cast gives bytes above 127 the same hash whether char is signed or not; the
  // product wraps modulo 2^32.
  for (char c : id) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h % share == 0;
}

void Engine::ClearBulkItemFailures() {
  std::lock_guard lock(mu_);
  itemFaults_.clear();
  shareFault_ = {};
}

std::optional<std::string> Engine::GetDocument(std::string_view index, std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = indices_.find(index);
  if (it == indices_.end()) return std::nullopt;
  // byId gives a position in docs, not the document, so entries in docs must keep their places.
  // Its key type is std::string without transparent lookup, hence the temporary.
  auto d = it->second.byId.find(std::string(id));
  if (d == it->second.byId.end()) return std::nullopt;
  const Doc& doc = it->second.docs[d->second].second;
  // An entry can outlive its document: one that is not live is reported just like an id never
  // written.
  if (!doc.live) return std::nullopt;
  return doc.source;
}

size_t Engine::DocumentCount(std::string_view index) const {
  std::lock_guard lock(mu_);
  auto it = indices_.find(index);
  if (it == indices_.end()) return 0;
  size_t n = 0;
  // Scans the whole vector, since docs also holds entries that are not live; its size would
  // overcount.
  for (const auto& [id, doc] : it->second.docs) n += doc.live ? 1 : 0;
  return n;
}

// Counts writes rather than documents: three successful writes to one id add 3 here, while
// DocumentCount sees one document.
uint64_t Engine::WriteCount(std::string_view index) const {
  std::lock_guard lock(mu_);
  auto it = indices_.find(index);
  return it == indices_.end() ? 0 : it->second.writes;
}

std::vector<std::string> Engine::Indices() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  // The map is ordered by key, so the names come out sorted.
  for (const auto& [name, idx] : indices_) names.push_back(name);
  return names;
}

bool Engine::HasIndex(std::string_view index) const {
  std::lock_guard lock(mu_);
  return indices_.find(index) != indices_.end();
}

// nullopt means the index is absent; one just made by Store::Create answers "{}", the field's
// default.
std::optional<std::string> Engine::IndexMappings(std::string_view index) const {
  std::lock_guard lock(mu_);
  auto it = indices_.find(index);
  if (it == indices_.end()) return std::nullopt;
  return it->second.mappings;
}

// Clearing the indices invalidates pointers and references obtained from Store::Find or Create.
// The refusal list goes too, unlike in ClearBulkItemFailures, while idCounter_ runs on.
void Engine::Reset() {
  std::lock_guard lock(mu_);
  indices_.clear();
  itemFaults_.clear();
  shareFault_ = {};
  refused_.clear();
}

}  // namespace varnix::standin
