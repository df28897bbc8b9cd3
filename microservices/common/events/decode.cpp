// JSON reading of the event records and of the per-file document, driven by the field tables.
#include <simdjson.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "microservices/common/events/events.h"

namespace varnix::events {
namespace {

namespace dom = simdjson::dom;
using logging::RecordTraits;

// Where a value sits, for error texts: the key as written in the message, and for list
// elements the index and the enclosing key.
struct KeyPath {
  std::string_view key;
  const KeyPath* parent = nullptr;
  size_t index = 0;  // position in the parent's list, when parent is set

  void Append(std::string& out) const {
    if (parent != nullptr) {
      parent->Append(out);
      out += '[';
      out += std::to_string(index);
      out += ']';
      if (!key.empty()) out += '.';
    }
    out += key;
  }
};

const char* KindName(dom::element_type t) {
  switch (t) {
    case dom::element_type::ARRAY:
      return "an array";
    case dom::element_type::OBJECT:
      return "an object";
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE:
      return "a number";
    case dom::element_type::STRING:
      return "a string";
    case dom::element_type::BOOL:
      return "a bool";
    case dom::element_type::NULL_VALUE:
      return "null";
  }
  return "an unknown value";
}

errors::Error KeyError(const KeyPath& path, std::string_view why) {
  std::string text = "key \"";
  path.Append(text);
  text += "\": ";
  text += why;
  return errors::New(std::move(text));
}

errors::Error WrongKind(const KeyPath& path, std::string_view want, dom::element v) {
  return KeyError(path, logging::Sprintf("expected %s, found %s", want, KindName(v.type())));
}

template <class I>
constexpr std::string_view IntName() {
  if constexpr (std::is_same_v<I, uint8_t>) {
    return "an unsigned 8-bit integer";
  } else if constexpr (std::is_same_v<I, uint32_t>) {
    return "an unsigned 32-bit integer";
  } else if constexpr (std::is_same_v<I, uint64_t>) {
    return "an unsigned 64-bit integer";
  } else {
    static_assert(std::is_same_v<I, int64_t>, "no name for this integer type");
    return "a signed 64-bit integer";
  }
}

template <class T>
errors::Error DecodeValue(dom::element v, T& out, const KeyPath& path);

template <class R>
errors::Error DecodeObject(dom::object obj, R& out, const KeyPath* parent);

template <class I>
errors::Error DecodeInt(dom::element v, I& out, const KeyPath& path) {
  using L = std::numeric_limits<I>;
  switch (v.type()) {
    case dom::element_type::NULL_VALUE:
      out = 0;
      return nullptr;
    case dom::element_type::INT64: {
      const int64_t x = v.get_int64().value_unsafe();
      const bool fits = std::is_signed_v<I> ? true : x >= 0 && static_cast<uint64_t>(x) <= L::max();
      if (!fits) {
        return KeyError(path, logging::Sprintf("%v is out of range for %s", x, IntName<I>()));
      }
      out = static_cast<I>(x);
      return nullptr;
    }
    case dom::element_type::UINT64: {
      const uint64_t x = v.get_uint64().value_unsafe();
      if (x > static_cast<uint64_t>(L::max())) {
        return KeyError(path, logging::Sprintf("%v is out of range for %s", x, IntName<I>()));
      }
      out = static_cast<I>(x);
      return nullptr;
    }
    case dom::element_type::DOUBLE:
      return KeyError(path, logging::Sprintf("%v is not a whole number (%s expects digits only)",
                                             v.get_double().value_unsafe(), IntName<I>()));
    default:
      return WrongKind(path, IntName<I>(), v);
  }
}

template <class T>
errors::Error DecodeValue(dom::element v, T& out, const KeyPath& path) {
  if constexpr (std::is_same_v<T, bool>) {
    if (v.is_null()) {
      out = false;
      return nullptr;
    }
    if (!v.is_bool()) return WrongKind(path, "a bool", v);
    out = v.get_bool().value_unsafe();
    return nullptr;
  } else if constexpr (std::is_integral_v<T>) {
    return DecodeInt(v, out, path);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_null()) {
      out.clear();
      return nullptr;
    }
    if (!v.is_string()) return WrongKind(path, "a string", v);
    out.assign(v.get_string().value_unsafe());
    return nullptr;
  } else if constexpr (std::is_same_v<T, DateTime>) {
    if (v.is_null()) {
      out = DateTime{};
      return nullptr;
    }
    if (!v.is_string()) return WrongKind(path, "an RFC 3339 time text", v);
    if (auto err = ParseRFC3339(v.get_string().value_unsafe(), out)) {
      return KeyError(path, err->Error());
    }
    return nullptr;
  } else if constexpr (logging::IsVector<T>::value) {
    using E = typename T::value_type;
    out.clear();
    if (v.is_null()) return nullptr;
    if (!v.is_array()) return WrongKind(path, "an array", v);
    size_t index = 0;
    const dom::array items = v.get_array().value_unsafe();
    for (dom::element item : items) {
      const KeyPath itemPath{{}, &path, index++};
      E& e = out.emplace_back();
      if (item.is_null()) continue;
      if (!item.is_object()) {
        out.clear();
        return WrongKind(itemPath, "an object", item);
      }
      if (auto err = DecodeObject(item.get_object().value_unsafe(), e, &itemPath)) {
        out.clear();
        return err;
      }
    }
    return nullptr;
  } else {
    static_assert(sizeof(T) == 0, "no JSON reading for this field type");
  }
}

// Keys are matched ignoring letter case by comparing their simple case folding. Every field key
// is ASCII, so a key that folds to anything outside ASCII, or grows longer than the longest
// field key, matches no field.
constexpr size_t kMaxKey = 32;

bool FoldKey(std::string_view key, char (&buf)[kMaxKey], size_t& n) {
  n = 0;
  size_t i = 0;
  while (i < key.size()) {
    if (n == kMaxKey) return false;
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      buf[n++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      ++i;
      continue;
    }
    // Code points outside ASCII whose folding is an ASCII letter (KELVIN SIGN, LONG S).
    utf8proc_int32_t cp = 0;
    const auto used = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(key.data() + i),
                                       static_cast<utf8proc_ssize_t>(key.size() - i), &cp);
    if (used <= 0) return false;
    i += static_cast<size_t>(used);
    utf8proc_int32_t folded[4];
    int boundclass = UTF8PROC_BOUNDCLASS_START;
    const auto len = utf8proc_decompose_char(cp, folded, 4, UTF8PROC_CASEFOLD, &boundclass);
    if (len != 1 || folded[0] >= 0x80) return false;
    buf[n++] = static_cast<char>(folded[0]);
  }
  return true;
}

