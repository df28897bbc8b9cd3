// libFuzzer target: every record decoder of the client, and the frame splitter, on arbitrary
// bytes. Built only with -DVARNIX_FUZZ=ON and clang:
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
//         -DVARNIX_FUZZ=ON -DVARNIX_TESTS=OFF -DVARNIX_BENCH=OFF && ninja -C build-fuzz jute_fuzz
//   ./build-fuzz/shared/zookeeper/jute_fuzz -max_total_time=60
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "shared/zookeeper/jute.h"

using namespace varnix::zookeeper::jute;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // The stream as the connection delivers it, cut into uneven pieces.
  FrameReader fr;
  std::string frame;
  size_t pos = 0;
  size_t step = 1;
  while (pos < in.size()) {
    const size_t n = std::min(step, in.size() - pos);
    fr.Feed(in.substr(pos, n));
    pos += n;
    step = step * 3 % 17 + 1;
    while (fr.Next(frame)) {
      if (frame.size() > static_cast<size_t>(kMaxFrame)) __builtin_trap();
      // Each frame as every kind of answer the client reads.
      {
        Reader r(frame);
        ConnectResponse c;
        c.Decode(r);
      }
      {
        Reader r(frame);
        ReplyHeader h;
        if (h.Decode(r)) {
          Reader body = r;
          WatcherEvent ev;
          ev.Decode(body);
          Reader b2 = r;
          GetDataResponse g;
          g.Decode(b2);
          Reader b3 = r;
          Stat st;
          st.Decode(b3);
          Reader b4 = r;
          CreateResponse cr;
          cr.Decode(b4);
          Reader b5 = r;
          b5.StringVector();
        }
      }
    }
    if (fr.Failed()) break;
  }
  return 0;
}
