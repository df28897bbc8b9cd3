// The stand-in's answers over real HTTP, one row per call and outcome, checked against how
// OpenSearch 2.x answers (status, body with its key order, notable headers).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "tools/opensearch-standin/standin.h"

namespace varnix::standin {
namespace {

struct Req {
  // Compared as text in Send, in capitals; a method Send does not list is sent as POST unless the
  // request goes through SendRaw.
  std::string method;
  std::string path;
  std::string body;
  std::string contentType = "application/json";  // "-" sends no Content-Type header
};

// A request with a body but no Content-Type header, which httplib's client cannot send.
httplib::Result SendRaw(int port, const Req& r) {
  // A blocking socket used for this one exchange; both ways out of the function close it.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect gives a result without a response. It tests as false, so the caller's
  // ASSERT_TRUE stops there instead of reading a status that does not exist.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return httplib::Result(nullptr, httplib::Error::Connection);
  }
  // "Connection: close" is needed by the read loop below, which takes the end of the stream as the
  // end of the answer; on a kept-alive connection it would block until the server's idle timeout
  // of 30 seconds. Method and path go out exactly as given, which is how TRACE reaches the server.
  const std::string text = r.method + " " + r.path +
                           " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                           "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body;
  (void)!write(fd, text.data(), text.size());
  std::string answer;
  char buf[4096];
  // The answer may arrive in several pieces, so it is collected until read gives 0 because the
  // server closed the connection, or -1 on an error.
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
  close(fd);
  auto res = std::make_unique<httplib::Response>();
  // The status is taken by position: "HTTP/1.1 " is nine characters long, so in "HTTP/1.1 405 ..."
  // the three characters from index 9 are "405".
  res->status = std::atoi(answer.substr(9, 3).c_str());
  // The first empty line parts the head from the body, and the 4 added below skips its two line
  // ends. The body is whatever follows up to the close of the connection; Content-Length is not
  // consulted.
  const size_t split = answer.find("\r\n\r\n");
  res->body = answer.substr(split + 4);
  const std::string head = answer.substr(0, split);
  // The search is case-sensitive and depends on the server writing the header name in this
  // spelling.
  const size_t ct = head.find("Content-Type: ");
  if (ct != std::string::npos) {
    // 14 is the length of "Content-Type: ". The value runs up to the next line end; if this is the
    // last header, find gives npos, the count stays far larger than what is left, and substr takes
    // the rest of the head.
    res->set_header("Content-Type", head.substr(ct + 14, head.find("\r\n", ct) - ct - 14));
  }
  // Using httplib's own result type lets callers treat both ways of sending alike. Content-Type is
  // the one header copied over, so a row sent this way cannot check another one through its header
  // field.
  return httplib::Result(std::move(res), httplib::Error::Success);
}

// The port matters only for a request without a Content-Type, since the client already knows its
// own. CheckRows passes it for the call but not for setup requests, so a setup request has to
// carry a Content-Type.
httplib::Result Send(httplib::Client& c, const Req& r, int port = 0) {
  if (r.contentType == "-") return SendRaw(port, r);
  httplib::Headers headers;
  if (r.contentType != "-") headers.emplace("Content-Type", r.contentType);
  if (r.method == "GET") return c.Get(r.path, headers);
  if (r.method == "HEAD") return c.Head(r.path, headers);
  // The empty last argument is httplib's content type parameter; the type travels in the headers
  // built above, so it is not given a second time. The same holds for the calls below.
  if (r.method == "DELETE") return c.Delete(r.path, headers, r.body, "");
  if (r.method == "PUT") return c.Put(r.path, headers, r.body, "");
  if (r.method == "PATCH") return c.Patch(r.path, headers, r.body, "");
  // POST is also the fallback for methods not listed above. TRACE would end up here as a POST,
  // which is why its row uses "-" and goes through the socket.
  return c.Post(r.path, headers, r.body, "");
}

// Index UUIDs, generated ids and "took" vary from run to run.
std::string Normalise(std::string body) {
  // The pattern wants exactly 22 characters between the quotes, so the "_na_" that stands for the
  // UUID of a missing index is left alone and NotFound can expect it literally.
  body = std::regex_replace(body, std::regex(R"("index_uuid":"[A-Za-z0-9_-]{22}")"),
                            R"("index_uuid":"UUID")");
  // Reasons name an index as [name/UUID]. The pattern covers only the index idx, so a row that
  // expects such a reason for another index would need its own replacement.
  body = std::regex_replace(body, std::regex(R"(\[idx/[A-Za-z0-9_-]{22}\])"), "[idx/UUID]");
  // Expected bodies therefore write "took":0 whatever time the call really needed.
  body = std::regex_replace(body, std::regex(R"("took":\d+)"), R"("took":0)");
  return body;
}

// Rows are written as brace lists in the order of these fields, so a new field belongs at the end
// with a default, as header has; anywhere else it would shift the values of the existing rows.
struct Row {
  std::string name;
  // Sent in order on an empty store, and each must get a status below 300. An empty list means
  // that the call meets no index at all.
  std::vector<Req> setup;
  Req call;
  int status;
  std::string body;         // exact after Normalise, or a substring when it starts with "~"
  std::string header = {};  // "Name: value" expected on the answer
};

// The shard counts of a write answer: two copies wanted, one written. An update noop through the
// document API shows zeros instead, while a noop item in bulk still shows these counts. Strings at
// this level are built in order of definition, so what a table uses has to stand above the table.
const std::string kShards = R"("_shards":{"total":2,"successful":1,"failed":0})";

// The same fields appear twice in an error answer, once inside the root_cause list and once in the
// error object itself, so they are built once as e without braces and put in both places.
std::string NotFound(const std::string& idx) {
  const std::string e = R"("type":"index_not_found_exception","reason":"no such index [)" + idx +
                        R"(]","index":")" + idx + R"(","resource.id":")" + idx +
                        R"(","resource.type":"index_or_alias","index_uuid":"_na_")";
  return R"({"error":{"root_cause":[{)" + e + "}]," + e + R"(},"status":404})";
}

// The reason brings its own numbers and closing semicolons, as in "1: id is missing;2: id is
// missing;". The numbers count messages, not bulk items: a negative version in the second item of
// a request is still reported as "1:".
std::string Validation(const std::string& reason) {
  const std::string e =
      R"("type":"action_request_validation_exception","reason":"Validation Failed: )" + reason +
      "\"";
  return R"({"error":{"root_cause":[{)" + e + "}]," + e + R"(},"status":400})";
}

// The reason is placed into JSON as it is, so it must already be escaped for JSON. The row for an
// unterminated bulk body writes four backslashes and an n in C++, which makes two backslashes and
// an n in the body, the JSON form of one backslash and an n.
std::string IllegalArg(const std::string& reason) {
  const std::string e = R"("type":"illegal_argument_exception","reason":")" + reason + "\"";
  return R"({"error":{"root_cause":[{)" + e + "}]," + e + R"(},"status":400})";
}

