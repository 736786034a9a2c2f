// The daemon's one message formatter, for errors and log lines alike.
//
// It follows Go's fmt verbs so that every message format of the daemon can be written exactly as
// it appears in logs and errors:
//   %s %v  text (an Error prints its message, a bool true/false, a duration in Go's form
//          "1m4.5s", a list of texts as [a b c], an empty Error as <nil>)
//   %d     decimal integer (a duration prints its nanoseconds)
//   %q     a double-quoted text with Go's escapes
//   %w     the text of a wrapped Error (Errorf records it as a cause)
//   %g %f %e  floats, %g in Go's shortest form
//   %x %X  hexadecimal integers, or the bytes of a text
//   %t     bool
//   %c     a character
//   %%     a percent sign
// Flags '-', '+', '#', ' ', '0', a width and a precision are accepted as in Go. %+v prints as %v.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace corvalod::errord {

class Error;

class FormatArg {
 public:
  enum class Kind { kString, kInt, kUint, kFloat, kBool, kError, kDuration, kStrings, kChar, kPointer };

  FormatArg(std::string_view v) : kind_(Kind::kString), str_(v) {}  // NOLINT
  FormatArg(const std::string& v) : kind_(Kind::kString), str_(v) {}  // NOLINT
  FormatArg(const char* v) : kind_(Kind::kString), str_(v ? v : "<nil>") {}  // NOLINT
  FormatArg(char v) : kind_(Kind::kChar), i_(static_cast<unsigned char>(v)) {}  // NOLINT
  FormatArg(bool v) : kind_(Kind::kBool), i_(v ? 1 : 0) {}  // NOLINT
  template <typename T>
    requires(std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, char> &&
             !std::is_same_v<T, bool>)
  FormatArg(T v) : kind_(Kind::kInt), i_(static_cast<int64_t>(v)) {}  // NOLINT
  template <typename T>
    requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
  FormatArg(T v) : kind_(Kind::kUint), u_(static_cast<uint64_t>(v)) {}  // NOLINT
  template <typename T>
    requires std::is_enum_v<T>
  FormatArg(T v) : kind_(Kind::kInt), i_(static_cast<int64_t>(v)) {}  // NOLINT
  FormatArg(double v) : kind_(Kind::kFloat), f_(v) {}  // NOLINT
  FormatArg(float v) : kind_(Kind::kFloat), f_(v) {}  // NOLINT
  FormatArg(const Error& v) : kind_(Kind::kError), err_(&v) {}  // NOLINT
  template <typename Rep, typename Period>
  FormatArg(std::chrono::duration<Rep, Period> d)  // NOLINT
      : kind_(Kind::kDuration),
        i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  FormatArg(const std::vector<std::string>& v) : kind_(Kind::kStrings), strs_(&v) {}  // NOLINT
  FormatArg(const void* p) : kind_(Kind::kPointer), u_(reinterpret_cast<uintptr_t>(p)) {}  // NOLINT

  Kind kind() const { return kind_; }
  std::string_view str() const { return str_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }
  const Error* err() const { return err_; }
  const std::vector<std::string>* strs() const { return strs_; }

 private:
  Kind kind_;
  std::string_view str_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  const Error* err_ = nullptr;
  const std::vector<std::string>* strs_ = nullptr;
};

// Formats `format` with `args`. Every %w argument that is an Error is appended to `wrapped` when
// `wrapped` is given.
std::string SprintfArgs(std::string_view format, std::initializer_list<FormatArg> args,
                        std::vector<const Error*>* wrapped = nullptr);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return SprintfArgs(format, {FormatArg(args)...});
}

// Go's strconv.Quote.
std::string Quote(std::string_view s);
// Go's time.Duration String form: "0s", "850µs", "12.5ms", "3.2s", "1m4.5s", "2h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);
// Go's strconv.FormatFloat(v, 'g', -1, 64), which %v and %g print.
std::string FormatFloatG(double v);

}  // namespace corvalod::errord
