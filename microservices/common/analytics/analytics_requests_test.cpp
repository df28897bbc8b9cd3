/*
 * Pins the exact text that the request types produce for the document store: method, escaped path
 * and body from Wire(), and the two-line action and document form from Bulk(). Expected strings
 * are written out in full, so a changed blank or key order fails here even when the JSON would
 * mean the same. The later tests cover what travels beside the text, namely the stop token and the
 * remaining time, and the refusal of an empty document id by Validate(). The requests are built in
 * memory and nothing is sent.
 */
#include <gtest/gtest.h>
#include <simdjson.h>

#include "microservices/common/analytics/bulkRequests.h"
#include "microservices/common/analytics/docRequests.h"
#include "microservices/common/analytics/indexRequests.h"

namespace varnix::analytics {
namespace {

// Escaping works on bytes, not characters: each byte outside the kept set becomes a percent sign
// and two upper-case hex digits, so the two UTF-8 bytes of one accented letter give two escapes.
// The input with a zero byte is built with an explicit length of 2, because a plain C string would
// end at that byte.
TEST(PathSegment, EscapesEverythingButTheKeptCharacters) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"file-0042-ab", "file-0042-ab"},
      {"AZaz09-_.~$&+:=@", "AZaz09-_.~$&+:=@"},
      {"a/b", "a%2Fb"},
      {"a b", "a%20b"},
      {"?#%", "%3F%23%25"},
      {"a\"b", "a%22b"},
      {"\xC3\xA9", "%C3%A9"},
      {std::string("\0\x7f", 2), "%00%7F"},
      {"..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapePathSegment(c.in), c.out) << c.in;
}

TEST(WireForm, MethodsPathsAndBodies) {
  // The slash in this id has to arrive as %2F; left raw, it would split the id into two path
  // segments.
  OSInsertRequest insert{"reporting_cache", "chunk/1", R"({"Type":"chunk"})"};
  OSInsertRequest versioned{"reporting_cache", "chunk/1", R"({"Type":"chunk"})"};
  // The largest unsigned 64-bit value: passing through a signed type on the way to the path would
  // turn it into -1.
  versioned.Version = 18446744073709551615u;
  OSGetRequest get{"reporting_cache", "dir 7"};
  OSUpsertRequest upsert{"reporting_fileinfo", "f-1", R"({"size":3})"};
  OSConditionalUpdateRequest update{"reporting_fileinfo", "f 2", R"({"isdelete":false})",
                                    SeqNoTerm{41, 3}, R"(["isdelete"])"};
  // Sequence number 0 is a real condition and must still be written to the path. Without a list of
  // source fields the body holds "doc" alone.
  OSConditionalUpdateRequest bare{"reporting_fileinfo", "f", "{}", SeqNoTerm{0, 1}};
  OSIndexExistsRequest exists{"reporting_jobinfo"};
  OSIndexCreateRequest create{"reporting_jobinfo", R"({"mappings":{}})"};
  OSIndexDeleteRequest del{"reporting_tierinfo"};

  struct Case {
    OSRequest* r;
    std::string method, path, body;
  } cases[] = {
      // Documents live under _doc: there is no {index}/{id} document endpoint.
      {&insert, "POST", "reporting_cache/_doc/chunk%2F1", R"({"Type":"chunk"})"},
      {&versioned, "POST",
       "reporting_cache/_doc/chunk%2F1?version=18446744073709551615&version_type=external",
       R"({"Type":"chunk"})"},
      {&get, "GET", "reporting_cache/_doc/dir%207", ""},
      {&upsert, "POST", "reporting_fileinfo/_update/f-1",
       R"({"doc" : {"size":3},"doc_as_upsert" : true})"},
      // A conditional update is no upsert: the store refuses the two together.
      {&update, "POST", "reporting_fileinfo/_update/f%202?if_seq_no=41&if_primary_term=3",
       R"({"doc" : {"isdelete":false}, "_source" : {"includes" : ["isdelete"]}})"},
      {&bare, "POST", "reporting_fileinfo/_update/f?if_seq_no=0&if_primary_term=1",
       R"({"doc" : {}})"},
      {&exists, "HEAD", "reporting_jobinfo", ""},
      {&create, "PUT", "reporting_jobinfo", R"({"mappings":{}})"},
      {&del, "DELETE", "reporting_tierinfo", ""},
  };
  for (const auto& c : cases) {
    const WireRequest w = c.r->Wire();
    EXPECT_EQ(w.method, c.method);
    EXPECT_EQ(w.path, c.path);
    EXPECT_EQ(w.body, c.body) << c.path;
    // No request in the table sets a Stop or Deadline, so the wire form has no time limit and a
    // token that can never be stopped.
    EXPECT_FALSE(w.timeLimit.has_value()) << c.path;
    EXPECT_FALSE(w.stop.stop_possible()) << c.path;
  }
  // The version goes in the path only: the bulk form stays a plain "create".
  EXPECT_EQ(versioned.Bulk(), insert.Bulk());
}

// Deadline is a point in time, while the wire form carries a duration, so Wire() has to subtract
// the current time. With the manual clock the result is exact: 2500 ms set, 500 ms passed, 2000 ms
// left.
TEST(WireForm, DocumentRequestsCarryTheirStopAndDeadline) {
  clk::ManualClock clock;
  clk::ScopedClock scoped(clock);
  OSInsertRequest insert{"reporting_cache", "c", "{}"};
  OSGetRequest get{"reporting_cache", "c"};
  OSUpsertRequest upsert{"reporting_fileinfo", "f", "{}"};
  OSConditionalUpdateRequest update{"reporting_fileinfo", "f", "{}", SeqNoTerm{0, 1}};
  struct Case {
    OSRequest* r;
    // Points into the concrete request, so that one loop can set members which it reaches without
    // knowing the request's type.
    std::stop_token* stop;
    std::optional<clk::MonoTime>* deadline;
  } cases[] = {
      {&insert, &insert.Stop, &insert.Deadline},
      {&get, &get.Stop, &get.Deadline},
      {&upsert, &upsert.Stop, &upsert.Deadline},
      {&update, &update.Stop, &update.Deadline},
  };
  for (const auto& c : cases) {
    std::stop_source source;
    *c.stop = source.get_token();
    *c.deadline = clock.MonoNow() + std::chrono::milliseconds(2500);
    clock.Advance(std::chrono::milliseconds(500));
    const WireRequest w = c.r->Wire();
    EXPECT_EQ(w.timeLimit, std::chrono::milliseconds(2000)) << w.path;
    EXPECT_FALSE(w.stop.stop_requested());
    // The stop is requested after Wire() has returned. Seeing it through w.stop shows that the
    // wire form shares the stop state instead of recording its value once.
    source.request_stop();
    EXPECT_TRUE(w.stop.stop_requested()) << w.path;
  }
}

TEST(WireForm, UpsertBodyWithSourceIncludes) {
  OSUpsertRequest r{"reporting_fileinfo", "f", R"({"a":1})", R"(["fileid","size"])"};
  EXPECT_EQ(
      r.Body(),
      R"({"doc" : {"a":1},"doc_as_upsert" : true, "_source" : {"includes" : ["fileid","size"]}})");
  // The list of source fields is spliced in as JSON text, so parsing checks that braces and commas
  // still balance around it.
  simdjson::dom::parser p;
  EXPECT_EQ(p.parse(r.Body()).error(), simdjson::SUCCESS);
}

TEST(WireForm, BulkLinePairs) {
  // Both lines end in a newline, the last one included, since the bulk format is delimited by
  // newlines.
  OSInsertRequest insert{"reporting_cache", "c1", R"({"x":1})"};
  EXPECT_EQ(insert.Bulk(),
            "{\"create\":{\"_index\":\"reporting_cache\",\"_id\":\"c1\"}}\n{\"x\":1}\n");

  // Every update action may be re-applied on a version conflict; its document line is the
  // request's body.
  OSUpsertRequest upsert{"reporting_fileinfo", "f-9", R"({"size":3})", R"(["size"])"};
  EXPECT_EQ(upsert.Bulk(),
            "{\"update\":{\"_index\":\"reporting_fileinfo\",\"_id\":\"f-9\","
            "\"retry_on_conflict\":3}}\n" +
                upsert.UpsertBody() + "\n");

  // A quote, a backslash or a control character in an id cannot end the "_id" value.
  OSUpsertRequest odd{"reporting_fileinfo", "a\"b\\c\nd/e", R"({})"};
  const std::string lines = odd.Bulk();
  // Cuts at the first newline. If the id's own newline were written raw, the cut would fall inside
  // the id and the parse below would fail.
  const std::string action = lines.substr(0, lines.find('\n'));
  simdjson::dom::parser p;
  auto doc = p.parse(action);
  ASSERT_EQ(doc.error(), simdjson::SUCCESS) << action;
  // The slash comes back as it was: ids in a bulk line are escaped for JSON, not for a path.
  EXPECT_EQ(std::string(doc["update"]["_id"].get_string().value()), "a\"b\\c\nd/e");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);