// Gives a row an index without documents, which separates "document missing" from "index missing".
// It uses up no sequence number: the first document written afterwards would still get 0.
const Req kCreateIdx{"PUT", "/idx", R"({"mappings":{"properties":{"a":{"type":"long"}}}})"};
// The uneven spaces in the body matter: the row that reads the document back expects the same
// bytes in _source, so tidying them here breaks that row. Being the first write, it gets version 1
// and sequence number 0, and it creates the index when there is none.
const Req kDoc1{"PUT", "/idx/_doc/1", R"({"a" : 1, "b":{"c":2}})"};
// Sent once it creates the document from doc, sent again it changes nothing and is a noop. Its
// _source filter makes the answer carry a "get" part, which updates without a _source setting do
// not have.
const std::string kUpsertA =
    R"({"doc" : {"a":1},"doc_as_upsert" : true, "_source" : {"includes" : ["a"]}})";

// Ids at the limit of 512 bytes and one byte beyond it; "\xC3\xA9" is two bytes.
const std::string kId512(512, 'i');
// One byte past the limit; the document API refuses it with 400, whereas in bulk only the item
// that has it fails.
const std::string kId513(513, 'i');
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}
// Below the limit when counted in characters and above it when counted in bytes, so its refusal
// shows that bytes are counted.
const std::string kIdUtf8 = Repeat("\xC3\xA9", 257);  // 257 characters, 514 bytes
// The length comes from size(), which counts bytes, so kIdUtf8 is reported as 514. The bulk row
// uses this text directly as an item's reason; the document rows wrap it in IllegalArg.
std::string IdTooLong(const std::string& id) {
  return "id [" + id +
         "] is too long, must be no longer than 512 bytes but was: " + std::to_string(id.size());
}
// Two fields, so that a source filter can visibly keep one and drop the other.
const std::string kUpdateAB = R"({"doc":{"a":1,"b":2},"doc_as_upsert":true})";
// The whole bulk answer for one update that creates document 1, with the filtered source put in as
// JSON text: for _source_includes=a that is {"a":1}. With _source=false the "get" part is absent
// altogether, so that row spells out its own answer.
std::string BulkSourceAnswer(const std::string& source) {
  return R"({"took":0,"errors":false,"items":[{"update":{"_index":"idx","_id":"1","_version":1,"result":"created",)" +
         kShards +
         R"(,"_seq_no":0,"_primary_term":1,"get":{"_seq_no":0,"_primary_term":1,"found":true,"_source":)" +
         source + R"(},"status":201}}]})";
}

// Writes with versions given by the caller: "?version=V&version_type=TYPE" on the document API,
// and the action line's parameters in bulk.
Req ExternalPut(const std::string& id, const std::string& version, const std::string& body,
                const std::string& type = "external") {
  // The version is text rather than a number so that rows can send values that no long can hold or
  // parse, such as "abc" or 9223372036854775808. The id is not percent-encoded here.
  return {"PUT", "/idx/_doc/" + id + "?version=" + version + "&version_type=" + type, body};
}
// Gives two lines, the action and its source, both ended by a newline as bulk requires, so calls
// can simply be joined with +. versionParams is inserted right after the id and so must be empty
// or start with a comma, for example ,"version":5.
std::string BulkIndexLine(const std::string& id, const std::string& versionParams,
                          const std::string& source) {
  return "{\"index\":{\"_index\":\"idx\",\"_id\":\"" + id + "\"" + versionParams + "}}\n" + source +
         "\n";
}
// Posts to the path without an index, so every action line in the body has to name its own _index.
// The body must end with a newline, or the whole request is refused.
Req Bulk(const std::string& body) {
  return {"POST", "/_bulk", body, "application/x-ndjson"};
}
// The wording follows the version type. With external an equal version is already refused, hence
// "higher or equal"; with external_gte only a lower one is, hence "higher". For stored 5 and
// provided 4 under external_gte, pass "5", "4" and true.
std::string ConflictReason(const std::string& id, const std::string& current,
                           const std::string& provided, bool gte = false) {
  return "[" + id + "]: version conflict, current version [" + current +
         (gte ? "] is higher than the one provided ["
              : "] is higher or equal to the one provided [") +
         provided + "]";
}
// Only the fields, without braces, so that the same text fits the root_cause list, the error
// object and a bulk item's error. The UUID is the placeholder that Normalise puts in, so compare
// this with normalised bodies only.
std::string ConflictError(const std::string& reason) {
  return R"("type":"version_conflict_engine_exception","reason":")" + reason +
         R"(","index":"idx","shard":"0","index_uuid":"UUID")";
}
// For document 1 of idx only. The version is whatever the caller gave or the next one up, while
// seqNo counts writes from 0: storing external version 5 and then 7 gives version 7 with sequence
// number 1.
std::string WriteAnswer(const std::string& version, const std::string& result, int seqNo) {
  return R"({"_index":"idx","_id":"1","_version":)" + version + R"(,"result":")" + result + "\"," +
         kShards + R"(,"_seq_no":)" + std::to_string(seqNo) + R"(,"_primary_term":1})";
}
// The usual starting point of the version rows: version 5 at sequence number 0, with room to try
// lower, equal and higher versions.
const Req kExternal5 = ExternalPut("1", "5", R"({"a":1})");

