// What the engine's router and its API handlers share: OpenSearch's error envelope, request
// parsing, the store as the handlers see it and the document writes several APIs make. Not for
// users of the engine (they see engine.h only).
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/json/writer.h"
#include "tools/opensearch-standin/engine.h"
#include "tools/opensearch-standin/json_value.h"

namespace varnix::standin {

// ---------------------------------------------------------------------------------------------
// Errors in OpenSearch's envelope (error_replies.cpp).

struct OsError {
  int status = 500;
  std::string type;
  std::string reason;
  // Metadata in OpenSearch's order: index, resource.id, shard, resource.type, index_uuid.
  std::vector<std::pair<std::string, std::string>> meta;
  std::shared_ptr<OsError> cause;
};

// The error's type, reason, metadata and (withCause) the chain of causes, as object fields.
void WriteErrorFields(json::Writer& w, const OsError& e, bool withCause);
Reply ErrorReply(const OsError& e);
// The short form used by the REST layer itself: {"error":"text","status":N} or without status.
Reply PlainErrorReply(int status, std::string_view text, bool withStatus);

OsError IndexNotFound(std::string_view index);
OsError IllegalArgument(std::string reason);
// Set when the document id is longer than an id may be.
std::optional<OsError> IdTooLong(const std::string& id);
// "Validation Failed: 1: ...;2: ...;".
OsError Validation(const std::vector<std::string>& messages);
// An error raised on the index's shard (carries index, shard and index_uuid).
OsError ShardError(int status, std::string type, std::string reason, const std::string& index,
                   const std::string& uuid);
OsError JsonParseError(simdjson::error_code code);
OsError InvalidIndexName(std::string_view name, const std::string& why);
// A parsing_exception with no metadata.
OsError ParsingError(std::string reason);
// "request body is required".
Reply BodyRequired();

// ---------------------------------------------------------------------------------------------
// Request parsing (request_parsing.cpp).

// The calling thread's JSON parser.
simdjson::dom::parser& Parser();
// The name Jackson gives the token that starts this value.
const char* TokenName(simdjson::dom::element e);
// True when s holds only JSON white space.
bool IsBlank(std::string_view s);
// The text of a simple value, as a parser's text() gives it; nullopt for arrays, objects, null.
std::optional<std::string> SimpleText(simdjson::dom::element e);
// A string, or an array of strings, appended to out; false for anything else.
bool StringList(simdjson::dom::element e, std::vector<std::string>& out);
// The non-empty parts of a comma-separated list.
std::vector<std::string> SplitCommas(std::string_view s);
// A decimal long as Java's Long.parseLong reads it: an optional sign, then digits only, within
// range; nullopt for anything else.
std::optional<int64_t> ParseLong(std::string_view s);
// Percent-encodes one path segment (for Location headers).
std::string EncodeSegment(std::string_view s);
int64_t NowMillis();

// The request target: the path as sent, its decoded segments and the decoded query parameters.
struct Target {
  std::string rawPath;
  std::vector<std::string> segments;  // decoded
  std::vector<std::pair<std::string, std::string>> params;

  const std::string* Param(std::string_view key) const {
    for (const auto& [k, v] : params) {
      if (k == key) return &v;
    }
    return nullptr;
  }
};

Target ParseTarget(std::string_view target);

// Which parts of a document's source an answer carries.
struct FetchSpec {
  bool given = false;
  bool fetch = false;
  std::vector<std::string> includes;
  std::vector<std::string> excludes;
};

// Reads a "_source" value: a boolean, a pattern or list of them, or an object of includes and
// excludes.
std::optional<OsError> ParseFetch(simdjson::dom::element e, FetchSpec& spec);
// The "_source" query parameter of the update and bulk APIs: "true", "false" or patterns.
void ApplySourceParam(const std::string& value, FetchSpec& spec);

// "[line:column]" of the first occurrence of "key" in text, as the JSON parser reports locations.
std::string Location(std::string_view text, std::string_view key);
// The x_content_parse_exception for an unknown field, with "did you mean" suggestions taken from
// the candidates.
OsError UnknownField(std::string_view parserName, std::string_view text, std::string_view field,
                     const std::vector<std::string_view>& candidates);

// False with the reason in `why` when name cannot be an index name.
bool ValidIndexName(std::string_view name, std::string& why);

// ---------------------------------------------------------------------------------------------
// The store as the handlers see it (engine.cpp). Every member other than Mutex expects the
// mutex to be held.

struct Store {
  Engine& engine;

