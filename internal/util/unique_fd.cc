#include "internal/util/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace corvalod::util {

void UniqueFd::Reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd < 0 ? -1 : fd);
  if (old >= 0) ::close(old);
}

errord::Error UniqueFd::Close() {
  const int old = std::exchange(fd_, -1);
  if (old < 0) return {};
  // Not retried on EINTR: on Linux the descriptor is released before close(2) can be interrupted,
  // and a retry could close a descriptor another thread has just been given.
  if (::close(old) != 0) return errord::Error::FromErrno(errno);
  return {};
}

errord::Result<UniqueFd> OpenFd(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return errord::Unexpected(errord::Errorf("open %s: %w", path, errord::Error::FromErrno(errno)));
  }
  return UniqueFd(fd);
}

errord::Result<UniqueFd> OpenFdNonBlocking(const std::string& path, int flags, mode_t mode) {
  auto fd = OpenFd(path, flags | O_NONBLOCK, mode);
  if (!fd) return fd;
  const int fl = ::fcntl(fd->Get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd->Get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
    return errord::Unexpected(errord::Errorf("fcntl %s: %w", path, errord::Error::FromErrno(errno)));
  }
  return fd;
}

errord::Result<Pipe> MakePipe(int extra_flags) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | extra_flags) != 0) {
    return errord::Unexpected(errord::Errorf("pipe: %w", errord::Error::FromErrno(errno)));
  }
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace corvalod::util
