#include "reporting/varnix/common/types.h"

#include <simdjson.h>

#include "shared/json/keys.h"
#include "shared/json/writer.h"
#include "shared/logging/logging.h"

namespace varnix::cache {

namespace {

using logging::Sprintf;
const logging::LogFields log;

using json::MatchKey;

errors::Error TypeError(std::string_view record, std::string_view key, std::string_view want) {
  return errors::New(
      Sprintf("cannot decode %s: %s holds a value that is not %s", record, key, want));
}

errors::Error ReadString(simdjson::dom::element v, std::string_view record, std::string_view key,
                         std::string& out) {
  if (v.is_null()) return nullptr;
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) return TypeError(record, key, "a string");
  out.assign(s);
  return nullptr;
}

errors::Error ReadBool(simdjson::dom::element v, std::string_view record, std::string_view key,
                       bool& out) {
  if (v.is_null()) return nullptr;
  if (v.get_bool().get(out) != simdjson::SUCCESS) return TypeError(record, key, "a bool");
  return nullptr;
}

errors::Error ReadUint(simdjson::dom::element v, std::string_view record, std::string_view key,
                       uint64_t& out) {
  if (v.is_null()) return nullptr;
  if (!v.is_uint64() || v.get_uint64().get(out) != simdjson::SUCCESS) {
    return TypeError(record, key, "an unsigned 64-bit integer");
  }
  return nullptr;
}

errors::Error ObjectOf(simdjson::dom::element v, std::string_view record,
                       simdjson::dom::object& out) {
  if (v.get_object().get(out) != simdjson::SUCCESS) {
    return errors::New(Sprintf("cannot decode %s: the value is not a JSON object", record));
  }
  return nullptr;
}

errors::Error DecodeChunkCacheObj(simdjson::dom::element v, ChunkCacheObj& out) {
  if (v.is_null()) return nullptr;
  simdjson::dom::object obj;
  if (auto err = ObjectOf(v, "ChunkCacheObj", obj)) return err;
  static const std::string_view names[] = {"ChunkInfo", "AccessCount", "Type"};
  for (auto field : obj) {
    errors::Error err;
    switch (MatchKey(field.key, names)) {
      case 0: {
        if (field.value.is_null()) break;
        if (!field.value.is_object()) {
          err = TypeError("ChunkCacheObj", "ChunkInfo", "a JSON object");
          break;
        }
        // The chunk record is read by the event decoder, whose rules it shares.
        events::Event ev;
        if (auto derr = events::DecodeEvent(simdjson::minify(field.value), ev)) {
          err = derr;
          break;
        }
        out.ChunkInfo = ev.Chunk ? *ev.Chunk : events::ChunkEvent{};
        break;
      }
      case 1:
        err = ReadUint(field.value, "ChunkCacheObj", "AccessCount", out.AccessCount);
        break;
      case 2:
        err = ReadString(field.value, "ChunkCacheObj", "Type", out.Type);
        break;
      default:
        break;
    }
    if (err) return err;
  }
  return nullptr;
}

errors::Error DecodeParenT(simdjson::dom::element v, ParenT& out) {
  if (v.is_null()) return nullptr;
  simdjson::dom::object obj;
  if (auto err = ObjectOf(v, "ParenT", obj)) return err;
  static const std::string_view names[] = {"FullPath", "Type"};
  for (auto field : obj) {
    errors::Error err;
    switch (MatchKey(field.key, names)) {
      case 0:
        err = ReadString(field.value, "ParenT", "FullPath", out.FullPath);
        break;
      case 1:
        err = ReadString(field.value, "ParenT", "Type", out.Type);
        break;
      default:
        break;
    }
    if (err) return err;
  }
  return nullptr;
}

// Decodes a fetch answer {"found":..,"_source":{..}} with decodeSource for "_source".
template <class Source, class DecodeSource>
errors::Error DecodeFetch(std::string_view body, std::string_view record, Source& source,
                          bool& found, DecodeSource decodeSource) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto code = parser.parse(simdjson::padded_string(body)).get(root)) {
    return errors::New(Sprintf("cannot decode %s: %s", record, simdjson::error_message(code)));
  }
  if (root.is_null()) return nullptr;
  simdjson::dom::object obj;
  if (auto err = ObjectOf(root, record, obj)) return err;
  static const std::string_view names[] = {"_source", "found"};
  for (auto field : obj) {
    errors::Error err;
    switch (MatchKey(field.key, names)) {
      case 0:
        err = decodeSource(field.value, source);
        break;
      case 1:
        err = ReadBool(field.value, record, "found", found);
        break;
      default:
        break;
    }
    if (err) return err;
  }
  return nullptr;
}

void WriteChunkEvent(json::Writer& w, const events::ChunkEvent& c) {
  w.BeginObject();
  w.Key("chunkid").String(c.ChunkID);
  w.Key("objectid").String(c.ObjectID);
  w.Key("targetid").Uint(c.TargetId);
  w.Key("targetname").String(c.TargetName);
  w.Key("bucketname").String(c.BucketName);
  w.Key("size").Uint(c.Size);
  w.Key("usecount").Int(c.Usecount);
  w.Key("isupload").Bool(c.IsUpload);
  w.Key("timestamp").String(c.Timestamp);
  w.EndObject();
}

}  // namespace

std::string EncodeChunkCacheObj(const ChunkCacheObj& obj) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("ChunkInfo");
  WriteChunkEvent(w, obj.ChunkInfo);
  w.Key("AccessCount").Uint(obj.AccessCount);
  w.Key("Type").String(obj.Type);
  w.EndObject();
  return out;
}

std::string EncodeParenT(const ParenT& obj) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("FullPath").String(obj.FullPath);
  w.Key("Type").String(obj.Type);
  w.EndObject();
  return out;
}

errors::Error DecodeEsItemObj(std::string_view body, EsItemObj& out) {
  return DecodeFetch(body, "EsItemObj", out.Item, out.Found, DecodeChunkCacheObj);
}

errors::Error DecodeEsParentObj(std::string_view body, EsParentObj& out) {
  return DecodeFetch(body, "EsParentObj", out.Parent, out.Found, DecodeParenT);
}

}  // namespace varnix::cache
