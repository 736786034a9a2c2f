/*
 * Turns the end of a Context, or a call from another thread, into a readable eventfd, with at most
 * one Context registered at a time.
 */
#include "internal/util/wake_fd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace corvalod::util {
namespace {

void raise(int fd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof(one));
}

}  // namespace

WakeFd& WakeFd::operator=(WakeFd&& other) noexcept {
  if (this != &other) {
    reg_.Reset();  // its callback writes to fd_, which is replaced below
    fd_ = std::move(other.fd_);
    reg_ = std::move(other.reg_);
  }
  return *this;
}

bool WakeFd::Open() {
  if (!fd_) fd_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  return fd_.Valid();
}

void WakeFd::WakeOn(const Context& ctx) {
  reg_.Reset();
  if (!Open()) return;
  uint64_t count;
  // Reading resets the eventfd counter to zero, and must come before OnDone, or it could swallow
  // the new Context's raise.
  [[maybe_unused]] ssize_t n = ::read(fd_.Get(), &count, sizeof(count));  // non-blocking
  // Captures the descriptor number, not `this`, so the callback still works after a move.
  reg_ = ctx.OnDone([fd = fd_.Get()] { raise(fd); });
}

void WakeFd::Raise() const {
  if (fd_) raise(fd_.Get());
}

}  // namespace corvalod::util
