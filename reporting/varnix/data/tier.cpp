/*
 * Turns a per-file document into at most one correcting update: ChooseTierRule picks a rule from
 * the facts that are set, and TierUpdateDoc gives that rule's JSON. It also joins the problem
 * texts of a bulk answer.
 */
#include "reporting/varnix/data/tier.h"

namespace varnix::data {

namespace {
constexpr std::string_view kUpProgressFalse = "{\"up_progress\":false}";
constexpr std::string_view kIsDeleteFalse = "{\"isdelete\":false}";
}  // namespace

std::string BulkRespError::Error() const {
  std::string out;
  for (size_t i = 0; i < texts_.size(); ++i) {
    if (i > 0) out += '\n';
    out += texts_[i];
  }
  return out;
}

TierRule ChooseTierRule(const events::OsFileObj& doc) {
  const bool uploadKnown = doc.UpTimestamp != 0 && doc.Size != 0 && doc.TierID != 0;
  const bool pathKnown = !doc.FullPath.empty();
  const bool complete = uploadKnown && pathKnown;
  // True when exactly one side is known; with neither known, no rule applies.
  const bool halfKnown = uploadKnown != pathKnown;
  if (halfKnown && (doc.DownTimestamp != 0 || doc.IsDelete) && !doc.PartialUpload) {
    return TierRule::kMarkPartial;
  }
  if (complete && doc.DownTimestamp == 0 && !doc.IsDelete && doc.PartialUpload) {
    return TierRule::kClearPartial;
  }
  // JobID 5 with DownloadJobID 7 clears the delete mark, while 5 with 5 leaves it standing.
  if (complete && !doc.PartialUpload && doc.IsDelete && doc.JobID != doc.DownloadJobID) {
    return TierRule::kClearDelete;
  }
  return TierRule::kNone;
}

std::string TierUpdateDoc(TierRule rule) {
  switch (rule) {
    case TierRule::kMarkPartial: {
      events::OsFileObj partial;
      partial.PartialUpload = true;
      return events::EncodeOsFileObj(partial);
    }
    case TierRule::kClearPartial:
      return std::string(kUpProgressFalse);
    case TierRule::kClearDelete:
      return std::string(kIsDeleteFalse);
    case TierRule::kNone:
      break;
  }
  return "";
}

}  // namespace varnix::data
