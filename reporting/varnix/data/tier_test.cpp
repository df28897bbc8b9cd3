/*
 * Pins the choice of tier rule, the update text of each rule and the joined text of a bulk error.
 * The rule table starts from an empty document or from one with its upload facts set, changes a
 * few fields and compares the chosen rule. Several rows differ from a neighbour in one field,
 * which shows the condition that decides.
 */
#include "reporting/varnix/data/tier.h"

#include <gtest/gtest.h>

namespace varnix::data {
namespace {

// A document whose upload facts are known (upload time, size and tier all set).
events::OsFileObj Uploaded() {
  events::OsFileObj d;
  d.FileID = "f1";
  d.UpTimestamp = 1709658489;
  d.Size = 100;
  d.TierID = 2;
  // DownloadJobID is compared with this 5 in the rows about deletion.
  d.JobID = 5;
  return d;
}

TEST(TierRules, Table) {
  struct Case {
    const char* name;
    events::OsFileObj doc;
    TierRule want;
  };
  // Takes the document by value, so a row's changes stay in its own copy.
  auto with = [](events::OsFileObj d, auto f) {
    f(d);
    return d;
  };
  const Case cases[] = {
      {"empty document", {}, TierRule::kNone},
      {"uploaded only", Uploaded(), TierRule::kNone},
      {"uploaded, recalled, no path",
       with(Uploaded(), [](auto& d) { d.DownTimestamp = 1709660000; }), TierRule::kMarkPartial},
      {"uploaded, deleted without time, no path",
       with(Uploaded(), [](auto& d) { d.IsDelete = true; }), TierRule::kMarkPartial},
      {"path only, deleted",
       with({},
            [](auto& d) {
              // A path without upload facts is half known too, just as upload facts without a path
              // are.
              d.FullPath = "a/b";
              d.IsDelete = true;
              d.DownTimestamp = 7;
            }),
       TierRule::kMarkPartial},
      {"upload without size counts as unknown",
       with(Uploaded(),
            [](auto& d) {
              // One zero among time, size and tier makes the whole upload unknown, so with the
              // path set the document is half known.
              d.Size = 0;
              d.FullPath = "a";
              d.DownTimestamp = 7;
            }),
       TierRule::kMarkPartial},
      {"half known, recalled, already partial",
       with(Uploaded(),
            [](auto& d) {
              d.DownTimestamp = 7;
              // The mark is already there, so no second update is chosen.
              d.PartialUpload = true;
            }),
       TierRule::kNone},
      {"nothing known, recalled", with({}, [](auto& d) { d.DownTimestamp = 7; }), TierRule::kNone},
      {"complete and partial",
       with(Uploaded(),
            [](auto& d) {
              d.FullPath = "a/b";
              d.PartialUpload = true;
            }),
       TierRule::kClearPartial},
      {"complete and partial, recalled",
       with(Uploaded(),
            [](auto& d) {
              d.FullPath = "a/b";
              d.PartialUpload = true;
              // The recall time rules out kClearPartial, and without a delete mark kClearDelete
              // cannot apply either.
              d.DownTimestamp = 7;
            }),
       TierRule::kNone},
      {"complete, deleted by another job",
       with(Uploaded(),
            [](auto& d) {
              d.FullPath = "a/b";
              d.IsDelete = true;
              d.DownloadJobID = 7;
            }),
       TierRule::kClearDelete},
      {"complete, deleted by the upload job",
       with(Uploaded(),
            [](auto& d) {
              d.FullPath = "a/b";
              d.IsDelete = true;
              d.DownloadJobID = 5;
            }),
       TierRule::kNone},
      {"complete, deleted, partial",
       with(Uploaded(),
            [](auto& d) {
              d.FullPath = "a/b";
              d.IsDelete = true;
              d.DownloadJobID = 7;
              // Each clearing rule requires the other mark to be absent, so with both marks set
              // neither is chosen.
              d.PartialUpload = true;
            }),
       TierRule::kNone},
      {"complete, recalled",
       with(Uploaded(),
            [](auto& d) {
              d.FullPath = "a/b";
              d.DownTimestamp = 7;
            }),
       TierRule::kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(ChooseTierRule(c.doc), c.want) << c.name;
}

TEST(TierRules, UpdateDocuments) {
  // This text comes from encoding a document with only PartialUpload set, so it also pins that
  // unset fields are left out.
  EXPECT_EQ(TierUpdateDoc(TierRule::kMarkPartial), "{\"up_progress\":true}");
  EXPECT_EQ(TierUpdateDoc(TierRule::kClearPartial), "{\"up_progress\":false}");
  EXPECT_EQ(TierUpdateDoc(TierRule::kClearDelete), "{\"isdelete\":false}");
  EXPECT_EQ(TierUpdateDoc(TierRule::kNone), "");
}

TEST(BulkRespError, TextJoinsEntriesWithLineFeeds) {
  EXPECT_EQ(BulkRespError({}).Error(), "");
  EXPECT_EQ(BulkRespError({"one"}).Error(), "one");
  // The entry's leading space survives, since joining adds nothing but the line feed.
  EXPECT_EQ(BulkRespError({"one", " ES File f not found"}).Error(), "one\n ES File f not found");
}

}  // namespace
}  // namespace varnix::data
