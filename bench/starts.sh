#!/usr/bin/env bash
# Times whole starts of the state tool on a fresh host device against a floor:
# a process that opens the same device store, reads one value and exits.
# Prints both medians and their ratio; the target is a ratio of at most 3.
#
#   bench/starts.sh BIN_DIR [RUNS]
set -euo pipefail

bin=${1:?usage: bench/starts.sh BIN_DIR [RUNS]}
runs=${2:-60}
target=3
bin=$(cd "$bin" && pwd)
for tool in zrvdevice zrvwatch zrvcell; do
  [ -x "$bin/$tool" ] || { echo "starts.sh: $bin/$tool is missing; build first" >&2; exit 2; }
done

work=$(mktemp -d /tmp/zrv-starts-XXXXXX)
trap 'rm -rf "$work"' EXIT
device=$work/device
"$bin/zrvdevice" --device "$device" init >/dev/null
export ZRV_DEVICE=$device

# A timed start: the commonest kind, and one that goes through the whole run.
start=("$device/root/windows/zrvwatch.exe" AppRunAtTime)
floor=("$bin/zrvdevice" reg get 'HKCU\SOFTWARE\HTC\Manila' ZRVI.State.Start)
"${start[@]}"  # the first start schedules the cell refresh; later ones are alike
"${floor[@]}" >/dev/null

median_ms() {  # command...: median wall time of $runs runs, in ms
  local t0 t1 i
  for ((i = 0; i < runs; i++)); do
    t0=$(date +%s%N)
    "$@" >/dev/null
    t1=$(date +%s%N)
    echo $(((t1 - t0) / 1000))
  done | sort -n | awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.3f\n", m / 1000 }'
}

if command -v hyperfine >/dev/null; then
  how=hyperfine
  hyperfine -N --warmup 5 --runs "$runs" --style none --export-csv "$work/times.csv" \
    --command-name start "$(printf '%q ' "${start[@]}")" \
    --command-name floor "$(printf '%q ' "${floor[@]}")" >/dev/null
  # Columns: command,mean,stddev,median,user,system,min,max (seconds).
  start_ms=$(awk -F, '$1 == "start" { printf "%.3f", $4 * 1000 }' "$work/times.csv")
  floor_ms=$(awk -F, '$1 == "floor" { printf "%.3f", $4 * 1000 }' "$work/times.csv")
else
  how="plain loop"
  start_ms=$(median_ms "${start[@]}")
  floor_ms=$(median_ms "${floor[@]}")
fi

ratio=$(awk -v s="$start_ms" -v f="$floor_ms" 'BEGIN { printf "%.2f", s / f }')
echo "whole start (zrvwatch AppRunAtTime): median $start_ms ms"
echo "floor (zrvdevice reg get):           median $floor_ms ms"
echo "ratio $ratio (target at most $target; $runs runs each, $how)"
awk -v r="$ratio" -v t="$target" 'BEGIN { exit !(r <= t) }' || {
  echo "starts.sh: a whole start takes more than $target times the floor" >&2
  exit 1
}
