#!/usr/bin/env bash
# The long run of the fuzz targets: each one for RUNS executions (10 million by default) from
# its seed corpus, all in parallel at the lowest priority, then a table of what each reached.
#   test/fuzz/long-run.sh BUILD_DIR [TARGET...]     (default: every fuzz_* in BUILD_DIR/test/fuzz)
#   RUNS=1000000 CPUS=2-7 WORKERS=4 test/fuzz/long-run.sh build-fuzz dns_message
# WORKERS processes a target (1 by default) share its corpus, each running RUNS/WORKERS inputs;
# the table counts their sum.
# Each run keeps its corpus, log and any finding under BUILD_DIR/test/fuzz/long/<target>/. The
# time-out per input is 300 s: at the lowest priority on a busy machine a process can stand still
# for many seconds, and "slow-unit-*" files are no findings (each replays in milliseconds).
set -uo pipefail
# Reports name functions and lines with clang 16's symbolizer.
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer)}
build=$(cd "$1" && pwd); shift
here=$(cd "$(dirname "$0")" && pwd)
runs=${RUNS:-10000000}
cpus=${CPUS:-2-7}
workers=${WORKERS:-1}
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for bin in "$build"/test/fuzz/fuzz_*; do targets+=("$(basename "$bin" | sed 's/^fuzz_//')"); done
fi
declare -A max_len=([tar_reader]=16384 [layer_extract]=16384)
pids=()
for t in "${targets[@]}"; do
  work="$build/test/fuzz/long/$t"
  mkdir -p "$work/corpus"
  for ((w = 1; w <= workers; w++)); do
    (cd "$work" && nice -n 19 taskset -c "$cpus" "$build/test/fuzz/fuzz_$t" -runs=$((runs / workers)) \
       -max_len="${max_len[$t]:-4096}" -timeout=300 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$work/" "$work/corpus" "$here/corpus/$t" >"$work/log.$w" 2>&1
     echo $? >"$work/rc.$w") &
    pids+=($!)
  done
done
wait "${pids[@]}"
printf '%-20s %12s %8s %s\n' target executions findings date
for t in "${targets[@]}"; do
  work="$build/test/fuzz/long/$t"
  execs=$(cat "$work"/log.* | grep -o 'stat::number_of_executed_units: [0-9]*' | awk '{n += $2} END {print n}')
  findings=$(find "$work" -maxdepth 1 \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  printf '%-20s %12s %8s %s (exit %s)\n' "$t" "${execs:-?}" "$findings" "$(date -u +%F)" "$(cat "$work"/rc.* | sort -u | tr '\n' ' ')"
done
