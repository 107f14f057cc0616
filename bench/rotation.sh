#!/usr/bin/env bash
# Log rotation under the console pump's flood: the supervisor reads LINES
# lines (default 2000000) from the flooder and writes them to console.log,
# once rotating at every ROTATE_MIB MiB (default 10, the setting's default:
# about 20 rotations, each compressed on the log's own thread) and once never
# rotating (logMaxMiB 4096). Alternating ROUNDS times (default 5), it takes the flooder's wall
# time, and checks that every line is in the logs (rotated ones unpacked)
# exactly as often as it was written.
#
#   bench/rotation.sh    prints the figures; the last line is a table row:
#   ROW <name> <rotating> <not rotating> <ratio> <target> <met>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
lines="${LINES_TOTAL:-2000000}"
rounds="${ROUNDS:-5}"
rotate_mib="${ROTATE_MIB:-10}"
source "$here/lib.sh"
build="$(bench_build)"
hestrel="$build/hestrel"
flood="$build/bench/flood"

work="$(mktemp -d "${TMPDIR:-/tmp}/hestrel-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
for mode in rotating flat; do
  make_workspace "$work/$mode" "$flood"
  size="$rotate_mib"
  [ "$mode" = flat ] && size=4096
  sed -i "s/\"eulaAcceptedAt\"/\"logMaxMiB\": $size, \"logKeep\": 100000, \"eulaAcceptedAt\"/" "$work/$mode/config.json"
done

run() {  # run MODE: prints "<wall ns> <blocked ns>"
  local ws="$work/$1" got f
  rm -f "$ws"/logs/console.log* "$ws/logs/panel.log" "$work/stats"
  # A flood that ends within the start's window is reported as a start that
  # failed (the server exited at once): only the lines count here.
  HESTREL_HOME="$ws" FLOOD_LINES="$lines" FLOOD_STATS="$work/stats" "$hestrel" start >/dev/null 2>&1 || true
  # The supervisor ends after the last line and the compression under way;
  # the next run waits for it.
  local sup
  sup=$(sed -n 's/^supervisor=//p' "$ws/run/server.pid" 2>/dev/null || true)
  while [ -n "$sup" ] && kill -0 "$sup" 2>/dev/null; do sleep 0.1; done
  got=$(for f in "$ws"/logs/console.log*; do
          case "$f" in *.tmp) continue ;; esac
          zcat -f "$f"
        done | grep -c "Preparing spawn area" || true)
  [ "$got" = "$lines" ] || { echo "$1: the console logs hold $got lines of $lines" >&2; exit 1; }
  cat "$work/stats"
}

run rotating >/dev/null
echo "   rotated files in one run: $(ls "$work/rotating/logs" | grep -c '^console\.log\.')"
rw=() fw=() ratios=()
for r in $(seq "$rounds"); do
  if (( r % 2 )); then
    read -r a _ < <(run rotating); read -r b _ < <(run flat)
  else
    read -r b _ < <(run flat); read -r a _ < <(run rotating)
  fi
  rw+=("$a") fw+=("$b")
  ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f\n", b / a }')")
  awk -v r="$r" -v a="$a" -v b="$b" 'BEGIN { printf "   round %d: rotating %.3f s, not rotating %.3f s\n", r, a/1e9, b/1e9 }'
done
mr="$(median "${rw[@]}")" mf="$(median "${fw[@]}")" ratio="$(median "${ratios[@]}")"
awk -v n="$lines" -v m="$rotate_mib" -v mr="$mr" -v mf="$mf" -v r="$ratio" 'BEGIN {
  printf "== median: rotating %.0f lines/s, not rotating %.0f lines/s, speed ratio %.3f, no line lost\n", n / (mr/1e9), n / (mf/1e9), r
  met = (r >= 0.95) ? "met" : "NOT met"
  printf "ROW\tconsole log rotation (%d lines, %d MiB files)\t%.2f s\t%.2f s\t%.3fx\t>= 0.95x of no rotation, nothing lost\t%s\n",
    n, m, mr/1e9, mf/1e9, r, met
}'
