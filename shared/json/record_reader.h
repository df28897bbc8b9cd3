// Reading JSON into records through their field tables (fields.h), over simdjson.
//
// One reader serves every family of documents; what differs between them is a rules type P,
// usually derived from BaseRules:
//
//   struct Rules {
//     static constexpr Fold kFold;          // how keys match ignoring case (see Fold)
//     static constexpr bool kNullZeroes;    // null sets a field to zero (else leaves it as is)
//     static constexpr bool kWideNumbers;   // numbers too wide for the parser are tolerated
//     static constexpr bool kLenient;       // a failed top-level field is left zero and reading
//                                           // goes on; the first failure is returned
//     static constexpr bool kResetFirst;    // the target is reset before reading
//     static constexpr bool kClearOnError;  // a failure leaves the target reset
//     static errors::Error ParseError(simdjson::error_code code, std::string_view record);
//     static errors::Error Fail(const Failure& f);  // the error text of a value that does not fit
//     // optional: takes over the reading of one value type
//     static errors::Error ReadValue(const At& at, const dom::element& v, T& out);
//   };
//
// Values: bool, integers (range-checked for their width), std::string, std::vector of records,
// records, std::optional records, raw JSON text (RawField), flattened records (FlatField) and
// types with a ValueCodec. Keys match a field exactly or else ignoring letter case; unknown keys
// are ignored whatever their value; of a repeated key the later value wins.
#pragma once

#include <simdjson.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "shared/errors/errors.h"
#include "shared/json/fields.h"

namespace varnix::json {

namespace dom = simdjson::dom;

// Where a value sits in the text read: the key as written there, or for a list element its
// position in the list named by `parent`.
struct KeyPath {
  std::string_view key;
  const KeyPath* parent = nullptr;
  size_t index = 0;
  bool isElement = false;

  void Append(std::string& out) const;
};

// How the non-ASCII code points of a key compare with the (ASCII) field keys ignoring case.
enum class Fold {
  kFull,    // by Unicode case folding: KELVIN SIGN is k, LONG S is s
  kSimple,  // by simple upper and lower case mappings: also DOTTED CAPITAL I and DOTLESS i are i
};

// What is wrong with a value.
enum class Problem {
  kKind,      // its JSON kind does not fit the field
  kRange,     // an integer out of the field's range
  kFraction,  // a number with a fraction or exponent for an integer field
  kWide,      // a number too wide for the parser (Failure::text holds it)
  kInvalid,   // a value the field's codec refuses (Failure::text says why)
};

// Where the failed value sits.
enum class Slot {
  kField,    // the value of a field of `owner`
  kRecord,   // the value of a field of `owner` that holds a record, not an object
  kElement,  // an element of a list field of `owner`, not an object
  kRoot,     // the whole text, not an object
};

// What a field expects.
struct Want {
  enum Kind { kBool, kInt, kString, kList, kRecord, kOther } kind = kOther;
  int bits = 0;             // kInt
  bool isSigned = false;    // kInt
  std::string_view record;  // kRecord: its name; kList: its elements' name
  std::string_view text;    // kOther: the codec's description

  static Want Simple(Kind k) { return Want{k, 0, false, {}, {}}; }
  static Want Int(int bits, bool isSigned) { return Want{kInt, bits, isSigned, {}, {}}; }
  static Want ListOf(std::string_view record) { return Want{kList, 0, false, record, {}}; }
  static Want RecordOf(std::string_view record) { return Want{kRecord, 0, false, record, {}}; }
  static Want Other(std::string_view text) { return Want{kOther, 0, false, {}, text}; }
};

struct Failure {
  Problem problem;
  Slot slot;
  dom::element value;      // not set for kWide
  std::string_view owner;  // the name of the record holding the field
  std::string_view key;    // the field's key as declared
  const KeyPath* path;     // the key as written, null for kRoot
  Want want;
  std::string_view text;
};

// "an unsigned 32-bit integer", "a signed 64-bit integer".
std::string IntegerName(int bits, bool isSigned);

// What a field expects, in words: "a bool", "a string", IntegerName, "an array", `record` for a
// record, or the codec's own description.
std::string WantPhrase(const Want& w, std::string_view record);

// The rules a family starts from and changes where it differs: keys folded by simple case
// mappings, null leaves a field as it is, numbers too wide for the parser fail the text, the
// first value that does not fit fails the read, the target is reset first and keeps what was
// read when a read fails.
struct BaseRules {
  static constexpr Fold kFold = Fold::kSimple;
  static constexpr bool kNullZeroes = false;
  static constexpr bool kWideNumbers = false;
  static constexpr bool kLenient = false;
  static constexpr bool kResetFirst = true;
  static constexpr bool kClearOnError = false;
};

// The names a failure reports for a field: the record holding it and its key as declared.
struct FieldName {
  std::string_view owner;
  std::string_view key;
};

// The reading position handed to codecs and rules overrides.
struct At {
  const FieldName* field = nullptr;
  const KeyPath* path = nullptr;
  errors::Error (*fail)(const Failure&) = nullptr;
  bool nullZeroes = false;

