#!/usr/bin/env bash
# Start-up cost: `hestrel -v` and `hestrel status` against /bin/true, in
# milliseconds (median of many runs, alternating). Target: under 3 ms more.
set -euo pipefail
bin="${HESTREL_BIN:?path of the hestrel binary}"
ws="$(mktemp -d)"
trap 'rm -rf "$ws"' EXIT
export HESTREL_HOME="$ws"
json="$ws/startup.json"
hyperfine -N --warmup 30 --runs 400 --export-json "$json" \
  "$bin -v" "$bin status" /bin/true >/dev/null 2>&1
python3 - "$json" <<'PY'
import json, sys, statistics
r = {x["command"].split("/")[-1]: statistics.median(x["times"]) * 1000 for x in json.load(open(sys.argv[1]))["results"]}
base = r["true"]
for name in ("hestrel -v", "hestrel status"):
    extra = r[name] - base
    print(f"startup\t{name}\t{r[name]:.2f} ms vs /bin/true {base:.2f} ms\t+{extra:.2f} ms\t{'met' if extra < 3 else 'NOT met'} (< 3 ms)")
PY
