/*
 * Works on path text alone. CleanPath does the real work by keeping a stack of elements, and Dir
 * and Join prepare their text and pass it through; Base only trims and cuts.
 */
#include "internal/util/path.h"

#include <vector>

namespace corvalod::util {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the element before it, so "a/../b" gives "b". With nothing to remove, it is
      // kept in a relative path ("../a") and dropped at the root ("/../a" gives "/a").
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(part);
      }
      continue;
    }
    out.push_back(part);
  }
  std::string cleaned = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) cleaned += '/';
    cleaned += out[k];
  }
  return cleaned.empty() ? "." : cleaned;
}

std::string Dir(std::string_view path) {
  const size_t slash = path.rfind('/');
  // The slash stays in the cut so that "/a" leaves "/" and not an empty text, which would clean to
  // ".".
  return CleanPath(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  if (size_t slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string Join(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  return any ? CleanPath(joined) : std::string();
}

}  // namespace corvalod::util