  [[nodiscard]] errors::Error Fail(Problem p, Slot s, const dom::element& v, Want w,
                                   std::string_view text = {}) const {
    return fail(Failure{p, s, v, field->owner, field->key, path, w, text});
  }
};

namespace detail {

// Parses `text` with this thread's parser. The text is copied into a padded buffer that is
// reused across calls, so a text costs no allocation once the buffers have grown. The element
// stays valid until the thread's next parse.
simdjson::error_code ParseText(std::string_view text, dom::element& root);

// Keys longer than this (in code points) match no field.
constexpr size_t kMaxKey = 32;

// Folds a key that is not plain ASCII into buf; false when it cannot name a field.
bool FoldKey(std::string_view key, Fold fold, char (&buf)[kMaxKey], size_t& n);

struct WideNumber {
  bool found = false;
  std::string key;  // the key as read (escapes resolved)
  std::string token;
};

// Rewrites the numbers of `s` that are valid JSON but too wide for the parser: under a key that
// `known` names (at the top level of an object text) into null, under any other key into 0. The
// first such number under a known key is reported in `first`. `out` stays empty when nothing
// was replaced.
void RewriteWideNumbers(std::string_view s, bool (*known)(std::string_view), std::string& out,
                        WideNumber& first);

constexpr uint32_t HashStep(uint32_t h, char c) {
  return (h ^ static_cast<unsigned char>(c)) * 16777619u;  // FNV-1a
}
constexpr uint32_t kHashSeed = 2166136261u;

// One matchable key of a record: its folded form and the functions that read a value into the
// field and reset the field.
template <class Root>
struct KeyEntry {
  std::string folded;
  uint32_t hash = 0;
  errors::Error (*set)(Root&, dom::element, const KeyPath&);
  void (*reset)(Root&);
};

// The keys of one record (its flattened parts included) in a small open-addressing hash table of
// their folded forms.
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
      if (Lookup(entries_[i].folded, entries_[i].hash) != nullptr) std::abort();
      uint32_t slot = entries_[i].hash & (kSlots - 1);
      while (slots_[slot] >= 0) slot = (slot + 1) & (kSlots - 1);
      slots_[slot] = static_cast<int16_t>(i);
    }
  }
  // The field a key names. No two keys of one table are equal ignoring case (Seal checks it), so
  // the exact match and the match ignoring case always name the same field, and one lookup of
  // the folded key serves both.
  const KeyEntry<Root>* Find(std::string_view key, Fold fold) const {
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
    if (!FoldKey(key, fold, buf, n)) return nullptr;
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

template <class P, Record R>
const KeyTable<R>& TableOf();

template <class P, Record R>
[[nodiscard]] errors::Error ReadMembers(const dom::object& obj, R& out, const KeyPath* parent,
                                        errors::Error* lenientFirst);

template <class Sub, size_t I>
inline constexpr FieldName kFieldName{RecordName<Sub>(),
                                      std::get<I>(RecordTraits<Sub>::fields).json};

// Where a value sits, on the reading path: the field's names and the key path as written.
struct Where {
  const FieldName* field;
  const KeyPath* path;
};

template <class P>
[[nodiscard, gnu::cold, gnu::noinline]] errors::Error FailAt(Where at, Problem p, Slot s,
                                                             dom::element v, Want w) {
  return P::Fail(Failure{p, s, v, at.field->owner, at.field->key, at.path, w, {}});
}

template <class I>
Want IntWant() {
  return Want::Int(static_cast<int>(sizeof(I) * 8), std::is_signed_v<I>);
}

template <class P, class I>
[[nodiscard]] errors::Error ReadInt(Where at, dom::element v, I& out) {
  switch (v.type()) {
    case dom::element_type::NULL_VALUE:
      if constexpr (P::kNullZeroes) out = 0;
      return nullptr;
    case dom::element_type::INT64: {
      const int64_t x = v.get_int64().value_unsafe();
      if (!std::in_range<I>(x))
        return FailAt<P>(at, Problem::kRange, Slot::kField, v, IntWant<I>());
      out = static_cast<I>(x);
      return nullptr;
    }
    case dom::element_type::UINT64: {
      const uint64_t x = v.get_uint64().value_unsafe();
      if (!std::in_range<I>(x))
        return FailAt<P>(at, Problem::kRange, Slot::kField, v, IntWant<I>());
      out = static_cast<I>(x);
      return nullptr;
    }
    case dom::element_type::DOUBLE:
      return FailAt<P>(at, Problem::kFraction, Slot::kField, v, IntWant<I>());
    default:
      return FailAt<P>(at, Problem::kKind, Slot::kField, v, IntWant<I>());
  }
}

template <class P, class T>
[[nodiscard]] errors::Error ReadValue(Where at, dom::element v, T& out) {
  if constexpr (requires(const At& full) { P::ReadValue(full, v, out); }) {
    return P::ReadValue(At{at.field, at.path, &P::Fail, P::kNullZeroes}, v, out);
  } else if constexpr (HasCodec<T>) {
    return ValueCodec<T>::Read(At{at.field, at.path, &P::Fail, P::kNullZeroes}, v, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_null()) {
      if constexpr (P::kNullZeroes) out = false;
      return nullptr;
    }
    if (!v.is_bool())
      return FailAt<P>(at, Problem::kKind, Slot::kField, v, Want::Simple(Want::kBool));
    out = v.get_bool().value_unsafe();
    return nullptr;
  } else if constexpr (std::is_integral_v<T>) {
    return ReadInt<P>(at, v, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_null()) {
      if constexpr (P::kNullZeroes) out.clear();
      return nullptr;
    }
    if (!v.is_string())
      return FailAt<P>(at, Problem::kKind, Slot::kField, v, Want::Simple(Want::kString));
    out.assign(v.get_string().value_unsafe());
    return nullptr;
  } else if constexpr (IsVector<T>::value) {
    using E = typename T::value_type;
    static_assert(Record<E>, "lists hold records");
    if (v.is_null()) {
      out.clear();
      return nullptr;
    }
    if (!v.is_array()) {
      return FailAt<P>(at, Problem::kKind, Slot::kField, v, Want::ListOf(RecordName<E>()));
    }
    out.clear();
    size_t index = 0;
    const dom::array items = v.get_array().value_unsafe();
    for (dom::element item : items) {
      const KeyPath itemPath{{}, at.path, index++, true};
      // An element stays in the list only once read whole.
      E& e = out.emplace_back();
      if (item.is_null()) continue;
      if (!item.is_object()) {
        out.pop_back();
        return FailAt<P>(Where{at.field, &itemPath}, Problem::kKind, Slot::kElement, item,
                         Want::RecordOf(RecordName<E>()));
      }
      if (auto err = ReadMembers<P>(item.get_object().value_unsafe(), e, &itemPath, nullptr)) {
        out.pop_back();
        return err;
      }
    }
    return nullptr;
  } else if constexpr (IsOptional<T>::value) {
    using R = typename T::value_type;
    static_assert(Record<R>, "optional values hold records");
    if (v.is_null()) {
      out.reset();
      return nullptr;
    }
    if (!out) out.emplace();
    if (!v.is_object()) {
      return FailAt<P>(at, Problem::kKind, Slot::kRecord, v, Want::RecordOf(RecordName<R>()));
    }
    return ReadMembers<P>(v.get_object().value_unsafe(), *out, at.path, nullptr);
  } else if constexpr (Record<T>) {
    if (v.is_null()) {
      if constexpr (P::kNullZeroes) out = T{};
      return nullptr;
    }
    if (!v.is_object()) {
      return FailAt<P>(at, Problem::kKind, Slot::kRecord, v, Want::RecordOf(RecordName<T>()));
    }
    return ReadMembers<P>(v.get_object().value_unsafe(), out, at.path, nullptr);
  } else {
    static_assert(sizeof(T) == 0, "no JSON reading for this type: add a ValueCodec");
  }
}

// How a table entry of Root reaches the record Sub that owns a field: Root itself, or a
// flattened part (an optional one made present on first use).
template <class R>
struct Self {
  static R& Get(R& r) { return r; }
};
template <class Outer, class Parent, size_t I>
struct FlatPart {
  static auto& Get(auto& root) {
    constexpr auto field = std::get<I>(RecordTraits<Parent>::fields);
    auto& m = Outer::Get(root).*(field.member);
    if constexpr (IsOptional<std::remove_reference_t<decltype(m)>>::value) {
      if (!m) m.emplace();
      return *m;
    } else {
      return m;
    }
  }
};

template <class P, class Root, class Sub, class Access, size_t I>
[[nodiscard]] errors::Error SetField(Root& root, dom::element v, const KeyPath& path) {
  constexpr auto field = std::get<I>(RecordTraits<Sub>::fields);
  auto& member = Access::Get(root).*(field.member);
  if constexpr (std::is_same_v<typename decltype(field)::Kind, RawKind>) {
    member = simdjson::minify(v);
    return nullptr;
  } else {
    return ReadValue<P>(Where{&kFieldName<Sub, I>, &path}, v, member);
  }
}

template <class Root, class Sub, class Access, size_t I>
void ResetField(Root& root) {
  constexpr auto field = std::get<I>(RecordTraits<Sub>::fields);
  auto& member = Access::Get(root).*(field.member);
  member = std::remove_reference_t<decltype(member)>{};
}

template <class P, class Root, class Sub, class Access>
void AddRecord(KeyTable<Root>& table);

template <class P, class Root, class Sub, class Access, size_t I>
void AddField(KeyTable<Root>& table) {
  constexpr auto field = std::get<I>(RecordTraits<Sub>::fields);
  using F = decltype(field);
  if constexpr (std::is_same_v<typename F::Kind, FlatKind>) {
    using M = typename F::Member;
    using Part = typename std::conditional_t<IsOptional<M>::value, M, std::optional<M>>::value_type;
    AddRecord<P, Root, Part, FlatPart<Access, Sub, I>>(table);
  } else {
    table.Add(field.json, &SetField<P, Root, Sub, Access, I>, &ResetField<Root, Sub, Access, I>);
  }
}

template <class P, class Root, class Sub, class Access, size_t... I>
void AddFields(KeyTable<Root>& table, std::index_sequence<I...>) {
  (AddField<P, Root, Sub, Access, I>(table), ...);
}

template <class P, class Root, class Sub, class Access>
void AddRecord(KeyTable<Root>& table) {
  constexpr size_t n = std::tuple_size_v<std::decay_t<decltype(RecordTraits<Sub>::fields)>>;
  AddFields<P, Root, Sub, Access>(table, std::make_index_sequence<n>{});
}

template <class P, Record R>
const KeyTable<R>& TableOf() {
  static const KeyTable<R> table = [] {
    KeyTable<R> t;
    AddRecord<P, R, R, Self<R>>(t);
    t.Seal();
    return t;
  }();
  return table;
}

template <class P, Record R>
[[nodiscard]] errors::Error ReadMembers(const dom::object& obj, R& out, const KeyPath* parent,
                                        errors::Error* lenientFirst) {
  const auto& table = TableOf<P, R>();
  for (const dom::key_value_pair& kv : obj) {
    const auto* entry = table.Find(kv.key, P::kFold);
    if (entry == nullptr) continue;
    const KeyPath path{kv.key, parent};
    if (auto err = entry->set(out, kv.value, path)) {
      if (lenientFirst == nullptr) return err;
      // Carry on with the other keys; the failed field is left zero.
      entry->reset(out);
      if (!*lenientFirst) *lenientFirst = err;
    }
  }
  return nullptr;
}

template <class P, Record R>
bool IsKnownKey(std::string_view key) {
  return TableOf<P, R>().Find(key, P::kFold) != nullptr;
}

}  // namespace detail