// One matchable key of a decoding target: the folded key and the function that decodes a value
// into the field.
template <class Root>
struct KeyEntry {
  std::string folded;
  uint32_t hash = 0;
  errors::Error (*set)(Root&, dom::element, const KeyPath&);
  void (*reset)(Root&);
};

constexpr uint32_t HashStep(uint32_t h, char c) {
  return (h ^ static_cast<unsigned char>(c)) * 16777619u;  // FNV-1a
}
constexpr uint32_t kHashSeed = 2166136261u;

// The keys of one decoding target in a small open-addressing hash table of their folded forms.
template <class Root>
class KeyTable {
 public:
  void Add(std::string_view jsonKey, errors::Error (*set)(Root&, dom::element, const KeyPath&),
           void (*reset)(Root&)) {
    std::string folded(jsonKey);
    for (char& ch : folded) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + ('a' - 'A'));
    }
    const uint32_t h = Hash(folded);
    entries_.push_back({std::move(folded), h, set, reset});
  }
  void Seal() {
    if (entries_.size() * 2 > kSlots) std::abort();
    slots_.fill(-1);
    for (size_t i = 0; i < entries_.size(); ++i) {
      // Two fields whose keys are equal ignoring case would make matching ambiguous.
      if (Lookup(entries_[i].folded, Hash(entries_[i].folded)) != nullptr) std::abort();
      uint32_t slot = Hash(entries_[i].folded) & (kSlots - 1);
      while (slots_[slot] >= 0) slot = (slot + 1) & (kSlots - 1);
      slots_[slot] = static_cast<int16_t>(i);
    }
  }
  // The field a message key names. No two keys of one table are equal ignoring case (Seal checks
  // it), so the exact match and the match ignoring case always name the same field, and one
  // lookup of the folded key serves both.
  const KeyEntry<Root>* Find(std::string_view key) const {
    char buf[kMaxKey];
    if (key.size() <= kMaxKey) {
      // ASCII keys, the usual case: fold and hash in one pass.
      uint32_t h = kHashSeed;
      size_t n = 0;
      for (; n < key.size(); ++n) {
        const char c = key[n];
        if (static_cast<unsigned char>(c) >= 0x80) break;
        buf[n] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
        h = HashStep(h, buf[n]);
      }
      if (n == key.size()) return Lookup(std::string_view(buf, n), h);
    }
    size_t n = 0;
    if (!FoldKey(key, buf, n)) return nullptr;
    const std::string_view folded(buf, n);
    return Lookup(folded, Hash(folded));
  }

 private:
  static constexpr size_t kSlots = 128;

  static uint32_t Hash(std::string_view folded) {
    uint32_t h = kHashSeed;
    for (char c : folded) h = HashStep(h, c);
    return h;
  }
  const KeyEntry<Root>* Lookup(std::string_view folded, uint32_t h) const {
    for (uint32_t slot = h & (kSlots - 1);; slot = (slot + 1) & (kSlots - 1)) {
      const int16_t i = slots_[slot];
      if (i < 0) return nullptr;
      const auto& e = entries_[static_cast<size_t>(i)];
      if (e.hash == h && e.folded.size() == folded.size() &&
          std::memcmp(e.folded.data(), folded.data(), folded.size()) == 0) {
        return &e;
      }
    }
  }

  std::vector<KeyEntry<Root>> entries_;
  std::array<int16_t, kSlots> slots_{};
};