// Two rules recur: external needs a version above the stored one, external_gte also takes an equal
// one. A delete is a write too: after version 5 it leaves version 6 behind, so 6 is refused and 7
// creates the document anew with sequence number 2 (put 0, delete 1, put 2). In the bulk row with
// five items, 5 and 7 get sequence numbers 0 and 1, the second 7 is refused, the external_gte "7"
// gets 2 and 6 is refused, so a refused item uses up no number.
const std::vector<Row> kVersionRows = {
    // Document API.
    {"external version created",
     {},
     kExternal5,
     201,
     WriteAnswer("5", "created", 0),
     "Location: /idx/_doc/1"},
    {"external version above the stored one",
     {kExternal5},
     ExternalPut("1", "7", R"({"a":2})"),
     200,
     WriteAnswer("7", "updated", 1)},
    {"external version equal to the stored one",
     {kExternal5},
     ExternalPut("1", "5", R"({"a":2})"),
     409,
     R"({"error":{"root_cause":[{)" + ConflictError(ConflictReason("1", "5", "5")) + "}]," +
         ConflictError(ConflictReason("1", "5", "5")) + R"(},"status":409})"},
    {"external version below the stored one",
     {kExternal5},
     ExternalPut("1", "3", R"({"a":2})"),
     409,
     "~" + ConflictError(ConflictReason("1", "5", "3")) + R"(},"status":409})"},
    {"external_gte equal to the stored one",
     {kExternal5},
     ExternalPut("1", "5", R"({"a":2})", "external_gte"),
     200,
     WriteAnswer("5", "updated", 1)},
    {"external_gte below the stored one",
     {kExternal5},
     ExternalPut("1", "4", R"({"a":2})", "external_gte"),
     409,
     "~" + ConflictError(ConflictReason("1", "5", "4", true))},
    {"external version 0 on a new document",
     {},
     ExternalPut("1", "0", "{}"),
     201,
     "~\"_version\":0,"},
    {"external version at the largest long",
     {kExternal5},
     ExternalPut("1", "9223372036854775807", "{}"),
     200,
     "~\"_version\":9223372036854775807,\"result\":\"updated\""},
    {"external version at or below a deleted document's",
     {kExternal5, {"DELETE", "/idx/_doc/1", ""}},
     ExternalPut("1", "6", "{}"),
     409,
     "~" + ConflictError(ConflictReason("1", "6", "6"))},
    {"external version above a deleted document's",
     {kExternal5, {"DELETE", "/idx/_doc/1", ""}},
     ExternalPut("1", "7", "{}"),
     201,
     WriteAnswer("7", "created", 2)},
    {"get shows the external version",
     {kExternal5},
     {"GET", "/idx/_doc/1", ""},
     200,
     R"({"_index":"idx","_id":"1","_version":5,"_seq_no":0,"_primary_term":1,"found":true,"_source":{"a":1}})"},
    {"write without version after an external one",
     {kExternal5},
     {"PUT", "/idx/_doc/1", R"({"a":2})"},
     200,
     WriteAnswer("6", "updated", 1)},
    {"update noop keeps the external version",
     {kExternal5},
     {"POST", "/idx/_update/1", R"({"doc":{"a":1}})"},
     200,
     "~\"_version\":5,\"result\":\"noop\""},
    {"update change after an external version",
     {kExternal5},
     {"POST", "/idx/_update/1", R"({"doc":{"a":2}})"},
     200,
     WriteAnswer("6", "updated", 1)},
    {"external delete below the stored version",
     {kExternal5},
     {"DELETE", "/idx/_doc/1?version=4&version_type=external", ""},
     409,
     "~" + ConflictError(ConflictReason("1", "5", "4"))},
    {"version without version_type is internal",
     {},
     {"PUT", "/idx/_doc/1?version=5", "{}"},
     400,
     Validation("1: internal versioning can not be used for optimistic concurrency control. "
                "Please use `if_seq_no` and `if_primary_term` instead;")},
    {"negative external version",
     {},
     ExternalPut("1", "-1", "{}"),
     400,
     Validation("1: illegal version value [-1] for version type [EXTERNAL];")},
    {"external version_type without version",
     {},
     {"PUT", "/idx/_doc/1?version_type=external", "{}"},
     400,
     Validation("1: illegal version value [-3] for version type [EXTERNAL];")},
    {"non-numeric version",
     {},
     ExternalPut("1", "abc", "{}"),
     400,
     R"({"error":{"root_cause":[{"type":"illegal_argument_exception","reason":"Failed to parse long parameter [version] with value [abc]"}],"type":"illegal_argument_exception","reason":"Failed to parse long parameter [version] with value [abc]","caused_by":{"type":"number_format_exception","reason":"For input string: \"abc\""}},"status":400})"},
    {"version beyond a long",
     {},
     ExternalPut("1", "9223372036854775808", "{}"),
     400,
     "~\"reason\":\"Failed to parse long parameter [version] with value "
     "[9223372036854775808]\""},
    {"unknown version_type",
     {},
     ExternalPut("1", "5", "{}", "newer"),
     400,
     IllegalArg("No version type match [newer]")},
    {"create with an external version",
     {},
     {"PUT", "/idx/_create/1?version=5&version_type=external", "{}"},
     400,
     Validation("1: create operations only support internal versioning. use index instead;")},
    {"external version with if_seq_no",
     {},
     {"PUT", "/idx/_doc/1?version=5&version_type=external&if_seq_no=0&if_primary_term=1", "{}"},
     400,
     Validation("1: compare and write operations can not use versioning;")},
    {"external version without an id",
     {},
     {"POST", "/idx/_doc?version=5&version_type=external", "{}"},
     400,
     Validation("1: an id must be provided if version type or value are set;")},
    // Bulk index actions.
    {"bulk external versions created, updated, refused",
     {},
     Bulk(BulkIndexLine("1", R"(,"version":5,"version_type":"external")", R"({"a":1})") +
          BulkIndexLine("1", R"(,"version":7,"version_type":"external")", R"({"a":2})") +
          BulkIndexLine("1", R"(,"version":7,"version_type":"external")", R"({"a":3})") +
          BulkIndexLine("1", R"(,"version":"7","version_type":"external_gte")", R"({"a":4})") +
          BulkIndexLine("1", R"(,"version":6,"version_type":"external_gte")", R"({"a":5})")),
     200,
     R"({"took":0,"errors":true,"items":[{"index":{"_index":"idx","_id":"1","_version":5,"result":"created",)" +
         kShards +
         R"(,"_seq_no":0,"_primary_term":1,"status":201}},{"index":{"_index":"idx","_id":"1","_version":7,"result":"updated",)" +
         kShards +
         R"(,"_seq_no":1,"_primary_term":1,"status":200}},{"index":{"_index":"idx","_id":"1","status":409,"error":{)" +
         ConflictError(ConflictReason("1", "7", "7")) +
         R"(}}},{"index":{"_index":"idx","_id":"1","_version":7,"result":"updated",)" + kShards +
         R"(,"_seq_no":2,"_primary_term":1,"status":200}},{"index":{"_index":"idx","_id":"1","status":409,"error":{)" +
         ConflictError(ConflictReason("1", "7", "6", true)) + R"(}}}]})"},
    {"bulk external version below the one stored by the document API",
     {kExternal5},
     Bulk(BulkIndexLine("1", R"(,"version":4,"version_type":"external")", "{}")),
     200,
     R"(~{"took":0,"errors":true,"items":[{"index":{"_index":"idx","_id":"1","status":409,"error":{)" +
         ConflictError(ConflictReason("1", "5", "4")) + "}}}]}"},
    {"get shows the version a bulk item stored",
     {Bulk(BulkIndexLine("1", R"(,"version":9,"version_type":"external")", R"({"a":1})"))},
     {"GET", "/idx/_doc/1", ""},
     200,
     R"({"_index":"idx","_id":"1","_version":9,"_seq_no":0,"_primary_term":1,"found":true,"_source":{"a":1}})"},
    {"bulk item without version after an external one",
     {kExternal5},
     Bulk(BulkIndexLine("1", "", "{}")),
     200,
     "~\"_version\":6,\"result\":\"updated\""},
    {"bulk version without version_type",
     {},
     Bulk(BulkIndexLine("1", R"(,"version":5)", "{}")),
     400,
     Validation("1: internal versioning can not be used for optimistic concurrency control. "
                "Please use `if_seq_no` and `if_primary_term` instead;")},
    {"bulk negative external version",
     {},
     Bulk(BulkIndexLine("1", "", "{}") +
          BulkIndexLine("2", R"(,"version":-1,"version_type":"external")", "{}")),
     400,
     Validation("1: illegal version value [-1] for version type [EXTERNAL];")},
    {"bulk unknown version_type",
     {},
     Bulk(BulkIndexLine("1", R"(,"version":5,"version_type":"newer")", "{}")),
     400,
     IllegalArg("No version type match [newer]")},
    {"bulk non-numeric version",
     {},
     Bulk(BulkIndexLine("1", R"(,"version":"abc","version_type":"external")", "{}")),
     400,
     IllegalArg("Current token (VALUE_STRING) not numeric, can not use numeric value accessors")},
    {"bulk create with an external version",
     {},
     Bulk("{\"create\":{\"_index\":\"idx\",\"_id\":\"1\",\"version\":5,\"version_type\":"
          "\"external\"}}\n{}\n"),
     400,
     Validation("1: create operations only support internal versioning. use index instead;")},
};

