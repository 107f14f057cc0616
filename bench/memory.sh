#!/usr/bin/env bash
# Peak resident size of a menu run whose line window is full: a server
# prints 1500 lines of 200 bytes and keeps running; the menu is opened, its
# console view shown and left, and the menu left again. Measured with
# /usr/bin/time (Debian package "time"); the median of ROUNDS runs (default 5).
# The memory of a 1 GiB download is measured by download_bench.sh.
#
#   bench/memory.sh      the last line is a table row (see run.sh)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
rounds="${ROUNDS:-5}"
source "$here/lib.sh"
build="$(bench_build)"
hestrel="$build/hestrel"

work="$(mktemp -d "${TMPDIR:-/tmp}/hestrel-bench-XXXXXX")"
ws="$work/ws"
cleanup() {
  HESTREL_HOME="$ws" "$hestrel" stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
make_workspace "$ws" "$build/bench/flood"

HESTREL_HOME="$ws" FLOOD_LINES=1500 FLOOD_LINE_BYTES=201 FLOOD_STAY=1 "$hestrel" start >/dev/null
wait_for "$ws/logs/console.log" "chunk 1499 of" 30

peaks=()
for r in $(seq "$rounds"); do
  # 5: console view, Enter: back, 0: leave, y: leave the server running.
  printf '5\n\n0\ny\n' | HESTREL_HOME="$ws" /usr/bin/time -f "%M" -o "$work/time" "$hestrel" >"$work/out"
  grep -q "chunk 1499 of" "$work/out" || { echo "the console view did not show the last line" >&2; exit 1; }
  peaks+=("$(tail -1 "$work/time")")
  echo "   round $r: menu peak ${peaks[-1]} KiB"
done
m="$(median "${peaks[@]}")"
echo "== median peak of the menu with a full window: $m KiB"
row "memory: menu, full window" "$(awk -v k="$m" 'BEGIN { printf "%.1f MiB", k / 1024 }')" "-" "-" "< 8 MiB" \
  "$(awk -v k="$m" 'BEGIN { print (k < 8 * 1024) ? "met" : "NOT met" }')"
