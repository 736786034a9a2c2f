#!/usr/bin/env bash
# One fuzz target's bounded run for the fuzz tier:
#   run-target.sh BINARY SEEDS WORKDIR SECONDS MAX_LEN
# New inputs go to WORKDIR/corpus, never to the seeds in the tree; a finding is kept as
# WORKDIR/crash-... and fails the run (libFuzzer exits non-zero on any crash, leak, sanitizer
# report or input slower than the time-out).
set -euo pipefail
# Reports name functions and lines with clang 16's symbolizer.
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer)}
binary=$1 seeds=$2 work=$3 seconds=$4 max_len=$5
mkdir -p "$work/corpus"
exec "$binary" -max_total_time="$seconds" -max_len="$max_len" -timeout=20 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "$seeds"