  std::mutex& Mutex() { return engine.mu_; }
  std::map<std::string, Engine::Index, std::less<>>& Indices() { return engine.indices_; }

  // A random id of this length from the URL-safe Base64 alphabet.
  std::string RandomId(size_t length);
  Engine::Index* Find(std::string_view name);
  // The index of this name, created empty when absent.
  Engine::Index& Create(std::string_view name);
  // The index a write goes to, created on first write; nullptr with an error when the name is
  // not a valid index name.
  Engine::Index* ForWrite(std::string_view name, OsError& error);
  // The failure the next bulk item on this index is to get, if one is pending.
  std::optional<Engine::ItemFault> TakeFault(const std::string& index);
  // The failure a bulk item of this id gets when its id is in the refused share; the refusal is
  // remembered.
  std::optional<Engine::ShareFault> TakeShareFault(const std::string& index, const std::string& id);
};

// ---------------------------------------------------------------------------------------------
// Document versions a write may carry (versions.cpp): internal (the store counts them), external
// (the caller's number must rise) or external_gte (the caller's number must not fall).

enum class VersionType { kInternal, kExternal, kExternalGte };

// The version of a request that gave none, and the one meaning "only if deleted".
inline constexpr int64_t kMatchAnyVersion = -3;
inline constexpr int64_t kMatchDeletedVersion = -4;

struct WriteVersion {
  VersionType type = VersionType::kInternal;
  int64_t version = kMatchAnyVersion;
};

// "internal", "external" or "external_gte"; an illegal_argument_exception for anything else.
std::optional<OsError> ParseVersionType(std::string_view text, VersionType& out);
// The version and version_type parameters of a document request.
std::optional<OsError> VersionParams(const Target& t, WriteVersion& out);
// A numeric query parameter as the REST layer reads it ("long" or "int" names the kind in the
// error); out is left alone when the parameter is absent.
std::optional<OsError> NumberParam(const Target& t, std::string_view key, std::string_view kind,
                                   std::optional<int64_t>& out);
// The validation messages of an index (or create) request's version: createOnly for _create and
// op_type create, hasId when the request names its document, hasIfSeqNo when it carries
// if_seq_no.
void IndexVersionValidation(const WriteVersion& v, bool createOnly, bool hasId, bool hasIfSeqNo,
                            std::vector<std::string>& messages);
// The validation messages every document write's version gets (index, create and delete).
void WriteVersionValidation(const WriteVersion& v, bool hasIfSeqNo,
                            std::vector<std::string>& messages);
// The 409 a stored document (live or deleted; nullptr when never written) gives a write of this
// version; nothing for internal versions.
std::optional<OsError> CheckVersion(const Engine::Index& idx, const std::string& id,
                                    const Engine::Doc* doc, const WriteVersion& v);
// The version a write that went ahead stores: the caller's for external versions, else the
// stored one plus 1.
int64_t NextVersion(const Engine::Doc& doc, const WriteVersion& v);

// ---------------------------------------------------------------------------------------------
// Document writes and the answer pieces of the document, update and bulk APIs (documents.cpp).

// The body of an update: partial document, upsert, noop detection and source fetching.
struct UpdateSpec {
  bool hasDoc = false;
  Value doc;
  bool docAsUpsert = false;
  bool hasUpsert = false;
  Value upsert;
  bool detectNoop = true;
  bool hasScript = false;
  FetchSpec fetch;
  // Compare and write: the update goes ahead only while the document has this sequence number
  // and primary term. Set by the query, the bulk action line or the body (which wins).
  std::optional<int64_t> ifSeqNo;
  std::optional<int64_t> ifPrimaryTerm;
  int64_t retryOnConflict = 0;
};

struct WriteResult {
  std::string_view result;  // created, updated, deleted, not_found, noop
  int64_t version = 0;
  int64_t seqNo = 0;
  const Engine::Doc* doc = nullptr;
};

Engine::Doc* FindDoc(Engine::Index& idx, const std::string& id);

// Index (or create) a document from its source text, at the version asked for.
std::optional<OsError> IndexDoc(Engine::Index& idx, const std::string& id, std::string_view source,
                                bool createOnly, const WriteVersion& version, WriteResult& out);
// A missing document is created by an upsert, else answered 404; an update with if_seq_no gets
// 409 when the document has moved on.
std::optional<OsError> UpdateDoc(Engine::Index& idx, const std::string& id, const UpdateSpec& spec,
                                 WriteResult& out);
std::optional<OsError> DeleteDoc(Engine::Index& idx, const std::string& id,
                                 const WriteVersion& version, WriteResult& out);

// Optimistic concurrency: the write goes ahead only when the document has this sequence
// number and primary term.
std::optional<OsError> CheckSeqNo(const Engine::Index& idx, const std::string& id,
                                  const Engine::Doc* doc, std::optional<int64_t> seqNo,
                                  std::optional<int64_t> term);

// CheckSeqNo with the if_seq_no and if_primary_term parameters of the request.
std::optional<OsError> CheckSeqNoParams(Engine::Index& idx, const std::string& id, const Target& t);

// 201 with the document's Location when the write created it, 200 otherwise.
void SetWriteStatus(Reply& r, const WriteResult& result, const std::string& index,
                    const std::string& id);
// _index, _id, _version, result, _shards, _seq_no and _primary_term of a write's answer.
void WriteResultFields(json::Writer& w, const Engine::Index& idx, const std::string& id,
                       const WriteResult& r, bool zeroShards);
void WriteSource(json::Writer& w, const Engine::Doc& doc, const FetchSpec& fetch);
// The "get" object of an update's answer, when the update asked for the source.
void WriteGet(json::Writer& w, const WriteResult& r, const FetchSpec& fetch);

// Parses an update body (api_update.cpp).
std::optional<OsError> ParseUpdateBody(std::string_view text, UpdateSpec& spec);
// Adds the validation messages an update gets: compare and write with a retry or an upsert,
// then its body.
void UpdateValidation(const UpdateSpec& spec, std::vector<std::string>& messages);

// ---------------------------------------------------------------------------------------------
// The API handlers the router calls (api_*.cpp). Each takes the store's mutex itself.

struct Request {
  const Call& call;
  const Target& target;

