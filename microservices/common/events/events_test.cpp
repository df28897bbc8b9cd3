/*
 * Fixes the wire behaviour of the event records: what DecodeEvent accepts and rejects, the exact
 * bytes the two encoders write, and how records look in log lines. Decoding tests are tables of
 * JSON text and expected result, compared through the records' own operator==. Targets are often
 * filled with stale values first, because the decoders promise to reset them. Messages are strict,
 * so one bad value empties the event, while stored file documents keep the fields that did fit.
 * Expected texts are compared byte for byte, so renaming or reordering entries in the field tables
 * shows up here.
 */
#include "microservices/common/events/events.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <thread>

namespace varnix::events {

// Readable failure output: records as their %+v rendering.
void PrintTo(const Event& e, std::ostream* os) {
  *os << logging::Sprintf("{Chunk:%+v File:%+v Metadata:%+v JobRun:%+v}", e.Chunk, e.File,
                          e.Metadata, e.JobRun);
}
// GoogleTest finds PrintTo by argument-dependent lookup in the namespace of the record type. That
// lookup does not see into an unnamed namespace, so both overloads must stay above the one opened
// below.
void PrintTo(const OsFileObj& doc, std::ostream* os) {
  *os << logging::Sprintf("%+v", doc);
}

namespace {

// Uses EXPECT_EQ because the ASSERT macros return without a value and so compile only in void
// functions. A bad text is reported and the time parsed so far is still returned.
DateTime Rfc(const char* text) {
  DateTime t;
  EXPECT_EQ(ParseRFC3339(text, t), nullptr) << text;
  return t;
}

// ---- Decoding: the wire rules ----

struct DecodeCase {
  const char* name;
  const char* json;
  // Compared whole, so a record that is present but all zero differs from one that is absent.
  Event want;
};

// The assignment makes the optional hold a value whatever c contains: WithChunk({}) is an event
// with an all-zero chunk, not an empty event. The two helpers below work the same way.
Event WithChunk(ChunkEvent c) {
  Event e;
  e.Chunk = std::move(c);
  return e;
}
Event WithFile(FileEvent f) {
  Event e;
  e.File = std::move(f);
  return e;
}
Event WithRun(DbRunHistory r) {
  Event e;
  e.JobRun = std::move(r);
  return e;
}

// Rows that must decode without error. Expected events use designated initializers, which have to
// follow the declaration order of the fields; fields not named stay zero.
std::vector<DecodeCase> DecodeCases() {
  std::vector<DecodeCase> cases;
  cases.push_back({"JSON null is an empty event", "null", {}});
  cases.push_back({"empty object is an empty event", " {} ", {}});
  cases.push_back({"unknown keys only", R"({"foo":1,"bar":[1,{"x":null}],"FileIDx":"a"})", {}});
  cases.push_back(
      {"one key makes its record present", R"({"chunkid":"c1"})", WithChunk({.ChunkID = "c1"})});
  cases.push_back({"null chunk key: present, all zero", R"({"chunkid":null})", WithChunk({})});
  {
    // The message has one key from each of two records, so both optionals are filled from the same
    // object.
    Event both;
    both.Chunk = ChunkEvent{.ChunkID = "c"};
    both.File = FileEvent{.FileID = "f"};
    cases.push_back(
        {"chunk and file keys: both present", R"({"chunkid":"c","file_id":"f"})", both});
  }
  cases.push_back({"capital FILE_ID", R"({"FILE_ID":"f9"})", WithFile({.FileID = "f9"})});
  // "id" and "POLICYID" match ID and PolicyID despite their case. The null start time leaves
  // StartTime at the zero time, so it need not appear in the expected run.
  cases.push_back({"mixed-case run key", R"({"id":7,"starttime":null,"POLICYID":3})",
                   WithRun({.ID = 7, .PolicyID = 3})});
  // The three bytes are U+212A, which folds to k. They need an ordinary literal, since a raw
  // string would keep the backslashes; the letter i after \xAA is no hex digit and so ends the
  // escape.
  cases.push_back(
      {"KELVIN SIGN folds to k", "{\"chun\xE2\x84\xAAid\":\"k\"}", WithChunk({.ChunkID = "k"})});
  cases.push_back({"LONG S folds to s", "{\"\xC5\xBFize\":5}", WithChunk({.Size = 5})});
  // The bytes C3 AF are an i with diaeresis. Folding ignores case, not accents, so the key is
  // unknown and no record becomes present.
  cases.push_back({"other non-ASCII keys match nothing", "{\"s\xC3\xAFze\":5}", {}});
  cases.push_back(
      {"later duplicate wins", R"({"file_size":1,"file_size":2})", WithFile({.Size = 2})});
  // Both spellings reach the same field, so the null clears the "a" read before. The record stays
  // present because its keys did occur.
  cases.push_back(
      {"later null duplicate zeroes", R"({"file_id":"a","FILE_ID":null})", WithFile({})});
  // A repeated list key starts the list afresh: the result holds just "c", not "a", "b" and "c".
  cases.push_back({"later list replaces earlier",
                   R"({"chunkids":[{"chunkid":"a"},{"chunkid":"b"}],"chunkids":[{"chunkid":"c"}]})",
                   WithFile({.ChunkIDs = {{"c", 0}}})});
  cases.push_back({"nulls leave every kind zero",
                   R"({"is_upload":null,"chunkids":null,"tier_id":null,"agentname":null})",
                   WithFile({})});
  // A null element keeps its place as an all-zero entry, so the list has three elements. Inside
  // elements keys also match regardless of case, and the unknown "x" is skipped.
  cases.push_back(
      {"chunk list: case-insensitive keys, null element",
       R"({"chunkids":[{"chunkid":"a","offset":0},{"CHUNKID":"b","Offset":4096,"x":1},null]})",
       WithFile({.ChunkIDs = {{"a", 0}, {"b", 4096}, {}}})});
  // The largest unsigned 32-bit and 64-bit values and the smallest signed 64-bit value. The
  // failure table below has 4294967296, one past the first, and 18446744073709551616, one past the
  // second.
  cases.push_back({"bounds of every integer width",
                   R"({"targetid":4294967295,"size":18446744073709551615,)"
                   R"("usecount":-9223372036854775808,"isupload":true})",
                   WithChunk({.TargetId = 4294967295u,
                              .Size = 18446744073709551615ull,
                              .Usecount = INT64_MIN,
                              .IsUpload = true})});
  cases.push_back(
      {"u8 upper bound", R"({"EstimateForRecall":255})", WithRun({.EstimateForRecall = 255})});
  // Wide numbers are skipped at the top level, inside a list and inside an object in that list.
  // The first "1e400" is a string and must not be taken for a number, and the last key is an
  // escaped spelling of "foo", which is unknown too.
  cases.push_back(
      {"numbers too wide for the parser under unknown keys",
       R"({"x":"1e400","chunkid":"c","big":123456789012345678901234567890,"l":[1e400,{"y":-1e999}],)"
       R"("fo\u006f":1E+400})",
       WithChunk({.ChunkID = "c"})});
  cases.push_back({"minus zero is zero", R"({"usecount":-0})", WithChunk({})});
  // The expected event is filled by position, so it depends on the declaration order in FileEvent.
  // Neighbouring fields of one type get different values, such as tier 2 and target 3, so that a
  // swap is noticed.
  cases.push_back(
      {"full file event",
       R"({"file_id":"f1","chunkids":[{"chunkid":"c1","offset":-1}],"tier_id":2,"target_id":3,)"
       R"("agentname":"ag","vol_name":"v","target_name":"t","bucket_name":"b","file_size":10,)"
       R"("file_job_id":11,"jobstarttime":"s","jobendtime":"e","is_upload":true,)"
       R"("is_delete":false,"time_stamp":"2024-03-05 17:08:09"})",
       WithFile({"f1",
                 {{"c1", -1}},
                 2,
                 3,
                 "ag",
                 "v",
                 "t",
                 "b",
                 10,
                 11,
                 "s",
                 "e",
                 true,
                 false,
                 "2024-03-05 17:08:09"})});
  // StartTime must keep +05:30 and the .75 fraction, while the null EndTime stays at the zero
  // time.
  cases.push_back({"times keep their offset",
                   R"({"ID":1,"StartTime":"2024-03-05T17:08:09.75+05:30","EndTime":null})",
                   WithRun({.ID = 1, .StartTime = Rfc("2024-03-05T17:08:09.75+05:30")})});
  {
    // "targetid" belongs to the chunk and "target_id" to the file. The values 1 and 2 show that
    // the underscore alone sends each to its own record.
    Event all;
    all.Chunk = ChunkEvent{.TargetId = 1};
    all.File = FileEvent{.TargetId = 2};
    all.Metadata = MetadataEvent{.ParentID = "root", .Isfile = true};
    all.JobRun = DbRunHistory{.Status = "Done"};
    cases.push_back(
        {"all four records side by side",
         R"({"targetid":1,"target_id":2,"parentid":"root","isfile":true,"Status":"Done"})", all});
  }
  cases.push_back({"escapes in texts", R"({"name":"a\"b\\c\n\u00e9\ud83d\ude00"})", [] {
                     Event e;
                     e.Metadata = MetadataEvent{.Name = "a\"b\\c\n\xC3\xA9\xF0\x9F\x98\x80"};
                     return e;
                   }()});
  return cases;
}