// Bulk failures come in two shapes. An item that cannot be applied leaves the request at 200 with
// errors true and its own status inside the item; a malformed line, a failed validation or an
// unsupported content type refuses the whole request with 400 or 406. An empty _id shows both: on
// an index action it is an item error, on an update action it fails validation for the request. An
// empty expected body, as in the HEAD rows, means that the answer must have none.
const std::vector<Row> kRows = {
    // Cluster probe and information.
    {"head root", {}, {"HEAD", "/", ""}, 200, ""},
    {"get root", {}, {"GET", "/", ""}, 200, "~\"distribution\" : \"opensearch\""},
    // Index existence, creation, deletion.
    {"head missing index", {}, {"HEAD", "/idx", ""}, 404, ""},
    {"head index", {kCreateIdx}, {"HEAD", "/idx", ""}, 200, ""},
    {"create index",
     {},
     kCreateIdx,
     200,
     R"({"acknowledged":true,"shards_acknowledged":true,"index":"idx"})"},
    {"create existing index",
     {kCreateIdx},
     kCreateIdx,
     400,
     R"({"error":{"root_cause":[{"type":"resource_already_exists_exception","reason":"index [idx/UUID] already exists","index":"idx","index_uuid":"UUID"}],"type":"resource_already_exists_exception","reason":"index [idx/UUID] already exists","index":"idx","index_uuid":"UUID"},"status":400})"},
    {"create index with empty field name",
     {},
     {"PUT", "/idx", R"({"mappings":{"properties":{"":{"type":"long"}}}})"},
     400,
     "~\"type\":\"illegal_argument_exception\""},
    {"delete index", {kCreateIdx}, {"DELETE", "/idx", ""}, 200, R"({"acknowledged":true})"},
    {"delete missing index", {}, {"DELETE", "/idx", ""}, 404, NotFound("idx")},
    // Indexing documents.
    {"index created",
     {},
     kDoc1,
     201,
     R"({"_index":"idx","_id":"1","_version":1,"result":"created",)" + kShards +
         R"(,"_seq_no":0,"_primary_term":1})",
     "Location: /idx/_doc/1"},
    {"index updated",
     {kDoc1},
     {"POST", "/idx/_doc/1", R"({"a":2})"},
     200,
     R"({"_index":"idx","_id":"1","_version":2,"result":"updated",)" + kShards +
         R"(,"_seq_no":1,"_primary_term":1})"},
    {"create on existing id",
     {kDoc1},
     {"PUT", "/idx/_create/1", R"({"a":2})"},
     409,
     "~\"type\":\"version_conflict_engine_exception\",\"reason\":\"[1]: version conflict, "
     "document already exists (current version [1])\""},
    {"op_type create on existing id",
     {kDoc1},
     {"PUT", "/idx/_doc/1?op_type=create", "{}"},
     409,
     "~version_conflict_engine_exception"},
    {"if_seq_no on a missing document",
     {kCreateIdx},
     {"PUT", "/idx/_doc/1?if_seq_no=0&if_primary_term=1", "{}"},
     409,
     "~version conflict, required seqNo [0], primary term [1]. but no document was found"},
    {"no document route without _doc",
     {},
     {"POST", "/idx/abc", R"({"a":1})"},
     400,
     R"({"error":"no handler found for uri [/idx/abc] and method [POST]"})"},
    {"unknown route drops the query",
     {},
     {"GET", "/x/y/z/w?pretty", ""},
     400,
     R"({"error":"no handler found for uri [/x/y/z/w] and method [GET]"})"},
    {"method httplib does not route",
     {},
     {"TRACE", "/", "", "-"},
     405,
     R"({"error":"Incorrect HTTP method for uri [/] and method [TRACE], allowed: [GET, HEAD]","status":405})"},
    {"method not allowed",
     {kDoc1},
     {"PATCH", "/idx/_doc/1", "{}"},
     405,
     R"({"error":"Incorrect HTTP method for uri [/idx/_doc/1] and method [PATCH], allowed: [PUT, POST, GET, HEAD, DELETE]","status":405})",
     "Allow: PUT,POST,GET,HEAD,DELETE"},
    // Reading documents.
    {"get found keeps stored bytes",
     {kDoc1},
     {"GET", "/idx/_doc/1", ""},
     200,
     R"({"_index":"idx","_id":"1","_version":1,"_seq_no":0,"_primary_term":1,"found":true,"_source":{"a" : 1, "b":{"c":2}}})"},
    {"get missing document",
     {kCreateIdx},
     {"GET", "/idx/_doc/2", ""},
     404,
     R"({"_index":"idx","_id":"2","found":false})"},
    {"get missing index", {}, {"GET", "/idx/_doc/1", ""}, 404, NotFound("idx")},
    {"get id with encoded slash",
     {{"PUT", "/idx/_doc/a%2Fb", R"({"x":1})"}},
     {"GET", "/idx/_doc/a%2Fb", ""},
     200,
     "~\"_id\":\"a/b\""},
    // Partial updates.
    {"update upsert created",
     {},
     {"POST", "/idx/_update/1", kUpsertA},
     201,
     R"({"_index":"idx","_id":"1","_version":1,"result":"created",)" + kShards +
         R"(,"_seq_no":0,"_primary_term":1,"get":{"_seq_no":0,"_primary_term":1,"found":true,"_source":{"a":1}}})",
     "Location: /idx/_doc/1"},
    {"update noop",
     {{"POST", "/idx/_update/1", kUpsertA}},
     {"POST", "/idx/_update/1", kUpsertA},
     200,
     R"({"_index":"idx","_id":"1","_version":1,"result":"noop","_shards":{"total":0,"successful":0,"failed":0},"_seq_no":0,"_primary_term":1,"get":{"_seq_no":0,"_primary_term":1,"found":true,"_source":{"a":1}}})"},
    {"update detect_noop false",
     {{"POST", "/idx/_update/1", kUpsertA}},
     {"POST", "/idx/_update/1", R"({"doc":{"a":1},"detect_noop":false})"},
     200,
     R"({"_index":"idx","_id":"1","_version":2,"result":"updated",)" + kShards +
         R"(,"_seq_no":1,"_primary_term":1})"},
    {"update 1 then 1.0 is a change",
     {{"POST", "/idx/_update/1", kUpsertA}},
     {"POST", "/idx/_update/1", R"({"doc":{"a":1.0},"_source":true})"},
     200,
     "~\"result\":\"updated\""},
    {"update without doc",
     {},
     {"POST", "/idx/_update/1", R"({"doc_as_upsert":false})"},
     400,
     Validation("1: script or doc is missing;")},
    {"update doc_as_upsert without doc",
     {},
     {"POST", "/idx/_update/1", R"({"doc_as_upsert":true})"},
     400,
     Validation(
         "1: script or doc is missing;2: doc must be specified if doc_as_upsert is enabled;")},
    {"update unknown field",
     {},
     {"POST", "/idx/_update/1", R"({"dac":{}})"},
     400,
     "~[UpdateRequest] unknown field [dac] did you mean [doc]?"},
    {"update missing document",
     {kCreateIdx},
     {"POST", "/idx/_update/1", R"({"doc":{"a":1}})"},
     404,
     R"({"error":{"root_cause":[{"type":"document_missing_exception","reason":"[1]: document missing","index":"idx","shard":"0","index_uuid":"UUID"}],"type":"document_missing_exception","reason":"[1]: document missing","index":"idx","shard":"0","index_uuid":"UUID"},"status":404})"},
    // Bulk.
    {"bulk create conflict",
     {},
     {"POST", "/_bulk",
      "{\"create\":{\"_index\":\"idx\",\"_id\":\"1\"}}\n{\"a\":1}\n"
      "{\"create\":{\"_index\":\"idx\",\"_id\":\"1\"}}\n{\"a\":2}\n",
      "application/x-ndjson"},
     200,
     R"({"took":0,"errors":true,"items":[{"create":{"_index":"idx","_id":"1","_version":1,"result":"created",)" +
         kShards +
         R"j(,"_seq_no":0,"_primary_term":1,"status":201}},{"create":{"_index":"idx","_id":"1","status":409,"error":{"type":"version_conflict_engine_exception","reason":"[1]: version conflict, document already exists (current version [1])","index":"idx","shard":"0","index_uuid":"UUID"}}}]})j"},
    {"bulk update created then noop with retry_on_conflict",
     {},
     {"POST", "/_bulk",
      "{\"update\":{\"_index\":\"idx\",\"_id\":\"1\",\"retry_on_conflict\":3}}\n" + kUpsertA +
          "\n{\"update\":{\"_index\":\"idx\",\"_id\":\"1\"}}\r\n" + kUpsertA + "\n",
      "application/x-ndjson"},
     200,
     R"({"took":0,"errors":false,"items":[{"update":{"_index":"idx","_id":"1","_version":1,"result":"created",)" +
         kShards +
         R"(,"_seq_no":0,"_primary_term":1,"get":{"_seq_no":0,"_primary_term":1,"found":true,"_source":{"a":1}},"status":201}},{"update":{"_index":"idx","_id":"1","_version":1,"result":"noop",)" +
         kShards +
         R"(,"_seq_no":0,"_primary_term":1,"get":{"_seq_no":0,"_primary_term":1,"found":true,"_source":{"a":1}},"status":200}}]})"},
    {"bulk index with op_type create",
     {kDoc1},
     {"POST", "/_bulk",
      "{\"index\":{\"_index\":\"idx\",\"_id\":\"1\",\"op_type\":\"create\"}}\n{}\n",
      "application/x-ndjson"},
     200,
     "~{\"create\":{\"_index\":\"idx\",\"_id\":\"1\",\"status\":409"},
    {"bulk if_seq_no mismatch",
     {kDoc1},
     {"POST", "/_bulk",
      "{\"index\":{\"_index\":\"idx\",\"_id\":\"1\",\"if_seq_no\":5,\"if_primary_term\":1}}\n{}\n",
      "application/x-ndjson"},
     200,
     "~\"status\":409,\"error\":{\"type\":\"version_conflict_engine_exception\",\"reason\":\"[1]: "
     "version conflict, required seqNo [5], primary term [1]. current document has seqNo [0] and "
     "primary term [1]\""},
    {"bulk if_seq_no match",
     {kDoc1},
     {"POST", "/_bulk",
      "{\"index\":{\"_index\":\"idx\",\"_id\":\"1\",\"if_seq_no\":0,\"if_primary_term\":1}}\n{}\n",
      "application/x-ndjson"},
     200,
     "~\"result\":\"updated\""},
    {"bulk update missing id",
     {},
     {"POST", "/_bulk", "{\"update\":{\"_index\":\"idx\"}}\n" + kUpsertA + "\n",
      "application/x-ndjson"},
     400,
     Validation("1: id is missing;")},
    {"bulk two updates missing ids",
     {},
     {"POST", "/_bulk",
      "{\"update\":{\"_index\":\"idx\",\"_id\":\"\"}}\n" + kUpsertA +
          "\n{\"update\":{\"_index\":\"idx\"}}\n" + kUpsertA + "\n",
      "application/x-ndjson"},
     400,
     Validation("1: id is missing;2: id is missing;")},
    {"bulk empty body",
     {},
     {"POST", "/_bulk", "", "application/x-ndjson"},
     400,
     Validation("1: no requests added;")},
    {"bulk not terminated",
     {},
     {"POST", "/_bulk", "{\"index\":{\"_index\":\"idx\",\"_id\":\"1\"}}\n{\"a\":1}",
      "application/x-ndjson"},
     400,
     IllegalArg("The bulk request must be terminated by a newline [\\\\n]")},
    {"bulk action line not an object",
     {},
     {"POST", "/_bulk", "[]\n", "application/x-ndjson"},
     400,
     IllegalArg(
         "Malformed action/metadata line [1], expected START_OBJECT but found [START_ARRAY]")},
    {"bulk empty action object on line 3",
     {},
     {"POST", "/_bulk", "{\"index\":{\"_index\":\"idx\",\"_id\":\"1\"}}\n{\"a\":1}\n{}\n",
      "application/x-ndjson"},
     400,
     IllegalArg("Malformed action/metadata line [3], expected FIELD_NAME but found [END_OBJECT]")},
    {"bulk unknown parameter",
     {},
     {"POST", "/_bulk", "{\"index\":{\"_index\":\"idx\",\"foo\":1}}\n{\"a\":1}\n",
      "application/x-ndjson"},
     400,
     IllegalArg("Action/metadata line [1] contains an unknown parameter [foo]")},
    {"bulk empty lines skipped, empty _id is an item error",
     {},
     {"POST", "/_bulk", "\n{\"index\":{\"_index\":\"idx\",\"_id\":\"\"}}\n{\"a\":1}\n",
      "application/x-ndjson"},
     200,
     R"({"took":0,"errors":true,"items":[{"index":{"_index":"idx","_id":"","status":400,"error":{"type":"illegal_argument_exception","reason":"if _id is specified it must not be empty"}}}]})"},
    {"bulk without content type",
     {},
     {"POST", "/_bulk", "{\"index\":{\"_index\":\"idx\"}}\n{}\n", "-"},
     406,
     R"({"error":"Content-Type header is missing","status":406})"},
    {"bulk with text/plain",
     {},
     {"POST", "/_bulk", "{\"index\":{\"_index\":\"idx\"}}\n{}\n", "text/plain"},
     406,
     R"({"error":"Content-Type header [text/plain] is not supported","status":406})"},
    // Request-level source parameters of bulk apply to update items without their own.
    {"bulk _source=true",
     {},
     {"POST", "/idx/_bulk?_source=true", "{\"update\":{\"_id\":\"1\"}}\n" + kUpdateAB + "\n",
      "application/x-ndjson"},
     200,
     BulkSourceAnswer(R"({"a":1,"b":2})")},
    {"bulk _source_includes",
     {},
     {"POST", "/idx/_bulk?_source_includes=a", "{\"update\":{\"_id\":\"1\"}}\n" + kUpdateAB + "\n",
      "application/x-ndjson"},
     200,
     BulkSourceAnswer(R"({"a":1})")},
    {"bulk _source_excludes",
     {},
     {"POST", "/_bulk?_source_excludes=a",
      "{\"update\":{\"_index\":\"idx\",\"_id\":\"1\"}}\n" + kUpdateAB + "\n",
      "application/x-ndjson"},
     200,
     BulkSourceAnswer(R"({"b":2})")},
    {"bulk item _source wins over the request's",
     {},
     {"POST", "/idx/_bulk?_source_includes=a",
      "{\"update\":{\"_id\":\"1\",\"_source\":{\"includes\":[\"b\"]}}}\n" + kUpdateAB + "\n",
      "application/x-ndjson"},
     200,
     BulkSourceAnswer(R"({"b":2})")},
    {"bulk _source=false",
     {},
     {"POST", "/idx/_bulk?_source=false&_source_includes=a",
      "{\"update\":{\"_id\":\"1\"}}\n" + kUpdateAB + "\n", "application/x-ndjson"},
     200,
     R"({"took":0,"errors":false,"items":[{"update":{"_index":"idx","_id":"1","_version":1,"result":"created",)" +
         kShards + R"(,"_seq_no":0,"_primary_term":1,"status":201}}]})"},
    // Document ids longer than 512 bytes.
    {"index id of 512 bytes",
     {},
     {"PUT", "/idx/_doc/" + kId512, "{}"},
     201,
     "~\"result\":\"created\""},
    {"index id too long",
     {},
     {"PUT", "/idx/_doc/" + kId513, "{}"},
     400,
     IllegalArg(IdTooLong(kId513))},
    {"create id too long",
     {},
     {"PUT", "/idx/_create/" + kId513, "{}"},
     400,
     IllegalArg(IdTooLong(kId513))},
    {"update id too long",
     {},
     {"POST", "/idx/_update/" + kId513, kUpdateAB},
     400,
     IllegalArg(IdTooLong(kId513))},
    {"delete id too long",
     {kCreateIdx},
     {"DELETE", "/idx/_doc/" + kId513, ""},
     400,
     IllegalArg(IdTooLong(kId513))},
    {"bulk id too long is that item's error",
     {},
     {"POST", "/_bulk",
      "{\"update\":{\"_index\":\"idx\",\"_id\":\"" + kIdUtf8 + "\"}}\n" + kUpdateAB +
          "\n{\"index\":{\"_index\":\"idx\",\"_id\":\"" + kId513 + "\"}}\n{}\n" +
          "{\"update\":{\"_index\":\"idx\",\"_id\":\"1\"}}\n" + kUpdateAB + "\n",
      "application/x-ndjson"},
     200,
     R"({"took":0,"errors":true,"items":[{"update":{"_index":"idx","_id":")" + kIdUtf8 +
         R"(","status":400,"error":{"type":"illegal_argument_exception","reason":")" +
         IdTooLong(kIdUtf8) + R"("}}},{"index":{"_index":"idx","_id":")" + kId513 +
         R"(","status":400,"error":{"type":"illegal_argument_exception","reason":")" +
         IdTooLong(kId513) +
         R"("}}},{"update":{"_index":"idx","_id":"1","_version":1,"result":"created",)" + kShards +
         R"(,"_seq_no":0,"_primary_term":1,"status":201}}]})"},
    // Reading back.
    {"count",
     {kDoc1, {"PUT", "/idx/_doc/2", R"({"a":2})"}},
     {"GET", "/idx/_count", ""},
     200,
     R"({"count":2,"_shards":{"total":1,"successful":1,"skipped":0,"failed":0}})"},
    {"search term",
     {kDoc1, {"PUT", "/idx/_doc/2", R"({"a":2})"}},
     {"POST", "/idx/_search", R"({"query":{"term":{"a":2}},"size":5})"},
     200,
     R"({"took":0,"timed_out":false,"_shards":{"total":1,"successful":1,"skipped":0,"failed":0},"hits":{"total":{"value":1,"relation":"eq"},"max_score":1.0,"hits":[{"_index":"idx","_id":"2","_score":1.0,"_source":{"a":2}}]}})"},
};

