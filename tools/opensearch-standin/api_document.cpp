// The document API: index a document (with or without an id, or create only), get and delete it.
#include "tools/opensearch-standin/engine_internal.h"

namespace varnix::standin {

using json::Writer;

namespace {

// The shared path of the three index handlers. An id of nullopt means one is to be made up; an id
// that is present but empty is an error. Whatever can be judged from the request alone is checked
// before the lock, so a malformed request is refused without touching the store.
Reply IndexApi(Store& store, const Request& request, std::optional<std::string> id,
               bool createOnly) {
  const std::string_view body = request.call.body;
  const std::string& index = request.Index();
  if (body.empty()) return BodyRequired();
  WriteVersion version;
  if (auto err = VersionParams(request.target, version)) return ErrorReply(*err);
  if (id && id->empty()) {
    return ErrorReply(IllegalArgument("if _id is specified it must not be empty"));
  }
  if (id) {
    if (auto err = IdTooLong(*id)) return ErrorReply(*err);
  }
  std::vector<std::string> messages;
  // Only the presence of if_seq_no matters here, for combinations of parameters that cannot go
  // together; its value is compared with the document further down, under the lock.
  IndexVersionValidation(version, createOnly, id.has_value(),
                         request.target.Param("if_seq_no") != nullptr, messages);
  if (!messages.empty()) return ErrorReply(Validation(messages));
  // Held until the reply is written: idx points into the store, and no other request may write
  // between the condition check and IndexDoc.
  std::lock_guard lock(store.Mutex());
  OsError error;
  Engine::Index* idx = store.ForWrite(index, error);
  if (idx == nullptr) return ErrorReply(error);
  const std::string docId = id ? *id : store.RandomId(20);
  WriteResult result;
  // The condition has to be tested before IndexDoc, which changes the document it is tested
  // against.
  if (auto err = CheckSeqNoParams(*idx, docId, request.target)) return ErrorReply(*err);
  if (auto err = IndexDoc(*idx, docId, body, createOnly, version, result)) {
    return ErrorReply(*err);
  }
  Reply r;
  SetWriteStatus(r, result, index, docId);
  Writer w(r.body);
  w.BeginObject();
  WriteResultFields(w, *idx, docId, result, false);
  w.EndObject();
  return r;
}

// The source filtering a get asks for with _source, _source_includes and _source_excludes.
FetchSpec GetFetch(const Target& t) {
  FetchSpec fetch;
  fetch.given = true;
  fetch.fetch = true;
  if (const std::string* s = t.Param("_source")) {
    // "false" drops the source, "true" or an empty value keeps it whole, and anything else is a
    // list of fields: _source=a,b includes a and b.
    if (*s == "false")
      fetch.fetch = false;
    else if (*s != "true" && !s->empty())
      fetch.includes = SplitCommas(*s);
  }
  // This replaces a list taken from _source, so _source=a with _source_includes=b includes b
  // alone. Neither this nor the excludes turn fetching back on after _source=false.
  if (const std::string* s = t.Param("_source_includes")) fetch.includes = SplitCommas(*s);
  if (const std::string* s = t.Param("_source_excludes")) fetch.excludes = SplitCommas(*s);
  return fetch;
}

}  // namespace

Reply HandleIndexDocAutoId(Store& store, const Request& request) {
  return IndexApi(store, request, std::nullopt, false);
}

Reply HandleIndexDoc(Store& store, const Request& request) {
  const std::string* opType = request.target.Param("op_type");
  // Any op_type other than "create" is taken as a plain index and not refused.
  return IndexApi(store, request, request.Id(), opType != nullptr && *opType == "create");
}

Reply HandleCreateDoc(Store& store, const Request& request) {
  return IndexApi(store, request, request.Id(), true);
}

Reply HandleGetDoc(Store& store, const Request& request) {
  const std::string& index = request.Index();
  const std::string& id = request.Id();
  const FetchSpec fetch = GetFetch(request.target);
  std::lock_guard lock(store.Mutex());
  Engine::Index* idx = store.Find(index);
  if (idx == nullptr) return ErrorReply(IndexNotFound(index));
  Engine::Doc* doc = FindDoc(*idx, id);
  Reply r;
  Writer w(r.body);
  w.BeginObject().Key("_index").String(index).Key("_id").String(id);
  // A document can be present in the index yet not live; it is answered like one that was never
  // there. Unlike a missing index, this 404 carries no error object, only the index, the id and
  // found set to false.
  if (doc == nullptr || !doc->live) {
    r.status = 404;
    w.Key("found").Bool(false).EndObject();
    return r;
  }
  w.Key("_version")
      .Int(doc->version)
      .Key("_seq_no")
      .Int(doc->seqNo)
      .Key("_primary_term")
      .Int(1)
      .Key("found")
      .Bool(true);
  if (fetch.fetch) WriteSource(w, *doc, fetch);
  w.EndObject();
  return r;
}

Reply HandleDeleteDoc(Store& store, const Request& request) {
  const std::string& index = request.Index();
  const std::string& id = request.Id();
  WriteVersion version;
  if (auto err = VersionParams(request.target, version)) return ErrorReply(*err);
  if (auto err = IdTooLong(id)) return ErrorReply(*err);
  std::vector<std::string> messages;
  WriteVersionValidation(version, request.target.Param("if_seq_no") != nullptr, messages);
  if (!messages.empty()) return ErrorReply(Validation(messages));
  std::lock_guard lock(store.Mutex());
  // A delete looks the index up with Find, not ForWrite as IndexApi does, so a missing index is
  // answered as not found.
  Engine::Index* idx = store.Find(index);
  if (idx == nullptr) return ErrorReply(IndexNotFound(index));
  if (auto err = CheckSeqNoParams(*idx, id, request.target)) return ErrorReply(*err);
  WriteResult result;
  if (auto err = DeleteDoc(*idx, id, version, result)) return ErrorReply(*err);
  Reply r;
  // Deleting a document that is not there is no error: DeleteDoc succeeds with another result, and
  // the usual write fields go out under status 404.
  r.status = result.result == "deleted" ? 200 : 404;
  Writer w(r.body);
  w.BeginObject();
  WriteResultFields(w, *idx, id, result, false);
  w.EndObject();
  return r;
}

}  // namespace varnix::standin