TEST(DecodeEvent, WireRules) {
  for (const auto& c : DecodeCases()) {
    Event got;
    // None of the rows expects this name, so a decoder that merged into its target instead of
    // resetting it would fail even on "null" and "{}".
    got.Metadata = MetadataEvent{.Name = "stale"};
    const auto err = DecodeEvent(c.json, got);
    EXPECT_EQ(err, nullptr) << c.name << ": " << errors::Text(err);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(DecodeEvent, FailuresFailTheWholeMessage) {
  struct Case {
    const char* json;
    const char* error;  // expected text, or its start when it ends with '*'
  };
  const Case cases[] = {
      {"", "invalid JSON: *"},
      {"not json", "invalid JSON: *"},
      {R"({"chunkid":"c")", "invalid JSON: *"},
      {R"({"chunkid":"c"} {})", "invalid JSON: *"},
      {"{\"chunkid\":\"\xFF\"}", "invalid JSON: *"},
      {"[]", "an event must be a JSON object, found an array"},
      {R"("text")", "an event must be a JSON object, found a string"},
      {"12", "an event must be a JSON object, found a number"},
      {"true", "an event must be a JSON object, found a bool"},
      {R"({"chunkid":"c","targetid":-1})",
       R"(key "targetid": -1 is out of range for an unsigned 32-bit integer)"},
      {R"({"targetid":4294967296})",
       R"(key "targetid": 4294967296 is out of range for an unsigned 32-bit integer)"},
      {R"({"EstimateForRecall":256})",
       R"(key "EstimateForRecall": 256 is out of range for an unsigned 8-bit integer)"},
      {R"({"file_size":-5})",
       R"(key "file_size": -5 is out of range for an unsigned 64-bit integer)"},
      {R"({"usecount":9223372036854775808})",
       R"(key "usecount": 9223372036854775808 is out of range for a signed 64-bit integer)"},
      {R"({"Size":1.5})", R"(key "Size": 1.5 is not a whole number*)"},
      {R"({"size":1.0})", R"(key "size": 1 is not a whole number*)"},
      {R"({"size":1e3})", R"(key "size": 1000 is not a whole number*)"},
      {R"({"size":18446744073709551616})",
       R"(key "size": number 18446744073709551616 is out of range)"},
      {R"({"siz\u0065":-1e400})", R"(key "size": number -1e400 is out of range)"},
      {R"({"chunkids":[{"offset":1e400}]})", R"(key "chunkids": number 1e400 is out of range)"},
      {R"({"x":1e400,})", "invalid JSON: *"},
      {R"({"x":01})", "invalid JSON: *"},
      {R"({"x":-})", "invalid JSON: *"},
      {R"({"x":1e400 "y":1})", "invalid JSON: *"},
      {R"({"is_upload":"true"})", R"(key "is_upload": expected a bool, found a string)"},
      {R"({"is_upload":1})", R"(key "is_upload": expected a bool, found a number)"},
      {R"({"tier_id":"3"})",
       R"(key "tier_id": expected an unsigned 32-bit integer, found a string)"},
      {R"({"chunkid":5})", R"(key "chunkid": expected a string, found a number)"},
      {R"({"name":{}})", R"(key "name": expected a string, found an object)"},
      {R"({"StartTime":"2024-03-05 17:08:09"})",
       R"(key "StartTime": parsing time "2024-03-05 17:08:09" as RFC 3339: expected the letter T after the date)"},
      {R"({"EndTime":"2024-02-30T00:00:00Z"})",
       R"(key "EndTime": parsing time "2024-02-30T00:00:00Z" as RFC 3339: day out of range)"},
      {R"({"lastupdatetime":12})",
       R"(key "lastupdatetime": expected an RFC 3339 time text, found a number)"},
      {R"({"chunkids":{}})", R"(key "chunkids": expected an array, found an object)"},
      {R"({"chunkids":[{"chunkid":"a"},1]})",
       R"(key "chunkids[1]": expected an object, found a number)"},
      {R"({"chunkids":[{"offset":"x"}]})",
       R"(key "chunkids[0].offset": expected a signed 64-bit integer, found a string)"},
      {R"({"file_id":"f","file_id":7})", R"(key "file_id": expected a string, found a number)"},
  };
  for (const auto& c : cases) {
    Event got;
    // Lets the check for an empty event also prove that earlier content is gone, even when the
    // text cannot be parsed at all.
    got.Chunk = ChunkEvent{.ChunkID = "stale"};
    const auto err = DecodeEvent(c.json, got);
    ASSERT_NE(err, nullptr) << "accepted: " << c.json;
    const std::string_view want = c.error;
    // The star stands for a tail that is not compared, such as the JSON parser's own wording after
    // "invalid JSON: ". It is cut off before the prefix check.
    if (want.ends_with('*')) {
      EXPECT_TRUE(err->Error().starts_with(want.substr(0, want.size() - 1)))
          << c.json << " -> " << err->Error();
    } else {
      EXPECT_EQ(err->Error(), want) << c.json;
    }
    // Holds also when an earlier key was fine: in {"chunkid":"c","targetid":-1} the chunk ID fits,
    // yet the whole event must come back empty.
    EXPECT_TRUE(got.Empty()) << "partial record left after: " << c.json;
  }
}

// Two threads decode different messages at the same time, so state leaking from one call into
// another would turn up as an error or a wrong record.
TEST(DecodeEvent, ThreadsDecodeIndependently) {
  const std::string a = R"({"file_id":"a","file_size":1,"time_stamp":"2024-03-05 17:08:09"})";
  const std::string b = R"({"chunkid":"b","objectid":"o","targetid":7,"isupload":true})";
  Event wantA, wantB;
  // The expected events are decoded before the threads start. A failed ASSERT returns from the
  // test, and returning while a std::thread is still joinable would end the program.
  ASSERT_EQ(DecodeEvent(a, wantA), nullptr);
  ASSERT_EQ(DecodeEvent(b, wantB), nullptr);
  auto run = [](const std::string& json, const Event& want, int& mismatches) {
    for (int i = 0; i < 2000; ++i) {
      Event got;
      // An error and a wrong record both count as one mismatch. Each thread has its own counter,
      // which is read after join, so the counters need no locking.
      if (DecodeEvent(json, got) != nullptr || got != want) ++mismatches;
    }
  };
  int badA = 0, badB = 0;
  // std::thread copies its arguments; std::ref is what lets the lambda raise the counter declared
  // here.
  std::thread ta(run, std::cref(a), std::cref(wantA), std::ref(badA));
  std::thread tb(run, std::cref(b), std::cref(wantB), std::ref(badB));
  ta.join();
  tb.join();
  EXPECT_EQ(badA, 0);
  EXPECT_EQ(badB, 0);
}

// ---- Encoding ----

TEST(EncodeOsFileObj, ZeroFieldsLeftOut) {
  struct Case {
    const char* name;
    OsFileObj doc;
    const char* want;
  };
  // Zero means the field's default: -1 is written, so a time before 1970 is not lost. Leaving out
  // applies to the document's own fields and not to list elements, so one default chunk gives both
  // its keys. In the row with every field, the numbers run from 1 to 7 in table order, so two
  // swapped fields would change the text.
  const Case cases[] = {
      {"empty", {}, "{}"},
      {"only a full path", {.FullPath = "/vol/a/b.txt"}, R"({"fullpath":"/vol/a/b.txt"})"},
      {"only PartialUpload", {.PartialUpload = true}, R"({"up_progress":true})"},
      {"delete",
       {.DownloadJobID = 7, .IsDelete = true, .DownTimestamp = 1709658489},
       R"({"down_job_id":7,"isdelete":true,"downtimestamp":1709658489})"},
      {"recall before 1970",
       {.DownloadJobID = 9, .DownTimestamp = -1},
       R"({"down_job_id":9,"downtimestamp":-1})"},
      {"every field, table order",
       {"f",
        {{"c", 4}},
        1,
        "tn",
        "bn",
        2,
        "ag",
        "vol",
        3,
        4,
        "s",
        "e",
        5,
        "/p",
        true,
        6,
        7,
        true,
        true},
       R"({"fileid":"f","chunkids":[{"chunkid":"c","offset":4}],"targetid":1,"targetname":"tn",)"
       R"("bucketname":"bn","tierid":2,"agentname":"ag","vol_name":"vol","job_id":3,)"
       R"("down_job_id":4,"jobstarttime":"s","jobendtime":"e","size":5,"fullpath":"/p",)"
       R"("isdelete":true,"uptimestamp":6,"downtimestamp":7,"candisplay":true,"up_progress":true})"},
      {"list elements written whole",
       {.ChunkIDs = {{}}},
       R"({"chunkids":[{"chunkid":"","offset":0}]})"},
      {"escaped text", {.FullPath = "a\"b\\\n"}, R"({"fullpath":"a\"b\\\n"})"},
  };
  // Whole texts are compared, which fixes the key order and the absence of blanks as well as the
  // values.
  for (const auto& c : cases) EXPECT_EQ(EncodeOsFileObj(c.doc), c.want) << c.name;
}

TEST(EncodeDbRunHistory, AllKeysAlways) {
  Event e;
  // A single key makes the run present and leaves the other fields zero, which is the input needed
  // to see zero fields being written.
  ASSERT_EQ(DecodeEvent(R"({"ID":42})", e), nullptr);
  // Must come before *e.JobRun, since dereferencing an empty optional is undefined.
  ASSERT_TRUE(e.JobRun);
  EXPECT_EQ(EncodeDbRunHistory(*e.JobRun),
            R"({"ID":42,"Instance":0,"ClTierID":0,"StartTime":"0001-01-01T00:00:00Z",)"
            R"("EndTime":"0001-01-01T00:00:00Z","Status":"","ErrorDetails":"","TriggerSource":"",)"
            R"("StopSource":"","FilesMigrated":0,"DataSize":0,"FilesDeleted":0,)"
            R"("DataSizeDeleted":0,"LastUpdateTime":"0001-01-01T00:00:00Z","EstimatedSpace":0,)"
            R"("EstimateForRecall":0,"PolicyID":0})");
}

TEST(EncodeDbRunHistory, TimesWrittenBackWithOffsetAndFraction) {
  // The ID is the largest unsigned 64-bit value, which a detour through double would round to
  // 18446744073709551616. The times carry padding zeros, a -00:00 offset and a single nanosecond.
  const std::string in =
      R"({"ID":18446744073709551615,"Instance":1,"ClTierID":2,)"
      R"("StartTime":"2024-03-05T17:08:09.750000+05:30","EndTime":"2024-03-05T17:08:09-00:00",)"
      R"("Status":"Completed","ErrorDetails":"none","TriggerSource":"schedule","StopSource":"",)"
      R"("FilesMigrated":3,"DataSize":4,"FilesDeleted":5,"DataSizeDeleted":6,)"
      R"("LastUpdateTime":"2024-03-05T17:08:09.000000001-07:00","EstimatedSpace":7,)"
      R"("EstimateForRecall":255,"PolicyID":4294967295})";
  Event e;
  ASSERT_EQ(DecodeEvent(in, e), nullptr);
  ASSERT_TRUE(e.JobRun);
  const std::string out = EncodeDbRunHistory(*e.JobRun);
  // The text is not the input again: .750000 is shortened to .75 and -00:00 becomes Z, while the
  // nanosecond and the -07:00 offset survive. The empty StopSource is written too.
  EXPECT_EQ(out, R"({"ID":18446744073709551615,"Instance":1,"ClTierID":2,)"
                 R"("StartTime":"2024-03-05T17:08:09.75+05:30","EndTime":"2024-03-05T17:08:09Z",)"
                 R"("Status":"Completed","ErrorDetails":"none","TriggerSource":"schedule",)"
                 R"("StopSource":"","FilesMigrated":3,"DataSize":4,"FilesDeleted":5,)"
                 R"("DataSizeDeleted":6,"LastUpdateTime":"2024-03-05T17:08:09.000000001-07:00",)"
                 R"("EstimatedSpace":7,"EstimateForRecall":255,"PolicyID":4294967295})");
  Event again;
  ASSERT_EQ(DecodeEvent(out, again), nullptr);
  // Reading the shortened text gives the same event, so the encoder changed the spelling of the
  // times but not their values.
  EXPECT_EQ(again, e);
}

// ---- Decoding a stored per-file document ----

TEST(DecodeOsFileObj, RoundTripAndAbsentKeys) {
  // No field is zero, on purpose for the round trip: a zero field is left out by the encoder and
  // reads back as zero, so losing it would go unnoticed. The negative UpTimestamp checks that the
  // sign is kept.
  const OsFileObj full{"f", {{"c", 4}}, 1, "tn", "bn", 2,  "ag", "vol", 3,   4,
                       "s", "e",        5, "/p", true, -6, 7,    true,  true};
  OsFileObj got;
  ASSERT_EQ(DecodeOsFileObj(EncodeOsFileObj(full), got), nullptr);
  EXPECT_EQ(got, full);

  // Starting from a full document shows that absent keys become zero instead of keeping their old
  // values. "SIZE" matches regardless of case, null clears isdelete, and the unknown list is
  // ignored.
  got = full;
  ASSERT_EQ(DecodeOsFileObj(R"({"fullpath":"/x","SIZE":9,"isdelete":null,"other":[1]})", got),
            nullptr);
  EXPECT_EQ(got, (OsFileObj{.Size = 9, .FullPath = "/x"}));

  got = full;
  // JSON null counts as a document without keys: it succeeds and still resets the target.
  ASSERT_EQ(DecodeOsFileObj("null", got), nullptr);
  EXPECT_EQ(got, OsFileObj{});
}

TEST(DecodeOsFileObj, BadFieldKeepsTheRest) {
  OsFileObj got;
  // Two fields fail at first, size with a text and uptimestamp with a fraction, and each is set by
  // a later duplicate that fits. Reading goes on past both errors, so tierid is filled as well.
  const auto err = DecodeOsFileObj(
      R"({"fileid":"f","size":"big","tierid":3,"uptimestamp":1.5,"size":10,"uptimestamp":2})", got);
  ASSERT_NE(err, nullptr);
  // The error is the first one met, about size, even though uptimestamp failed later and size
  // ended up with the good value 10.
  EXPECT_EQ(err->Error(), R"(key "size": expected an unsigned 64-bit integer, found a string)");
  EXPECT_EQ(got, (OsFileObj{.FileID = "f", .TierID = 3, .Size = 10, .UpTimestamp = 2}));

  // The size exceeds 18446744073709551615, the unsigned 64-bit maximum, so it fails and stays
  // zero. The wide number under the unknown "x" is ignored. The TierID of 3 left from the call
  // above must be gone.
  ASSERT_NE(DecodeOsFileObj(R"({"fileid":"f","size":99999999999999999999,"x":1e400})", got),
            nullptr);
  EXPECT_EQ(got, (OsFileObj{.FileID = "f"}));

  // A bad later duplicate leaves the field zero, not the earlier value.
  ASSERT_NE(DecodeOsFileObj(R"({"size":10,"size":-1})", got), nullptr);
  EXPECT_EQ(got, OsFileObj{});

  // Leniency covers single fields only. Text that does not parse, or whose top level is neither an
  // object nor null, fails and leaves the document empty.
  for (const char* bad : {"", "{", "[]", "\"x\""}) {
    got.FileID = "stale";
    EXPECT_NE(DecodeOsFileObj(bad, got), nullptr) << bad;
    EXPECT_EQ(got, OsFileObj{}) << bad;
  }
}

// ---- Rendering in log lines ----

TEST(Render, RecordsThroughSprintf) {
  const ChunkEvent chunk{"c1", "o1", 3, "tn", "bn", 4096, -1, true, "ts"};
  // %+v labels values with the first name in the field table, TargetId, and not with the JSON key
  // targetid.
  EXPECT_EQ(logging::Sprintf("***Varnix*** : ChunkEvent : %+v ", chunk),
            "***Varnix*** : ChunkEvent : {ChunkID:c1 ObjectID:o1 TargetId:3 TargetName:tn "
            "BucketName:bn Size:4096 Usecount:-1 IsUpload:true Timestamp:ts} ");
  // %v gives the values alone, in table order and separated by single blanks.
  EXPECT_EQ(logging::Sprintf("%v", chunk), "{c1 o1 3 tn bn 4096 -1 true ts}");

  const FileEvent file{.FileID = "f", .ChunkIDs = {{"a", 0}, {"b", 8}}, .IsUpload = true};
  // Lists are put in square brackets with their elements rendered in the same style. An empty text
  // leaves nothing after its colon, as in "AgentName: VolName:".
  EXPECT_EQ(logging::Sprintf("%+v", file),
            "{FileID:f ChunkIDs:[{ChunkID:a Offset:0} {ChunkID:b Offset:8}] TierID:0 TargetId:0 "
            "AgentName: VolName: TargetName: BucketName: Size:0 JobID:0 JobStartTime: "
            "JobEndTime: IsUpload:true IsDelete:false Time:}");

  const DbRunHistory run{
      .ID = 9, .StartTime = Rfc("2024-03-05T17:08:09.5+01:00"), .EstimateForRecall = 200};
  // EstimateForRecall is a uint8_t, which must appear as the number 200 and not as a character.
  // Times use their RFC 3339 text, and an unset one shows the year 1 instant.
  EXPECT_EQ(logging::Sprintf("%+v", run),
            "{ID:9 Instance:0 ClTierID:0 StartTime:2024-03-05T17:08:09.5+01:00 "
            "EndTime:0001-01-01T00:00:00Z Status: ErrorDetails: TriggerSource: StopSource: "
            "FilesMigrated:0 DataSize:0 FilesDeleted:0 DataSizeDeleted:0 "
            "LastUpdateTime:0001-01-01T00:00:00Z EstimatedSpace:0 EstimateForRecall:200 "
            "PolicyID:0}");

  const OsFileObj doc{.FileID = "f", .Size = 5, .FullPath = "/p", .PartialUpload = true};
  // Empty texts still take their place between blanks, hence the three blanks in a row: after
  // TargetID 0 come an empty TargetName and an empty BucketName before TierID 0.
  EXPECT_EQ(logging::Sprintf("***Varnix***: Unable to update tier for file: %v ", doc),
            "***Varnix***: Unable to update tier for file: {f [] 0   0   0 0   5 /p false 0 0 "
            "false true} ");
  const MetadataEvent meta{"id", "root", "n", 3, true};
  EXPECT_EQ(
      logging::Sprintf("Failed to process Metadata event with Offset %v: %v", int64_t{12}, meta),
      "Failed to process Metadata event with Offset 12: {id root n 3 true}");
}

TEST(FileInfoSourceIncludes, IsTheFifteenKeyArray) {
  // Owns the parsed document. The string views collected in got point into it, so it has to live
  // until the final comparison.
  simdjson::dom::parser parser;
  simdjson::dom::array keys;
  ASSERT_EQ(parser.parse(std::string(FileInfoSourceIncludes)).get(keys), simdjson::SUCCESS);
  std::vector<std::string_view> got;
  // value() throws when an element is not a string, which fails the test.
  for (auto k : keys) got.push_back(k.get_string().value());
  // Order counts as well as content. These are JSON keys from the OsFileObj table; chunkids,
  // targetid, jobstarttime and jobendtime are the ones not asked for, so a document limited to
  // this list decodes with those four fields zero.
  EXPECT_EQ(got, (std::vector<std::string_view>{
                     "agentname", "targetname", "bucketname", "vol_name", "fileid", "isdelete",
                     "downtimestamp", "uptimestamp", "size", "tierid", "job_id", "down_job_id",
                     "fullpath", "candisplay", "up_progress"}));
}

}  // namespace
}  // namespace varnix::events
