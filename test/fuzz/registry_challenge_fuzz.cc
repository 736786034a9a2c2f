// The WWW-Authenticate header of a registry's 401 answer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/imagemanager/imageregistry/documents.h"
#include "test/fuzz/fuzz_check.h"

using namespace corvalod;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string header(reinterpret_cast<const char*>(data), size);
  const imageregistry::Challenge c = imageregistry::ParseChallenge(header);
  // Everything it keeps came from the header: no part is longer than the header itself.
  FUZZ_CHECK(c.scheme.size() <= size);
  FUZZ_CHECK(c.scheme.find(' ') == std::string::npos);
  size_t total = c.scheme.size();
  for (const auto& [key, value] : c.params) {
    total += key.size() + value.size();
    for (char ch : key) FUZZ_CHECK(!(ch >= 'A' && ch <= 'Z'));
  }
  FUZZ_CHECK(total <= size);
  // Reading it again is stable once the scheme is known.
  const imageregistry::Challenge again = imageregistry::ParseChallenge(header);
  FUZZ_CHECK(again.scheme == c.scheme && again.params == c.params);
  return 0;
}
