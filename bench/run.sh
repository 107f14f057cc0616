#!/usr/bin/env bash
# Runs every benchmark against the tool an operator would otherwise use and
# prints one table (Markdown): what was measured, hestrel's figure, the
# tool's, their median ratio or difference, the target, and whether it is met.
# Each bench alternates hestrel and the tool and takes medians, so a noisy
# machine does not decide; the full output of each is in build/bench/*.out.
#
#   bench/run.sh [bench...]   benches: startup download copy backup incremental pump rotation memory web
# Needs curl, awk, cp and /usr/bin/time (Debian package "time"). Environment:
# SIZE_MIB (copy and backup default 1024, incremental default 2048), ROUNDS (per bench default).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/lib.sh"
benches=("$@")
[ ${#benches[@]} -gt 0 ] || benches=(startup download copy backup incremental pump rotation memory web)
command -v curl >/dev/null && [ -x /usr/bin/time ] || { echo "needs curl and /usr/bin/time" >&2; exit 1; }

echo "== building"
BENCH_BUILD="$("$here/build.sh")"
export BENCH_BUILD
rows=()
for b in "${benches[@]}"; do
  case "$b" in
    startup) script=startup.sh ;;
    download) script=download.sh ;;
    copy) script=copy.sh ;;
    backup) script=backup.sh ;;
    incremental) script=incremental.sh ;;
    pump) script=pump.sh ;;
    rotation) script=rotation.sh ;;
    memory) script=memory.sh ;;
    web) script=web.sh ;;
    *) echo "unknown bench $b" >&2; exit 2 ;;
  esac
  echo "== $b (load: $(cut -d' ' -f1-3 /proc/loadavg))"
  out="$BENCH_BUILD/$b.out"
  if ! "$here/$script" >"$out" 2>&1; then
    tail -5 "$out" >&2
    rows+=("$(printf 'ROW\t%s\tfailed\t-\t-\t-\tNOT met' "$b")")
    continue
  fi
  grep -v '^ROW' "$out" | grep '^==' || true
  while IFS= read -r line; do rows+=("$line"); done < <(grep '^ROW' "$out")
done

echo
echo "| Benchmark | hestrel | tool | ratio / difference | target | |"
echo "|---|---|---|---|---|---|"
for r in "${rows[@]}"; do
  IFS=$'\t' read -r _ name ours theirs ratio target met <<<"$r"
  echo "| $name | $ours | $theirs | $ratio | $target | $met |"
done
echo
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); command: bench/run.sh"
