#!/usr/bin/env bash
# Builds the program and the benchmark drivers (Release) into build/bench and
# prints that folder. Every bench script uses this one build.
#
#   bench/build.sh [target...]   (default: hestrel and every driver)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench"
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(hestrel hestrel-web copy_bench download_bench flood paced_flood startup_bench testserver)
"$root/scripts/deps.sh" --bench >&2
mkdir -p "$build"
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DHESTREL_BENCH=ON -DHESTREL_TESTS=ON &&
       cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"; } >"$build/bench-build.log" 2>&1; then
  cat "$build/bench-build.log" >&2
  exit 1
fi
echo "$build"
