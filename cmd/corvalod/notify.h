// The service manager's readiness protocol: one datagram of "KEY=VALUE" lines ("READY=1",
// "STOPPING=1") to the Unix socket that the environment variable NOTIFY_SOCKET names, a path or,
// with a leading "@", a name in the abstract namespace. Without the variable nothing is sent.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errord/errord.h"

namespace corvalod::cmd {

class ServiceNotifier {
 public:
  // Takes NOTIFY_SOCKET out of the process's environment: the programs the daemon starts must not
  // see it (runc, given one, binds a notify socket into the container and waits for the workload
  // to report ready). Call it before any thread starts, as it changes the environment.
  static ServiceNotifier TakeFromEnvironment();

  ServiceNotifier() = default;
  explicit ServiceNotifier(std::string socket) : socket_(std::move(socket)) {}

  bool Enabled() const { return !socket_.empty(); }
  // Sends `state` as one datagram; nothing, and no error, when not enabled.
  [[nodiscard]] errord::Error Notify(std::string_view state) const;

 private:
  std::string socket_;
};

}  // namespace corvalod::cmd
