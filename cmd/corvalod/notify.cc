/*
 * Takes the service manager's socket name out of the environment once, then sends each state as a
 * datagram over a socket opened for that call.
 */
#include "cmd/corvalod/notify.h"

#include <stddef.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "internal/util/unique_fd.h"
#include "pkg/errord/format.h"

namespace corvalod::cmd {

ServiceNotifier ServiceNotifier::TakeFromEnvironment() {
  const char* value = getenv("NOTIFY_SOCKET");
  // The name is copied before unsetenv, which may invalidate the pointer from getenv.
  ServiceNotifier notifier(value != nullptr ? value : "");
  unsetenv("NOTIFY_SOCKET");
  return notifier;
}

errord::Error ServiceNotifier::Notify(std::string_view state) const {
  if (!Enabled()) return {};
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // The size must stay below sun_path's, so that a path keeps a terminating zero from the cleared
  // struct.
  if ((socket_[0] != '/' && socket_[0] != '@') || socket_.size() >= sizeof(addr.sun_path)) {
    return errord::Errorf("NOTIFY_SOCKET %q is not an absolute path or an abstract name", socket_);
  }
  std::memcpy(addr.sun_path, socket_.data(), socket_.size());
  if (socket_[0] == '@') addr.sun_path[0] = '\0';
  // The exact length matters for abstract names, where trailing zero bytes would count as part of
  // the name.
  const socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + socket_.size());
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return errord::Errorf("notify socket: %w", errord::Error::FromErrno(errno));
  if (::sendto(fd.Get(), state.data(), state.size(), MSG_NOSIGNAL,
               reinterpret_cast<const struct sockaddr*>(&addr), len) < 0) {
    return errord::Errorf("notify %s: %w", socket_, errord::Error::FromErrno(errno));
  }
  return {};
}

}  // namespace corvalod::cmd
