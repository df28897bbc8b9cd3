// Document versions given by the caller: reading them from a request, the validation a write's
// version gets, and the conflict check against the stored document.
#include "tools/opensearch-standin/engine_internal.h"

namespace varnix::standin {

namespace {

// The enum names used in validation messages.
const char* TypeName(VersionType t) {
  switch (t) {
    case VersionType::kInternal:
      return "INTERNAL";
    case VersionType::kExternal:
      return "EXTERNAL";
    case VersionType::kExternalGte:
      return "EXTERNAL_GTE";
  }
  return "INTERNAL";
}

// Whether a version can be written under its type: internal versions are counted by the store,
// so a caller may only pass "any" or "deleted"; external ones are non-negative.
bool ValidForWrites(const WriteVersion& v) {
  if (v.type == VersionType::kInternal) {
    return v.version > 0 || v.version == kMatchAnyVersion || v.version == kMatchDeletedVersion;
  }
  return v.version >= 0;
}

}  // namespace

std::optional<OsError> ParseVersionType(std::string_view text, VersionType& out) {
  if (text == "internal") {
    out = VersionType::kInternal;
  } else if (text == "external") {
    out = VersionType::kExternal;
  } else if (text == "external_gte") {
    out = VersionType::kExternalGte;
  } else {
    return IllegalArgument("No version type match [" + std::string(text) + "]");
  }
  return std::nullopt;
}

std::optional<OsError> NumberParam(const Target& t, std::string_view key, std::string_view kind,
                                   std::optional<int64_t>& out) {
  const std::string* v = t.Param(key);
  if (v == nullptr) return std::nullopt;
  std::optional<int64_t> n = ParseLong(*v);
  if (n && kind == "int" && (*n < INT32_MIN || *n > INT32_MAX)) n.reset();
  if (!n) {
    OsError e = IllegalArgument("Failed to parse " + std::string(kind) + " parameter [" +
                                std::string(key) + "] with value [" + *v + "]");
    e.cause = std::make_shared<OsError>(
        OsError{400, "number_format_exception", "For input string: \"" + *v + "\"", {}, nullptr});
    return e;
  }
  out = n;
  return std::nullopt;
}

std::optional<OsError> VersionParams(const Target& t, WriteVersion& out) {
  std::optional<int64_t> version;
  if (auto err = NumberParam(t, "version", "long", version)) return err;
  if (version) out.version = *version;
  if (const std::string* v = t.Param("version_type")) return ParseVersionType(*v, out.type);
  return std::nullopt;
}

void IndexVersionValidation(const WriteVersion& v, bool createOnly, bool hasId, bool hasIfSeqNo,
                            std::vector<std::string>& messages) {
  if (createOnly && v.type != VersionType::kInternal) {
    // Nothing else about the version is looked at then.
    messages.emplace_back("create operations only support internal versioning. use index instead");
    return;
  }
  if (!hasId && (v.type != VersionType::kInternal ||
                 (v.version != kMatchAnyVersion && v.version != kMatchDeletedVersion))) {
    messages.emplace_back("an id must be provided if version type or value are set");
  }
  WriteVersionValidation(v, hasIfSeqNo, messages);
}

void WriteVersionValidation(const WriteVersion& v, bool hasIfSeqNo,
                            std::vector<std::string>& messages) {
  if (!ValidForWrites(v)) {
    messages.emplace_back("illegal version value [" + std::to_string(v.version) +
                          "] for version type [" + TypeName(v.type) + "]");
  }
  if (v.type == VersionType::kInternal && v.version != kMatchAnyVersion &&
      v.version != kMatchDeletedVersion) {
    messages.emplace_back(
        "internal versioning can not be used for optimistic concurrency control. Please use "
        "`if_seq_no` and `if_primary_term` instead");
  }
  if (hasIfSeqNo && (v.type != VersionType::kInternal || v.version != kMatchAnyVersion)) {
    messages.emplace_back("compare and write operations can not use versioning");
  }
}

std::optional<OsError> CheckVersion(const Engine::Index& idx, const std::string& id,
                                    const Engine::Doc* doc, const WriteVersion& v) {
  // A deleted document keeps its version (as a tombstone does), so an external write below it is
  // refused too. A document never written has no version to compare with.
  if (v.type == VersionType::kInternal || doc == nullptr) return std::nullopt;
  const bool gte = v.type == VersionType::kExternalGte;
  if (gte ? doc->version <= v.version : doc->version < v.version) return std::nullopt;
  return ShardError(409, "version_conflict_engine_exception",
                    "[" + id + "]: version conflict, current version [" +
                        std::to_string(doc->version) +
                        (gte ? "] is higher than" : "] is higher or equal to") +
                        " the one provided [" + std::to_string(v.version) + "]",
                    idx.name, idx.uuid);
}

int64_t NextVersion(const Engine::Doc& doc, const WriteVersion& v) {
  return v.type == VersionType::kInternal ? doc.version + 1 : v.version;
}

}  // namespace varnix::standin
