#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds every target and runs every test: the unit, root,
# e2e and soak tiers on the regular build; the unit tier again under AddressSanitizer and
# UndefinedBehaviorSanitizer; the concurrent components (ctest label tsan) under ThreadSanitizer;
# the guest tier. Each sanitizer build compiles only the test executables its tier runs (the
# targets tests-unit and tests-tsan); they and the fuzz tree build at a low priority while the
# regular tree's tests and the guest tier run. Every tier's wall time is printed as it ends and again in a summary
# at the end, also when a tier fails.
# Run as root (root and e2e tests need kernel facilities; each isolates itself).
#   scripts/test.sh                     everything
#   SKIP_SANITIZERS=1 scripts/test.sh   the regular build and the guest tier only
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
build=${BUILD_DIR:-build}
# Line tables are all the debug information a test run uses (backtraces, sanitizer reports), and
# they cut the compile time by about a quarter (cmake/corvalod.cmake).
cmake_args="-DCORVALOD_LINE_TABLES=ON"
times=()

summary() {
  local rc=$?
  # A failed tier leaves no build behind it.
  if [ -n "${bg_pid:-}" ]; then kill -KILL -- "-$bg_pid" 2>/dev/null || true; fi
  if [ ${#times[@]} -gt 0 ]; then
    echo "=== tier times (wall, $jobs jobs)"
    printf '  %s\n' "${times[@]}"
    printf '  %-8s %3dm%02ds\n' total $((SECONDS / 60)) $((SECONDS % 60))
  fi
  exit $rc
}
trap summary EXIT

# tier NAME COMMAND...: runs one tier and records how long it took.
tier() {
  local name=$1; shift
  local start=$SECONDS
  echo "=== tier $name"
  "$@"
  local took=$((SECONDS - start))
  times+=("$(printf '%-8s %3dm%02ds' "$name" $((took / 60)) $((took % 60)))")
  echo "=== tier $name took ${took}s"
}

run_label() {
  local dir=$1 label=$2
  (cd "$dir" && ctest --output-on-failure --no-tests=error -j "$jobs" -L "$label")
}

tier deps scripts/install-deps.sh

# A compiler cache kept on the machine: a run after a build of the same sources (another clone, a
# developer's tree, the previous run) compiles only what changed. Paths below the repository root
# are hashed relative to it and the build directory's name is ignored, so every clone shares it.
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/corvalod-ccache}
export CCACHE_BASEDIR=$(pwd)
export CCACHE_NOHASHDIR=true
# pch_defines lets it cache the precompiled headers and the compiles that use them; the inode
# cache keeps it from hashing the same headers again for every compile: the .gch files are a
# quarter of a gigabyte each, and hashing them for each compile nearly doubled a warm run of the
# AddressSanitizer tree.
export CCACHE_SLOPPINESS=time_macros,include_file_mtime,include_file_ctime,pch_defines
export CCACHE_INODECACHE=true
# Room for the regular, ASan and TSan trees of several commits.
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-30G}
mkdir -p "$CCACHE_DIR"
cmake_args+=" -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"

# The GCC trees link with lld, several times faster than the BFD linker on the test executables,
# and compile each target's sources in batches of eight (unity build, cmake/corvalod.cmake; a
# folder's tests of one tier share batches): the heavy headers are parsed, and their templates
# compiled, once a batch, not once a file. Builds without CORVALOD_UNITY (a developer's, the fuzz
# tree) compile file by file and so catch a source that compiles only in a batch.
# GCC's own garbage is collected less often (cmake/corvalod.cmake), about 5% less compile time.
unity_args="-DCORVALOD_UNITY=ON -DCORVALOD_UNITY_BATCH=8"
gcc_args="$cmake_args -DCORVALOD_LLD=ON $unity_args -DCORVALOD_GCC_LAZY_GC=ON"
# The sanitizer trees also start every compile from precompiled headers (the standard library's,
# protobuf, gRPC, JSON, GoogleTest; cmake/corvalod.cmake), parsed once for the tree instead of
# once a batch. Not the regular tree: there GCC 12 reports -Warray-bounds in the standard headers
# at -O2 when they come from a precompiled header.
pch_args="-DCORVALOD_PCH=ON"
# The optimised trees (regular, ThreadSanitizer) compile the test executables' own sources with
# -Og, in about half the time -O2 takes; what they test (libraries, daemons, fakes) keeps -O2.
opt_tests="-DCORVALOD_TEST_OPTIMIZE=-Og"

