/*
 * Puts timedtrace operations under the brisvelfs names and passes the first end on to the wrapped
 * operation. Whichever of Fail and End comes first sets ended_, and that flag turns later calls
 * into no-ops.
 */
#include "pkg/imagemanager/brisvelfs/timed_operation.h"

namespace corvalod::imagemanager::brisvelfs {

void TimedOperation::Fail(const errord::Error& err) {
  // The exchange sets the flag and yields its old value in one step, so the End in the destructor
  // after a Fail cannot report a second outcome.
  if (std::exchange(ended_, true)) return;
  op_.Fail(err);
}

void TimedOperation::End() {
  if (std::exchange(ended_, true)) return;
  op_.End();
}

std::pair<TimedOperation, util::Context> StartTimedOperation(const util::Context& ctx,
                                                             const std::string& operation,
                                                             const std::string& daemonID) {
  auto [out, op] = timedtrace::Start(ctx, timedtrace::Config{
                                              .TracerName = "brisvelfs",
                                              .Operation = operation,
                                              .IdentifierKey = "daemon",
                                              .IdentifierValue = daemonID,
                                              .LogPrefix = "brisvelfs trace",
                                              .Attributes = {{"daemon.id", daemonID},
                                                             {"operation", operation}},
                                          });
  // The temporary moved into the pair is left with ended_ true, so its destructor does not end the
  // operation.
  return {TimedOperation(std::move(op)), std::move(out)};
}

}  // namespace corvalod::imagemanager::brisvelfs
