// JSON encoding for the files the daemon writes ("config.json" and its kin).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "pkg/errord/errord.h"

namespace corvalod::util {

// The compact encoding of `value` with no trailing newline. "<", ">" and "&" stay as they are (the
// encoder never escapes them), non-ASCII text stays UTF-8, and invalid UTF-8 from outside input
// (image metadata, annotations) becomes U+FFFD instead of failing the whole document.
template <typename BasicJson>
[[nodiscard]] errord::Result<std::string> UnescapedMarshal(const BasicJson& value) {
  try {
    return value.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return errord::Unexpected(errord::Errorf("json: %s", e.what()));
  }
}

}  // namespace corvalod::util
