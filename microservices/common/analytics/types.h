// The search-store client's shared records: the requests, the answer records with their
// decoders and the client's error kinds. The connection itself is in connection.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "shared/clock/clock.h"
#include "shared/errors/errors.h"
#include "shared/json/fields.h"
#include "shared/logging/format.h"

namespace varnix::analytics {

// ---------------------------------------------------------------------------------------------
// Requests

// One exchange with the cluster as plain data: what Exec sends to the host it chose.
struct WireRequest {
  std::string method;
  std::string path;  // already in URL form, without the leading "/"
  std::string body;
  // A shorter limit for this exchange than the client's own.
  std::optional<std::chrono::milliseconds> timeLimit;
  // Cuts the exchange short when requested (its owner is stopping); none by default.
  std::stop_token stop = {};
};

// The time left until `deadline`, as an exchange's limit; none without a deadline.
std::optional<std::chrono::milliseconds> TimeLimitUntil(std::optional<clk::MonoTime> deadline);

// The request kinds handed to Exec or Send: each makes the WireRequest to send.
class OSRequest {
 public:
  virtual ~OSRequest() = default;
  // The body text. Called exactly once per execution.
  virtual std::string Body() = 0;
  // The HTTP method.
  virtual std::string Method() const = 0;
  // The request's path, already in URL form, without the leading "/".
  virtual std::string Path() const = 0;
  // Refuses a request that must not be sent (a document request without an id). Checked by Exec
  // before anything else; the default accepts every request.
  [[nodiscard]] virtual errors::Error Validate() const { return nullptr; }
  // A shorter limit for this exchange than the client's own; none by default.
  virtual std::optional<std::chrono::milliseconds> TimeLimit() const { return std::nullopt; }
  // Cuts the exchange short when requested; none by default.
  virtual std::stop_token StopToken() const { return {}; }

  // The request to send; takes the body, so it is made once per execution.
  WireRequest Wire() {
    WireRequest w{Method(), Path(), {}, {}, {}};
    w.body = Body();
    w.timeLimit = TimeLimit();
    w.stop = StopToken();
    return w;
  }
};

// A request that can also travel inside a bulk body.
class BulkRequest : public OSRequest {
 public:
  // The action line and the document line, each ended by "\n".
  virtual std::string Bulk() const = 0;
  // The document id the bulk action line names.
  virtual const std::string& DocID() const = 0;
};

// ---------------------------------------------------------------------------------------------
// Answer records, read through their field tables (below). Keys match exactly or else ignoring
// case; unknown keys are ignored; missing keys and nulls leave fields zero (null makes an
// optional record absent and empties a list); a part whose keys stand at its parent's level is
// present as soon as one of its keys is.

struct ShardsT {
  int64_t Total = 0;
  int64_t Successful = 0;
  int64_t Failed = 0;
};

struct InternalResponse {
  std::string Index;    // "_index"
  std::string DocType;  // "_type"
  std::string ID;       // "_id"
  int64_t Version = 0;  // "_version"
  std::string Result;   // "result"
  int64_t Status = 0;   // "status"
  ShardsT Shards;       // "_shards"
};

struct RootCauseT {
  std::string Type;    // "type"
  std::string Reason;  // "reason"
};

struct OSError {
  std::vector<RootCauseT> RootCause;  // "root_cause"
  std::string Type;                   // "type"
  std::string Reason;                 // "reason"
};

// A single-document answer: the document part is read from the top level of the object, the
// error part from "error".
struct MaybeInternalResponse {
  std::optional<InternalResponse> Internal;
  std::optional<OSError> Error;  // "error"
};

// The "create" item of a bulk answer: the MaybeInternalResponse members of the item object.
struct OSInsertResponse {
  std::optional<MaybeInternalResponse> Maybe;
};

// Where a document stands: the sequence number and primary term of its last write, as every
// write answer and every read of it tells. A write made on the condition of them is applied only
// while no other write has landed on the document since. Unassigned when an answer did not say.
inline constexpr int64_t kUnassignedSeqNo = -2;
inline constexpr int64_t kUnassignedPrimaryTerm = 0;
struct SeqNoTerm {
  int64_t SeqNo = kUnassignedSeqNo;              // "_seq_no"
  int64_t PrimaryTerm = kUnassignedPrimaryTerm;  // "_primary_term"