// Compare-and-write updates: applied only while the document has the sequence number and
// primary term given, never retried and never an upsert.
std::string CasLine(const std::string& params) {
  // Only the action line, always for document 1. The params start with a comma, like those of
  // BulkIndexLine, and the caller adds the source line with its newline.
  return "{\"update\":{\"_index\":\"idx\",\"_id\":\"1\"" + params + "}}\n";
}
// Matches the document as kDoc1 leaves it on an empty store, at sequence number 0 and primary term
// 1. Any further write to it makes this condition stale.
const std::string kCas01 = R"(,"if_seq_no":0,"if_primary_term":1)";
// Sets a to 2 where kDoc1 stored 1, so that applying it is a real change and not a noop. It has no
// line end of its own.
const std::string kDocA2 = R"({"doc":{"a":2},"_source":{"includes":["a"]}})";
// Fits only after kDoc1 and kDoc1Again, which leave the document at sequence number 1 while kCas01
// asks for 0.
const std::string kStaleReason =
    "[1]: version conflict, required seqNo [0], primary term [1]. current document has seqNo [1] "
    "and primary term [1]";
// Stands for another writer that got in between. The value 3 occurs in no conditional update, so
// finding it afterwards shows that the refused update wrote nothing.
const Req kDoc1Again{"POST", "/idx/_doc/1", R"({"a":3})"};  // seqNo 1

