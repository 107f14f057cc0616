#!/usr/bin/env bash
# The web panel under load: a server prints 5,000 lines/s for FLOOD_SECONDS
# (default 10) while 10 browsers' live consoles (WebSocket viewers, Node)
# watch it through `hestrel web`. Reports the latency from the server
# writing a line to a viewer receiving it (median and 99th percentile), the
# time the server spent blocked in write(), and the panel's largest resident
# size sampled during the flood, and the lines that a viewer neither received
# nor was told it skipped. No tool to compare with: the targets are absolute
# (median < 100 ms, resident < 16 MiB, no line lost without a mark).
#
#   bench/web.sh      the last lines are table rows (see run.sh)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/lib.sh"
build="$(bench_build)"
hestrel="$build/hestrel"
viewers="${VIEWERS:-10}"
seconds="${FLOOD_SECONDS:-10}"
command -v node >/dev/null || { echo "needs node" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/hestrel-bench-XXXXXX")"
ws="$work/ws"
panel=""
cleanup() {
  [ -n "$panel" ] && kill "$panel" 2>/dev/null || true
  HESTREL_HOME="$ws" "$hestrel" stop >/dev/null 2>&1 || true
  rm -rf "$work" 2>/dev/null || true
}
trap cleanup EXIT
make_workspace "$ws" "$build/bench/paced_flood"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
sed -i "s|\"eulaAcceptedAt\": \"2025-01-01T00:00:00Z\"}|\"eulaAcceptedAt\": \"2025-01-01T00:00:00Z\", \"webPort\": $port}|" \
  "$ws/config.json"
printf 'bench-password\nbench-password\n' | HESTREL_HOME="$ws" "$hestrel" web passwd >/dev/null

HESTREL_HOME="$ws" "$hestrel" web >"$work/panel.out" 2>&1 &
panel=$!
wait_for "$work/panel.out" "Web 面板已启动" 10
web_pid="$panel"  # hestrel web became hestrel-web (exec)

node "$here/web_viewers.js" "$port" bench-password "$viewers" "$(( 5000 * seconds ))" >"$work/viewers.out" \
  2>"$work/viewers.err" &
node_pid=$!
wait_for "$work/viewers.out" READY 20
HESTREL_HOME="$ws" FLOOD_RATE=5000 FLOOD_SECONDS="$seconds" FLOOD_STATS="$work/flood.stats" "$hestrel" start >/dev/null

peak=0
while kill -0 "$node_pid" 2>/dev/null; do
  rss="$(awk '/^VmRSS/ {print $2}' "/proc/$web_pid/status")"
  [ "$rss" -gt "$peak" ] && peak="$rss"
  sleep 0.2
done
wait "$node_pid"
read -r median p99 count skipped lost < <(tail -1 "$work/viewers.out")
cat "$work/viewers.err" >&2
HESTREL_HOME="$ws" "$hestrel" stop >/dev/null
read -r lines blocked_ns <"$work/flood.stats"
blocked_ms="$(awk -v b="$blocked_ns" 'BEGIN { printf "%.1f", b / 1e6 }')"
echo "== $viewers viewers, $lines lines in $seconds s: $count latencies, median $median ms, p99 $p99 ms"
echo "== $skipped lines shown as skipped, $lost lines lost without a mark (of $(( lines * viewers )) to the $viewers viewers)"
echo "== server inside write() for $blocked_ms ms in all; panel resident at most $peak KiB"
row "web console latency, $viewers viewers, 5,000 lines/s" "median $median ms, p99 $p99 ms" "-" "-" "median < 100 ms" \
  "$(awk -v m="$median" 'BEGIN { print (m < 100) ? "met" : "NOT met" }')"
row "web: console lines lost without a mark, $viewers viewers" "$lost of $(( lines * viewers )) ($skipped shown as skipped)" "-" "-" \
  "0" "$([ "$lost" -eq 0 ] && echo met || echo "NOT met")"
row "web: flooding server inside write()" "$blocked_ms ms of ${seconds} s" "-" "-" "never held up" "-"
row "memory: web panel, $viewers viewers" "$(awk -v k="$peak" 'BEGIN { printf "%.1f MiB", k / 1024 }')" "-" "-" \
  "< 16 MiB" "$(awk -v k="$peak" 'BEGIN { print (k < 16 * 1024) ? "met" : "NOT met" }')"
