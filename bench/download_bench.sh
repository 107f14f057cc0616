#!/usr/bin/env bash
# Download throughput of downloadFile (progress line and SHA-256 check on)
# against curl -o, both fetching the same large file from the same local
# HTTPS server, alternating. Prints the median throughput of each, their ratio
# the peak memory and the CPU time (user + system) of each. The local server
# shares the machine, so on a busy or small machine the figures measure CPU
# more than the network path; TMPDIR=/dev/shm keeps the disk out of it.
#
#   bench/download_bench.sh [size in MiB, default 512] [rounds, default 5]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
size_mib="${1:-512}"
rounds="${2:-5}"
build="$here/build/bench"

cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DHESTREL_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target download_bench >/dev/null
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

ours=() theirs=() ours_mem=() theirs_mem=() ours_cpu=() theirs_cpu=()
for i in $(seq "$rounds"); do
  read -r t m c < <(run env SSL_CERT_FILE="$ca" "$tool" get "$url" "$work/ours.bin" "$sum")
  ours+=("$t") ours_mem+=("$m") ours_cpu+=("$c")
  read -r t m c < <(run curl -s --cacert "$ca" -o "$work/curl.bin" "$url")
  theirs+=("$t") theirs_mem+=("$m") theirs_cpu+=("$c")
  [ "${ours[-1]}" = 0 ] || [ "${theirs[-1]}" = 0 ] && { echo "a download failed" >&2; exit 1; }
  echo "round $i: downloadFile ${ours[-1]} s, ${ours_mem[-1]} KiB, cpu ${ours_cpu[-1]} s;" \
    "curl ${theirs[-1]} s, ${theirs_mem[-1]} KiB, cpu ${theirs_cpu[-1]} s"
  rm -f "$work/ours.bin" "$work/curl.bin"
done
exec 3>&-

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
mo="$(median "${ours[@]}")"
mc="$(median "${theirs[@]}")"
awk -v s="$size_mib" -v o="$mo" -v c="$mc" -v om="$(median "${ours_mem[@]}")" -v cm="$(median "${theirs_mem[@]}")" \
  -v oc="$(median "${ours_cpu[@]}")" -v cc="$(median "${theirs_cpu[@]}")" 'BEGIN {
  printf "downloadFile: %.0f MiB/s (median %.2f s), peak %d KiB, cpu %.2f s\n", s / o, o, om, oc
  printf "curl -o:      %.0f MiB/s (median %.2f s), peak %d KiB, cpu %.2f s\n", s / c, c, cm, cc
  printf "throughput ratio downloadFile / curl: %.2f\n", c / o
}'
