#!/usr/bin/env bash
# A backup of a running server: the Java test server runs a world of about
# SIZE_MIB (default 1024) and `hestrel backup` takes it consistently. Prints,
# as medians over ROUNDS (default 3) rounds after one untimed run:
#   - how long the server's saving was paused (from its save-off to its
#     save-on, as the server saw them) against the time `cp -r` takes to
#     copy the same folders: the pause should be the copy plus the flush;
#   - the time of the whole backup (the copy flushed to disk, as the backup
#     does) against `cp -r` followed by `sync`, and against `cp -r` alone.
# Needs java. The workspace lives under BENCH_DIR (default: a new folder in
# $TMPDIR or /tmp), which is removed at the end. The last lines are table
# rows (see run.sh).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
size_mib="${SIZE_MIB:-1024}"
rounds="${ROUNDS:-3}"
source "$here/lib.sh"
build="$(bench_build)"
bin="$build/hestrel"
jar="$build/testsupport/testserver.jar"
[ -f "$jar" ] || { echo "no test server jar at $jar" >&2; exit 1; }

ws="${BENCH_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/hestrel-bench-XXXXXX")}"
export HESTREL_HOME="$ws"
cleanup() { "$bin" stop >/dev/null 2>&1 || true; rm -rf "$ws"; }
trap cleanup EXIT
make_workspace "$ws" java
cp "$jar" "$ws/servers/bench.jar"
echo "pauseLog=$ws/pause.log" >"$ws/servers/testserver.conf"
make_world "$ws/servers/world" "$size_mib"
echo "   $(find "$ws/servers/world" -type f | wc -l) files, $(du -sm "$ws/servers/world" | cut -f1) MiB"

"$bin" start >/dev/null
wait_for "$ws/logs/console.log" "Done (" 60

now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f\n", b - a }'; }
backup() {  # prints: backup seconds, pause seconds
  rm -rf "$ws/backups"/*
  : >"$ws/pause.log"
  sync
  local t0 t1
  t0=$(now)
  "$bin" backup >/dev/null
  t1=$(now)
  echo "$(secs "$t0" "$t1") $(awk '$1 == "off" { off = $2 } $1 == "on" { on = $2 } END { printf "%.6f", (on - off) / 1e9 }' "$ws/pause.log")"
}
copy() {  # copy [sync]: prints the seconds of cp -r (and sync)
  rm -rf "$ws/cp"
  mkdir "$ws/cp"
  sync
  local t0 t1
  t0=$(now)
  (cd "$ws/servers" && cp -r world world_nether world_the_end server.properties "$ws/cp/" 2>/dev/null ||
    cp -r world world_nether world_the_end "$ws/cp/")
  [ "${1:-}" = sync ] && sync
  t1=$(now)
  secs "$t0" "$t1"
}

backup >/dev/null
copy >/dev/null
ours=() paused=() cps=() cpsyncs=() ratios=() pratios=()
for r in $(seq 1 "$rounds"); do
  read -r b p < <(backup)
  c=$(copy)
  cs=$(copy sync)
  ours+=("$b") paused+=("$p") cps+=("$c") cpsyncs+=("$cs")
  ratios+=("$(awk -v a="$b" -v b="$cs" 'BEGIN { printf "%.6f\n", a / b }')")
  pratios+=("$(awk -v a="$p" -v b="$c" 'BEGIN { printf "%.6f\n", a / b }')")
  printf '   round %d: backup %.3f s (saving paused %.3f s), cp -r %.3f s, cp -r + sync %.3f s\n' "$r" "$b" "$p" "$c" "$cs"
done
rm -rf "$ws/cp" "$ws/backups"/*
mb="$(median "${ours[@]}")" mp="$(median "${paused[@]}")" mc="$(median "${cps[@]}")" ms="$(median "${cpsyncs[@]}")"
mr="$(median "${ratios[@]}")" mpr="$(median "${pratios[@]}")"
printf '== median: backup %.3f s, saving paused %.3f s, cp -r %.3f s, cp -r + sync %.3f s\n' "$mb" "$mp" "$mc" "$ms"
printf '== backup / (cp -r + sync) %.3f, backup / cp -r %.3f, pause / cp -r %.3f\n' "$mr" \
  "$(awk -v a="$mb" -v b="$mc" 'BEGIN { printf "%.3f", a / b }')" "$mpr"
row "running-server backup (${size_mib} MiB), on disk" "$(printf '%.2f s' "$mb")" "$(printf '%.2f s (cp -r; sync)' "$ms")" \
  "$(printf '%.2fx time' "$mr")" "<= 1x time" "$(awk -v r="$mr" 'BEGIN { print (r <= 1) ? "met" : "NOT met" }')"
row "saving paused during that backup" "$(printf '%.2f s' "$mp")" "$(printf '%.2f s (cp -r)' "$mc")" \
  "$(printf '%.2fx time' "$mpr")" "copy + flush" "-"
