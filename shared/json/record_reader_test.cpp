/*
 * Exercises the reader through a small document type whose fields cover the built-in value kinds,
 * and then the writer on the same type. Texts go through Decode or, where the target's earlier
 * content matters, straight to ReadRecord. The Rules template turns each failure into a short line
 * of text, so a table of cases can check the problem, the place and the path together. Most checks
 * compare whole documents, which also catches fields that should not have changed.
 */
#include "shared/json/record_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shared/json/record_writer.h"

namespace varnix::json {
namespace {

// Used as a list element, an optional record and a nested record, so one type covers three ways a
// record can sit in Doc.
struct Item {
  std::string Name;
  int64_t N = 0;
  bool operator==(const Item&) const = default;
};

// Flattened into Doc, so its keys p and q stand beside Doc's own. They must differ from those
// ignoring case, since KeyTable::Seal aborts on two equal folded keys.
struct Part {
  std::string P;
  uint32_t Q = 0;
  bool operator==(const Part&) const = default;
};

struct Doc {
  bool B = false;
  // The narrow type makes range failures easy to reach: 255 fits, while 256 and -1 do not.
  uint8_t Small = 0;
  std::string S;
  std::vector<Item> L;
  std::optional<Item> O;
  Item Nested;
  std::optional<Part> Flat;
  std::string Raw;
  bool operator==(const Doc&) const = default;
};

}  // namespace

// The unnamed namespace is closed above because RecordTraits has to be specialized in a namespace
// that encloses the template.
template <>
struct RecordTraits<Item> {
  static constexpr std::string_view name = "Item";
  static constexpr auto fields =
      std::make_tuple(Field("Name", "name", &Item::Name), Field("N", "n", &Item::N));
};
template <>
struct RecordTraits<Part> {
  static constexpr std::string_view name = "Part";
  static constexpr auto fields =
      std::make_tuple(Field("P", "p", &Part::P), Field("Q", "q", &Part::Q));
};
template <>
struct RecordTraits<Doc> {
  static constexpr std::string_view name = "Doc";
  // The key "tick" differs from its member's name, so failure texts show which of the two is
  // reported. It also holds both an i and a k, the letters that KeysMatchIgnoringCase needs.
  static constexpr auto fields = std::make_tuple(
      Field("B", "tick", &Doc::B), Field("Small", "small", &Doc::Small), Field("S", "s", &Doc::S),
      Field("L", "l", &Doc::L), Field("O", "o", &Doc::O), Field("Nested", "nested", &Doc::Nested),
      FlatField("Flat", &Doc::Flat), RawField("Raw", "raw", &Doc::Raw));
};

namespace {

const char* ProblemName(Problem p) {
  switch (p) {
    case Problem::kKind:
      return "kind";
    case Problem::kRange:
      return "range";
    case Problem::kFraction:
      return "fraction";
    case Problem::kWide:
      return "wide";
    case Problem::kInvalid:
      return "invalid";
  }
  return "?";
}

const char* SlotName(Slot s) {
  switch (s) {
    case Slot::kField:
      return "field";
    case Slot::kRecord:
      return "record";
    case Slot::kElement:
      return "element";
    case Slot::kRoot:
      return "root";
  }
  return "?";
}

// The reader's rules with every choice open; failures come back as "problem slot owner.key @path".
template <bool NullZeroes, bool Lenient, bool Wide, Fold F>
struct Rules {
  static constexpr Fold kFold = F;
  static constexpr bool kNullZeroes = NullZeroes;
  static constexpr bool kWideNumbers = Wide;
  static constexpr bool kLenient = Lenient;
  // Decode returns a parse failure without going through the clear on error, so this reset is what
  // leaves the document zero in that case.
  static constexpr bool kResetFirst = true;
  // Lenient reading must keep the fields that did fit, so only the other rules clear the target.
  static constexpr bool kClearOnError = !Lenient;

