// A test-only way to end the daemon at a named step as a kill -9 there would.
//
// When the environment variable CORVALOD_CRASH_AT names a step, the process sends itself SIGKILL
// on reaching that step, so the crash-recovery tests can stop it exactly there and restart it on
// the same state. Unset, as in every real deployment, a crash point costs one comparison.
#pragma once

#include <signal.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace corvalod::util {

inline void CrashPoint(std::string_view step) {
  static const std::string at = [] {
    const char* v = std::getenv("CORVALOD_CRASH_AT");
    return v ? std::string(v) : std::string();
  }();
  if (!at.empty() && at == step) ::raise(SIGKILL);
}

}  // namespace corvalod::util
