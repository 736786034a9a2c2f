/*
 * Trims, splits, joins and lowercases byte strings without using the locale. Trimming and
 * splitting only move the bounds of views into the input and copy no text, while ToLower and
 * JoinStrings build new strings. TrimSpace alone knows the multi-byte spaces; the other functions
 * look at single bytes.
 */
#include "internal/util/strings.h"

namespace corvalod::util {
namespace {

// Each entry is two or three bytes long in UTF-8, so it is matched as a string, not as a char.
constexpr std::string_view kUnicodeSpaces[] = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
    "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029",
    "\u202f", "\u205f", "\u3000",
};

// The length of the white space that `s` starts (front) or ends (!front) with, or 0.
size_t SpaceAt(std::string_view s, bool front) {
  // Besides guarding front() and back(), the 0 ends the loops of TrimSpace once a blank input is
  // used up.
  if (s.empty()) return 0;
  if (IsASCIISpace(front ? s.front() : s.back())) return 1;
  for (std::string_view space : kUnicodeSpaces) {
    // Every entry starts with a UTF-8 lead byte, so in valid text a match at the end can't begin
    // inside another character.
    if (front ? s.starts_with(space) : s.ends_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = SpaceAt(s, true)) s.remove_prefix(n);
  while (size_t n = SpaceAt(s, false)) s.remove_suffix(n);
  return s;
}

std::string_view TrimASCIISpace(std::string_view s) {
  while (!s.empty() && IsASCIISpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsASCIISpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  // Taken off once at most: "aab" without "a" is "ab".
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 characters lie outside A to Z and pass through intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      // After a trailing separator start equals s.size(), which substr accepts, so "a," gives "a"
      // and "".
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsASCIISpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsASCIISpace(s[i])) ++i;
    // Trailing blanks leave i == start at the end of the input, and no empty field is added: " a
    // b " gives "a" and "b".
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace corvalod::util