// Reads an already parsed value into `out` as a whole text (null reads nothing; anything but an
// object fails).
template <class P, Record R>
[[nodiscard]] errors::Error ReadRecord(const dom::element& root, R& out,
                                       errors::Error* lenientFirst = nullptr) {
  if (root.is_null()) return nullptr;
  if (!root.is_object()) {
    return P::Fail(Failure{
        Problem::kKind, Slot::kRoot, root, {}, {}, nullptr, Want::RecordOf(RecordName<R>()), {}});
  }
  return detail::ReadMembers<P>(root.get_object().value_unsafe(), out, nullptr, lenientFirst);
}

// Parses `text` and reads it into `out` under the rules P.
template <class P, Record R>
[[nodiscard]] errors::Error Decode(std::string_view text, R& out) {
  if constexpr (P::kResetFirst) out = R{};
  dom::element root;
  errors::Error first;
  const auto code = detail::ParseText(text, root);
  if (code != simdjson::SUCCESS) {
    bool reparsed = false;
    if constexpr (P::kWideNumbers) {
      if (code == simdjson::NUMBER_ERROR) {
        std::string rewritten;
        detail::WideNumber wide;
        detail::RewriteWideNumbers(text, &detail::IsKnownKey<P, R>, rewritten, wide);
        if (wide.found) {
          const KeyPath path{wide.key};
          auto err = P::Fail(
              Failure{Problem::kWide, Slot::kField, {}, {}, wide.key, &path, {}, wide.token});
          if (!P::kLenient) {
            if constexpr (P::kClearOnError) out = R{};
            return err;
          }
          first = err;
        }
        reparsed = !rewritten.empty() && detail::ParseText(rewritten, root) == simdjson::SUCCESS;
      }
    }
    if (!reparsed) return P::ParseError(code, RecordName<R>());
  }
  if constexpr (P::kLenient) {
    if (auto err = ReadRecord<P>(root, out, &first)) return err;
    return first;
  } else {
    auto err = ReadRecord<P>(root, out);
    if constexpr (P::kClearOnError) {
      if (err) out = R{};
    }
    return err;
  }
}

}  // namespace varnix::json