// A condition that no longer holds is a 409, on the item in bulk and on the answer itself in the
// update API. A missing document gives 404 here, unlike the index call with if_seq_no in kRows,
// which gets 409. Combining a condition with a retry count above 0, doc_as_upsert or upsert fails
// validation, so the whole request is 400. In the row with two messages both come from the second
// action, yet they are numbered 1 and 2.
const std::vector<Row> kConditionalRows = {
    {"bulk: the document as seen",
     {kDoc1},
     Bulk(CasLine(kCas01) + kDocA2 + "\n"),
     200,
     R"({"took":0,"errors":false,"items":[{"update":{"_index":"idx","_id":"1","_version":2,"result":"updated",)" +
         kShards +
         R"(,"_seq_no":1,"_primary_term":1,"get":{"_seq_no":1,"_primary_term":1,"found":true,"_source":{"a":2}},"status":200}}]})"},
    {"bulk: written since",
     {kDoc1, kDoc1Again},
     Bulk(CasLine(kCas01) + kDocA2 + "\n"),
     200,
     R"({"took":0,"errors":true,"items":[{"update":{"_index":"idx","_id":"1","status":409,"error":{)" +
         ConflictError(kStaleReason) + "}}}]}"},
    {"bulk: another primary term",
     {kDoc1},
     Bulk(CasLine(R"(,"if_seq_no":0,"if_primary_term":2)") + kDocA2 + "\n"),
     200,
     "~\"status\":409,\"error\":{\"type\":\"version_conflict_engine_exception\",\"reason\":\"[1]: "
     "version conflict, required seqNo [0], primary term [2]. current document has seqNo [0] and "
     "primary term [1]\""},
    {"bulk: missing document",
     {kCreateIdx},
     Bulk(CasLine(kCas01) + kDocA2 + "\n"),
     200,
     R"({"took":0,"errors":true,"items":[{"update":{"_index":"idx","_id":"1","status":404,"error":{"type":"document_missing_exception","reason":"[1]: document missing","index":"idx","shard":"0","index_uuid":"UUID"}}}]})"},
    {"bulk: the body's condition wins over the action line's",
     {kDoc1},
     Bulk(CasLine(R"(,"if_seq_no":5,"if_primary_term":1)") +
          R"({"doc":{"a":2},"if_seq_no":0,"if_primary_term":1})" + "\n"),
     200,
     "~\"result\":\"updated\""},
    {"bulk: retried on conflict",
     {kDoc1},
     Bulk(CasLine(kCas01 + R"(,"retry_on_conflict":3)") + kDocA2 + "\n"),
     400,
     Validation("1: compare and write operations can not be retried;")},
    {"bulk: retry_on_conflict 0 is no retry",
     {kDoc1},
     Bulk(CasLine(kCas01 + R"(,"retry_on_conflict":0)") + kDocA2 + "\n"),
     200,
     "~\"result\":\"updated\""},
    {"bulk: doc_as_upsert",
     {kDoc1},
     Bulk(CasLine(kCas01) + R"({"doc":{"a":2},"doc_as_upsert":true})" + "\n"),
     400,
     Validation("1: compare and write operations can not be used with upsert;")},
    {"bulk: an upsert document",
     {kDoc1},
     Bulk(CasLine(kCas01) + R"({"doc":{"a":2},"upsert":{"a":0}})" + "\n"),
     400,
     Validation("1: upsert requests don't support `if_seq_no` and `if_primary_term`;")},
    {"bulk: messages numbered over the whole request",
     {kDoc1},
     Bulk(BulkIndexLine("2", "", R"({"a":1})") + CasLine(kCas01 + R"(,"retry_on_conflict":3)") +
          kUpsertA + "\n"),
     400,
     Validation("1: compare and write operations can not be retried;2: compare and write "
                "operations can not be used with upsert;")},
    {"update API: the document as seen",
     {kDoc1},
     {"POST", "/idx/_update/1?if_seq_no=0&if_primary_term=1", R"({"doc":{"a":2}})"},
     200,
     WriteAnswer("2", "updated", 1)},
    {"update API: written since",
     {kDoc1, kDoc1Again},
     {"POST", "/idx/_update/1?if_seq_no=0&if_primary_term=1", R"({"doc":{"a":2}})"},
     409,
     R"({"error":{"root_cause":[{)" + ConflictError(kStaleReason) + "}]," +
         ConflictError(kStaleReason) + R"(},"status":409})"},
    {"update API: missing document",
     {kCreateIdx},
     {"POST", "/idx/_update/1?if_seq_no=0&if_primary_term=1", R"({"doc":{"a":2}})"},
     404,
     "~\"type\":\"document_missing_exception\",\"reason\":\"[1]: document missing\""},
    {"update API: retried on conflict",
     {kDoc1},
     {"POST", "/idx/_update/1?if_seq_no=0&if_primary_term=1&retry_on_conflict=2",
      R"({"doc":{"a":2}})"},
     400,
     Validation("1: compare and write operations can not be retried;")},
    {"update API: doc_as_upsert",
     {kDoc1},
     {"POST", "/idx/_update/1?if_seq_no=0&if_primary_term=1",
      R"({"doc":{"a":2},"doc_as_upsert":true})"},
     400,
     Validation("1: compare and write operations can not be used with upsert;")},
    {"update API: a condition that is no number",
     {kDoc1},
     {"POST", "/idx/_update/1?if_seq_no=x&if_primary_term=1", R"({"doc":{"a":2}})"},
     400,
     "~\"type\":\"illegal_argument_exception\",\"reason\":\"Failed to parse long parameter "
     "[if_seq_no] with value [x]\""},
};

