#!/usr/bin/env bash
# The benchmarks' targets as one list. Each part of `make bench` adds its
# figures to the file $ZRV_TARGETS (source this file, then call `target`);
# run as `bench/targets.sh print FILE` it prints the list and exits 1 when a
# target is missed, and `bench/targets.sh zrv_bench JSON` adds those of
# zrv_bench's JSON output.
#
#   target NAME FIGURE FLOOR LIMIT UNIT [RATIO]
#     a ratio: FIGURE against FLOOR, at most LIMIT times it (RATIO when the
#     part measured it pair by pair, else FIGURE / FLOOR);
#   target NAME FIGURE - LIMIT UNIT
#     a figure of its own: at most LIMIT.

# Shared by the parts that time whole commands.
seconds() {  # the wall time of one command, in seconds
  local began ended
  began=$(date +%s.%N)
  "$@" >/dev/null
  ended=$(date +%s.%N)
  awk -v a="$began" -v b="$ended" 'BEGIN { printf "%.3f\n", b - a }'
}

target() {
  [ -n "${ZRV_TARGETS:-}" ] || return 0
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$5" "${6:-}" >>"$ZRV_TARGETS"
}

targets_print() {
  local file=$1
  echo
  echo "== Every target: figure, floor, ratio, limit =="
  if [ ! -s "$file" ]; then
    echo "(no figures)"
    return 1
  fi
  awk -F'\t' '
    function num(x) { return x ~ /^[0-9.eE+-]+$/ }
    {
      name = $1; fig = $2; floor = $3; limit = $4; unit = $5
      if (!num(fig)) {
        printf "%-58s %s\n", name, "not measured (" fig ")"; missed++; next
      }
      if (floor == "-") {
        ok = fig + 0 <= limit + 0
        printf "%-58s %10.3g %-6s %23s at most %-6s %s\n", name, fig, unit, "", limit, ok ? "met" : "MISSED"
      } else {
        ratio = num($6) ? $6 + 0 : floor > 0 ? fig / floor : 0
        ok = floor > 0 && ratio <= limit + 0
        printf "%-58s %10.3g %-6s against %9.3g: %5.2f  at most %-6s %s\n", name, fig, unit, floor, ratio, limit "x", ok ? "met" : "MISSED"
      }
      if (!ok) missed++
    }
    END { printf "%d of %d targets met\n", NR - missed, NR; exit missed > 0 }' "$file"
}

# Google Benchmark's JSON: a counter of the named benchmark, or "none".
counter() {
  jq -r --arg b "$2" --arg c "$3" \
    '[.benchmarks[] | select(.name | startswith($b)) | .[$c]] | first // "none"' "$1"
}

targets_zrv_bench() {
  local json=$1
  target "registry write against a raw upsert (same checkpoints)" \
    "$(counter "$json" BM_RegistryAgainstRawSqlite write_us)" \
    "$(counter "$json" BM_RegistryAgainstRawSqlite raw_write_us)" 1.2 us \
    "$(counter "$json" BM_RegistryAgainstRawSqlite write_ratio)"
  target "watched write to the service's start, median" \
    "$(counter "$json" BM_WatchedWriteToStart median_ms)" - 2 ms
  # The service under a storm of 10,000 watched writes: at once (every start
  # made, children reaped as they end) and at 100 a second (each start as
  # soon as its write).
  local writes starts
  writes=$(counter "$json" BM_WatchedWriteStorm/0/ writes)
  starts=$(counter "$json" BM_WatchedWriteStorm/0/ starts)
  target "storm of 10,000 writes at once: writes without their start" \
    "$(awk -v w="$writes" -v s="$starts" 'BEGIN { if (w ~ /^[0-9.]+$/ && s ~ /^[0-9.]+$/) print w - s; else print "none" }')" \
    - 0 starts
  target "storm of 10,000 writes at once: ended children unreaped" \
    "$(counter "$json" BM_WatchedWriteStorm/0/ max_unreaped)" - 16 procs
  target "storm of 10,000 writes at 100/s: write to start, median" \
    "$(counter "$json" BM_WatchedWriteStorm/10000/ median_ms)" - 2 ms
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  case ${1:-} in
  print) targets_print "${2:?usage: bench/targets.sh print FILE}" ;;
  zrv_bench) targets_zrv_bench "${2:?usage: bench/targets.sh zrv_bench JSON}" ;;
  *) echo "usage: bench/targets.sh print FILE | zrv_bench JSON" >&2; exit 2 ;;
  esac
fi
