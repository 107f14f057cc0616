#!/usr/bin/env bash
# Download throughput of downloadFile (progress line and SHA-256 check on)
# against curl -o, both fetching the same large file from the same local
# HTTPS server, alternating. Prints the median throughput of each, their
# ratio, the peak memory (/usr/bin/time, Debian package "time") and the CPU
# time (user + system) of each. The local server shares the machine, so on a
# busy or small machine the figures measure CPU more than the network path;
# TMPDIR=/dev/shm keeps the disk out of it.
#
#   bench/download_bench.sh [size in MiB, default 1024] [rounds, default 5]
#   The last two lines are table rows (see run.sh).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
size_mib="${1:-1024}"
rounds="${2:-5}"
source "$here/lib.sh"
build="$(bench_build)"
tool="$build/bench/download_bench"

work="$(mktemp -d "${TMPDIR:-/tmp}/hestrel-bench-XXXXXX")"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "== making a ${size_mib} MiB file"
head -c "$((size_mib * 1048576))" /dev/urandom >"$work/file"
sum="$(sha256sum "$work/file" | cut -d' ' -f1)"

mkfifo "$work/in"
"$tool" serve "$work/file" <"$work/in" >"$work/served" &
server_pid=$!
exec 3>"$work/in"  # the server runs until this closes
for _ in $(seq 100); do [ -s "$work/served" ] && break; sleep 0.05; done
read -r host ca <"$work/served"
url="https://$host/file"

run() {  # prints "<seconds> <peak KiB> <cpu seconds>"
  if ! /usr/bin/time -f "%e %M %U %S" -o "$work/time" "$@" >/dev/null 2>"$work/err"; then
    cat "$work/err" >&2
    echo "0 0 0"
    return
  fi
  awk '{printf "%s %s %.2f\n", $1, $2, $3 + $4}' "$work/time"
}

ours_run() {
  read -r t m c < <(run env SSL_CERT_FILE="$ca" "$tool" get "$url" "$work/ours.bin" "$sum")
  ours+=("$t") ours_mem+=("$m") ours_cpu+=("$c")
}
bare_run() {  # downloadFile without the checksum, to show what the check costs
  read -r t m c < <(run env SSL_CERT_FILE="$ca" "$tool" get "$url" "$work/ours.bin" -)
  bare+=("$t")
}
theirs_run() {
  read -r t m c < <(run curl -s --cacert "$ca" -o "$work/curl.bin" "$url")
  theirs+=("$t") theirs_mem+=("$m") theirs_cpu+=("$c")
}
bare=() bare_ratios=() ours=() theirs=() ours_mem=() theirs_mem=() ours_cpu=() theirs_cpu=() ratios=()
for i in $(seq "$rounds"); do
  # Alternate which goes first.
  if (( i % 2 )); then ours_run; theirs_run; bare_run; else bare_run; theirs_run; ours_run; fi
  ratios+=("$(awk -v a="${ours[-1]}" -v b="${theirs[-1]}" 'BEGIN { printf "%.4f\n", (a > 0) ? b / a : 0 }')")
  bare_ratios+=("$(awk -v a="${bare[-1]}" -v b="${theirs[-1]}" 'BEGIN { printf "%.4f\n", (a > 0) ? b / a : 0 }')")
  [ "${ours[-1]}" = 0 ] || [ "${theirs[-1]}" = 0 ] && { echo "a download failed" >&2; exit 1; }
  echo "round $i: downloadFile ${ours[-1]} s, ${ours_mem[-1]} KiB, cpu ${ours_cpu[-1]} s;" \
    "curl ${theirs[-1]} s, ${theirs_mem[-1]} KiB, cpu ${theirs_cpu[-1]} s; without the check ${bare[-1]} s"
  rm -f "$work/ours.bin" "$work/curl.bin"
done
exec 3>&-

mo="$(median "${ours[@]}")"
mc="$(median "${theirs[@]}")"
awk -v s="$size_mib" -v o="$mo" -v c="$mc" -v om="$(median "${ours_mem[@]}")" -v cm="$(median "${theirs_mem[@]}")" \
  -v oc="$(median "${ours_cpu[@]}")" -v cc="$(median "${theirs_cpu[@]}")" -v r="$(median "${ratios[@]}")" -v b="$(median "${bare[@]}")" -v br="$(median "${bare_ratios[@]}")" 'BEGIN {
  printf "downloadFile: %.0f MiB/s (median %.2f s), peak %d KiB, cpu %.2f s\n", s / o, o, om, oc
  printf "curl -o:      %.0f MiB/s (median %.2f s), peak %d KiB, cpu %.2f s\n", s / c, c, cm, cc
  printf "downloadFile without the SHA-256 check: %.0f MiB/s (median %.2f s)\n", s / b, b
  printf "median throughput ratio downloadFile / curl: %.2f\n", r
  printf "ROW\tdownload (%d MiB), SHA-256 checked\t%.0f MiB/s\t%.0f MiB/s\t%.2fx\t>= 0.9x\t%s\n", s, s / o, s / c, r, (r >= 0.9) ? "met" : "NOT met"
  printf "ROW\tdownload (%d MiB), no check\t%.0f MiB/s\t%.0f MiB/s\t%.2fx\t>= 0.9x\t%s\n", s, s / b, s / c, br, (br >= 0.9) ? "met" : "NOT met"
  printf "ROW\tmemory: download (%d MiB)\t%.1f MiB\t%.1f MiB\t-\t< 16 MiB\t%s\n", s, om / 1024, cm / 1024, (om < 16384) ? "met" : "NOT met"
}'
