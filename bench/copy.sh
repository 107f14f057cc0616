#!/usr/bin/env bash
# Times copyDir against cp -r on a synthetic world: region files adding up to
# about SIZE_MIB (default 1024) plus a few thousand small files. After one
# untimed run of each, runs the two alternately ROUNDS times (default 10) and
# prints the median times and the median of the per-round ratios
# copyDir / cp -r. The tree lives under BENCH_DIR (default: a new folder in
# $TMPDIR or /tmp), which is removed at the end. The last line is a table
# row (see run.sh).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
size_mib="${SIZE_MIB:-1024}"
rounds="${ROUNDS:-10}"
source "$here/lib.sh"
build="$(bench_build)"
driver="$build/bench/copy_bench"

work="${BENCH_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/hestrel-bench-XXXXXX")}"
trap 'rm -rf "$work"' EXIT
world="$work/world"

echo "== building a world of about $size_mib MiB in $world"
make_world "$world" "$size_mib"
echo "   $(find "$world" -type f | wc -l) files, $(du -sm "$world" | cut -f1) MiB"

now() { date +%s.%N; }
run() {  # run NAME COMMAND...; prints the seconds taken
  rm -rf "$work/copy"
  sync
  local t0 t1
  t0=$(now)
  "$@"
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f\n", b - a }' 
}

run "$driver" "$world" "$work/copy" >/dev/null
run cp -r "$world" "$work/copy" >/dev/null
ours=() theirs=() ratios=()
for r in $(seq 1 "$rounds"); do
  # Alternate which goes first, so neither always meets the other's writeback.
  if (( r % 2 )); then
    a=$(run "$driver" "$world" "$work/copy"); b=$(run cp -r "$world" "$work/copy")
  else
    b=$(run cp -r "$world" "$work/copy"); a=$(run "$driver" "$world" "$work/copy")
  fi
  ours+=("$a") theirs+=("$b") ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.6f\n", a / b }')")
  printf '   round %d: copyDir %.3f s, cp -r %.3f s\n' "$r" "$a" "$b"
done
rm -rf "$work/copy"
mo="$(median "${ours[@]}")" mt="$(median "${theirs[@]}")" mr="$(median "${ratios[@]}")"
printf '== median: copyDir %.3f s, cp -r %.3f s, ratio copyDir/cp %.3f (target <= 1)\n' "$mo" "$mt" "$mr"
row "backup copy (${size_mib} MiB world)" "$(printf '%.2f s' "$mo")" "$(printf '%.2f s' "$mt")" \
  "$(printf '%.2fx time' "$mr")" "<= 1x time" "$(awk -v r="$mr" 'BEGIN { print (r <= 1) ? "met" : "NOT met" }')"
