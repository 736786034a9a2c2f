// A pool's lease record as a crash or a damaged store may leave it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/pool/lease_set.h"
#include "test/fuzz/fuzz_check.h"

using namespace corvalod;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  auto names = pool::DecodeLeaseRecord(raw);
  if (!names) {
    FUZZ_CHECK(!names.error().Message().empty());
    return 0;
  }
  // A record decoded is written back to the same names.
  auto encoded = pool::EncodeLeaseRecord(*names);
  FUZZ_CHECK(encoded.has_value());
  auto again = pool::DecodeLeaseRecord(*encoded);
  FUZZ_CHECK(again.has_value() && *again == *names);
  return 0;
}
