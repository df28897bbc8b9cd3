/*
 * Holds the JSON definitions of three indices and brings the store in line with them at start-up.
 * CreateIndices runs its four steps in a fixed order and returns at the first error, wrapped with
 * a text naming the index. Nothing is undone on failure; a later run finds the indices already
 * created and continues past them.
 */
#include "reporting/varnix/indices.h"

namespace varnix {

// The adjacent raw strings join without any white space between them. targetid is a keyword inside
// ChunkInfo here but a long in the file info index.
const std::string_view kReportingCacheMapping =
    R"({"mappings":{"properties":{"Type":{"type":"keyword"},"AccessCount":{"type":"long"},)"
    R"("ChunkInfo":{"properties":{"chunkid":{"type":"keyword"},"objectid":{"type":"keyword"},)"
    R"("targetid":{"type":"keyword"},"targetname":{"type":"keyword"},)"
    R"("bucketname":{"type":"keyword"},"size":{"type":"long"},"usecount":{"type":"long"},)"
    R"("isupload":{"type":"boolean"},"timestamp":{"type":"text"}}},)"
    R"("FullPath":{"type":"keyword"}}}})";

// The normalizer defined under settings is used by fullpath under its exact name, so both must
// change together. It lowercases the whole path as one term: "A/B" is indexed as "a/b".
const std::string_view kReportingFileInfoMapping =
    R"({"settings":{"analysis":{"normalizer":{"lowercase_normalizer":{"type":"custom",)"
    R"("char_filter":[],"filter":["lowercase"]}}}},)"
    R"("mappings":{"properties":{"fileid":{"type":"keyword"},)"
    R"("chunkids":{"properties":{"chunkid":{"type":"keyword"},"offset":{"type":"long"}}},)"
    R"("targetid":{"type":"long"},"targetname":{"type":"keyword"},)"
    R"("bucketname":{"type":"keyword"},"tierid":{"type":"long"},)"
    R"("agentname":{"type":"keyword"},"vol_name":{"type":"keyword"},)"
    R"("job_id":{"type":"long"},"down_job_id":{"type":"long"},)"
    R"("jobstarttime":{"type":"keyword"},"jobendtime":{"type":"keyword"},)"
    R"("size":{"type":"long"},)"
    R"("uptimestamp":{"type":"date","format":"epoch_second"},)"
    R"("downtimestamp":{"type":"date","format":"epoch_second"},)"
    R"("fullpath":{"type":"keyword","doc_values":true,"normalizer":"lowercase_normalizer"},)"
    R"("isdelete":{"type":"boolean"},"candisplay":{"type":"boolean"},)"
    R"("up_progress":{"type":"boolean"}}}})";

const std::string_view kReportingJobInfoMapping =
    R"({"mappings":{"properties":{"ID":{"type":"long"},"Instance":{"type":"long"},)"
    R"("ClTierID":{"type":"keyword"},"StartTime":{"type":"text"},"EndTime":{"type":"text"},)"
    R"("Status":{"type":"text"},"ErrorDetails":{"type":"text"},)"
    R"("TriggerSource":{"type":"text"},"FilesMigrated":{"type":"long"},)"
    R"("DataSize":{"type":"long"},"LastUpdateTime":{"type":"text"}}}})";

errors::Error CreateIndices(analytics::OpenSearch& conn) {
  // An index that exists is left as it is, so editing a definition above does not change one
  // already created.
  if (auto err = conn.CheckAndCreateIndex("reporting_cache", kReportingCacheMapping)) {
    return errors::MakeErrorT(errors::ErrOSInitFailed, "Failed to create reporting_cache index",
                              err);
  }
  if (auto err = conn.CheckAndCreateIndex("reporting_fileinfo", kReportingFileInfoMapping)) {
    return errors::MakeErrorT(errors::ErrOSInitFailed,
                              "Failed to create mapping for reporting_fileinfo index", err);
  }
  if (auto err = conn.CheckAndCreateIndex("reporting_jobinfo", kReportingJobInfoMapping)) {
    return errors::MakeErrorT(errors::ErrOSInitFailed, "Failed to create reporting_jobinfo index",
                              err);
  }
  // Runs last, so the legacy index is still there if ensuring one of the others fails.
  if (auto err = conn.CheckAndDeleteIndex("reporting_tierinfo")) {
    return errors::MakeErrorT(errors::ErrOSInitFailed,
                              "Failed to delete mapping for reporting_tierinfo index", err);
  }
  return nullptr;
}

}  // namespace varnix
