/*
 * Checks how the store's JSON answers are decoded into typed records, and how failed HTTP statuses
 * become errors. The decoders return null on success and fill the record passed in; optional parts
 * stay empty when the answer lacks them, so the tests assert presence before they dereference.
 * Keys are matched leniently, while values of the wrong JSON type are refused. Single answers,
 * bulk answers with their items, and document fetches are covered in turn.
 */
#include <gtest/gtest.h>

#include "microservices/common/analytics/types.h"
#include "shared/logging/format.h"

namespace varnix::analytics {
namespace {

// The text ends in a blank after the code, which is part of the expected string.
TEST(UnsuccessfulStatusCodeError, TextCarriesReasonPhraseAndCode) {
  struct Case {
    int code;
    std::string text;
  } cases[] = {
      {404, "Request to open search failed with status: Not Found and code: 404 "},
      {409, "Request to open search failed with status: Conflict and code: 409 "},
      {304, "Request to open search failed with status: Not Modified and code: 304 "},
      {429, "Request to open search failed with status: Too Many Requests and code: 429 "},
      {503, "Request to open search failed with status: Service Unavailable and code: 503 "},
      // No reason phrase: two blanks after "status:".
      {599, "Request to open search failed with status:  and code: 599 "},
  };
  for (const auto& c : cases) {
    errors::Error err = std::make_shared<UnsuccessfulStatusCodeError>(c.code);
    EXPECT_EQ(err->Error(), c.text);
    EXPECT_TRUE(IsStatus(err, c.code));
    EXPECT_FALSE(IsStatus(err, c.code + 1));
  }
  // An error with the very same text but another type is no match: IsStatus goes by the error's
  // type and code, not by its message. A null error matches no status either.
  EXPECT_FALSE(IsStatus(errors::New("Request to open search failed with status: Not Found and "
                                    "code: 404 "),
                        404));
  EXPECT_FALSE(IsStatus(nullptr, 404));
}

// The cases sit at the edges of the table, 100 and 511, just outside them, and in gaps such as
// 209, which follows the known 208. A code without a phrase gives an empty text, not a failure.
TEST(StatusText, PhrasesAtTheEndsAndGapsOfTheTable) {
  struct Case {
    int code;
    std::string_view text;
  } cases[] = {
      {100, "Continue"},
      {511, "Network Authentication Required"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {418, "I'm a teapot"},
      // Codes without a phrase: outside the table and in its gaps.
      {0, ""},
      {-1, ""},
      {99, ""},
      {512, ""},
      {209, ""},
      {306, ""},
      {427, ""},
      {509, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusText(c.code), c.text) << c.code;
}

TEST(MaybeInternalResponse, DecodesDocumentAnswer) {
  MaybeInternalResponse r;
  ASSERT_EQ(DecodeMaybeInternalResponse(
                R"({"_index":"idx","_id":"1","_version":3,"result":"created",)"
                R"("_shards":{"total":2,"successful":1,"failed":0},"_seq_no":0,"status":201})",
                r),
            nullptr);
  // Stops the test here if the part is absent, because the checks below dereference it.
  ASSERT_TRUE(r.Internal.has_value());
  EXPECT_FALSE(r.Error.has_value());
  EXPECT_EQ(r.Internal->Index, "idx");
  EXPECT_EQ(r.Internal->ID, "1");
  EXPECT_EQ(r.Internal->Version, 3);
  EXPECT_EQ(r.Internal->Result, "created");
  EXPECT_EQ(r.Internal->Status, 201);
  EXPECT_EQ(r.Internal->Shards.Total, 2);
  EXPECT_EQ(r.Internal->Shards.Successful, 1);
}

// The bytes C5 BF are the UTF-8 form of the long s, which Unicode case folding maps to a plain
// "s". Lowering ASCII letters alone would therefore miss "_shards" and "status" when spelled with
// it.
TEST(MaybeInternalResponse, KeysMatchIgnoringCase) {
  MaybeInternalResponse r;
  // Upper case, mixed case, and the long s for "s"; an unknown key is ignored.
  ASSERT_EQ(DecodeMaybeInternalResponse(
                "{\"_INDEX\":\"a\",\"Result\":\"noop\",\"_SHARDS\":{\"FAILED\":4},"
                "\"\xE2\x80\x8A\":1,\"ERROR\":{\"ROOT_CAUSE\":[{\"TYPE\":\"t\"}],"
                "\"reason\":\"r\"},\"_\xC5\xBFhards\":{\"total\":9}}",
                r),
            nullptr);
  ASSERT_TRUE(r.Internal.has_value());
  EXPECT_EQ(r.Internal->Index, "a");
  EXPECT_EQ(r.Internal->Result, "noop");
  EXPECT_EQ(r.Internal->Shards.Total, 9);  // the long-s key names "_shards" too: merged
  // The first "_SHARDS" object set Failed to 4 and the later one names only the total. Keeping the
  // 4 shows that a repeated key updates the existing record instead of replacing it.
  EXPECT_EQ(r.Internal->Shards.Failed, 4);
  ASSERT_TRUE(r.Error.has_value());
  ASSERT_EQ(r.Error->RootCause.size(), 1u);
  EXPECT_EQ(r.Error->RootCause[0].Type, "t");
  EXPECT_EQ(r.Error->Reason, "r");

  OSBulkResponse b;
  ASSERT_EQ(DecodeOSBulkResponse("{\"ERRORS\":true,\"\xC5\xBFtatus\":7,\"items\":[]}", b), nullptr);
  EXPECT_TRUE(b.Errors);
  EXPECT_EQ(b.Status, 7);
}

// Internal and Error are decided separately: an unknown key creates neither, an "_id" is enough
// for Internal without any result, and an "error" of null counts as absent. A top-level null is
// accepted like an empty object.
TEST(MaybeInternalResponse, OptionalPartsStayAbsent) {
  struct Case {
    const char* body;
    bool internal;
    bool error;
  } cases[] = {
      {R"({})", false, false},
      {R"({"took":3,"acknowledged":true})", false, false},  // unknown keys only
      {R"({"error":null})", false, false},
      {R"({"error":{"type":"x"}})", false, true},
      {R"({"found":false,"_id":"7"})", true, false},
      {R"(null)", false, false},
  };
  for (const auto& c : cases) {
    MaybeInternalResponse r;
    ASSERT_EQ(DecodeMaybeInternalResponse(c.body, r), nullptr) << c.body;
    EXPECT_EQ(r.Internal.has_value(), c.internal) << c.body;
    EXPECT_EQ(r.Error.has_value(), c.error) << c.body;
  }
}

// Values are not converted to fit: "3" is no number and 1.5 is not rounded. The version
// 18446744073709551615 lies above 9223372036854775807, the largest signed 64-bit value, and must
// fail rather than wrap.
TEST(MaybeInternalResponse, RejectsMalformedAndMistypedAnswers) {
  const char* bodies[] = {
      "",                                          // nothing
      "not json",                                  // not JSON
      R"({"_index":"a")",                          // cut off
      R"([1,2])",                                  // not an object
      R"({"_version":"3"})",                       // text for a number
      R"({"_version":1.5})",                       // fraction for an integer
      R"({"_version":18446744073709551615})",      // too large for a signed integer
      R"({"result":7})",                           // number for a text
      R"({"error":"no handler found for uri"})",   // text for the error record
      R"({"error":{"root_cause":{"type":"x"}}})",  // object for a list
      R"({"_shards":{"failed":true}})",            // bool for a number
  };
  for (const char* body : bodies) {
    MaybeInternalResponse r;
    EXPECT_NE(DecodeMaybeInternalResponse(body, r), nullptr) << body;
  }
}

// An item's place in the list is what ties it to the action that caused it, so entries that are
// null or of an unused kind must keep their slot: five entries in, five items out. "create" fills
// Insert and "update" fills Upsert.
TEST(OSBulkResponse, DecodesItemsInOrder) {
  const std::string body =
      R"({"took":5,"errors":true,"items":[)"
      R"({"create":{"_index":"c","_id":"1","status":409,"error":{"type":"version_conflict_engine_exception","reason":"exists","index":"c","shard":"0"}}},)"
      R"({"update":{"_index":"reporting_fileinfo","_id":"f1","_version":2,"result":"updated",)"
      R"("_shards":{"total":2,"successful":1,"failed":0},"_seq_no":1,"_primary_term":1,)"
      R"("get":{"_seq_no":1,"_primary_term":1,"found":true,"_source":{"fileid":"f1", "size" : 10,"a":[1,{"b":null}]}},"status":200}},)"
      R"({"update":{"_index":"x","_id":"2","status":429,"error":{"type":"es_rejected_execution_exception","reason":"busy"}}},)"
      R"({"delete":{"_index":"x"}},)"
      R"(null]})";
  OSBulkResponse r;
  ASSERT_EQ(DecodeOSBulkResponse(body, r), nullptr);
  // Errors says that some item failed, while Error is for a refusal of the whole request. Here two
  // items fail, with 409 and 429, and Error stays empty.
  EXPECT_TRUE(r.Errors);
  EXPECT_FALSE(r.Error.has_value());
  ASSERT_EQ(r.Items.size(), 5u);

  ASSERT_TRUE(r.Items[0].Insert.has_value());
  EXPECT_FALSE(r.Items[0].Upsert.has_value());
  ASSERT_TRUE(r.Items[0].Insert->Maybe.has_value());
  ASSERT_TRUE(r.Items[0].Insert->Maybe->Error.has_value());
  EXPECT_EQ(r.Items[0].Insert->Maybe->Error->Type, "version_conflict_engine_exception");
  EXPECT_EQ(ItemStatus(r.Items[0]), 409);

  ASSERT_TRUE(r.Items[1].Upsert.has_value());
  const auto& up = *r.Items[1].Upsert;
  // Both levels are optional, so both are tested before the checks below reach through them.
  ASSERT_TRUE(up.Maybe && up.Maybe->Internal);
  EXPECT_EQ(up.Maybe->Internal->Index, "reporting_fileinfo");
  EXPECT_EQ(up.Maybe->Internal->Result, "updated");
  EXPECT_FALSE(up.Maybe->Error.has_value());
  EXPECT_TRUE(up.Get.Found);
  // The raw source, compact, with every value kept.
  EXPECT_EQ(up.Get.Source, R"({"fileid":"f1","size":10,"a":[1,{"b":null}]})");
  EXPECT_EQ(up.Get.At.SeqNo, 1);
  EXPECT_EQ(up.Get.At.PrimaryTerm, 1);
  EXPECT_EQ(ItemStatus(r.Items[1]), 200);

  // A failed update has no "get" object. Upsert is still set, and its Get keeps the defaults: not
  // found, no source, no known position.
  EXPECT_EQ(ItemStatus(r.Items[2]), 429);
  EXPECT_FALSE(r.Items[2].Upsert->Get.Found);
  EXPECT_TRUE(r.Items[2].Upsert->Get.Source.empty());
  EXPECT_FALSE(r.Items[2].Upsert->Get.At.Known()) << "an answer without a document tells none";

  // Neither part.
  EXPECT_FALSE(r.Items[3].Insert.has_value());
  EXPECT_FALSE(r.Items[3].Upsert.has_value());
  EXPECT_FALSE(r.Items[4].Insert.has_value());
  // With neither part present there is no status to read, and 0 stands for that.
  EXPECT_EQ(ItemStatus(r.Items[4]), 0);
}

// Known() must not be a test for a non-zero sequence number, since 0 with primary term 1 is a
// valid position. A null "_seq_no" is read like a missing one and leaves the unassigned value.
TEST(GetT, DecodesADocumentFetch) {
  struct Case {
    const char* body;
    bool found;
    std::string source;
    int64_t seqNo, primaryTerm;
    bool known;
  } cases[] = {
      {R"({"_index":"i","_id":"1","_version":3,"_seq_no":7,"_primary_term":2,"found":true,)"
       R"("_source":{"a":1}})",
       true, R"({"a":1})", 7, 2, true},
      {R"({"_index":"i","_id":"1","found":false})", false, "", kUnassignedSeqNo,
       kUnassignedPrimaryTerm, false},
      // The first write of a shard has sequence number 0.
      {R"({"_seq_no":0,"_primary_term":1,"found":true,"_source":{}})", true, "{}", 0, 1, true},
      {R"({"_seq_no":null,"found":true,"_source":{}})", true, "{}", kUnassignedSeqNo,
       kUnassignedPrimaryTerm, false},
  };
  for (const auto& c : cases) {
    // Adds the body to the failure messages in this pass, as the checks below do not print it
    // themselves.
    SCOPED_TRACE(c.body);
    GetT got;
    ASSERT_EQ(DecodeGetT(c.body, got), nullptr);
    EXPECT_EQ(got.Found, c.found);
    EXPECT_EQ(got.Source, c.source);
    EXPECT_EQ(got.At.SeqNo, c.seqNo);
    EXPECT_EQ(got.At.PrimaryTerm, c.primaryTerm);
    EXPECT_EQ(got.At.Known(), c.known);
  }
  // Null is tolerated for this field, but a number written as text is still an error.
  GetT bad;
  EXPECT_NE(DecodeGetT(R"({"_seq_no":"7"})", bad), nullptr);
}

// When the store refuses a whole bulk request, it answers with one error and a status at the top
// and no "items" key. Decoding still succeeds, so a caller has to look at Error and not only at
// the returned value.
TEST(OSBulkResponse, TopLevelError) {
  OSBulkResponse r;
  ASSERT_EQ(
      DecodeOSBulkResponse(
          R"({"error":{"root_cause":[{"type":"action_request_validation_exception","reason":"Validation Failed: 1: id is missing;"}],"type":"action_request_validation_exception","reason":"Validation Failed: 1: id is missing;"},"status":400})",
          r),
      nullptr);
  ASSERT_TRUE(r.Error.has_value());
  EXPECT_EQ(r.Status, 400);
  EXPECT_TRUE(r.Items.empty());
  // Pins the printed form of the record, with field names and the nested root cause list, as it
  // would appear in formatted text.
  EXPECT_EQ(logging::Sprintf("%+v", *r.Error),
            "{RootCause:[{Type:action_request_validation_exception Reason:Validation Failed: 1: "
            "id is missing;}] Type:action_request_validation_exception Reason:Validation "
            "Failed: 1: id is missing;}");
}

// The type rules hold at each depth, down to "found" inside an update's "get", where 1 does not
// pass for true. A number in the item list is refused, although a null entry is accepted there.
TEST(OSBulkResponse, RejectsMistypedFields) {
  const char* bodies[] = {
      R"({"errors":"true"})",         R"({"items":{}})",
      R"({"items":[{"update":[]}]})", R"({"items":[{"update":{"get":{"found":1}}}]})",
      R"({"status":"400"})",          R"({"items":[1]})",
  };
  for (const char* body : bodies) {
    OSBulkResponse r;
    EXPECT_NE(DecodeOSBulkResponse(body, r), nullptr) << body;
  }
}

}  // namespace
}  // namespace varnix::analytics
