// Document requests: insert (create) a document, fetch one, and upsert a partial document.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "microservices/common/analytics/types.h"
#include "shared/clock/clock.h"

namespace varnix::analytics {

// Writes s as one URL path segment: letters, digits and - _ . ~ $ & + : = @ stay, every other
// byte ("/" included) becomes "%" and two upper-case hexadecimal digits.
void AppendPathSegment(std::string& out, std::string_view s);
std::string EscapePathSegment(std::string_view s);

// The action line of a bulk pair: {"<action>":{"_index":"…","_id":"…"<extra>}} and "\n".
void AppendBulkAction(std::string& out, std::string_view action, std::string_view index,
                      std::string_view id, std::string_view extra = {});

// The error for a document request without an id (nothing is sent for it).
[[nodiscard]] errors::Error EmptyIDError(std::string_view kind, std::string_view index);

// Indexes one JSON document under an id: POST {Index}/_doc/{ID}; in a bulk body a "create".
// With a Version the document is stored only when that version is higher than the stored one
// (?version=V&version_type=external); an older or equal version is answered 409.
class OSInsertRequest : public BulkRequest {
 public:
  OSInsertRequest() = default;
  OSInsertRequest(std::string index, std::string id, std::string doc)
      : Index(std::move(index)), ID(std::move(id)), Doc(std::move(doc)) {}

  std::string Body() override { return Doc; }
  std::string Method() const override { return "POST"; }
  std::string Path() const override;
  [[nodiscard]] errors::Error Validate() const override;
  std::optional<std::chrono::milliseconds> TimeLimit() const override {
    return TimeLimitUntil(Deadline);
  }
  std::stop_token StopToken() const override { return Stop; }
  // The bulk form carries no version.
  std::string Bulk() const override;
  const std::string& DocID() const override { return ID; }

  std::string Index;
  std::string ID;
  std::string Doc;  // one compact JSON document
  std::optional<uint64_t> Version;
  std::stop_token Stop;
  std::optional<clk::MonoTime> Deadline;
};

// Fetches one document: GET {Index}/_doc/{ID}.
//
// The document requests may be given a Stop, which cuts their exchange short when requested, and
// a Deadline, which becomes the exchange's limit when it is shorter than the client's own.
class OSGetRequest : public OSRequest {
 public:
  OSGetRequest() = default;
  OSGetRequest(std::string index, std::string id) : Index(std::move(index)), ID(std::move(id)) {}

  std::string Body() override { return {}; }
  std::string Method() const override { return "GET"; }
  std::string Path() const override;
  [[nodiscard]] errors::Error Validate() const override;
  std::optional<std::chrono::milliseconds> TimeLimit() const override {
    return TimeLimitUntil(Deadline);
  }
  std::stop_token StopToken() const override { return Stop; }

  std::string Index;
  std::string ID;
  std::stop_token Stop;
  std::optional<clk::MonoTime> Deadline;
};

// Merges a partial document into a document, creating it when absent:
// POST {Index}/_update/{ID}; in a bulk body an "update" retried up to 3 times on conflicts.
class OSUpsertRequest : public BulkRequest {
 public:
  OSUpsertRequest() = default;
  OSUpsertRequest(std::string index, std::string id, std::string doc, std::string source = {})
      : Index(std::move(index)),
        ID(std::move(id)),
        Doc(std::move(doc)),
        Source(std::move(source)) {}

  std::string Body() override { return UpsertBody(); }
  std::string Method() const override { return "POST"; }
  std::string Path() const override;
  [[nodiscard]] errors::Error Validate() const override;
  std::optional<std::chrono::milliseconds> TimeLimit() const override {
    return TimeLimitUntil(Deadline);
  }
  std::stop_token StopToken() const override { return Stop; }
  std::string Bulk() const override;
  const std::string& DocID() const override { return ID; }

  // {"doc" : <Doc>,"doc_as_upsert" : true[, "_source" : {"includes" : <Source>}]}
  std::string UpsertBody() const;
  // Appends the same text to out; the bulk form's document line is this body.
  void AppendUpsertBody(std::string& out) const;

  std::string Index;
  std::string ID;
  std::string Doc;     // compact JSON object of the fields to set
  std::string Source;  // JSON array of field names to return, or empty
  std::stop_token Stop;
  std::optional<clk::MonoTime> Deadline;
};

// Merges a partial document into an existing document, and only while the document is where
// it was seen (At, from an answer that showed it): POST {Index}/_update/{ID}?if_seq_no=S&
// if_primary_term=T; in a bulk body an "update" carrying the same condition. A document written
// meanwhile is answered 409 (version_conflict_engine_exception), a missing one 404
// (document_missing_exception). Such an update is neither retried on conflict nor an upsert:
// the store refuses either combination for the whole request.
class OSConditionalUpdateRequest : public BulkRequest {
 public:
  OSConditionalUpdateRequest() = default;
  OSConditionalUpdateRequest(std::string index, std::string id, std::string doc, SeqNoTerm at,
                             std::string source = {})
      : Index(std::move(index)),
        ID(std::move(id)),
        Doc(std::move(doc)),
        Source(std::move(source)),
        At(at) {}

  std::string Body() override;
  std::string Method() const override { return "POST"; }
  std::string Path() const override;
  [[nodiscard]] errors::Error Validate() const override;
  std::optional<std::chrono::milliseconds> TimeLimit() const override {
    return TimeLimitUntil(Deadline);
  }
  std::stop_token StopToken() const override { return Stop; }
  std::string Bulk() const override;
  const std::string& DocID() const override { return ID; }

  // {"doc" : <Doc>[, "_source" : {"includes" : <Source>}]}; the bulk form's document line.
  void AppendUpdateBody(std::string& out) const;

  std::string Index;
  std::string ID;
  std::string Doc;     // compact JSON object of the fields to set
  std::string Source;  // JSON array of field names to return, or empty
  SeqNoTerm At;
  std::stop_token Stop;
  std::optional<clk::MonoTime> Deadline;
};

}  // namespace varnix::analytics