  [[nodiscard]] static errors::Error ParseError(simdjson::error_code, std::string_view record) {
    return errors::New("parse " + std::string(record));
  }
  [[nodiscard]] static errors::Error Fail(const Failure& f) {
    std::string text = std::string(ProblemName(f.problem)) + " " + SlotName(f.slot) + " ";
    // A root failure carries a null path and no owner or key, so it has to return before the path
    // is used.
    if (f.slot == Slot::kRoot) return errors::New(text + std::string(f.want.record));
    // Decode gives a wide number no owner, which is why its text reads "wide field .small @small".
    text += std::string(f.owner) + "." + std::string(f.key) + " @";
    // The path shows the key as written and f.key the key as declared: "N" in the second list
    // element gives "Item.n @l[1].N".
    f.path->Append(text);
    return errors::New(std::move(text));
  }
};

using Strict = Rules<true, false, true, Fold::kFull>;       // null zeroes, wide numbers tolerated
using Keeping = Rules<false, false, false, Fold::kSimple>;  // null leaves fields, no wide numbers
using Lenient = Rules<true, true, true, Fold::kFull>;

// Gives values other than the defaults to all fields but Flat and Raw, so that a field kept,
// zeroed or cleared can be told apart.
Doc Filled() {
  Doc d;
  d.B = true;
  d.Small = 9;
  d.S = "old";
  d.L = {{"x", 1}};
  d.O = Item{"o", 2};
  d.Nested = {"n", 3};
  return d;
}

// A null error becomes the empty string, which the tests compare with "" for success.
std::string TextOf(const errors::Error& err) {
  return err ? err->Error() : std::string();
}

template <class P>
std::string Read(std::string_view text, Doc& doc) {
  return TextOf(Decode<P>(text, doc));
}

// Reads into doc as it is, without the reset that Decode does first.
template <class P>
std::string ReadInto(std::string_view text, Doc& doc) {
  // The parser owns the memory that root refers to, so it has to live until ReadRecord is done.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(simdjson::padded_string(text)).get(root) != simdjson::SUCCESS) return "parse";
  return TextOf(ReadRecord<P>(root, doc));
}

TEST(RecordReader, ReadsEveryKindOfField) {
  Doc doc;
  ASSERT_EQ(Read<Strict>(R"({"tick":true,"small":255,"s":"x","l":[{"name":"a","n":-1},null],)"
                         R"("o":{"NAME":"o"},"nested":{"n":3},"p":"flat","raw":{"a" : [1, 2]},)"
                         R"("unknown":[{"tick":1}],"s":"later wins"})",
                         doc),
            "");
  Doc want;
  want.B = true;
  want.Small = 255;
  want.S = "later wins";
  // The null element stays in the list as a default Item.
  want.L = {{"a", -1}, {}};
  want.O = Item{"o", 0};
  want.Nested = {"", 3};
  // The key p alone makes the optional part present; q keeps its default.
  want.Flat = Part{"flat", 0};
  // Raw text is stored minified, so the spaces of the input are gone.
  want.Raw = R"({"a":[1,2]})";
  EXPECT_EQ(doc, want);
}

TEST(RecordReader, NullsAndParts) {
  struct Case {
    const char* name;
    const char* json;
    bool nullZeroes;
    Doc want;
  };
  // Small stays 9 here and in the other expected documents, because no key in these texts names
  // it.
  Doc zeroed = Filled();
  zeroed.B = false;
  zeroed.S.clear();
  zeroed.Nested = {};
  zeroed.O.reset();
  zeroed.L.clear();
  Doc kept = Filled();
  kept.O.reset();  // null makes an optional record absent and empties a list under both rules
  kept.L.clear();
  Doc flat = Filled();
  // Reaching the part creates it before the value is looked at, so even a null under "Q" leaves it
  // present with defaults.
  flat.Flat = Part{};
  Doc merged = Filled();
  merged.Nested.N = 4;  // a nested record is merged into, not replaced
  const Case cases[] = {
      {"null zeroes", R"({"tick":null,"s":null,"nested":null,"o":null,"l":null})", true, zeroed},
      {"null keeps", R"({"tick":null,"s":null,"nested":null,"o":null,"l":null})", false, kept},
      {"one null key makes a flattened part present", R"({"Q":null})", true, flat},
      {"no key of it leaves it absent", R"({"x":{"q":1}})", true, Filled()},
      {"nested record merged", R"({"nested":{"n":4}})", false, merged},
  };
  for (const auto& c : cases) {
    Doc doc = Filled();
    // Decode would reset the document first, and a null that keeps a field would then look like
    // one that zeroes it.
    const auto err = c.nullZeroes ? ReadInto<Strict>(c.json, doc) : ReadInto<Keeping>(c.json, doc);
    EXPECT_EQ(err, "") << c.name;
    EXPECT_EQ(doc, c.want) << c.name;
  }
}

TEST(RecordReader, FailuresSayWhatAndWhere) {
  struct Case {
    const char* json;
    const char* error;
  };
  // 1.0 counts as a fraction although it is whole, since the parser delivers it as a double.
  // 9223372036854775808 is one above the largest int64_t but still fits uint64_t, so it is a range
  // failure and not a wide number.
  const Case cases[] = {
      {R"({"small":256})", "range field Doc.small @small"},
      {R"({"small":-1})", "range field Doc.small @small"},
      {R"({"small":1.0})", "fraction field Doc.small @small"},
      {R"({"s":1})", "kind field Doc.s @s"},
      {R"({"tick":"true"})", "kind field Doc.tick @tick"},
      {R"({"l":{}})", "kind field Doc.l @l"},
      {R"({"l":[{"n":1},7]})", "kind element Doc.l @l[1]"},
      {R"({"l":[{},{"N":"x"}]})", "kind field Item.n @l[1].N"},
      {R"({"nested":[]})", "kind record Doc.nested @nested"},
      {R"({"o":"x"})", "kind record Doc.o @o"},
      {R"({"nested":{"n":9223372036854775808}})", "range field Item.n @nested.n"},
      {R"({"q":-1})", "range field Part.q @q"},
      {R"([])", "kind root Doc"},
      {R"({"s":"a"} x)", "parse Doc"},
  };
  for (const auto& c : cases) {
    // Starting from a filled document makes the comparison with Doc{} below prove that the old
    // content is gone.
    Doc doc = Filled();
    EXPECT_EQ(Read<Strict>(c.json, doc), c.error) << c.json;
    // Strict rules leave nothing half read.
    EXPECT_EQ(doc, Doc{}) << c.json;
  }
}

TEST(RecordReader, NumbersTooWideForTheParser) {
  struct Case {
    const char* json;
    const char* strict;   // with wide numbers tolerated
    const char* keeping;  // without
  };
  // Under the unknown keys x and y the numbers become 0 and the read succeeds; under small the
  // number is reported. In the last case the raw literal keeps the escape as six characters, and
  // the failure shows the key after it is resolved.
  const Case cases[] = {
      {R"({"x":1e400,"s":"a","y":[123456789012345678901234567890]})", "", "parse Doc"},
      {R"({"small":1e400})", "wide field .small @small", "parse Doc"},
      {R"({"sm\u0061ll":-1e999})", "wide field .small @small", "parse Doc"},
  };
  for (const auto& c : cases) {
    // One document can serve both reads, because Decode resets it each time.
    Doc doc;
    EXPECT_EQ(Read<Strict>(c.json, doc), c.strict) << c.json;
    EXPECT_EQ(Read<Keeping>(c.json, doc), c.keeping) << c.json;
  }
  Doc doc;
  ASSERT_EQ(Read<Strict>(R"({"x":1e400,"s":"a"})", doc), "");
  EXPECT_EQ(doc.S, "a");
}

TEST(RecordReader, LenientRulesKeepTheOtherFields) {
  Doc doc = Filled();
  // The first failure, 300, is the one returned; the later one for tick is dropped. Small is reset
  // to 0 after 300 and then set to 7.
  EXPECT_EQ(Read<Lenient>(R"({"s":"kept","small":300,"tick":"x","nested":{"n":5},"small":7})", doc),
            "range field Doc.small @small");
  Doc want;
  want.S = "kept";
  want.Small = 7;  // a later duplicate still counts
  want.Nested.N = 5;
  EXPECT_EQ(doc, want);
  // Numbers too wide for the parser are found before any field is read: such a number is the
  // first failure, and its field is left zero.
  EXPECT_EQ(Read<Lenient>(R"({"tick":"x","small":1e400,"s":"b"})", doc),
            "wide field .small @small");
  // The value of tick fails too, but the first error is already taken, so B is just reset.
  want = Doc{};
  want.S = "b";
  EXPECT_EQ(doc, want);
}

TEST(RecordReader, KeysMatchIgnoringCase) {
  struct Case {
    const char* key;
    bool full;    // matches "tick" under Unicode case folding
    bool simple;  // under simple case mappings
  };
  // Some literals are split before "ck" because c is a hexadecimal digit and would be read as part
  // of the escape.
  const Case cases[] = {
      {"tick", true, true},
      {"TiCK", true, true},
      {"tic\xE2\x84\xAA", true, true},  // KELVIN SIGN
      {"t\xC4\xB0"
       "ck",
       false, true},  // LATIN CAPITAL LETTER I WITH DOT ABOVE
      {"t\xC4\xB1"
       "ck",
       false, true},  // LATIN SMALL LETTER DOTLESS I
      {"t\xC3\xAD"
       "ck",
       false, false},  // i with acute
      {"tic", false, false},
      {"ticks", false, false},
  };
  for (const auto& c : cases) {
    const std::string json = std::string("{\"") + c.key + "\":true}";
    Doc doc;
    // A key that matches nothing is ignored without an error, so only B shows whether it matched.
    ASSERT_EQ(Read<Strict>(json, doc), "") << c.key;
    EXPECT_EQ(doc.B, c.full) << c.key;
    ASSERT_EQ(Read<Keeping>(json, doc), "") << c.key;
    EXPECT_EQ(doc.B, c.simple) << c.key;
  }
  // LONG S folds to s; SHARP S never matches "ss".
  Doc doc;
  ASSERT_EQ(Read<Keeping>("{\"\xC5\xBFmall\":3,\"\xC3\x9F\":\"x\"}", doc), "");
  EXPECT_EQ(doc.Small, 3);
  // An unmatched sharp s leaves S at the empty string that the reset gave it.
  EXPECT_EQ(doc.S, "");
}

TEST(RecordWriter, WholeAndWithoutZeros) {
  Doc doc;
  EXPECT_EQ(
      [&] {
        std::string out;
        AppendRecord(out, doc);
        return out;
      }(),
      R"({"tick":false,"small":0,"s":"","l":[],"o":null,"nested":{"name":"","n":0},"raw":null})");
  std::string out;
  AppendRecord(out, doc, true);
  // A nested record is written even when all its fields are zero, unlike the empty list and the
  // absent optional.
  EXPECT_EQ(out, R"({"nested":{"name":"","n":0}})");

  doc = Filled();
  // The zero Q is left out of the text below, while P appears among Doc's own keys.
  doc.Flat = Part{"f", 0};
  doc.Raw = R"([1,{"a":null}])";
  doc.S = "q\"\n";
  out.clear();
  AppendRecord(out, doc, true);
  EXPECT_EQ(out,
            R"({"tick":true,"small":9,"s":"q\"\n","l":[{"name":"x","n":1}],"o":{"name":"o","n":2},)"
            R"("nested":{"name":"n","n":3},"p":"f","raw":[1,{"a":null}]})");
  // What the writer writes, the reader reads back.
  Doc back;
  // Keys left out as zero come back right because Decode starts from a default document, and the
  // raw text is already compact, so minifying does not change it.
  ASSERT_EQ(Read<Strict>(out, back), "");
  EXPECT_EQ(back, doc);
}

}  // namespace
}  // namespace varnix::json