  // A conditional update carries its condition instead of retries; its document line is the
  // request's body.
  OSConditionalUpdateRequest update{"reporting_fileinfo", "f-9", R"({"up_progress":true})",
                                    SeqNoTerm{12, 2}, R"(["size"])"};
  EXPECT_EQ(update.Bulk(),
            "{\"update\":{\"_index\":\"reporting_fileinfo\",\"_id\":\"f-9\","
            "\"if_seq_no\":12,\"if_primary_term\":2}}\n" +
                update.Body() + "\n");
}

// Validate() returns null for a usable request. Index requests have no document id, so the rule
// must not reach them, as the last check shows.
TEST(WireForm, DocumentRequestsWithoutIdAreRefused) {
  OSInsertRequest insert{"reporting_cache", "", "{}"};
  OSGetRequest get{"reporting_cache", ""};
  OSUpsertRequest upsert{"reporting_fileinfo", "", "{}"};
  OSConditionalUpdateRequest update{"reporting_fileinfo", "", "{}", SeqNoTerm{0, 1}};
  for (OSRequest* r : std::initializer_list<OSRequest*>{&insert, &get, &upsert, &update}) {
    auto err = r->Validate();
    ASSERT_NE(err, nullptr);
    EXPECT_NE(err->Error().find("the document id is empty"), std::string::npos) << err->Error();
  }
  OSUpsertRequest ok{"reporting_fileinfo", "x", "{}"};
  EXPECT_EQ(ok.Validate(), nullptr);
  OSIndexExistsRequest exists{"reporting_cache"};
  EXPECT_EQ(exists.Validate(), nullptr);
}

}  // namespace
}  // namespace varnix::analytics
