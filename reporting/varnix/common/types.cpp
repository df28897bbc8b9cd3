#include "reporting/varnix/common/types.h"

#include <simdjson.h>

#include "shared/json/record_reader.h"
#include "shared/json/record_writer.h"
#include "shared/logging/format.h"

namespace varnix::cache {

namespace {

using logging::Sprintf;

// Fetch answers of "reporting_cache" documents. Keys match ignoring case by simple case
// mappings; null leaves a member as it is; the first value that does not fit fails the answer.
struct FetchRules : json::BaseRules {
  static constexpr bool kResetFirst = false;

  [[nodiscard]] static errors::Error ParseError(simdjson::error_code code,
                                                std::string_view record) {
    return errors::New(Sprintf("cannot decode %s: %s", record, simdjson::error_message(code)));
  }

  [[nodiscard]] static errors::Error Fail(const json::Failure& f) {
    if (f.slot == json::Slot::kField) {
      return errors::New(Sprintf("cannot decode %s: %s holds a value that is not %s", f.owner,
                                 f.key, json::WantPhrase(f.want, "a JSON object")));
    }
    return errors::New(Sprintf("cannot decode %s: the value is not a JSON object", f.want.record));
  }

  // The chunk record is read by the queue message rules, whose errors it shares; it replaces the
  // record read so far.
  [[nodiscard]] static errors::Error ReadValue(const json::At& at, const simdjson::dom::element& v,
                                               events::ChunkEvent& out) {
    if (v.is_null()) return nullptr;
    if (!v.is_object()) {
      return at.Fail(json::Problem::kKind, json::Slot::kField, v,
                     json::Want::Other("a JSON object"));
    }
    events::Event ev;
    if (auto err = events::DecodeEventObject(v, ev)) return err;
    out = ev.Chunk ? *ev.Chunk : events::ChunkEvent{};
    return nullptr;
  }
};

}  // namespace

std::string EncodeChunkCacheObj(const ChunkCacheObj& obj) {
  std::string out;
  json::AppendRecord(out, obj);
  return out;
}

std::string EncodeParenT(const ParenT& obj) {
  std::string out;
  json::AppendRecord(out, obj);
  return out;
}

errors::Error DecodeEsItemObj(std::string_view body, EsItemObj& out) {
  return json::Decode<FetchRules>(body, out);
}

errors::Error DecodeEsParentObj(std::string_view body, EsParentObj& out) {
  return json::Decode<FetchRules>(body, out);
}

}  // namespace varnix::cache
