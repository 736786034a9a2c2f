// What a micro-VM's guest agent sends back over its vsock connection: frames, and the Response
// and Wait answers read from them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "internal/firecrackerproto/protocol.h"
#include "test/fuzz/fuzz_check.h"

using namespace corvalod;

namespace {

// The input as a stream that hands out at most `chunk` bytes per read, so frames also arrive in
// pieces.
class BytesReader final : public util::Reader {
 public:
  BytesReader(const uint8_t* data, size_t size, size_t chunk) : data_(data), size_(size), chunk_(chunk) {}
  errord::Result<size_t> Read(void* buf, size_t n) override {
    const size_t take = std::min({n, size_ - off_, chunk_});
    std::memcpy(buf, data_ + off_, take);
    off_ += take;
    return take;
  }
  size_t consumed() const { return off_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t chunk_;
  size_t off_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t chunk = size > 0 ? 1 + data[0] % 16 : 1;
  {
    // Frame after frame until the stream ends or breaks; no frame claims more than it carried.
    BytesReader r(data, size, chunk);
    size_t frames_bytes = 0;
    while (true) {
      auto msg = firecrackerproto::ReadMessage(r);
      if (!msg) break;
      FUZZ_CHECK(msg->payload.size() <= firecrackerproto::maxMessageSize);
      frames_bytes += firecrackerproto::HeaderSize + msg->payload.size();
      FUZZ_CHECK(frames_bytes == r.consumed());
      FUZZ_CHECK(frames_bytes <= size);
    }
  }
  {
    BytesReader r(data, size, chunk);
    (void)firecrackerproto::ReadResponse(r);
    FUZZ_CHECK(r.consumed() <= size);
  }
  {
    BytesReader r(data, size, chunk);
    (void)firecrackerproto::ReadWaitResponse(r);
  }
  return 0;
}
