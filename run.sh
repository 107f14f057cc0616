#!/usr/bin/env bash
# Installs what is missing, builds a Release binary and starts hestrel with
# the arguments given.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/deps.sh" >&2
cmake -S "$here" -B "$here/build/release" -DCMAKE_BUILD_TYPE=Release -DHESTREL_TESTS=OFF >/dev/null
cmake --build "$here/build/release" -j"$(nproc)" >/dev/null
exec "$here/build/release/hestrel" "$@"
