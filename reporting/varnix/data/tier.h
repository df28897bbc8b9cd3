// What the bulk answers of the file batcher call for: the problems collected from an answer and
// the correcting updates of per-file documents (tier updates).
#pragma once

#include <string>
#include <vector>

#include "microservices/common/events/events.h"
#include "shared/errors/errors.h"

namespace varnix::data {

// BulkRespError is the list of problems a response processor found in one bulk answer. Its text
// is the entries joined by line feeds; an empty list has the empty text, which the batcher
// counts as success.
class BulkRespError : public errors::ErrorValue {
 public:
  explicit BulkRespError(std::vector<std::string> texts) : texts_(std::move(texts)) {}
  std::string Error() const override;
  const std::vector<std::string>& Texts() const { return texts_; }

 private:
  std::vector<std::string> texts_;
};

// The correcting updates of a per-file document, chosen from the document as the store returned
// it after an upsert.
enum class TierRule {
  kNone,
  kMarkPartial,   // half known and deleted or recalled: {"up_progress":true}
  kClearPartial,  // complete, not deleted or recalled, marked partial: {"up_progress":false}
  kClearDelete,   // complete, deleted by another job than the upload's: {"isdelete":false}
};
TierRule ChooseTierRule(const events::OsFileObj& doc);
// The update document of a rule ("" for kNone).
std::string TierUpdateDoc(TierRule rule);

}  // namespace varnix::data
