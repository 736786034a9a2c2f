/*
 * Converts between the library's Error and grpc::Status. FromStatus flattens a status into plain
 * StatusParts, and Status rebuilds one from them or gives nothing when the error carries none.
 * ToGRPC attaches a status chosen by the sentinel an error matches, while ToStatus produces the
 * final answer of a call and does not consult that table.
 */
#include <grpcpp/support/status.h>

#include "pkg/errord/errord.h"

namespace corvalod::errord {

Error Error::FromStatus(const grpc::Status& status) {
  return FromStatusParts(StatusParts{.code = static_cast<int>(status.error_code()),
                                     .message = status.error_message(),
                                     .details = status.error_details()});
}

std::optional<grpc::Status> Error::Status() const {
  auto parts = StatusPartsOf();
  if (!parts) return std::nullopt;
  return grpc::Status(static_cast<grpc::StatusCode>(parts->code), parts->message, parts->details);
}

bool isGRPCError(const Error& err) { return err.StatusPartsOf().has_value(); }

Error ToGRPC(const Error& err) {
  if (err.ok()) return err;
  if (isGRPCError(err)) return err;
  struct Rule {
    const Sentinel* sentinel;
    grpc::StatusCode code;
  };
  static const Rule kRules[] = {
      {&ErrInvalidArgument, grpc::StatusCode::INVALID_ARGUMENT},
      {&ErrNotFound, grpc::StatusCode::NOT_FOUND},
      {&ErrAlreadyExists, grpc::StatusCode::ALREADY_EXISTS},
      {&ErrFailedPrecondition, grpc::StatusCode::FAILED_PRECONDITION},
      {&ErrUnavailable, grpc::StatusCode::UNAVAILABLE},
      {&ErrNotImplemented, grpc::StatusCode::UNIMPLEMENTED},
      {&ErrCanceled, grpc::StatusCode::CANCELLED},
      {&ErrDeadlineExceeded, grpc::StatusCode::DEADLINE_EXCEEDED},
  };
  // The first matching rule wins, so the table order decides for an error that matches several
  // sentinels: one matching both ErrNotFound and ErrUnavailable becomes NOT_FOUND.
  for (const auto& rule : kRules) {
    if (Is(err, *rule.sentinel)) {
      // The status error keeps the original chain, so sentinel tests still hold on the result.
      Error status = Error::FromStatus(grpc::Status(rule.code, err.Message()));
      return Error::Wrap(err.Message(), {status, err});
    }
  }
  return err;
}

// A carried status goes out as it is. Without one only cancellation and deadline are recognised,
// so an error that matches ErrNotFound but never went through ToGRPC ends up as UNKNOWN.
grpc::Status ToStatus(const Error& err) {
  if (err.ok()) return grpc::Status::OK;
  if (auto st = err.Status()) return *st;
  if (IsCanceled(err)) return grpc::Status(grpc::StatusCode::CANCELLED, err.Message());
  if (IsDeadlineExceeded(err)) {
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, err.Message());
  }
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
}

}  // namespace corvalod::errord
