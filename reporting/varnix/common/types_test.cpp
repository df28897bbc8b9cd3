/*
 * Pins down the JSON of the cache documents: the exact text the encoders write and what the fetch
 * answer decoders accept, with no store or Cache involved. One sample chunk record serves the
 * encoding test, the round trip and the directory test, so a change to it also changes literals
 * expected elsewhere. Accepted and rejected answers are listed in a table that a single loop runs
 * through the chunk decoder.
 */
#include "reporting/varnix/common/types.h"

#include <gtest/gtest.h>

namespace varnix::cache {
namespace {

// The quote inside the object id forces escaping, and the negative use count shows that the sign
// survives. Version stays 0 because it is not part of the document.
ChunkCacheObj SampleChunk() {
  ChunkCacheObj c;
  c.ChunkInfo =
      events::ChunkEvent{"c-1", "obj\"7", 4, "tgt", "bkt", 4096, -2, true, "2024-03-05 17:08:09"};
  c.AccessCount = 3;
  c.Type = "chunkUp";
  return c;
}

TEST(CacheDocuments, ChunkDocumentHasEveryChunkKeyInOrder) {
  // The whole text is compared, so reordering the Field entries of ChunkCacheObj's RecordTraits
  // fails here even though decoding would still work.
  EXPECT_EQ(EncodeChunkCacheObj(SampleChunk()),
            "{\"ChunkInfo\":{\"chunkid\":\"c-1\",\"objectid\":\"obj\\\"7\",\"targetid\":4,"
            "\"targetname\":\"tgt\",\"bucketname\":\"bkt\",\"size\":4096,\"usecount\":-2,"
            "\"isupload\":true,\"timestamp\":\"2024-03-05 17:08:09\"},\"AccessCount\":3,"
            "\"Type\":\"chunkUp\"}");
  // Zero values are written too.
  EXPECT_EQ(EncodeChunkCacheObj(ChunkCacheObj{}),
            "{\"ChunkInfo\":{\"chunkid\":\"\",\"objectid\":\"\",\"targetid\":0,\"targetname\":\"\","
            "\"bucketname\":\"\",\"size\":0,\"usecount\":0,\"isupload\":false,\"timestamp\":\"\"},"
            "\"AccessCount\":0,\"Type\":\"\"}");
  EXPECT_EQ(EncodeParenT(ParenT{"a/b", "parent"}), "{\"FullPath\":\"a/b\",\"Type\":\"parent\"}");
}

TEST(CacheDocuments, FetchAnswerRoundTrip) {
  const ChunkCacheObj want = SampleChunk();
  const std::string body =
      "{\"_index\":\"reporting_cache\",\"_id\":\"c-1\",\"_version\":1,"
      "\"found\":true,\"_source\":" +
      EncodeChunkCacheObj(want) + "}";
  EsItemObj got;
  ASSERT_EQ(DecodeEsItemObj(body, got), nullptr);
  EXPECT_TRUE(got.Found);
  EXPECT_EQ(got.Item.ChunkInfo, want.ChunkInfo);
  EXPECT_EQ(got.Item.AccessCount, 3u);
  EXPECT_EQ(got.Item.Type, "chunkUp");
}

TEST(CacheDocuments, FetchAnswerDecodingRules) {
  // The expected values count only when ok is true; rejected bodies carry placeholders.
  struct Case {
    const char* name;
    const char* body;
    bool ok;
    bool found;
    uint64_t count;
    const char* type;
    const char* path;
  };
  const Case cases[] = {
      {"not found", R"({"_index":"reporting_cache","_id":"x","found":false})", true, false, 0, "",
       ""},
      {"keys ignoring case", R"({"FOUND":true,"_Source":{"accesscount":2,"TYPE":"chunkDown"}})",
       true, true, 2, "chunkDown", ""},
      {"unknown keys and nulls", R"({"found":true,"_source":{"AccessCount":null,"x":[1]},"y":1})",
       true, true, 0, "", ""},
      {"a directory document read as a chunk",
       R"({"found":true,"_source":{"FullPath":"a","Type":"parent"}})", true, true, 0, "parent", ""},
      {"json null", "null", true, false, 0, "", ""},
      {"not json", "<html>", false, false, 0, "", ""},
      {"array", "[]", false, false, 0, "", ""},
      {"negative count", R"({"found":true,"_source":{"AccessCount":-1}})", false, false, 0, "", ""},
      {"fractional count", R"({"found":true,"_source":{"AccessCount":1.5}})", false, false, 0, "",
       ""},
      {"found as text", R"({"found":"true"})", false, false, 0, "", ""},
      {"chunk info not an object", R"({"found":true,"_source":{"ChunkInfo":"c"}})", false, false, 0,
       "", ""},
      {"chunk info with a bad value", R"({"found":true,"_source":{"ChunkInfo":{"size":"big"}}})",
       false, false, 0, "", ""},
  };
  for (const auto& c : cases) {
    // A fresh object is needed for each case: the decoder does not reset its output, so the count
    // 2 and "chunkDown" of the second case would survive into the third, which expects 0 and an
    // empty type.
    EsItemObj got;
    auto err = DecodeEsItemObj(c.body, got);
    EXPECT_EQ(err == nullptr, c.ok) << c.name << ": " << errors::Text(err);
    // A failed decode may leave members partly filled, so nothing but the error is checked.
    if (!c.ok) continue;
    EXPECT_EQ(got.Found, c.found) << c.name;
    EXPECT_EQ(got.Item.AccessCount, c.count) << c.name;
    EXPECT_EQ(got.Item.Type, c.type) << c.name;
  }
}

TEST(CacheDocuments, ParentFetchAnswer) {
  EsParentObj got;
  ASSERT_EQ(
      DecodeEsParentObj(R"({"found":true,"_source":{"fullpath":"a/b","Type":"parent"}})", got),
      nullptr);
  EXPECT_TRUE(got.Found);
  EXPECT_EQ(got.Parent.FullPath, "a/b");
  // Whatever document holds the id is read as a directory: a chunk document has no path.
  EsParentObj chunk;
  // ChunkInfo and AccessCount are unknown keys to ParenT and are skipped, while Type exists in
  // both records and comes through as "chunkUp".
  ASSERT_EQ(DecodeEsParentObj(
                "{\"found\":true,\"_source\":" + EncodeChunkCacheObj(SampleChunk()) + "}", chunk),
            nullptr);
  EXPECT_EQ(chunk.Parent.FullPath, "");
  EXPECT_EQ(chunk.Parent.Type, "chunkUp");
  EsParentObj bad;
  // A number is not converted to text: 7 fails the decode instead of becoming the path "7".
  EXPECT_NE(DecodeEsParentObj(R"({"found":true,"_source":{"FullPath":7}})", bad), nullptr);
}

}  // namespace
}  // namespace varnix::cache
