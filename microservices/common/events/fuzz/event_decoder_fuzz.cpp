// libFuzzer target for the decoders of queue messages and stored per-file documents.
//
// Besides "never crash, never hang", it checks what must hold for every input:
//  - decoding is deterministic (twice the same input gives the same result);
//  - a failed decode leaves no record behind;
//  - an encoded document decodes back to the same record, and encoding that again gives the
//    same text (for OsFileObj and for a decoded job run);
//  - %v and %+v rendering of every decoded record works.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "microservices/common/events/events.h"

namespace {

using namespace varnix;

void Check(bool ok) {
  if (!ok) std::abort();
}

void RenderAll(const events::Event& e) {
  std::string s;
  if (e.Chunk) s += logging::Sprintf("%+v %v", *e.Chunk, *e.Chunk);
  if (e.File) s += logging::Sprintf("%+v %v", *e.File, *e.File);
  if (e.Metadata) s += logging::Sprintf("%+v %v", *e.Metadata, *e.Metadata);
  if (e.JobRun) s += logging::Sprintf("%+v %v", *e.JobRun, *e.JobRun);
  (void)s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  events::Event first;
  const auto err = events::DecodeEvent(input, first);
  events::Event second;
  const auto err2 = events::DecodeEvent(input, second);
  Check((err == nullptr) == (err2 == nullptr));
  Check(first == second);
  if (err != nullptr) {
    Check(first.Empty());
    Check(!err->Error().empty());
  } else {
    RenderAll(first);
    if (first.JobRun) {
      const std::string run = events::EncodeDbRunHistory(*first.JobRun);
      events::Event back;
      Check(events::DecodeEvent(run, back) == nullptr);
      Check(back.JobRun && *back.JobRun == *first.JobRun);
      Check(events::EncodeDbRunHistory(*back.JobRun) == run);
    }
    if (first.File && first.File->Time.size() < 64) {
      auto [secs, terr] = events::timeStringToEpoch(first.File->Time);
      Check(terr != nullptr || secs != 0 || first.File->Time.starts_with("1970-01-01 00:00:00"));
    }
  }

  // The same bytes as a stored per-file document.
  events::OsFileObj doc;
  const auto derr = events::DecodeOsFileObj(input, doc);
  events::OsFileObj doc2;
  const auto derr2 = events::DecodeOsFileObj(input, doc2);
  Check((derr == nullptr) == (derr2 == nullptr));
  Check(doc == doc2);
  const std::string text = events::EncodeOsFileObj(doc);
  events::OsFileObj back;
  Check(events::DecodeOsFileObj(text, back) == nullptr);
  // Encoding leaves zero fields out, and decoding gives zero for absent keys: same record.
  Check(back == doc);
  Check(events::EncodeOsFileObj(back) == text);
  (void)logging::Sprintf("%v", doc);

  // The raw bytes as times.
  if (size < 128) {
    events::DateTime t;
    if (events::ParseRFC3339(input, t) == nullptr) {
      events::DateTime again;
      Check(events::ParseRFC3339(t.RFC3339(), again) == nullptr);
      Check(again == t);
    }
    auto [secs, terr] = events::timeStringToEpoch(input);
    Check(terr == nullptr || secs == 0);
  }
  return 0;
}
