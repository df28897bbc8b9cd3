/*
 * Turns document operations into what the store reads: a URL path, a JSON body, or the lines of a
 * bulk request. The single and bulk forms of an update share one body builder, so they differ only
 * in where the document and its conditions are named. Documents and source filters are copied in
 * as they are and must already be valid JSON. The bulk and path builders do not check the id; that
 * is left to Validate.
 */
#include "microservices/common/analytics/docRequests.h"

#include "shared/json/writer.h"
#include "shared/logging/format.h"

namespace varnix::analytics {

namespace {

bool StaysInSegment(unsigned char c) {
  // Plain ASCII ranges keep the result independent of the locale; bytes of 0x80 and above match
  // none and get escaped.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ':':
    case '=':
    case '@':
      return true;
  }
  return false;
}

// {index}/{action}/{id}, index and id escaped.
std::string DocPath(std::string_view index, std::string_view action, std::string_view id) {
  std::string path;
  path.reserve(index.size() + action.size() + id.size() + 2);
  AppendPathSegment(path, index);
  path += '/';
  path += action;
  path += '/';
  AppendPathSegment(path, id);
  return path;
}

}  // namespace

void AppendPathSegment(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : s) {
    // Where char is signed, a byte above 0x7F would be negative and its shifted value would index
    // before the hex table.
    const auto c = static_cast<unsigned char>(ch);
    if (StaysInSegment(c)) {
      out += ch;
    } else {
      out += '%';
      // High half first: a slash, 0x2F, becomes %2F and so cannot split the id into two path
      // segments.
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

std::string EscapePathSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendPathSegment(out, s);
  return out;
}

// Index and id go through the JSON writer, while action and extra are copied raw. Extra lands
// inside the inner object, so unless empty it must start with its own comma. Action create, index
// i and id x give {"create":{"_index":"i","_id":"x"}} and a newline.
void AppendBulkAction(std::string& out, std::string_view action, std::string_view index,
                      std::string_view id, std::string_view extra) {
  out += "{\"";
  out += action;
  out += "\":{\"_index\":";
  json::AppendString(out, index);
  out += ",\"_id\":";
  json::AppendString(out, id);
  out += extra;
  out += "}}\n";
}

errors::Error EmptyIDError(std::string_view kind, std::string_view index) {
  return logging::Errorf("%s request for index %s refused: the document id is empty", kind, index);
}

std::string OSInsertRequest::Path() const {
  std::string path = DocPath(Index, "_doc", ID);
  // With external versioning the store takes the write only when this number is higher than the
  // version it holds.
  if (Version) {
    path += "?version=";
    path += std::to_string(*Version);
    path += "&version_type=external";
  }
  return path;
}

errors::Error OSInsertRequest::Validate() const {
  return ID.empty() ? EmptyIDError("insert", Index) : nullptr;
}

std::string OSInsertRequest::Bulk() const {
  std::string out;
  out.reserve(Index.size() + ID.size() + Doc.size() + 40);
  // The create action fails its item when the document already exists, instead of replacing it.
  AppendBulkAction(out, "create", Index, ID);
  // The bulk format is split at newlines, so the document must not contain a raw one.
  out += Doc;
  out += '\n';
  return out;
}

std::string OSGetRequest::Path() const {
  return DocPath(Index, "_doc", ID);
}

errors::Error OSGetRequest::Validate() const {
  return ID.empty() ? EmptyIDError("get", Index) : nullptr;
}

std::string OSUpsertRequest::Path() const {
  return DocPath(Index, "_update", ID);
}

errors::Error OSUpsertRequest::Validate() const {
  return ID.empty() ? EmptyIDError("upsert", Index) : nullptr;
}

// The document {"a":1} without a source filter gives {"doc" : {"a":1},"doc_as_upsert" : true}: a
// missing document is created from the same fields.
void OSUpsertRequest::AppendUpsertBody(std::string& out) const {
  out += "{\"doc\" : ";
  out += Doc;
  out += ",\"doc_as_upsert\" : true";
  if (!Source.empty()) {
    out += ", \"_source\" : {\"includes\" : ";
    out += Source;
    out += '}';
  }
  out += '}';
}

std::string OSUpsertRequest::UpsertBody() const {
  std::string out;
  out.reserve(Doc.size() + Source.size() + 64);
  AppendUpsertBody(out);
  return out;
}

std::string OSUpsertRequest::Bulk() const {
  std::string out;
  out.reserve(Index.size() + ID.size() + Doc.size() + Source.size() + 120);
  // A concurrent update of the same document (the tier batcher and the file batcher flush
  // independently) is re-applied by the cluster instead of failing the item.
  AppendBulkAction(out, "update", Index, ID, ",\"retry_on_conflict\":3");
  AppendUpsertBody(out);
  out += '\n';
  return out;
}

// There is no doc_as_upsert here, so an update of a missing document fails instead of creating it.
void OSConditionalUpdateRequest::AppendUpdateBody(std::string& out) const {
  out += "{\"doc\" : ";
  out += Doc;
  if (!Source.empty()) {
    out += ", \"_source\" : {\"includes\" : ";
    out += Source;
    out += '}';
  }
  out += '}';
}

std::string OSConditionalUpdateRequest::Body() {
  std::string out;
  out.reserve(Doc.size() + Source.size() + 40);
  AppendUpdateBody(out);
  return out;
}

std::string OSConditionalUpdateRequest::Path() const {
  // The condition travels in the query, which BulkPair::Of cuts off when it names the document.
  return DocPath(Index, "_update", ID) + "?if_seq_no=" + std::to_string(At.SeqNo) +
         "&if_primary_term=" + std::to_string(At.PrimaryTerm);
}

errors::Error OSConditionalUpdateRequest::Validate() const {
  return ID.empty() ? EmptyIDError("update", Index) : nullptr;
}

std::string OSConditionalUpdateRequest::Bulk() const {
  // The update lands only while the document is still at this sequence number and term. No
  // retry_on_conflict goes with it, as a retry would work on a newer state than the one named.
  const std::string condition = ",\"if_seq_no\":" + std::to_string(At.SeqNo) +
                                ",\"if_primary_term\":" + std::to_string(At.PrimaryTerm);
  std::string out;
  out.reserve(Index.size() + ID.size() + Doc.size() + Source.size() + 120);
  AppendBulkAction(out, "update", Index, ID, condition);
  AppendUpdateBody(out);
  out += '\n';
  return out;
}

}  // namespace varnix::analytics
