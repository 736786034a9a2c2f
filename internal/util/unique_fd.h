// An owned file descriptor: closed when the owner goes, moved but never copied.
//
//   auto fd = util::OpenFd(path, O_RDONLY | O_CLOEXEC);
//   if (!fd) return fd.error();              // "open <path>: <errno text>"
//   read(fd->Get(), ...);                    // closed at the end of the scope
//
// Close() is for the writer that must know whether the data made it (close can report a failed
// write-back); everyone else lets the destructor close and ignore the result.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>

#include "pkg/errord/errord.h"

namespace corvalod::util {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes ownership of `fd` (-1 or any negative value: owns nothing).
  explicit UniqueFd(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  explicit operator bool() const { return Valid(); }

  // Gives up ownership without closing; the caller now owns the returned descriptor.
  [[nodiscard]] int Release() noexcept { return std::exchange(fd_, -1); }
  // Closes the owned descriptor (if any) and takes `fd` instead.
  void Reset(int fd = -1) noexcept;
  // Closes the descriptor and reports close(2)'s failure as an errno error. The descriptor is
  // gone either way (Linux never leaves it open after a failed close). Success when none is owned.
  [[nodiscard]] errord::Error Close();

 private:
  int fd_ = -1;
};

// open(2): the error reads "open <path>: <errno text>" and keeps the errno.
[[nodiscard]] errord::Result<UniqueFd> OpenFd(const std::string& path, int flags, mode_t mode = 0);
// OpenFd of a path that someone else chose (a request's, a checkpoint's): opened with O_NONBLOCK,
// so that the open itself returns at once whatever the path names (a FIFO without a reader fails
// with ENXIO, one without a writer opens), then the flag is cleared and the descriptor reads and
// writes like any other. The errors are OpenFd's, and "fcntl <path>: ..." for the flag.
[[nodiscard]] errord::Result<UniqueFd> OpenFdNonBlocking(const std::string& path, int flags,
                                                         mode_t mode = 0);

// pipe2(2) with O_CLOEXEC and `extra_flags`: {read end, write end}.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
[[nodiscard]] errord::Result<Pipe> MakePipe(int extra_flags = 0);

}  // namespace corvalod::util
