#!/usr/bin/env bash
# Download throughput of downloadFile (progress line and SHA-256 check on),
# and of the wizard's downloadCore (Paper: its build list, then the jar with
# SHA-256, size and zip completeness checked), against curl -o, all fetching
# the same large jar from the same local HTTPS server, alternating. Prints the median throughput of each, their
# ratio, the peak memory (/usr/bin/time, Debian package "time") and the CPU
# time (user + system) of each. The local server shares the machine, so on a
# busy or small machine the figures measure CPU more than the network path.
# The files live in BENCH_TMP (default /dev/shm when it exists): on a disk,
# the writeback of one round's gigabyte lands on whoever writes next.
#
#   bench/download.sh [size in MiB, default 1024] [rounds, default 5]
#   The lines starting with ROW are table rows (see run.sh).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
size_mib="${1:-1024}"
rounds="${2:-5}"
source "$here/lib.sh"
build="$(bench_build)"
tool="$build/bench/download_bench"

tmp="${BENCH_TMP:-$( [ -d /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")}"
work="$(mktemp -d "$tmp/hestrel-bench-XXXXXX")"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "== making a ${size_mib} MiB jar"
# A jar (a zip archive, stored) of random data, for the completeness check.
head -c "$((size_mib * 1048576 - 256))" /dev/urandom >"$work/data"
python3 - "$work/data" "$work/file" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[2], "w", zipfile.ZIP_STORED) as z:
    z.write(sys.argv[1], "data.bin")
PY
rm "$work/data"
sum="$(sha256sum "$work/file" | cut -d' ' -f1)"

mkfifo "$work/in"
"$tool" serve "$work/file" "$sum" <"$work/in" >"$work/served" &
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

# Every run starts without its output file: freeing the last gigabyte is not
# part of anybody's download.
ours_run() {
  rm -f "$work/ours.bin"
  read -r t m c < <(run env SSL_CERT_FILE="$ca" "$tool" get "$url" "$work/ours.bin" "$sum")
  ours+=("$t") ours_mem+=("$m") ours_cpu+=("$c")
}
core_run() {  # the wizard's download: build list, jar, SHA-256, size, zip check
  rm -rf "$work/home"
  read -r t m c < <(run env SSL_CERT_FILE="$ca" HESTREL_HOME="$work/home" HESTREL_PAPER_HOST="$host" \
    no_proxy=127.0.0.1 "$tool" core)
  core+=("$t") core_mem+=("$m") core_cpu+=("$c")
}
bare_run() {  # downloadFile without the checksum, to show what the check costs
  rm -f "$work/ours.bin"
  read -r t m c < <(run env SSL_CERT_FILE="$ca" "$tool" get "$url" "$work/ours.bin" -)
  bare+=("$t")
}
summed_run() {  # the same work as a checked download: curl -o, then sha256sum
  local t0 t1
  rm -f "$work/curl.bin"
  t0=$(date +%s.%N)
  curl -s --cacert "$ca" -o "$work/curl.bin" "$url" && sha256sum "$work/curl.bin" >/dev/null
  t1=$(date +%s.%N)
  summed+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", b - a }')")
}
theirs_run() {
  rm -f "$work/curl.bin"
  read -r t m c < <(run curl -s --cacert "$ca" -o "$work/curl.bin" "$url")
  theirs+=("$t") theirs_mem+=("$m") theirs_cpu+=("$c")
}
core=() core_mem=() core_cpu=() core_ratios=() bare=() bare_ratios=() summed=() summed_ratios=() ours=() theirs=() ours_mem=() theirs_mem=() ours_cpu=() theirs_cpu=() ratios=()
for i in $(seq "$rounds"); do
  # Alternate which goes first.
  if (( i % 2 )); then ours_run; theirs_run; core_run; bare_run; summed_run
  else summed_run; bare_run; core_run; theirs_run; ours_run; fi
  ratios+=("$(awk -v a="${ours[-1]}" -v b="${theirs[-1]}" 'BEGIN { printf "%.4f\n", (a > 0) ? b / a : 0 }')")
  summed_ratios+=("$(awk -v a="${ours[-1]}" -v b="${summed[-1]}" 'BEGIN { printf "%.4f\n", (a > 0) ? b / a : 0 }')")
  core_ratios+=("$(awk -v a="${core[-1]}" -v b="${theirs[-1]}" 'BEGIN { printf "%.4f\n", (a > 0) ? b / a : 0 }')")
  bare_ratios+=("$(awk -v a="${bare[-1]}" -v b="${theirs[-1]}" 'BEGIN { printf "%.4f\n", (a > 0) ? b / a : 0 }')")
  [ "${ours[-1]}" = 0 ] || [ "${theirs[-1]}" = 0 ] || [ "${core[-1]}" = 0 ] && { echo "a download failed" >&2; exit 1; }
  echo "round $i: downloadFile ${ours[-1]} s, ${ours_mem[-1]} KiB, cpu ${ours_cpu[-1]} s;" \
    "curl ${theirs[-1]} s, ${theirs_mem[-1]} KiB, cpu ${theirs_cpu[-1]} s;" \
    "downloadCore ${core[-1]} s, ${core_mem[-1]} KiB, cpu ${core_cpu[-1]} s; without the check ${bare[-1]} s;" \
    "curl + sha256sum ${summed[-1]} s"
  rm -rf "$work/ours.bin" "$work/curl.bin" "$work/home"
