// Compact JSON writing of the two documents, through the field tables.
#include "microservices/common/events/events.h"
#include "shared/json/record_writer.h"

namespace varnix::events {

// The flag true leaves zero fields out, so a document holding just FullPath "/p" becomes
// {"fullpath":"/p"}.
void AppendOsFileObj(std::string& out, const OsFileObj& doc) {
  json::AppendRecord(out, doc, true);
}

std::string EncodeOsFileObj(const OsFileObj& doc) {
  std::string out;
  out.reserve(256);
  AppendOsFileObj(out, doc);
  return out;
}

// The flag false keeps zero fields, so even an empty run writes its whole set of keys.
void AppendDbRunHistory(std::string& out, const DbRunHistory& run) {
  json::AppendRecord(out, run, false);
}

std::string EncodeDbRunHistory(const DbRunHistory& run) {
  std::string out;
  out.reserve(512);
  AppendDbRunHistory(out, run);
  return out;
}

}  // namespace varnix::events

namespace varnix::json {

void ValueCodec<events::DateTime>::Write(std::string& out, const events::DateTime& v) {
  char buf[events::DateTime::kMaxRFC3339];
  out += '"';
  // FormatRFC3339 returns the length it wrote, and append copies exactly that many characters, so
  // buf needs no terminator.
  out.append(buf, v.FormatRFC3339(buf));
  out += '"';
}

}  // namespace varnix::json