// How a decoding target reaches the record that owns a field: a plain record is its own owner;
// the records of an Event are made present on first use.
template <class R>
struct Self {
  static R& Get(R& r) { return r; }
};
template <class R, std::optional<R> Event::*Member>
struct InEvent {
  static R& Get(Event& e) {
    auto& slot = e.*Member;
    if (!slot) slot.emplace();
    return *slot;
  }
};

template <class Root, class R, class Access, size_t I>
errors::Error SetField(Root& root, dom::element v, const KeyPath& path) {
  constexpr auto field = std::get<I>(RecordTraits<R>::fields);
  return DecodeValue(v, Access::Get(root).*(field.member), path);
}

template <class Root, class R, class Access, size_t I>
void ResetField(Root& root) {
  constexpr auto field = std::get<I>(RecordTraits<R>::fields);
  auto& member = Access::Get(root).*(field.member);
  member = std::remove_reference_t<decltype(member)>{};
}

template <class Root, class R, class Access, size_t... I>
void AddFields(KeyTable<Root>& table, std::index_sequence<I...>) {
  (table.Add(std::get<I>(RecordTraits<R>::fields).json, &SetField<Root, R, Access, I>,
             &ResetField<Root, R, Access, I>),
   ...);
}

template <class Root, class R, class Access>
void AddRecord(KeyTable<Root>& table) {
  constexpr size_t n = std::tuple_size_v<std::decay_t<decltype(RecordTraits<R>::fields)>>;
  AddFields<Root, R, Access>(table, std::make_index_sequence<n>{});
}

template <class R>
const KeyTable<R>& RecordTable() {
  static const KeyTable<R> table = [] {
    KeyTable<R> t;
    AddRecord<R, R, Self<R>>(t);
    t.Seal();
    return t;
  }();
  return table;
}

const KeyTable<Event>& EventTable() {
  static const KeyTable<Event> table = [] {
    KeyTable<Event> t;
    AddRecord<Event, ChunkEvent, InEvent<ChunkEvent, &Event::Chunk>>(t);
    AddRecord<Event, FileEvent, InEvent<FileEvent, &Event::File>>(t);
    AddRecord<Event, MetadataEvent, InEvent<MetadataEvent, &Event::Metadata>>(t);
    AddRecord<Event, DbRunHistory, InEvent<DbRunHistory, &Event::JobRun>>(t);
    t.Seal();
    return t;
  }();
  return table;
}

template <class R>
errors::Error DecodeObject(dom::object obj, R& out, const KeyPath* parent) {
  const auto& table = RecordTable<R>();
  for (const dom::key_value_pair& kv : obj) {
    const auto* entry = table.Find(kv.key);
    if (entry == nullptr) continue;
    KeyPath path{kv.key};
    if (parent != nullptr) path = KeyPath{kv.key, parent->parent, parent->index};
    if (auto err = entry->set(out, kv.value, path)) return err;
  }
  return nullptr;
}

// Parses `text` with this thread's parser. The text is copied into a padded buffer that is
// reused across calls, so a message costs no allocation once the buffers have grown.
simdjson::error_code ParseRaw(std::string_view text, dom::element& root) {
  thread_local dom::parser parser;
  thread_local std::vector<char> padded;
  if (padded.size() < text.size() + simdjson::SIMDJSON_PADDING) {
    padded.resize(text.size() + simdjson::SIMDJSON_PADDING);
  }
  if (!text.empty()) std::memcpy(padded.data(), text.data(), text.size());
  std::memset(padded.data() + text.size(), 0, simdjson::SIMDJSON_PADDING);
  return parser.parse(padded.data(), text.size(), false).get(root);
}

