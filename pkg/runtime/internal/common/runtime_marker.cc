#include "pkg/runtime/internal/common/runtime_marker.h"

#include <nlohmann/json.hpp>

#include "internal/util/fileutil.h"

namespace corvalod::runtime::common {

errord::Error WriteSandboxRuntimeMarker(const std::string& bundle_path,
                                        const std::string& runtime_name, bool durable) {
  nlohmann::ordered_json marker;
  marker["runtime"] = runtime_name;
  const std::string data =
      marker.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // The runtimes tell their own bundle directories by this file, so a reader must never see a
  // half-written one.
  const std::string path = bundle_path + "/" + kRuntimeMarkerFile;
  return durable ? util::AtomicWriteFile(path, data, 0644) : util::AtomicReplaceFile(path, data, 0644);
}

}  // namespace corvalod::runtime::common
