// WakeFd: an eventfd that a poll(2) loop watches beside its own descriptors, so that the loop
// ends with a Context (WakeOn) or when another thread asks it to (Raise).
//
//   WakeFd wake;
//   wake.WakeOn(ctx);                       // readable once ctx ends
//   pollfd fds[2] = {{sock, POLLIN, 0}, {wake.Get(), POLLIN, 0}};
//
// Without an eventfd (descriptors ran out: Valid() is false) nothing raises it; the caller then
// looks at the Context between short polls.
#pragma once

#include "internal/util/context.h"
#include "internal/util/unique_fd.h"

namespace corvalod::util {

class WakeFd {
 public:
  // No eventfd until Open or WakeOn makes one.
  WakeFd() = default;
  WakeFd(WakeFd&&) noexcept = default;
  WakeFd& operator=(WakeFd&& other) noexcept;
  ~WakeFd() { reg_.Reset(); }  // the callback writes to fd_, so it goes first

  // Makes the eventfd when there is none; false (errno set) when none could be made.
  bool Open();
  // Makes the eventfd readable when `ctx` ends (at once when it has ended already), from now
  // until the next WakeOn, Forget or the end of this object; a raise left from before is taken
  // back first. Opens the eventfd when there is none.
  void WakeOn(const Context& ctx);
  // Ends what WakeOn registered; its callback never runs after this returns.
  void Forget() { reg_.Reset(); }
  // Makes the eventfd readable now; safe from any thread. Nothing without an eventfd.
  void Raise() const;

  bool Valid() const { return fd_.Valid(); }
  // The descriptor to poll for POLLIN, -1 without one.
  int Get() const { return fd_.Get(); }

 private:
  UniqueFd fd_;
  Context::Registration reg_;
};

}  // namespace corvalod::util