tier build bash -c "cmake -S . -B '$build' -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $gcc_args $opt_tests &&
                    cmake --build '$build' -j '$jobs'"

# The sanitizer and fuzz trees build at a low priority while the regular tree's tests run (the
# guest tier's too): those tests mostly wait (for daemons, runtimes, timers), so the builds take the processor time they
# leave and the tests lose little of theirs. Each build's output goes to its own log, printed when
# it fails; its wall time (overlapping the tests') is printed with the tiers'.
bg_log="$build-sanitizers.log"
bg_times="$build-sanitizers.times"
: >"$bg_log"
: >"$bg_times"
bg_pid=
sanitizer_builds() {
  bg_tier() {
    local name=$1; shift
    local start=$SECONDS
    echo "=== tier $name (beside the tests)"
    nice -n 10 "$@"
    local took=$((SECONDS - start))
    printf '%-8s %3dm%02ds  (beside the tests)\n' "$name" $((took / 60)) $((took % 60)) >>"$bg_times"
  }
  bg_tier asan bash -c "cmake -S . -B '$build-asan' -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVALOD_ASAN=ON $gcc_args $pch_args &&
                        cmake --build '$build-asan' -j '$jobs' --target tests-unit"
  bg_tier tsan bash -c "cmake -S . -B '$build-tsan' -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVALOD_TSAN=ON $gcc_args $opt_tests $pch_args &&
                        cmake --build '$build-tsan' -j '$jobs' --target tests-tsan"
  # The fuzz targets (test/fuzz) in a tree of their own built with clang 16 (libFuzzer) that
  # compiles only the parsers they drive, linked with lld as the other trees are.
  bg_tier fuzz bash -c "cmake -S . -B '$build-fuzz' -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $cmake_args -DCORVALOD_LLD=ON \
                          -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DCORVALOD_FUZZ=ON &&
                        cmake --build '$build-fuzz' -j '$jobs' --target fuzz-targets"
}
if [ -z "${SKIP_SANITIZERS:-}" ]; then
  # A process group of their own (job control on for the launch), so that a failed tier can stop
  # every compiler they run.
  set -m
  ( set -e; sanitizer_builds ) >"$bg_log" 2>&1 </dev/null &
  bg_pid=$!
  set +m
fi

tier unit run_label "$build" unit
tier root run_label "$build" root
tier e2e run_label "$build" e2e
# The daemon killed at random moments during runc Starts and Deletes, and at every step of the
# Starts and Deletes of the other runtimes, then a census of the host.
tier soak run_label "$build" soak
# The cgroup v2 paths on a kernel with cgroup v2 alone, in a qemu guest, from the regular build
# (CORVALOD_GUEST_SKIP=1 skips it outside CI). It too runs while the sanitizer and fuzz trees
# build: on two cores its emulator keeps about one of them busy (its two processors mostly wait
# for the tests' daemons and timers), so the builds take the other, and at their lower priority
# they take little from it.
tier guest test/guest/run-guest-tier.sh "$build"

if [ -n "$bg_pid" ]; then
  wait_start=$SECONDS
  bg_rc=0
  wait "$bg_pid" || bg_rc=$?
  bg_pid=
  waited=$((SECONDS - wait_start))
  while IFS= read -r line; do times+=("$line"); done <"$bg_times"
  times+=("$(printf '%-8s %3dm%02ds  (for the builds beside the tests)' wait $((waited / 60)) $((waited % 60)))")
  grep '^=== tier' "$bg_log" || true
  if [ "$bg_rc" -ne 0 ]; then
    echo "=== the sanitizer and fuzz builds failed (exit $bg_rc); the last lines of $bg_log:"
    tail -n 150 "$bg_log"
    exit "$bg_rc"
  fi
  tier asan-run run_label "$build-asan" unit
  # gRPC, abseil and protobuf are not instrumented: their locks are invisible to ThreadSanitizer,
  # so the calls they make into its interceptors (new/delete, memmove, epoll) between their own
  # threads would read as races. Those are ignored; every access made by our code still counts.
  TSAN_OPTIONS="ignore_noninstrumented_modules=1 ${TSAN_OPTIONS:-}" \
    tier tsan-run run_label "$build-tsan" tsan
  # The fuzz targets, a few seconds each from their seed corpora.
  tier fuzz-run run_label "$build-fuzz" fuzz
fi

