// The document writes of the document, update and bulk APIs, and the pieces of their answers.
#include <cstdlib>

#include "tools/opensearch-standin/engine_internal.h"

namespace varnix::standin {

using json::Writer;

namespace {

// Returns the slot of an id, adding one if needed. The position offered is the current size, which
// is where a new entry lands: in an empty index "a" gets 0 and "b" gets 1, and asking for "a"
// again returns slot 0. Positions in byId stay right only while entries of docs are neither
// removed nor reordered.
Engine::Doc& DocSlot(Engine::Index& idx, const std::string& id) {
  auto [it, inserted] = idx.byId.try_emplace(id, idx.docs.size());
  if (inserted) idx.docs.emplace_back(id, Engine::Doc{});
  return idx.docs[it->second].second;
}

void WriteShards(Writer& w, bool zero) {
  w.Key("_shards")
      .BeginObject()
      .Key("total")
      .Int(zero ? 0 : 2)
      .Key("successful")
      .Int(zero ? 0 : 1)
      .Key("failed")
      .Int(0)
      .EndObject();
}

}  // namespace

// Also returns the slot of a deleted document, so callers must test live as well as null.
Engine::Doc* FindDoc(Engine::Index& idx, const std::string& id) {
  auto it = idx.byId.find(id);
  return it == idx.byId.end() ? nullptr : &idx.docs[it->second].second;
}

// All checks come before DocSlot, so a refused write adds no slot, uses up no sequence number and
// is not counted in writes.
std::optional<OsError> IndexDoc(Engine::Index& idx, const std::string& id, std::string_view source,
                                bool createOnly, const WriteVersion& version, WriteResult& out) {
  if (IsBlank(source)) {
    return ShardError(400, "mapper_parsing_exception", "failed to parse, document is empty",
                      idx.name, idx.uuid);
  }
  simdjson::dom::element root;
  if (auto err = Parser().parse(source.data(), source.size(), true).get(root)) {
    OsError e = ShardError(400, "mapper_parsing_exception", "failed to parse", idx.name, idx.uuid);
    // The JSON error becomes the cause beneath the mapping error, so the answer keeps the parser's
    // own reason.
    e.cause = std::make_shared<OsError>(JsonParseError(err));
    return e;
  }
  if (!root.is_object()) {
    return ShardError(400, "mapper_parsing_exception", "failed to parse", idx.name, idx.uuid);
  }
  Engine::Doc* existing = FindDoc(idx, id);
  // A deleted document does not block a create, which is why live is tested too.
  if (createOnly && existing != nullptr && existing->live) {
    return ShardError(409, "version_conflict_engine_exception",
                      "[" + id + "]: version conflict, document already exists (current version [" +
                          std::to_string(existing->version) + "])",
                      idx.name, idx.uuid);
  }
  if (auto err = CheckVersion(idx, id, existing, version)) return err;
  Engine::Doc& doc = DocSlot(idx, id);
  // Read before live is set below, so writing over a deleted document is reported as "created".
  const bool created = !doc.live;
  // source keeps the text as it was sent and parsed holds the same document as values. A search
  // matches on parsed and returns source, so the two must change together.
  doc.source = std::string(source);
  doc.parsed = FromDom(root);
  doc.version = NextVersion(doc, version);
  // One counter serves the whole index: if it stands at 7, this write gets 7 and the next write to
  // any document gets 8.
  doc.seqNo = idx.nextSeqNo++;
  doc.live = true;
  ++idx.writes;
  out = {created ? "created" : "updated", doc.version, doc.seqNo, &doc};
  return std::nullopt;
}

// Takes one of three ways: an upsert when no live document exists, a noop when the merge changes
// nothing and detectNoop is set, or else an update with a new version and sequence number.
std::optional<OsError> UpdateDoc(Engine::Index& idx, const std::string& id, const UpdateSpec& spec,
                                 WriteResult& out) {
  if (spec.hasScript) {
    return IllegalArgument("scripted updates are not supported by the OpenSearch stand-in");
  }
  Engine::Doc* existing = FindDoc(idx, id);
  if (existing == nullptr || !existing->live) {
    // A compare-and-write update can be no upsert (refused by validation): a missing document is
    // simply missing, whatever the condition.
    if (!spec.docAsUpsert && !spec.hasUpsert) {
      return ShardError(404, "document_missing_exception", "[" + id + "]: document missing",
                        idx.name, idx.uuid);
    }
    Engine::Doc& doc = DocSlot(idx, id);
    // With doc_as_upsert the doc is stored even if an upsert object was sent too.
    doc.parsed = spec.docAsUpsert ? spec.doc : spec.upsert;
    doc.source = Serialize(doc.parsed);
    // The slot of a deleted document keeps its version, so one deleted at version 3 comes back as
    // 4.
    doc.version += 1;
    doc.seqNo = idx.nextSeqNo++;
    doc.live = true;
    ++idx.writes;
    out = {"created", doc.version, doc.seqNo, &doc};
    return std::nullopt;
  }
  // Must come before the merge, which changes the stored values in place and could not be taken
  // back after a conflict.
  if (auto err = CheckSeqNo(idx, id, existing, spec.ifSeqNo, spec.ifPrimaryTerm)) return err;
  // Merging in place is safe for a noop: values equal to the stored ones are left alone.
  const bool changed = Merge(existing->parsed, spec.doc);
  // Counted before the noop return below, so a noop counts as a write as well.
  ++idx.writes;
  if (!changed && spec.detectNoop) {
    out = {"noop", existing->version, existing->seqNo, existing};
    return std::nullopt;
  }
  // The text is rebuilt from the merged values, since the request held just the changed part.
  existing->source = Serialize(existing->parsed);
  existing->version += 1;
  existing->seqNo = idx.nextSeqNo++;
  out = {"updated", existing->version, existing->seqNo, existing};
  return std::nullopt;
}

// Keeps the slot and empties it, so the version history and the position in docs survive. An id
// without a slot gets one here as well, and its "not_found" answer still carries a version and a
// sequence number.
std::optional<OsError> DeleteDoc(Engine::Index& idx, const std::string& id,
                                 const WriteVersion& version, WriteResult& out) {
  if (auto err = CheckVersion(idx, id, FindDoc(idx, id), version)) return err;
  Engine::Doc& doc = DocSlot(idx, id);
  // Read before live is cleared, as it decides between "deleted" and "not_found".
  const bool found = doc.live;
  doc.live = false;
  doc.version = NextVersion(doc, version);
  doc.seqNo = idx.nextSeqNo++;
  doc.source.clear();
  doc.parsed = Value{};
  ++idx.writes;
  // No document is handed out, so WriteGet has nothing to write after a delete.
  out = {found ? "deleted" : "not_found", doc.version, doc.seqNo, nullptr};
  return std::nullopt;
}

// Returns nullopt when the write may go on, either because no condition was given or because it
// holds.
std::optional<OsError> CheckSeqNo(const Engine::Index& idx, const std::string& id,
                                  const Engine::Doc* doc, std::optional<int64_t> seqNo,
                                  std::optional<int64_t> term) {
  if (!seqNo && !term) return std::nullopt;
  // A condition given by half is still checked, with a filler for the other half: seqNo 5 alone
  // makes the term 0, which differs from the fixed term 1 and so conflicts.
  const int64_t s = seqNo.value_or(-2), t = term.value_or(0);
  std::string reason = "[" + id + "]: version conflict, required seqNo [" + std::to_string(s) +
                       "], primary term [" + std::to_string(t) + "]. ";
  if (doc == nullptr || !doc->live) {
    reason += "but no document was found";
  } else if (doc->seqNo != s || t != 1) {
    reason +=
        "current document has seqNo [" + std::to_string(doc->seqNo) + "] and primary term [1]";
  } else {
    return std::nullopt;
  }
  return ShardError(409, "version_conflict_engine_exception", reason, idx.name, idx.uuid);
}

std::optional<OsError> CheckSeqNoParams(Engine::Index& idx, const std::string& id,
                                        const Target& t) {
  // An absent parameter must stay nullopt and not become 0, or writes without a condition would be
  // compared and refused.
  auto number = [&t](std::string_view key) -> std::optional<int64_t> {
    const std::string* v = t.Param(key);
    if (v == nullptr) return std::nullopt;
    return std::atoll(v->c_str());
  };
  return CheckSeqNo(idx, id, FindDoc(idx, id), number("if_seq_no"), number("if_primary_term"));
}

void SetWriteStatus(Reply& r, const WriteResult& result, const std::string& index,
                    const std::string& id) {
  r.status = result.result == "created" ? 201 : 200;
  if (r.status == 201) {
    // Sent with 201 only. The index and id are encoded one by one, so a "/" inside an id does not
    // read as a path separator.
    r.headers.emplace_back("Location", "/" + EncodeSegment(index) + "/_doc/" + EncodeSegment(id));
  }
}

// Adds its fields to an object the caller has opened and must close, which lets callers append
// more, as HandleUpdate does with WriteGet.
void WriteResultFields(Writer& w, const Engine::Index& idx, const std::string& id,
                       const WriteResult& r, bool zeroShards) {
  w.Key("_index")
      .String(idx.name)
      .Key("_id")
      .String(id)
      .Key("_version")
      .Int(r.version)
      .Key("result")
      .String(r.result);
  WriteShards(w, zeroShards);
  w.Key("_seq_no").Int(r.seqNo).Key("_primary_term").Int(1);
}

void WriteSource(Writer& w, const Engine::Doc& doc, const FetchSpec& fetch) {
  // Without filters the stored text goes out unchanged, with the sender's own spacing and number
  // forms. With filters it is built anew from the parsed values.
  if (fetch.includes.empty() && fetch.excludes.empty()) {
    w.Key("_source").Raw(doc.source);
  } else {
    w.Key("_source").Raw(Serialize(FilterSource(doc.parsed, fetch.includes, fetch.excludes)));
  }
}

void WriteGet(Writer& w, const WriteResult& r, const FetchSpec& fetch) {
  // Writes nothing unless the request spoke of the source, wants it, and a document is left to
  // show.
  if (!fetch.given || !fetch.fetch || r.doc == nullptr) return;
  w.Key("get")
      .BeginObject()
      .Key("_seq_no")
      .Int(r.doc->seqNo)
      .Key("_primary_term")
      .Int(1)
      .Key("found")
      .Bool(true);
  WriteSource(w, *r.doc, fetch);
  w.EndObject();
}

}  // namespace varnix::standin