// One server serves all tests of the suite, which saves starting and stopping a listener for each
// of them. The price is a shared store: a test sees what the previous one left unless it resets
// it.
class AnswersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    standin_ = new OpenSearchStandin();
    ASSERT_EQ(standin_->Start(), nullptr);
  }
  static void TearDownTestSuite() {
    // The destructor stops the listener and joins the server thread, so no thread is left running
    // after the suite.
    delete standin_;
    standin_ = nullptr;
  }
  static OpenSearchStandin* standin_;
};
OpenSearchStandin* AnswersTest::standin_ = nullptr;

// Runs each row on an empty store: its setup requests (which must succeed), then its call.
void CheckRows(OpenSearchStandin& standin, const std::vector<Row>& rows) {
  httplib::Client client("127.0.0.1", standin.Port());
  for (const Row& row : rows) {
    // Adds the row's name to failure messages, which would otherwise all point at the same lines
    // of this loop.
    SCOPED_TRACE(row.name);
    // Must come before the setup: rows expect versions and sequence numbers to start afresh and
    // idx to be absent unless their setup creates it.
    standin.ResetStore();
    for (const Req& s : row.setup) {
      auto res = Send(client, s);
      ASSERT_TRUE(res) << "setup " << s.method << " " << s.path;
      // A failed ASSERT leaves CheckRows, so a broken setup or a lost connection also skips the
      // rows after it. The EXPECT checks further down only record the mismatch, and the loop goes
      // on with the next row.
      ASSERT_LT(res->status, 300) << res->body;
    }
    auto res = Send(client, row.call, standin.Port());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, row.status) << res->body;
    // Checked for every row, so it holds for errors, HEAD answers and the answers read by SendRaw
    // as well.
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=UTF-8");
    const std::string body = Normalise(res->body);
    // The "~" is only a marker and is cut off before the search. The exact comparison in the other
    // branch also covers key order and spacing.
    if (!row.body.empty() && row.body[0] == '~') {
      EXPECT_NE(body.find(row.body.substr(1)), std::string::npos) << body;
    } else {
      EXPECT_EQ(body, row.body);
    }
    if (!row.header.empty()) {
      // Splits at the first colon and space, so the value may contain further colons. For "Allow:
      // PUT,POST,GET,HEAD,DELETE" the colon is at 5 and the value starts at 7.
      const size_t colon = row.header.find(": ");
      EXPECT_EQ(res->get_header_value(row.header.substr(0, colon).c_str()),
                row.header.substr(colon + 2));
    }
  }
}

TEST_F(AnswersTest, AnswersLikeOpenSearch) {
  CheckRows(*standin_, kRows);
}

TEST_F(AnswersTest, ExternalVersions) {
  CheckRows(*standin_, kVersionRows);
}

TEST_F(AnswersTest, ConditionalUpdates) {
  CheckRows(*standin_, kConditionalRows);
}

