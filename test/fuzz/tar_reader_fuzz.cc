// Layer archives as a registry serves them, read entry by entry: headers, long names, pax
// records and content, from a source that hands the bytes out in small pieces.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "internal/util/tar_reader.h"
#include "test/fuzz/fuzz_check.h"

using namespace corvalod;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t pos = 0;
  const size_t chunk = size > 0 ? 1 + data[size - 1] % 700 : 1;
  // The pax and long-name bound small, so that it is reached as well.
  util::TarReader r(
      [&](char* buf, size_t n) -> errord::Result<size_t> {
        const size_t take = std::min({n, chunk, size - pos});
        std::memcpy(buf, data + pos, take);
        pos += take;
        return take;
      },
      4096);
  int64_t content = 0;
  for (;;) {
    auto h = r.Next();
    if (!h || !*h) break;
    const util::TarHeader& hdr = **h;
    FUZZ_CHECK(hdr.size >= 0);
    int64_t got = 0;
    char buf[512];
    for (;;) {
      auto n = r.Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      FUZZ_CHECK(*n <= sizeof buf);
      got += static_cast<int64_t>(*n);
    }
    // Content never exceeds what the header announced, nor what the source held.
    FUZZ_CHECK(got <= hdr.size);
    content += got;
    FUZZ_CHECK(content <= static_cast<int64_t>(size));
  }
  FUZZ_CHECK(pos <= size);
  return 0;
}
