#!/usr/bin/env bash
# Times `hestrel backup` against cp -r followed by sync (a backup is only done
# once it is on disk) on a synthetic world of REGIONS region files (default
# 300) adding up to about SIZE_MIB (default 2048) plus 3,000 small files, and
# measures the disk
# space backups take. Each round starts with no backups: one cp -r + sync,
# a first backup (everything copied and hashed), then 1% of the region files
# (3) are changed as play changes them and a second backup is made (unchanged
# files linked to the first). Prints the median times, the median ratios
# against cp -r + sync and the new space the second backup took by du of the
# backups folder (hard links counted once), against the world's size. Runs
# ROUNDS rounds (default 3), alternating whether cp or the first backup goes
# first. With COLD=1 (as root) the page cache is emptied before each timed
# step, so that the world and the backups are read from the disk. The tree lives under BENCH_DIR (default: a new folder in $TMPDIR or
# /tmp), removed at the end. The last lines are table rows (see run.sh).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
size_mib="${SIZE_MIB:-2048}"
regions="${REGIONS:-300}"
rounds="${ROUNDS:-3}"
source "$here/lib.sh"
build="$(bench_build)"
hestrel="$build/hestrel"

work="${BENCH_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/hestrel-bench-XXXXXX")}"
trap 'rm -rf "$work"' EXIT
home="$work/home"
make_workspace "$home" /bin/false
world="$home/servers/world"
backups="$home/backups"

echo "== building a world of about $size_mib MiB in $world"
make_world "$world" "$size_mib" "$regions"
echo "level" >"$world/level.dat"
world_kib=$(du -sk "$world" | cut -f1)
echo "   $(find "$world" -type f | wc -l) files, $(( world_kib / 1024 )) MiB"

now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f\n", b - a }'; }
cp_sync() {  # prints the seconds cp -r + sync took
  rm -rf "$work/copy"
  sync
  cold_cache
  local t0 t1
  t0=$(now)
  cp -r "$world" "$work/copy"
  sync
  t1=$(now)
  secs "$t0" "$t1"
  rm -rf "$work/copy"
}
backup() {  # prints the seconds `hestrel backup` took
  sync
  cold_cache
  local t0 t1
  t0=$(now)
  HESTREL_HOME="$home" "$hestrel" backup >/dev/null
  t1=$(now)
  secs "$t0" "$t1"
}
# Play changes a few regions: some chunks rewritten in place, a new time.
play() {
  local r
  for r in "$world/region/r.0.1.mca" "$world/region/r.5.3.mca" "$world/DIM-1/region/r.4.8.mca"; do
    head -c 262144 /dev/urandom | dd of="$r" bs=4096 seek=$(( RANDOM % 64 )) conv=notrunc status=none
  done
}

firsts=() seconds=() cps=() r1=() r2=() spaces=()
for r in $(seq 1 "$rounds"); do
  rm -rf "$backups"
  if (( r % 2 )); then
    c=$(cp_sync); a=$(backup)
  else
    a=$(backup); c=$(cp_sync)
  fi
  after_first=$(du -sk "$backups" | cut -f1)
  play
  b=$(backup)
  after_second=$(du -sk "$backups" | cut -f1)
  new_kib=$(( after_second - after_first ))
  name=$(ls "$backups" | sort | tail -1)
  HESTREL_HOME="$home" "$hestrel" backup --verify "$name" >/dev/null
  cps+=("$c") firsts+=("$a") seconds+=("$b")
  r1+=("$(awk -v a="$a" -v c="$c" 'BEGIN { printf "%.6f\n", a / c }')")
  r2+=("$(awk -v b="$b" -v c="$c" 'BEGIN { printf "%.6f\n", b / c }')")
  spaces+=("$(awk -v n="$new_kib" -v w="$world_kib" 'BEGIN { printf "%.6f\n", n / w }')")
  printf '   round %d: cp -r + sync %.3f s, first backup %.3f s, second backup %.3f s, second took %d KiB (%.2f%% of the world)\n' \
    "$r" "$c" "$a" "$b" "$new_kib" "$(awk -v n="$new_kib" -v w="$world_kib" 'BEGIN { print n / w * 100 }')"
done
rm -rf "$backups"
mc="$(median "${cps[@]}")" m1="$(median "${firsts[@]}")" m2="$(median "${seconds[@]}")"
mr1="$(median "${r1[@]}")" mr2="$(median "${r2[@]}")" ms="$(median "${spaces[@]}")"
printf '== median: cp -r + sync %.3f s, first backup %.3f s (%.3fx), second backup %.3f s (%.3fx), new space %.2f%% of the world\n' \
  "$mc" "$m1" "$mr1" "$m2" "$mr2" "$(awk -v s="$ms" 'BEGIN { print s * 100 }')"
met() { awk -v v="$1" -v t="$2" 'BEGIN { print (v <= t) ? "met" : "NOT met" }'; }
cache="warm cache"
[ "${COLD:-0}" = 1 ] && cache="cold cache"
row "first backup, hashed (${size_mib} MiB world, ${cache})" "$(printf '%.2f s' "$m1")" "$(printf '%.2f s (cp -r + sync)' "$mc")" \
  "$(printf '%.2fx time' "$mr1")" "<= 1x time" "$(met "$mr1" 1)"
row "second backup, 3 of ${regions} regions changed (${cache})" "$(printf '%.2f s' "$m2")" "$(printf '%.2f s (cp -r + sync)' "$mc")" \
  "$(printf '%.3fx time' "$mr2")" "<= 0.1x time" "$(met "$mr2" 0.1)"
row "second backup, new disk space (du)" "$(awk -v s="$ms" 'BEGIN { printf "%.2f%% of world", s * 100 }')" \
  "100% (a full copy)" "$(printf '%.3fx space' "$ms")" "<= 0.05x space" "$(met "$ms" 0.05)"
