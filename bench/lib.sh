# Shared pieces of the bench scripts (sourced).

# The folder of the benchmark build: BENCH_BUILD when set, else built now.
bench_build() {
  local dir="${BENCH_BUILD:-$("$(dirname "${BASH_SOURCE[0]}")/build.sh")}"
  (cd "$dir" && pwd)
}

# The median of the arguments.
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

# A workspace in DIR set up as the wizard leaves it, whose "Java" is PROGRAM.
make_workspace() {  # make_workspace DIR PROGRAM
  mkdir -p "$1/servers" "$1/logs"
  cat >"$1/config.json" <<JSON
{"initialized": true, "core": "paper", "mcVersion": "1.21.4", "serverJar": "bench.jar",
 "minMem": "1G", "maxMem": "1G", "port": 25565, "onlineMode": true, "maxPlayers": 20,
 "difficulty": "normal", "levelName": "world", "motd": "bench", "javaPath": "$2",
 "mirror": false, "eulaAccepted": true, "eulaAcceptedAt": "2025-01-01T00:00:00Z"}
JSON
  : >"$1/servers/bench.jar"
  echo "eula=true" >"$1/servers/eula.txt"
}

# Waits up to SECONDS for a line matching PATTERN in FILE.
wait_for() {  # wait_for FILE PATTERN SECONDS
  local k
  for k in $(seq $(( $3 * 20 ))); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "no \"$2\" in $1 after $3 s" >&2
  return 1
}

# One row of the table: ROW name, hestrel, tool, ratio, target, met.
row() { printf 'ROW\t%s\t%s\t%s\t%s\t%s\t%s\n' "$@"; }

# A synthetic world of about SIZE_MIB in DIR: REGIONS region files (default
# 300) in the three dimensions' folders and 3,000 small files.
make_world() {  # make_world DIR SIZE_MIB [REGIONS]
  local world="$1" regions="${3:-300}" i dir
  local region_kib=$(( $2 * 1024 / regions ))
  mkdir -p "$world/region" "$world/entities" "$world/poi" "$world/playerdata" "$world/data" \
    "$world/DIM-1/region" "$world/DIM1/region"
  head -c "$(( region_kib * 1024 ))" /dev/urandom >"$world.region.bin"
  for i in $(seq 0 $(( regions - 1 ))); do
    case $(( i % 10 )) in
      8) dir="$world/DIM-1/region" ;;
      9) dir="$world/DIM1/region" ;;
      *) dir="$world/region" ;;
    esac
    cp "$world.region.bin" "$dir/r.$(( i / 20 )).$(( i % 20 )).mca"
  done
  head -c 65536 /dev/urandom >"$world.small.bin"
  for i in $(seq 0 2999); do
    case $(( i % 4 )) in
      0) dir="$world/entities" ;;
      1) dir="$world/poi" ;;
      2) dir="$world/playerdata" ;;
      3) dir="$world/data/d$(( i % 40 ))" ;;
    esac
    mkdir -p "$dir"
    head -c $(( 512 + (i * 37) % 8192 )) "$world.small.bin" >"$dir/f$i.dat"
  done
  rm "$world.region.bin" "$world.small.bin"
  sync
}

# With COLD=1, empties the page cache (as root) so that what is timed next
# reads from the disk; without it, nothing.
cold_cache() {
  [ "${COLD:-0}" = 1 ] || return 0
  sync
  echo 3 >/proc/sys/vm/drop_caches
}