  bool Known() const { return SeqNo >= 0 && PrimaryTerm > 0; }
};

// The document an update answer shows ("get"), or the answer of a document fetch, whose keys
// are the same at its top level.
struct GetT {
  bool Found = false;  // "found"
  std::string Source;  // "_source", the value's JSON text (compact), not decoded
  SeqNoTerm At;        // "_seq_no" and "_primary_term" beside them
};

// The "update" item of a bulk answer.
struct OSUpsertResponse {
  std::optional<MaybeInternalResponse> Maybe;
  GetT Get;  // "get"
};

struct OSResponse {
  std::optional<OSInsertResponse> Insert;  // "create"
  std::optional<OSUpsertResponse> Upsert;  // "update"
};

struct OSBulkResponse {
  bool Errors = false;            // "errors"
  std::vector<OSResponse> Items;  // "items"
  std::optional<OSError> Error;   // "error"
  int64_t Status = 0;             // "status"
};

// Decoders. They fail on JSON that is not well formed and on a value whose JSON type does not
// fit its field (null fits every field and leaves it zero).
[[nodiscard]] errors::Error DecodeMaybeInternalResponse(std::string_view body,
                                                        MaybeInternalResponse& out);
[[nodiscard]] errors::Error DecodeOSBulkResponse(std::string_view body, OSBulkResponse& out);
// The answer of GET {index}/_doc/{id}.
[[nodiscard]] errors::Error DecodeGetT(std::string_view body, GetT& out);

// The status of a bulk item (from its "create" or "update" part), 0 when it has none.
int64_t ItemStatus(const OSResponse& item);

// ---------------------------------------------------------------------------------------------
// Error kinds

// A non-2xx answer. Its whole value is the status code.
class UnsuccessfulStatusCodeError : public errors::ErrorValue {
 public:
  explicit UnsuccessfulStatusCodeError(int code) : Code(code) {}
  std::string Error() const override;
  const int Code;
};

// True when err is an UnsuccessfulStatusCodeError with this code.
bool IsStatus(const errors::Error& err, int code);

// The standard reason phrase of an HTTP status, empty for a code that has none.
std::string_view StatusText(int code);

// An exchange that got no complete answer: the connection, TLS or the time limit failed, or the
// body could not be read to its end.
class TransportError : public errors::ErrorValue {
 public:
  explicit TransportError(std::string text) : text_(std::move(text)) {}
  std::string Error() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace varnix::analytics

namespace varnix::json {
template <>
struct RecordTraits<analytics::ShardsT> {
  using T = analytics::ShardsT;
  static constexpr std::string_view name = "ShardsT";
  static constexpr auto fields = std::make_tuple(Field("Total", "total", &T::Total),
                                                 Field("Successful", "successful", &T::Successful),
                                                 Field("Failed", "failed", &T::Failed));
};
template <>
struct RecordTraits<analytics::InternalResponse> {
  using T = analytics::InternalResponse;
  static constexpr std::string_view name = "InternalResponse";
  static constexpr auto fields =
      std::make_tuple(Field("Index", "_index", &T::Index), Field("DocType", "_type", &T::DocType),
                      Field("ID", "_id", &T::ID), Field("Version", "_version", &T::Version),
                      Field("Result", "result", &T::Result), Field("Status", "status", &T::Status),
                      Field("Shards", "_shards", &T::Shards));
};
template <>
struct RecordTraits<analytics::RootCauseT> {
  using T = analytics::RootCauseT;
  static constexpr std::string_view name = "RootCauseT";
  static constexpr auto fields =
      std::make_tuple(Field("Type", "type", &T::Type), Field("Reason", "reason", &T::Reason));
};
template <>
struct RecordTraits<analytics::OSError> {
  using T = analytics::OSError;
  static constexpr std::string_view name = "OSError";
  static constexpr auto fields =
      std::make_tuple(Field("RootCause", "root_cause", &T::RootCause),
                      Field("Type", "type", &T::Type), Field("Reason", "reason", &T::Reason));
};
// The document part's keys stand at the answer's top level.
template <>
struct RecordTraits<analytics::MaybeInternalResponse> {
  using T = analytics::MaybeInternalResponse;
  static constexpr std::string_view name = "MaybeInternalResponse";
  static constexpr auto fields =
      std::make_tuple(FlatField("Internal", &T::Internal), Field("Error", "error", &T::Error));
};
template <>
struct RecordTraits<analytics::OSInsertResponse> {
  using T = analytics::OSInsertResponse;
  static constexpr std::string_view name = "OSInsertResponse";
  static constexpr auto fields = std::make_tuple(FlatField("Maybe", &T::Maybe));
};
template <>
struct RecordTraits<analytics::SeqNoTerm> {
  using T = analytics::SeqNoTerm;
  static constexpr std::string_view name = "SeqNoTerm";
  static constexpr auto fields = std::make_tuple(
      Field("SeqNo", "_seq_no", &T::SeqNo), Field("PrimaryTerm", "_primary_term", &T::PrimaryTerm));
};
template <>
struct RecordTraits<analytics::GetT> {
  using T = analytics::GetT;
  static constexpr std::string_view name = "GetT";
  static constexpr auto fields =
      std::make_tuple(Field("Found", "found", &T::Found), RawField("Source", "_source", &T::Source),
                      FlatField("At", &T::At));
};
template <>
struct RecordTraits<analytics::OSUpsertResponse> {
  using T = analytics::OSUpsertResponse;
  static constexpr std::string_view name = "OSUpsertResponse";
  static constexpr auto fields =
      std::make_tuple(FlatField("Maybe", &T::Maybe), Field("Get", "get", &T::Get));
};
template <>
struct RecordTraits<analytics::OSResponse> {
  using T = analytics::OSResponse;
  static constexpr std::string_view name = "OSResponse";
  static constexpr auto fields =
      std::make_tuple(Field("Insert", "create", &T::Insert), Field("Upsert", "update", &T::Upsert));
};
template <>
struct RecordTraits<analytics::OSBulkResponse> {
  using T = analytics::OSBulkResponse;
  static constexpr std::string_view name = "OSBulkResponse";
  static constexpr auto fields =
      std::make_tuple(Field("Errors", "errors", &T::Errors), Field("Items", "items", &T::Items),
                      Field("Error", "error", &T::Error), Field("Status", "status", &T::Status));
};
}  // namespace varnix::json
