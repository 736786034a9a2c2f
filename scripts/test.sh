#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds every target and runs every test: all tiers on the
# regular build, then the unit tier again under AddressSanitizer and UndefinedBehaviorSanitizer.
# Run as root (root and e2e tests need kernel facilities; each isolates itself).
#   scripts/test.sh            everything
#   SKIP_SANITIZERS=1 scripts/test.sh   the regular build only
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs=$(nproc)

build_and_test() {
  local dir=$1; shift
  local label=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  if [ -n "$label" ]; then
    (cd "$dir" && ctest --output-on-failure -j "$jobs" -L "$label")
  else
    (cd "$dir" && ctest --output-on-failure -j "$jobs")
  fi
}

build_and_test "${BUILD_DIR:-build}" "" -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ -z "${SKIP_SANITIZERS:-}" ]; then
  build_and_test "${BUILD_DIR:-build}-asan" unit -DCMAKE_BUILD_TYPE=Debug -DCORVALOD_ASAN=ON
fi
# Last: the cgroup v2 paths on a kernel with cgroup v2 alone, in a qemu guest, from the regular
# build (CORVALOD_GUEST_SKIP=1 skips it outside CI).
test/guest/run-guest-tier.sh "${BUILD_DIR:-build}"