// A number by the JSON grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(std::string_view t) {
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// The parser rejects numbers that are valid JSON but fit neither 64-bit integers nor doubles
// (123456789012345678901234567890, 1e400). Under a key that belongs to no field such a number
// must not fail the message, so the text is scanned for them: under an unknown top-level key
// the number is replaced by 0; under a field's key it is an error (strict) or replaced by null
// with the error kept in `fieldErr` (lenient). Returns the error of a strict failure; `out`
// stays empty when nothing was replaced.
template <class Root>
errors::Error RewriteWideNumbers(std::string_view s, const KeyTable<Root>& table, bool strict,
                                 std::string& out, errors::Error& fieldErr) {
  out.clear();
  size_t last = 0;
  int depth = 0;
  bool rootIsObject = false;
  bool expectKey = false;
  std::string_view rawKey;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      size_t j = i + 1;
      while (j < s.size() && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
      if (j >= s.size()) break;
      if (depth == 1 && rootIsObject && expectKey) {
        rawKey = s.substr(i + 1, j - i - 1);
        expectKey = false;
      }
      i = j + 1;
      continue;
    }
    if (c == '{' || c == '[') {
      if (depth == 0 && c == '{') rootIsObject = true;
      if (++depth == 1) expectKey = c == '{';
      ++i;
      continue;
    }
    if (c == '}' || c == ']') {
      --depth;
      ++i;
      continue;
    }
    if (c == ',') {
      if (depth == 1) expectKey = true;
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < s.size() && std::strchr("+-.eE0123456789", s[j]) != nullptr && s[j] != 0) ++j;
    const std::string_view token = s.substr(i, j - i);
    dom::element ignored;
    if (depth >= 1 && rootIsObject && IsJsonNumber(token) && ParseRaw(token, ignored)) {
      // Keys with escapes are read through the parser; one that cannot be read counts as known.
      std::string key(rawKey);
      bool known = true;
      if (key.find('\\') == std::string::npos) {
        known = table.Find(key) != nullptr;
      } else if (dom::element k; !ParseRaw("\"" + key + "\"", k) && k.is_string()) {
        key.assign(k.get_string().value_unsafe());
        known = table.Find(key) != nullptr;
      }
      errors::Error err;
      if (known) {
        err = KeyError(KeyPath{key}, logging::Sprintf("number %s is out of range", token));
        if (strict) return err;
        if (!fieldErr) fieldErr = err;
      }
      out.append(s.substr(last, i - last));
      out += known ? "null" : "0";
      last = j;
    }
    i = j;
  }
  if (!out.empty()) out.append(s.substr(last));
  return nullptr;
}

// Parses a message or document; see RewriteWideNumbers for numbers too wide for the parser.
template <class Root>
errors::Error Parse(std::string_view json, dom::element& root, const KeyTable<Root>& table,
                    bool strict, errors::Error& fieldErr) {
  const auto code = ParseRaw(json, root);
  if (code == simdjson::SUCCESS) return nullptr;
  if (code == simdjson::NUMBER_ERROR) {
    std::string rewritten;
    if (auto err = RewriteWideNumbers(json, table, strict, rewritten, fieldErr)) return err;
    if (!rewritten.empty() && ParseRaw(rewritten, root) == simdjson::SUCCESS) return nullptr;
    fieldErr = nullptr;
  }
  return logging::Errorf("invalid JSON: %s", simdjson::error_message(code));
}

}  // namespace

errors::Error DecodeEvent(std::string_view json, Event& out) {
  out = Event{};
  dom::element root;
  const auto& table = EventTable();
  errors::Error unused;
  if (auto err = Parse(json, root, table, true, unused)) return err;
  if (root.is_null()) return nullptr;
  if (!root.is_object()) {
    return logging::Errorf("an event must be a JSON object, found %s", KindName(root.type()));
  }
  const dom::object obj = root.get_object().value_unsafe();
  for (const dom::key_value_pair& kv : obj) {
    const auto* entry = table.Find(kv.key);
    if (entry == nullptr) continue;
    if (auto err = entry->set(out, kv.value, KeyPath{kv.key})) {
      out = Event{};
      return err;
    }
  }
  return nullptr;
}

errors::Error DecodeOsFileObj(std::string_view json, OsFileObj& out) {
  out = OsFileObj{};
  dom::element root;
  const auto& table = RecordTable<OsFileObj>();
  errors::Error first;
  if (auto err = Parse(json, root, table, false, first)) return err;
  if (root.is_null()) return nullptr;
  if (!root.is_object()) {
    return logging::Errorf("a file document must be a JSON object, found %s",
                           KindName(root.type()));
  }
  const dom::object obj = root.get_object().value_unsafe();
  for (const dom::key_value_pair& kv : obj) {
    const auto* entry = table.Find(kv.key);
    if (entry == nullptr) continue;
    if (auto err = entry->set(out, kv.value, KeyPath{kv.key})) {
      // Carry on with the other keys; the failed field is left zero.
      entry->reset(out);
      if (!first) first = err;
    }
  }
  return first;
}

}  // namespace varnix::events
