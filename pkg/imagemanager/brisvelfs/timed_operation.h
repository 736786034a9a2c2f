// Timed operations of the lazy-image daemons: each mount request, start task and unmount sequence
// is one, and writes one summary line when it ends:
//   brisvelfs trace operation=daemon.Mount daemon=<ID> total=1.2s, wait_daemon_running=1.1s(91.7%)
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "internal/util/context.h"
#include "pkg/errord/errord.h"
#include "pkg/imagemanager/timedtrace/timedtrace.h"

namespace corvalod::imagemanager::brisvelfs {

// Owned by the task that started it. Ended once: by Fail when it fails, else by End; later ends
// (the destructor's included) do nothing, so an early return can never leave it open.
class TimedOperation {
 public:
  explicit TimedOperation(timedtrace::Operation op) : op_(std::move(op)) {}
  TimedOperation(TimedOperation&& o) noexcept : op_(std::move(o.op_)), ended_(std::exchange(o.ended_, true)) {}
  TimedOperation& operator=(TimedOperation&&) = delete;
  ~TimedOperation() { End(); }

  void Stage(std::string_view name, std::chrono::nanoseconds duration) { op_.Stage(name, duration); }
  void Fail(const errord::Error& err);
  void End();

 private:
  timedtrace::Operation op_;
  bool ended_ = false;
};

// Starts `operation` for the daemon `daemonID`: tracer "brisvelfs", identifier "daemon", log prefix
// "brisvelfs trace", span attributes daemon.id and operation. The context carries its span.
std::pair<TimedOperation, util::Context> StartTimedOperation(const util::Context& ctx,
                                                             const std::string& operation,
                                                             const std::string& daemonID);

}  // namespace corvalod::imagemanager::brisvelfs
