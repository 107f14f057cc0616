#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given number
# of seconds (default 600), starting from the seed corpus in fuzz/corpus,
# JOBS targets at a time (default 1). Each target's output goes to
# build/fuzz/<target>.log; a summary line per target follows. Exits non-zero
# when any target found a crash, leak or sanitizer report.
#
#   fuzz/run.sh [seconds] [jobs] [target...]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
seconds="${1:-600}"
jobs="${2:-1}"
shift $(( $# > 2 ? 2 : $# ))
build="$here/../build/fuzz"
CXX=clang++ cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for t in "$here"/fuzz_*.cc; do targets+=("$(basename "$t" .cc)"); done
fi

run_one() {
  local name="$1" short="${1#fuzz_}"
  local corpus="$here/corpus/$short" work="$build/corpus-$short"
  mkdir -p "$corpus" "$work"
  # Crash reproducers land in build/fuzz/artifacts-<name>/.
  mkdir -p "$build/artifacts-$short"
  "$build/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts-$short/" "$work" "$corpus" >"$build/$name.log" 2>&1
  echo $? >"$build/$name.rc"
}

echo "== ${#targets[@]} targets, ${seconds}s each, $jobs at a time"
status=0
for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  rm -f "$build/$name.rc"
  (set +e; run_one "$name") &
done
wait
for name in "${targets[@]}"; do
  if [ "$(cat "$build/$name.rc" 2>/dev/null)" = 0 ]; then result=clean; else result="FOUND (see build/fuzz/$name.log)"; status=1; fi
  runs="$(grep -Eo 'stat::number_of_executed_units: +[0-9]+' "$build/$name.log" | awk '{print $2}')"
  secs="$(grep -Eo 'stat::average_exec_per_sec: +[0-9]+' "$build/$name.log" | awk '{print $2}')"
  cov="$(grep -Eo 'cov: [0-9]+' "$build/$name.log" | tail -1 | awk '{print $2}')"
  printf '%-20s %10s runs %8s/s  cov %5s  %s\n' "$name" "${runs:-?}" "${secs:-?}" "${cov:-?}" "$result"
done
exit "$status"
