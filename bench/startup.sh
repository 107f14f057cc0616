#!/usr/bin/env bash
# Start-up cost: `hestrel -v` and `hestrel status` (in an empty workspace)
# against /bin/true, in milliseconds: the median of ROUNDS runs (default 500)
# of each, run in turn. Target: under 3 ms more. The last two lines are
# table rows (see run.sh).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
rounds="${ROUNDS:-500}"
source "$here/lib.sh"
build="$(bench_build)"
bin="${HESTREL_BIN:-$build/hestrel}"
ws="$(mktemp -d)"
trap 'rm -rf "$ws"' EXIT
export HESTREL_HOME="$ws"
mapfile -t ms < <("$build/bench/startup_bench" "$rounds" "$bin -v" "$bin status" /bin/true)
base="${ms[2]}"
names=("hestrel -v" "hestrel status")
for k in 0 1; do
  extra="$(awk -v a="${ms[$k]}" -v b="$base" 'BEGIN { printf "%.2f", a - b }')"
  echo "== ${names[$k]}: ${ms[$k]} ms, /bin/true $base ms, +$extra ms"
  row "start-up: ${names[$k]}" "$(printf '%.2f ms' "${ms[$k]}")" "$(printf '%.2f ms (/bin/true)' "$base")" \
    "+$extra ms" "< +3 ms" "$(awk -v e="$extra" 'BEGIN { print (e < 3) ? "met" : "NOT met" }')"
done