  // The path's index and document id, for routes whose shape has them.
  const std::string& Index() const { return target.segments[0]; }
  const std::string& Id() const { return target.segments[2]; }
  // The index part of /{index}/_bulk, /{index}/_search and the like; empty for /_bulk,
  // /_search.
  std::string IndexPrefix() const { return target.segments.size() > 1 ? target.segments[0] : ""; }
};

using Handler = Reply (*)(Store& store, const Request& request);

// Cluster: GET / and the refresh calls.
Reply HandleRootInfo(Store& store, const Request& request);
Reply HandleRefresh(Store& store, const Request& request);
// Indices: PUT, GET and DELETE /{index}.
Reply HandleCreateIndex(Store& store, const Request& request);
Reply HandleGetIndex(Store& store, const Request& request);
Reply HandleDeleteIndex(Store& store, const Request& request);
// Documents: POST /{index}/_doc, PUT|POST /{index}/_doc/{id}, /{index}/_create/{id}, GET and
// DELETE /{index}/_doc/{id}.
Reply HandleIndexDocAutoId(Store& store, const Request& request);
Reply HandleIndexDoc(Store& store, const Request& request);
Reply HandleCreateDoc(Store& store, const Request& request);
Reply HandleGetDoc(Store& store, const Request& request);
Reply HandleDeleteDoc(Store& store, const Request& request);
// POST /{index}/_update/{id}.
Reply HandleUpdate(Store& store, const Request& request);
// /_bulk and /{index}/_bulk.
Reply HandleBulk(Store& store, const Request& request);
// /_search, /_count and the same under /{indices}.
Reply HandleSearch(Store& store, const Request& request);
Reply HandleCount(Store& store, const Request& request);

}  // namespace varnix::standin
