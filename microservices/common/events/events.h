// The event records that queue messages decode into, and the two documents written from them:
// the per-file document of "reporting_fileinfo" (OsFileObj) and the job-run document of
// "reporting_jobinfo" (DbRunHistory).
//
// Every record declares its fields once in its json::RecordTraits table (name, JSON key, member);
// the same table drives the %v/%+v rendering, the JSON reader and the JSON writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "microservices/common/events/datetime.h"
#include "shared/errors/errors.h"
#include "shared/json/fields.h"
#include "shared/logging/format.h"

namespace varnix::events {

using RunIDT = uint64_t;     // one run of a tiering job
using TierIDT = uint32_t;    // a tier
using PolicyIDT = uint32_t;  // a policy

// One chunk of object data moved to a target (upload) or from it (download).
struct ChunkEvent {
  std::string ChunkID{};
  std::string ObjectID{};
  uint32_t TargetId = 0;
  std::string TargetName{};
  std::string BucketName{};
  uint64_t Size = 0;
  int64_t Usecount = 0;
  bool IsUpload = false;
  std::string Timestamp{};

  bool operator==(const ChunkEvent&) const = default;
};

// One chunk reference of a file.
struct FileChunkInfo {
  std::string ChunkID{};
  int64_t Offset = 0;

  bool operator==(const FileChunkInfo&) const = default;
};

// A file uploaded to a target, deleted from it, or recalled from it.
struct FileEvent {
  std::string FileID{};
  std::vector<FileChunkInfo> ChunkIDs{};
  uint32_t TierID = 0;
  uint32_t TargetId = 0;
  std::string AgentName{};
  std::string VolName{};
  std::string TargetName{};
  std::string BucketName{};
  uint64_t Size = 0;
  uint64_t JobID = 0;
  std::string JobStartTime{};
  std::string JobEndTime{};
  bool IsUpload = false;
  bool IsDelete = false;
  std::string Time{};  // event time form, see timeStringToEpoch

  bool operator==(const FileEvent&) const = default;
};

// The name and parent of one file-system entry.
struct MetadataEvent {
  std::string FileID{};
  std::string ParentID{};
  std::string Name{};
  uint64_t JobID = 0;
  bool Isfile = false;

  bool operator==(const MetadataEvent&) const = default;
};

// One run of a tiering job; encoded whole as the document of "reporting_jobinfo".
struct DbRunHistory {
  RunIDT ID = 0;
  uint32_t Instance = 0;
  TierIDT ClTierID = 0;
  DateTime StartTime{};
  DateTime EndTime{};
  std::string Status{};
  std::string ErrorDetails{};
  std::string TriggerSource{};
  std::string StopSource{};
  uint64_t FilesMigrated = 0;
  uint64_t DataSize = 0;
  uint64_t FilesDeleted = 0;
  uint64_t DataSizeDeleted = 0;
  DateTime LastUpdateTime{};
  uint64_t EstimatedSpace = 0;
  uint8_t EstimateForRecall = 0;
  PolicyIDT PolicyID = 0;

  bool operator==(const DbRunHistory&) const = default;
};

// The per-file document of "reporting_fileinfo". Zero fields are left out when encoded, so every
// write is a partial document that the search store merges into the stored one.
struct OsFileObj {
  std::string FileID{};
  std::vector<FileChunkInfo> ChunkIDs{};
  uint32_t TargetID = 0;
  std::string TargetName{};
  std::string BucketName{};
  uint32_t TierID = 0;
  std::string AgentName{};
  std::string VolName{};
  uint64_t JobID = 0;
  uint64_t DownloadJobID = 0;
  std::string JobStartTime{};
  std::string JobEndTime{};
  uint64_t Size = 0;
  std::string FullPath{};
  bool IsDelete = false;
  int64_t UpTimestamp = 0;
  int64_t DownTimestamp = 0;
  bool CanDisplay = false;
  bool PartialUpload = false;

  bool operator==(const OsFileObj&) const = default;
};

// The envelope of one queue message: the keys of all four records stand side by side at the
// top level of the message's object. A record is present when at least one of its keys is.
struct Event {
  std::optional<ChunkEvent> Chunk{};
  std::optional<FileEvent> File{};
  std::optional<MetadataEvent> Metadata{};
  std::optional<DbRunHistory> JobRun{};