// Every action of a bulk request is validated before any is applied: one compare-and-write update
// that cannot be kept refuses the request, and the good actions before it are not applied either.
// A conditional update refused with 409 or 404 changes nothing.
TEST_F(AnswersTest, RefusedConditionalUpdatesChangeNothing) {
  httplib::Client client("127.0.0.1", standin_->Port());
  // In order: a good index action followed by a condition with doc_as_upsert, a stale condition in
  // bulk, a condition on a document that does not exist, and a stale condition through the update
  // API.
  const Req refused[] = {
      Bulk(BulkIndexLine("1", "", R"({"a":9})") + CasLine(kCas01) +
           R"({"doc":{"a":2},"doc_as_upsert":true})" + "\n"),
      Bulk(CasLine(kCas01) + kDocA2 + "\n"),
      // A missing document: not created.
      Bulk(R"({"update":{"_index":"idx","_id":"2","if_seq_no":1,"if_primary_term":1}})"
           "\n" +
           kDocA2 + "\n"),
      {"POST", "/idx/_update/1?if_seq_no=0&if_primary_term=1", R"({"doc":{"a":2}})"},
  };
  for (const Req& r : refused) {
    SCOPED_TRACE(r.path + " " + r.body);
    standin_->ResetStore();
    // Two writes bring document 1 to sequence number 1 with a at 3, which is what makes kCas01
    // stale in the requests above.
    for (const Req& setup : {kDoc1, kDoc1Again}) {
      auto res = Send(client, setup);
      ASSERT_TRUE(res);
      ASSERT_LT(res->status, 300);
    }
    auto res = Send(client, r);
    ASSERT_TRUE(res);
    // A refusal shows in one of three ways: 409 from the update API, 400 when validation fails, or
    // 200 with errors true when only the bulk item is refused.
    EXPECT_TRUE(res->status == 409 || res->status == 400 ||
                res->body.find(R"("errors":true)") != std::string::npos)
        << res->body;
    // Read from the store directly, not over HTTP. A 9 here would mean that the index action ahead
    // of the invalid update had been applied, a 2 that a refused update had been.
    EXPECT_EQ(standin_->GetDocument("idx", "1"), R"({"a":3})");
    EXPECT_EQ(standin_->GetDocument("idx", "2"), std::nullopt);
  }
}

// A refused write leaves the stored document and its version as they were.
TEST_F(AnswersTest, RefusedVersionsChangeNothing) {
  httplib::Client client("127.0.0.1", standin_->Port());
  // Covers an equal version under external, a lower one under external_gte, a lower one in bulk,
  // and a version without version_type. The last is refused although 9 is above the stored 5,
  // because internal versioning does not take a version from the caller.
  const Req refused[] = {
      ExternalPut("1", "5", R"({"a":2})"),
      ExternalPut("1", "4", R"({"a":2})", "external_gte"),
      Bulk(BulkIndexLine("1", R"(,"version":3,"version_type":"external")", R"({"a":2})")),
      {"PUT", "/idx/_doc/1?version=9", R"({"a":2})"},
  };
  for (const Req& r : refused) {
    SCOPED_TRACE(r.path + " " + r.body);
    standin_->ResetStore();
    auto first = Send(client, kExternal5);
    ASSERT_TRUE(first);
    // 201 rather than 200 also confirms that the reset left no earlier document or version behind.
    ASSERT_EQ(first->status, 201);
    auto res = Send(client, r);
    ASSERT_TRUE(res);
    EXPECT_TRUE(res->status == 409 || res->status == 400 ||
                res->body.find(R"("errors":true)") != std::string::npos)
        << res->body;
    // Read over HTTP because GetDocument returns the source alone. The exact body shows version 5
    // and sequence number 0 too, so a refused write that touched only these would be noticed.
    auto get = Send(client, {"GET", "/idx/_doc/1", ""});
    ASSERT_TRUE(get);
    EXPECT_EQ(
        get->body,
        R"({"_index":"idx","_id":"1","_version":5,"_seq_no":0,"_primary_term":1,"found":true,"_source":{"a":1}})");
  }
}

// HEAD answers carry the length of the body GET would have returned, but no body.
TEST_F(AnswersTest, HeadHasGetContentLength) {
  httplib::Client client("127.0.0.1", standin_->Port());
  // With an empty store /idx does not exist, so the loop compares one successful answer and one
  // 404.
  standin_->ResetStore();
  for (const std::string path : {"/", "/idx"}) {
    SCOPED_TRACE(path);
    auto get = client.Get(path);
    auto head = client.Head(path);
    ASSERT_TRUE(get);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, get->status);
    EXPECT_TRUE(head->body.empty());
    // The GET body's own size serves as the expected value, so the test does not depend on what
    // the two bodies contain.
    EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(get->body.size()));
  }
}

// Items come back in request order; errors is set by any failed item and only then; the
// merged document keeps existing keys in place and appends new ones.
TEST_F(AnswersTest, BulkOrderErrorsFlagAndMergeOrder) {
  httplib::Client client("127.0.0.1", standin_->Port());
  standin_->ResetStore();
  // Four actions on two indices: a document, an update merged into it, a delete that fails because
  // index b does not exist yet, and a create without an id that then brings b into being. Order
  // matters: with the create before the delete, the delete would no longer fail for a missing
  // index.
  const std::string body =
      "{\"index\":{\"_index\":\"a\",\"_id\":\"1\"}}\n{\"z\":1,\"m\":{\"y\":1,\"x\":[1,2]}}\n"
      "{\"update\":{\"_index\":\"a\",\"_id\":\"1\",\"_source\":{\"includes\":[\"m.x\",\"n\"]}}}\n"
      "{\"doc\":{\"n\":\"new\",\"m\":{\"w\":true,\"y\":2}}}\n"
      "{\"delete\":{\"_index\":\"b\",\"_id\":\"9\"}}\n"
      "{\"create\":{\"_index\":\"b\"}}\n{\"k\":1}\n";
  auto res = client.Post("/_bulk", body, "application/x-ndjson");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const std::string out = Normalise(res->body);
  // The patterns stop before the parts that are not under test. The one for the create ends right
  // after the opening quote of _id because that id is generated.
  const size_t p1 = out.find(R"({"index":{"_index":"a","_id":"1")");
  const size_t p2 =
      out.find(R"({"update":{"_index":"a","_id":"1","_version":2,"result":"updated")");
  const size_t p3 = out.find(
      R"({"delete":{"_index":"b","_id":"9","status":404,"error":{"type":"index_not_found_exception")");
  const size_t p4 = out.find(R"({"create":{"_index":"b","_id":")");
  // These must come before the order checks: npos is the largest size_t, so a last item that was
  // not found would still pass as being behind the others.
  ASSERT_NE(p1, std::string::npos) << out;
  ASSERT_NE(p2, std::string::npos) << out;
  ASSERT_NE(p3, std::string::npos) << out;
  ASSERT_NE(p4, std::string::npos) << out;
  EXPECT_LT(p1, p2);
  EXPECT_LT(p2, p3);
  EXPECT_LT(p3, p4);
  // The failed delete is the only cause; the three actions around it are applied all the same.
  EXPECT_NE(out.find(R"("errors":true)"), std::string::npos);
  // The filter keeps m.x and n, so m is returned without y and w although the update had just set
  // both.
  EXPECT_NE(out.find(R"("_source":{"m":{"x":[1,2]},"n":"new"})"), std::string::npos) << out;
  // The update lists n before m, but m keeps its place as an existing key and n goes to the end.
  // Inside m, y changes from 1 to 2 where it stands, x stays and w is appended: objects are merged
  // key by key, not replaced.
  EXPECT_EQ(standin_->GetDocument("a", "1"), R"({"z":1,"m":{"y":2,"x":[1,2],"w":true},"n":"new"})");
  EXPECT_EQ(standin_->DocumentCount("b"), 1u);  // created on first write, generated id

  // The other half of the flag's rule: a request whose single item succeeds reports errors false,
  // also right after one that failed.
  auto ok = client.Post("/_bulk", "{\"index\":{\"_index\":\"a\",\"_id\":\"2\"}}\n{}\n",
                        "application/x-ndjson");
  ASSERT_TRUE(ok);
  EXPECT_NE(ok->body.find(R"("errors":false)"), std::string::npos) << ok->body;
}

}  // namespace
}  // namespace varnix::standin
