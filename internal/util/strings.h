// String helpers the daemon needs in many places, written once. Views in, views out where the
// result is a part of the input (the caller keeps the input alive).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvalod::util {

// ' ', '\t', '\n', '\v', '\f', '\r' (the C locale's isspace, whatever the locale).
constexpr bool IsASCIISpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Go's strings.TrimSpace: leading and trailing white space, the ASCII blanks and the Unicode
// spaces in UTF-8 (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000) that clients paste from documents.
std::string_view TrimSpace(std::string_view s);
// Only the ASCII blanks: for the output of programs and kernel files.
std::string_view TrimASCIISpace(std::string_view s);

// `s` without `prefix` / `suffix` when it has it, else `s` unchanged.
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);

// ASCII letters lowered; every other byte unchanged.
std::string ToLower(std::string_view s);

// Go's strings.Split on one byte: "" gives {""}, "a,,b" gives {"a", "", "b"}.
std::vector<std::string_view> Split(std::string_view s, char sep);
// Go's strings.Fields on ASCII blanks: the non-empty runs between them.
std::vector<std::string_view> Fields(std::string_view s);
// The parts with `sep` between them.
std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace corvalod::util
