// A sandbox's status file as a crash or a damaged disk may leave it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/sandbox/status.h"
#include "test/fuzz/fuzz_check.h"

using namespace corvalod;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  auto decoded = sandbox::DecodeStatus(content);
  if (!decoded) {
    FUZZ_CHECK(!decoded.error().Message().empty());
    return 0;
  }
  FUZZ_CHECK(decoded->Version == sandbox::kStatusVersion);
  (void)decoded->State();
  (void)sandbox::FormatStatus(decoded->status);
  // What was read is written back and read again the same.
  auto encoded = sandbox::EncodeStatus(decoded->status);
  FUZZ_CHECK(encoded.has_value());
  auto again = sandbox::DecodeStatus(*encoded);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->Equal(*decoded));
  return 0;
}
