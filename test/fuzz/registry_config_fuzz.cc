// An image configuration blob.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/imagemanager/imageregistry/documents.h"
#include "test/fuzz/fuzz_check.h"

using namespace corvalod;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  auto cfg = imageregistry::DecodeConfigFile(body);
  if (!cfg) {
    FUZZ_CHECK(!cfg.error().Message().empty());
    return 0;
  }
  size_t text = cfg->OS.size() + cfg->Architecture.size() + cfg->WorkingDir.size() + cfg->User.size();
  for (const auto* list : {&cfg->Env, &cfg->Entrypoint, &cfg->Cmd, &cfg->DiffIDs}) {
    for (const std::string& s : *list) text += s.size();
  }
  // JSON escapes only ever shorten: the fields together fit in the body.
  FUZZ_CHECK(text <= size);
  return 0;
}
