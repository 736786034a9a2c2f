// A client's text quoted in an error: an identifier, a path, a pattern of kilobytes, echoed whole,
// would make the answer larger than the client accepts for a status (its metadata limit), and the
// client would see RESOURCE_EXHAUSTED instead of the refusal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvalod::util {

inline constexpr size_t kQuotedInputBytes = 64;

// At most the first kQuotedInputBytes bytes of `text`, then "..." when there was more.
inline std::string ClientText(std::string_view text) {
  if (text.size() <= kQuotedInputBytes) return std::string(text);
  return std::string(text.substr(0, kQuotedInputBytes)) + "...";
}

}  // namespace corvalod::util
