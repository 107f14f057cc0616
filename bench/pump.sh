#!/usr/bin/env bash
# Console pump: a process floods LINES lines (default 2000000) into a pipe.
# Once the reader is hestrel's own pump (the supervisor that `hestrel start`
# leaves behind, keeping the line window and writing logs/console.log with
# the time of day), once awk writing the same time-stamped lines to a file.
# Alternating ROUNDS times (default 5), it takes the flooder's wall time and
# the part of it spent blocked in write(): a reader that keeps up lets the
# flooder finish as if nobody read slowly.
#
#   bench/pump.sh        prints the figures; the last line is a table row:
#   ROW <name> <hestrel> <awk> <ratio> <target> <met>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
lines="${LINES_TOTAL:-2000000}"
rounds="${ROUNDS:-5}"
source "$here/lib.sh"
build="$(bench_build)"
hestrel="$build/hestrel"
flood="$build/bench/flood"

work="$(mktemp -d "${TMPDIR:-/tmp}/hestrel-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
ws="$work/ws"
make_workspace "$ws" "$flood"
# The pump alone: console.log is not rotated here (bench/rotation.sh is).
sed -i 's/"eulaAcceptedAt"/"logMaxMiB": 4096, "eulaAcceptedAt"/' "$ws/config.json"

ours() {  # prints "<wall ns> <blocked ns>"
  rm -f "$ws/logs/console.log" "$ws/logs/panel.log" "$work/stats"
  HESTREL_HOME="$ws" FLOOD_LINES="$lines" FLOOD_STATS="$work/stats" "$hestrel" start >/dev/null
  wait_for "$ws/logs/panel.log" STOP 120
  local got
  got=$(grep -c "Preparing spawn area" "$ws/logs/console.log" || true)
  [ "$got" = "$lines" ] || { echo "the console log holds $got lines of $lines" >&2; exit 1; }
  cat "$work/stats"
}
theirs() {
  rm -f "$work/awk.log" "$work/stats"
  FLOOD_LINES="$lines" FLOOD_STATS="$work/stats" "$flood" |
    awk '{ print strftime("[%H:%M:%S]"), $0 }' >"$work/awk.log"
  cat "$work/stats"
}

ours >/dev/null
theirs >/dev/null
ow=() ob=() tw=() tb=() ratios=()
for r in $(seq "$rounds"); do
  if (( r % 2 )); then
    read -r a ab < <(ours); read -r b bb < <(theirs)
  else
    read -r b bb < <(theirs); read -r a ab < <(ours)
  fi
  ow+=("$a") ob+=("$ab") tw+=("$b") tb+=("$bb")
  ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f\n", b / a }')")
  awk -v r="$r" -v a="$a" -v ab="$ab" -v b="$b" -v bb="$bb" 'BEGIN {
    printf "   round %d: hestrel %.3f s (blocked %.3f s), awk %.3f s (blocked %.3f s)\n", r, a/1e9, ab/1e9, b/1e9, bb/1e9 }'
done
mo="$(median "${ow[@]}")" mob="$(median "${ob[@]}")" mt="$(median "${tw[@]}")" mtb="$(median "${tb[@]}")"
mr="$(median "${ratios[@]}")"
awk -v n="$lines" -v mo="$mo" -v mob="$mob" -v mt="$mt" -v mtb="$mtb" -v r="$mr" 'BEGIN {
  printf "== median: hestrel pump %.0f lines/s (flooder blocked %.3f s), awk %.0f lines/s (blocked %.3f s), speed ratio hestrel/awk %.2f\n",
    n / (mo/1e9), mob/1e9, n / (mt/1e9), mtb/1e9, r
  met = (r >= 1 && mob <= mtb) ? "met" : "NOT met"
  printf "ROW\tconsole pump (%d lines)\t%.2f s, blocked %.2f s\t%.2f s, blocked %.2f s\t%.2fx\t>= 1x, blocked <= awk\t%s\n",
    n, mo/1e9, mob/1e9, mt/1e9, mtb/1e9, r, met
}'