  bool Empty() const { return !Chunk && !File && !Metadata && !JobRun; }
  bool operator==(const Event&) const = default;
};

// The keys every upsert into "reporting_fileinfo" asks the search store to return.
inline constexpr std::string_view FileInfoSourceIncludes =
    "[\"agentname\",\"targetname\",\"bucketname\",\"vol_name\",\"fileid\", \"isdelete\", "
    "\"downtimestamp\", \"uptimestamp\", \"size\", \"tierid\", \"job_id\", \"down_job_id\", "
    "\"fullpath\", \"candisplay\", \"up_progress\"]";
static_assert(FileInfoSourceIncludes.size() == 187);

// DecodeEvent decodes one queue message value into `out` (which is reset first):
//  - the value is one JSON object, or JSON null (no record); anything else fails;
//  - keys match a field exactly or ignoring letter case (simple case folding); unknown keys are
//    ignored, whatever their value (numbers too wide for 64 bits included); of a repeated key
//    the later value wins;
//  - a record is present when one of its keys is, whatever the value (null included);
//  - null sets a field to its zero value;
//  - a value that does not fit its field (wrong JSON kind, negative, fractional or too wide
//    number for its integer width, malformed RFC 3339 time) fails the whole message.
// On failure `out` is left empty and the error names the key and the reason.
[[nodiscard]] errors::Error DecodeEvent(std::string_view json, Event& out);

// DecodeOsFileObj decodes a per-file document as returned by the search store into `out` (reset
// first); absent keys give zero values. Keys match as for DecodeEvent. A value that does not fit
// its field leaves that field zero and decoding carries on with the other keys; the first such
// error is returned, so the caller can still use what was filled in. Text that is not a JSON
// object (or null) fills nothing and fails.
[[nodiscard]] errors::Error DecodeOsFileObj(std::string_view json, OsFileObj& out);

// DecodeEventObject reads an already parsed JSON value into `out` (reset first) by the rules of
// DecodeEvent, for messages and records kept inside other documents.
[[nodiscard]] errors::Error DecodeEventObject(const simdjson::dom::element& value, Event& out);

// EncodeOsFileObj writes the compact document with every zero field left out, keys in field
// order.
std::string EncodeOsFileObj(const OsFileObj& doc);
void AppendOsFileObj(std::string& out, const OsFileObj& doc);

// EncodeDbRunHistory writes the compact document with all seventeen keys in field order; times
// as RFC 3339 (the zero time as 0001-01-01T00:00:00Z).
std::string EncodeDbRunHistory(const DbRunHistory& run);
void AppendDbRunHistory(std::string& out, const DbRunHistory& run);

}  // namespace varnix::events

