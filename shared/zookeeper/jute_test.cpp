/*
 * Pins the jute wire format byte by byte and checks how its decoders treat bad input. Writer
 * output is compared with literal bytes, then read back in the order it was written, since the
 * encoding carries no field tags. Readers are also given truncated or impossible lengths, and
 * FrameReader is fed a split stream.
 */
#include "shared/zookeeper/jute.h"

#include <gtest/gtest.h>

namespace varnix::zookeeper::jute {
namespace {

// Taking ints lets one list mix values such as 0xff, which would be a narrowing error for a signed
// char, with letters and embedded zero bytes.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

TEST(JuteTest, RecordsRoundTripInBigEndian) {
  Writer w;
  w.Int(0x01020304);
  w.Long(-2);
  w.Bool(true);
  w.Buffer("ab");
  w.NullBuffer();
  w.StringVector({"x", ""});
  EXPECT_EQ(w.Bytes(), Bytes({1, 2, 3, 4, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe,
                              1, 0, 0, 0, 2,    'a',  'b',  0xff, 0xff, 0xff, 0xff, 0,
                              0, 0, 2, 0, 0,    0,    1,    'x',  0,    0,    0,    0}));
  Reader r(w.Bytes());
  EXPECT_EQ(r.Int(), 0x01020304);
  EXPECT_EQ(r.Long(), -2);
  EXPECT_TRUE(r.Bool());
  EXPECT_EQ(r.Buffer(), "ab");
  EXPECT_EQ(r.Buffer(), "");  // -1: absent
  EXPECT_EQ(r.StringVector(), (std::vector<std::string>{"x", ""}));
  EXPECT_TRUE(r.Ok());
  EXPECT_EQ(r.Remaining(), 0u);
}

TEST(JuteTest, MalformedFieldsFailTheReader) {
  struct Case {
    const char* name;
    std::string data;
  };
  // The negative buffer length is -2 because -1 is the valid mark of an absent buffer. The large
  // vector count, 0x10000000, is followed by only four bytes.
  const Case cases[] = {
      {"short int", Bytes({0, 0, 1})},
      {"buffer longer than the frame", Bytes({0, 0, 0, 9, 'a'})},
      {"negative buffer length", Bytes({0xff, 0xff, 0xff, 0xfe})},
      {"huge buffer length", Bytes({0x7f, 0xff, 0xff, 0xff})},
      {"vector count beyond the frame", Bytes({0x10, 0, 0, 0, 0, 0, 0, 0})},
      {"negative vector count", Bytes({0x80, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    Reader r(c.data);
    // The case name selects the read: a name containing "vector" goes to StringVector, so renaming
    // a case can change what it tests.
    if (std::string(c.name).find("vector") != std::string::npos) {
      EXPECT_TRUE(r.StringVector().empty()) << c.name;
    } else if (c.data.size() < 4) {
      r.Int();
    } else {
      EXPECT_EQ(r.Buffer(), "") << c.name;
    }
    EXPECT_FALSE(r.Ok()) << c.name;
    // Once failed, later reads yield zero values.
    EXPECT_EQ(r.Long(), 0) << c.name;
  }
}

TEST(JuteTest, ConnectResponseWithAndWithoutReadOnlyFlag) {
  Writer w;
  w.Int(0);
  w.Int(4000);
  w.Long(0x1234);
  w.Buffer(std::string(16, 'p'));
  ConnectResponse old;
  Reader r1(w.Bytes());
  ASSERT_TRUE(old.Decode(r1));
  EXPECT_EQ(old.timeOut, 4000);
  EXPECT_EQ(old.sessionId, 0x1234);
  EXPECT_FALSE(old.readOnly);
  // Appends to the same writer: the flag is one optional byte after the first 36 (4 + 4 + 8 + 4 +
  // 16).
  w.Bool(true);
  ConnectResponse cur;
  Reader r2(w.Bytes());
  ASSERT_TRUE(cur.Decode(r2));
  EXPECT_TRUE(cur.readOnly);
  // Truncated inside the password.
  Reader r3(std::string_view(w.Bytes()).substr(0, 20));
  // The 20 bytes end just after the password's length, which promises 16 bytes that are not there.
  EXPECT_FALSE(ConnectResponse{}.Decode(r3));
}

TEST(JuteTest, FrameReaderSplitsAStreamAndRejectsBadLengths) {
  Writer a, b;
  a.Int(7);
  b.Buffer("hello");
  const std::string stream = a.Frame() + b.Frame();
  FrameReader fr;
  std::string frame;
  // Fed one byte at a time, the frames come out whole and in order.
  std::vector<std::string> got;
  for (char c : stream) {
    fr.Feed(std::string_view(&c, 1));
    while (fr.Next(frame)) got.push_back(frame);
  }
  EXPECT_EQ(got, (std::vector<std::string>{a.Bytes(), b.Bytes()}));
  EXPECT_EQ(fr.Buffered(), 0u);

  for (const std::string& bad : {Bytes({0xff, 0xff, 0xff, 0xff}), Bytes({0x7f, 0, 0, 0})}) {
    FrameReader f;
    f.Feed(bad);
    // Next returns false both while waiting and after a bad length; only Failed tells them apart.
    EXPECT_FALSE(f.Next(frame));
    EXPECT_TRUE(f.Failed());
  }
  // The largest accepted frame waits for its bytes instead of failing.
  FrameReader big;
  Writer len;
  len.Int(kMaxFrame);
  big.Feed(len.Bytes());
  EXPECT_FALSE(big.Next(frame));
  EXPECT_FALSE(big.Failed());
}

TEST(JuteTest, CreateRequestWireForm) {
  Writer w;
  CreateRequest{"/a", "d", {ACL{31, Id{"digest", "u:x"}}}, 0}.Encode(w);
  // In order: path, data, an ACL count of 1, the permissions 31, scheme, id, and the flags as a
  // final four-byte 0.
  EXPECT_EQ(w.Bytes(), Bytes({0,   0, 0, 2, '/', 'a', 0,   0,   0, 1,   'd', 0,   0,   0,
                              1,   0, 0, 0, 31,  0,   0,   0,   6, 'd', 'i', 'g', 'e', 's',
                              't', 0, 0, 0, 3,   'u', ':', 'x', 0, 0,   0,   0}));
}

}  // namespace
}  // namespace varnix::zookeeper::jute
