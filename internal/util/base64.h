// Standard padded Base64 (RFC 4648, section 4), the form JSON byte lists use.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errord/errord.h"

namespace corvalod::util {

std::string Base64Encode(std::string_view data);
// Strict: padding required, no other alphabet; carriage returns and line feeds are skipped, as a
// producer may wrap its lines. The error names the first bad byte ("illegal base64 data at input
// byte N").
[[nodiscard]] errord::Result<std::string> Base64Decode(std::string_view text);

}  // namespace corvalod::util
