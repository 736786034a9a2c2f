// What a Nydus daemon needs of the registry: its bootstrap, fetched and unpacked, with the image's
// environment and default process.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/util/context.h"
#include "pkg/errord/errord.h"
#include "pkg/imagemanager/imageconfig/process.h"

namespace corvalod::imagemanager::brisvelfs {

class NydusClient {
 public:
  struct Bootstrap {
    std::string BootstrapPath;  // the extracted bootstrap file
    std::vector<std::string> Env;
    std::optional<imageconfig::Process> Process;  // none when the image has no config for it
  };

  virtual ~NydusClient() = default;
  // Fetches the bootstrap of `imageURL` into `outputDir` (the daemon's own directory), through
  // `proxyURL` unless it is empty.
  [[nodiscard]] virtual errord::Result<Bootstrap> FetchAndExtractBootstrapWithImageConfig(
      const util::Context& ctx, const std::string& imageURL, const std::string& outputDir,
      const std::string& proxyURL) = 0;
};

}  // namespace corvalod::imagemanager::brisvelfs
