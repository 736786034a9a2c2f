// Error values shared by every component of the daemon.
//
// An Error is an immutable, cheap-to-copy value. The empty Error means success. A non-empty one
// holds its full message text, the causes it wraps (one for a wrapped error, several for a joined
// one), and optionally a sentinel identity, an errno and a gRPC status. Tests for a kind of error
// walk the chain depth-first, the way Go's errors.Is does, so a cause stays testable through any
// number of "context: %w" layers.
#pragma once

#include <cerrno>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/errord/format.h"

// The gRPC forms below (FromStatus, Status, ToGRPC, ToStatus) live in the library
// corvalod_errord_grpc, declared with their gRPC types in "pkg/errord/grpc.h": the core links no
// gRPC, so that small programs such as the runc shim load none of it.
namespace grpc {
class Status;
}  // namespace grpc

namespace corvalod::errord {

// A sentinel is a fixed error identity with a fixed text. Declare one as
//   inline constexpr errord::Sentinel ErrFoo{"foo"};
// Its identity is its address, so every translation unit sees the same sentinel.
struct Sentinel {
  const char* text;
};

// [[nodiscard]]: a returned Error that nobody looks at is a failure silently dropped. Discard one
// on purpose with `(void)`.
class [[nodiscard]] Error {
 public:
  // Success.
  Error() = default;
  // The bare sentinel, whose text is the sentinel's text.
  Error(const Sentinel& s);  // NOLINT(google-explicit-constructor): sentinels convert freely.

  // A plain error with a message and no cause.
  static Error New(std::string message);
  // An error whose text is `message` and whose chain holds `causes` (none of them empty).
  static Error Wrap(std::string message, std::vector<Error> causes);
  // An errno error: text as Go's syscall.Errno prints it ("no such file or directory"), Errno() == e.
  static Error FromErrno(int e);
  // A gRPC status error: text is the status message, Status() gives the status (grpc.h).
  static Error FromStatus(const grpc::Status& status);
  // A status error from its parts, with no gRPC type involved.
  struct StatusParts {
    int code = 0;
    std::string message;
    std::string details;
  };
  static Error FromStatusParts(StatusParts status);

  // True when this is an error (not success).
  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The full text ("" for success).
  const std::string& Message() const;
  // Go's name for the same.
  const std::string& What() const { return Message(); }

  // The causes this error wraps directly.
  const std::vector<Error>& Causes() const;
  // The sentinel this very error is (not its causes), or nullptr.
  const Sentinel* SentinelIdentity() const;
  // The errno of the first errno error in the chain, or 0.
  int Errno() const;
  // The first gRPC status in the chain (grpc.h).
  std::optional<grpc::Status> Status() const;
  // The same, as its parts.
  std::optional<StatusParts> StatusPartsOf() const;

  // Identity: two Errors are the same when they share one value (copies of each other).
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// A value or the error that prevented it. Besides everything std::expected offers, a failing
// function may `return err;` for a non-empty Error `err` (the same as `return Unexpected(err);`).
// When T itself can be made from an Error (Result<Error>), an Error is the value, as before.
template <typename T>
class Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
  Result(const Base& other) : Base(other) {}  // NOLINT(google-explicit-constructor)
  Result(Base&& other) : Base(std::move(other)) {}  // NOLINT(google-explicit-constructor)
  // `return err;` is a failure, unless T itself is made from an Error (Result<Error>). bool counts
  // as not made from one: its explicit conversion would turn an error into the value true.
  static constexpr bool kErrorFails =
      !std::is_constructible_v<T, const Error&> || std::is_same_v<std::remove_cv_t<T>, bool>;
  Result(const Error& err)  // NOLINT(google-explicit-constructor)
    requires kErrorFails
      : Base(std::unexpect, err) {}
  Result(Error&& err)  // NOLINT(google-explicit-constructor)
    requires kErrorFails
      : Base(std::unexpect, std::move(err)) {}
  // `return err;` of a const local is first tried as a const rvalue.
  Result(const Error&& err)  // NOLINT(google-explicit-constructor)
    requires kErrorFails
      : Base(std::unexpect, err) {}
  Result(const Result&) = default;
  Result(Result&&) = default;
  Result& operator=(const Result&) = default;
  Result& operator=(Result&&) = default;
};

// std::unexpected(err) for Result<T> returns.
inline std::unexpected<Error> Unexpected(Error err) { return std::unexpected<Error>(std::move(err)); }

// Formats with the Go-style formatter (see format.h). Each %w argument that is a non-empty Error
// becomes a cause of the result; %w prints the cause's text.
Error ErrorfArgs(std::string_view format, std::initializer_list<FormatArg> args);
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return ErrorfArgs(format, {FormatArg(args)...});
}

// A joined error: the texts of the non-empty errors on separate lines, all of them as causes.
// Joining only successes gives success.
Error Join(const std::vector<Error>& errs);
template <typename... E>
Error Join(const E&... errs) {
  return Join(std::vector<Error>{Error(errs)...});
}

// Depth-first search of the chain.
bool Is(const Error& err, const Sentinel& target);
bool Is(const Error& err, const Error& target);
bool IsErrno(const Error& err, int e);

// Sentinels of the daemon.
inline constexpr Sentinel ErrInvalidArgument{"invalid argument"};
inline constexpr Sentinel ErrNotFound{"not found"};
inline constexpr Sentinel ErrAlreadyExists{"already exists"};
inline constexpr Sentinel ErrFailedPrecondition{"failed precondition"};
inline constexpr Sentinel ErrUnavailable{"unavailable"};
inline constexpr Sentinel ErrNotImplemented{"not implemented"};
inline constexpr Sentinel ErrSandboxNumExceed{"sandbox num exceed"};
inline constexpr Sentinel ErrResourceExhausted{"resource exhausted"};
// A context's own errors (util::Context returns these).
inline constexpr Sentinel ErrCanceled{"context canceled"};
inline constexpr Sentinel ErrDeadlineExceeded{"context deadline exceeded"};

bool IsInvalidArgument(const Error& err);
bool IsNotFound(const Error& err);
bool IsAlreadyExists(const Error& err);
bool IsFailedPrecondition(const Error& err);
bool IsUnavailable(const Error& err);
bool IsNotImplemented(const Error& err);
bool IsCanceled(const Error& err);
bool IsDeadlineExceeded(const Error& err);
// True when the error is, or wraps, a gRPC status.
bool isGRPCError(const Error& err);

// The error to return from a gRPC handler: a status error for a known sentinel (message: the whole
// text), an existing status unchanged, anything else unchanged.
[[nodiscard]] Error ToGRPC(const Error& err);
// ToGRPC of Errorf("%s: %w", Sprintf(format, args...), err).
template <typename... Args>
[[nodiscard]] Error ToGRPCf(const Error& err, std::string_view format, const Args&... args) {
  return ToGRPC(Errorf("%s: %w", Sprintf(format, args...), err));
}

// The status a gRPC method answers with: OK for success, the chain's status when there is one,
// CANCELLED / DEADLINE_EXCEEDED for a context's errors, UNKNOWN with the text otherwise.
grpc::Status ToStatus(const Error& err);

}  // namespace corvalod::errord
