// Lenient conversions of the time texts that runtimes report.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvalod::util {

// Unix seconds of an RFC 3339 time ("2006-01-02T15:04:05Z" or with an offset such as "+08:00";
// fractional seconds are accepted and dropped), else the value of a decimal 64-bit integer with an
// optional sign, else 0. Never fails.
int64_t MustInt64(std::string_view text);

// The instant of an RFC 3339 time with its fraction (nine digits kept), or nothing when `text` is
// not one.
std::optional<std::chrono::system_clock::time_point> ParseRFC3339Time(std::string_view text);

}  // namespace corvalod::util
