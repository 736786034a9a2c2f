// A manifest or index document as a registry serves it, read as the client does: the document,
// then the platform's entry of an index or the configuration and layers of a manifest.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/imagemanager/imageregistry/documents.h"
#include "pkg/imagemanager/imageregistry/reference.h"
#include "test/fuzz/fuzz_check.h"

using namespace corvalod;
using namespace corvalod::imageregistry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  auto doc = DecodeManifestDocument(raw);
  if (!doc) return 0;
  FUZZ_CHECK(doc->is_object());
  const std::string mediaType = JSONText(*doc, "mediaType");
  // Both readers run on every document: the media type comes from a header the registry also
  // chooses.
  auto chosen = PlatformManifest(*doc);
  if (chosen) FUZZ_CHECK(ValidDigest(chosen->Digest));
  auto content = DecodeManifestContent(*doc);
  if (content) {
    FUZZ_CHECK(ValidDigest(content->config.Digest));
    for (const Descriptor& d : content->layers) FUZZ_CHECK(ValidDigest(d.Digest));
  }
  (void)IsIndex(mediaType);
  (void)IsManifest(mediaType);
  return 0;
}
