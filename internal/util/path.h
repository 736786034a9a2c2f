// Lexical path helpers with Go's path/filepath meaning (no file system access, nothing resolved).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace corvalod::util {

// filepath.Clean: the shortest lexically equal path ("" gives ".").
std::string CleanPath(std::string_view path);
// filepath.Dir: all but the last element, cleaned ("a" gives ".", "/a" gives "/").
std::string Dir(std::string_view path);
// filepath.Base: the last element, trailing slashes dropped ("" gives ".", "///" gives "/").
std::string Base(std::string_view path);
// filepath.Join: the non-empty elements joined by "/" and cleaned ("" when all are empty).
std::string Join(std::initializer_list<std::string_view> elements);
template <typename... E>
std::string Join(const E&... elements) {
  return Join({std::string_view(elements)...});
}

}  // namespace corvalod::util