namespace varnix::json {

// Times are RFC 3339 texts; the zero time is 0001-01-01T00:00:00Z.
template <>
struct ValueCodec<events::DateTime> {
  [[nodiscard]] static errors::Error Read(const At& at, const simdjson::dom::element& v,
                                          events::DateTime& out);
  static void Write(std::string& out, const events::DateTime& v);
  static bool IsZero(const events::DateTime& v) { return v.IsZero(); }
};

template <>
struct RecordTraits<events::ChunkEvent> {
  using T = events::ChunkEvent;
  static constexpr auto fields = std::make_tuple(
      Field("ChunkID", "chunkid", &T::ChunkID), Field("ObjectID", "objectid", &T::ObjectID),
      Field("TargetId", "targetid", &T::TargetId),
      Field("TargetName", "targetname", &T::TargetName),
      Field("BucketName", "bucketname", &T::BucketName), Field("Size", "size", &T::Size),
      Field("Usecount", "usecount", &T::Usecount), Field("IsUpload", "isupload", &T::IsUpload),
      Field("Timestamp", "timestamp", &T::Timestamp));
};

template <>
struct RecordTraits<events::FileChunkInfo> {
  using T = events::FileChunkInfo;
  static constexpr auto fields = std::make_tuple(Field("ChunkID", "chunkid", &T::ChunkID),
                                                 Field("Offset", "offset", &T::Offset));
};

template <>
struct RecordTraits<events::FileEvent> {
  using T = events::FileEvent;
  static constexpr auto fields = std::make_tuple(
      Field("FileID", "file_id", &T::FileID), Field("ChunkIDs", "chunkids", &T::ChunkIDs),
      Field("TierID", "tier_id", &T::TierID), Field("TargetId", "target_id", &T::TargetId),
      Field("AgentName", "agentname", &T::AgentName), Field("VolName", "vol_name", &T::VolName),
      Field("TargetName", "target_name", &T::TargetName),
      Field("BucketName", "bucket_name", &T::BucketName), Field("Size", "file_size", &T::Size),
      Field("JobID", "file_job_id", &T::JobID),
      Field("JobStartTime", "jobstarttime", &T::JobStartTime),
      Field("JobEndTime", "jobendtime", &T::JobEndTime),
      Field("IsUpload", "is_upload", &T::IsUpload), Field("IsDelete", "is_delete", &T::IsDelete),
      Field("Time", "time_stamp", &T::Time));
};

template <>
struct RecordTraits<events::MetadataEvent> {
  using T = events::MetadataEvent;
  static constexpr auto fields = std::make_tuple(
      Field("FileID", "fileid", &T::FileID), Field("ParentID", "parentid", &T::ParentID),
      Field("Name", "name", &T::Name), Field("JobID", "meta_job_id", &T::JobID),
      Field("Isfile", "isfile", &T::Isfile));
};

template <>
struct RecordTraits<events::DbRunHistory> {
  using T = events::DbRunHistory;
  static constexpr auto fields = std::make_tuple(
      Field("ID", "ID", &T::ID), Field("Instance", "Instance", &T::Instance),
      Field("ClTierID", "ClTierID", &T::ClTierID), Field("StartTime", "StartTime", &T::StartTime),
      Field("EndTime", "EndTime", &T::EndTime), Field("Status", "Status", &T::Status),
      Field("ErrorDetails", "ErrorDetails", &T::ErrorDetails),
      Field("TriggerSource", "TriggerSource", &T::TriggerSource),
      Field("StopSource", "StopSource", &T::StopSource),
      Field("FilesMigrated", "FilesMigrated", &T::FilesMigrated),
      Field("DataSize", "DataSize", &T::DataSize),
      Field("FilesDeleted", "FilesDeleted", &T::FilesDeleted),
      Field("DataSizeDeleted", "DataSizeDeleted", &T::DataSizeDeleted),
      Field("LastUpdateTime", "LastUpdateTime", &T::LastUpdateTime),
      Field("EstimatedSpace", "EstimatedSpace", &T::EstimatedSpace),
      Field("EstimateForRecall", "EstimateForRecall", &T::EstimateForRecall),
      Field("PolicyID", "PolicyID", &T::PolicyID));
};

template <>
struct RecordTraits<events::OsFileObj> {
  using T = events::OsFileObj;
  static constexpr std::string_view name = "OsFileObj";
  static constexpr auto fields = std::make_tuple(
      Field("FileID", "fileid", &T::FileID), Field("ChunkIDs", "chunkids", &T::ChunkIDs),
      Field("TargetID", "targetid", &T::TargetID),
      Field("TargetName", "targetname", &T::TargetName),
      Field("BucketName", "bucketname", &T::BucketName), Field("TierID", "tierid", &T::TierID),
      Field("AgentName", "agentname", &T::AgentName), Field("VolName", "vol_name", &T::VolName),
      Field("JobID", "job_id", &T::JobID), Field("DownloadJobID", "down_job_id", &T::DownloadJobID),
      Field("JobStartTime", "jobstarttime", &T::JobStartTime),
      Field("JobEndTime", "jobendtime", &T::JobEndTime), Field("Size", "size", &T::Size),
      Field("FullPath", "fullpath", &T::FullPath), Field("IsDelete", "isdelete", &T::IsDelete),
      Field("UpTimestamp", "uptimestamp", &T::UpTimestamp),
      Field("DownTimestamp", "downtimestamp", &T::DownTimestamp),
      Field("CanDisplay", "candisplay", &T::CanDisplay),
      Field("PartialUpload", "up_progress", &T::PartialUpload));
};

// The keys of the four records stand side by side at the top level of a message.
template <>
struct RecordTraits<events::Event> {
  using T = events::Event;
  static constexpr std::string_view name = "Event";
  static constexpr auto fields =
      std::make_tuple(FlatField("Chunk", &T::Chunk), FlatField("File", &T::File),
                      FlatField("Metadata", &T::Metadata), FlatField("JobRun", &T::JobRun));
};

}  // namespace varnix::json