done
exec 3>&-

mo="$(median "${ours[@]}")"
mc="$(median "${theirs[@]}")"
awk -v s="$size_mib" -v o="$mo" -v c="$mc" -v om="$(median "${ours_mem[@]}")" -v cm="$(median "${theirs_mem[@]}")" \
  -v oc="$(median "${ours_cpu[@]}")" -v cc="$(median "${theirs_cpu[@]}")" -v r="$(median "${ratios[@]}")" -v b="$(median "${bare[@]}")" \
  -v k="$(median "${core[@]}")" -v kr="$(median "${core_ratios[@]}")" -v km="$(median "${core_mem[@]}")" -v kc="$(median "${core_cpu[@]}")" -v br="$(median "${bare_ratios[@]}")" \
  -v ss="$(median "${summed[@]}")" -v sr="$(median "${summed_ratios[@]}")" 'BEGIN {
  printf "downloadFile: %.0f MiB/s (median %.2f s), peak %d KiB, cpu %.2f s\n", s / o, o, om, oc
  printf "curl -o:      %.0f MiB/s (median %.2f s), peak %d KiB, cpu %.2f s\n", s / c, c, cm, cc
  printf "downloadCore: %.0f MiB/s (median %.2f s), peak %d KiB, cpu %.2f s\n", s / k, k, km, kc
  printf "downloadFile without the SHA-256 check: %.0f MiB/s (median %.2f s)\n", s / b, b
  printf "median throughput ratio downloadFile / curl: %.2f\n", r
  printf "ROW\tdownload (%d MiB), SHA-256 checked\t%.0f MiB/s\t%.0f MiB/s\t%.2fx\t>= 1.0x\t%s\n", s, s / o, s / c, r, (r >= 1.0) ? "met" : "NOT met"
  printf "ROW\tdownload (%d MiB jar), the wizard'"'"'s (downloadCore: SHA-256, size, zip)\t%.0f MiB/s\t%.0f MiB/s\t%.2fx\t>= 1.0x\t%s\n", s, s / k, s / c, kr, (kr >= 1.0) ? "met" : "NOT met"
  printf "ROW\tdownload (%d MiB), SHA-256 checked, vs curl -o + sha256sum\t%.0f MiB/s\t%.0f MiB/s\t%.2fx\t>= 0.9x\t%s\n", s, s / o, s / ss, sr, (sr >= 0.9) ? "met" : "NOT met"
  printf "ROW\tdownload (%d MiB), no check\t%.0f MiB/s\t%.0f MiB/s\t%.2fx\t>= 0.9x\t%s\n", s, s / b, s / c, br, (br >= 0.9) ? "met" : "NOT met"
  printf "ROW\tmemory: download (%d MiB)\t%.1f MiB\t%.1f MiB\t-\t< 16 MiB\t%s\n", s, om / 1024, cm / 1024, (om < 16384) ? "met" : "NOT met"
  printf "ROW\tmemory: the wizard'"'"'s download (%d MiB)\t%.1f MiB\t%.1f MiB\t-\t< 16 MiB\t%s\n", s, km / 1024, cm / 1024, (km < 16384) ? "met" : "NOT met"
}'
