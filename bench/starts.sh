#!/usr/bin/env bash
# Whole starts of the state tool, timed as whole processes (see README.md):
#  1. a timed start against the floor, pair by pair, on a device with a hundred
#     starts behind it; peak RSS and CPU beside the wall time;
#  2. the same with 50, 500 and 2,000 more processes on the host (the census
#     must not care);
#  3. the store's size after 1,000 starts, and a start's time then;
#  4. the system service at rest: wake-ups and CPU, from /proc;
#  5. the programs' sizes, as built and stripped.
# Exits 1 when a start takes more than twice the floor.
#
#   bench/starts.sh BIN_DIR [PAIRS]
set -euo pipefail

bin=${1:?usage: bench/starts.sh BIN_DIR [PAIRS]}
pairs=${2:-40}
target=2
bin=$(cd "$bin" && pwd)
for tool in zrvdevice zrvwatch zrvcell zrv_start_floor zrv_pairs; do
  [ -x "$bin/$tool" ] || { echo "starts.sh: $bin/$tool is missing; build first" >&2; exit 2; }
done

work=$(mktemp -d /tmp/zrv-starts-XXXXXX)
sleepers=()
service=""
cleanup() {
  # Only what this script started, by its ids.
  [ -n "$service" ] && kill "$service" 2>/dev/null && wait "$service" 2>/dev/null
  [ ${#sleepers[@]} -gt 0 ] && kill "${sleepers[@]}" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# new_device NAME STARTS: a fresh device with STARTS starts behind it, made
# as the system makes them (zrvdevice start: each one journalled).
new_device() {
  local d=$work/$1 i
  "$bin/zrvdevice" --device "$d" init >/dev/null
  for ((i = 0; i < $2; i++)); do "$bin/zrvdevice" --device "$d" start AppRunAtTime; done
  echo "$d"
}

# pairs DEVICE N: N pairs of (timed start, floor); sets start_ms, floor_ms,
# ratio, start_cpu, floor_cpu, start_rss, floor_rss.
pairs() {
  local out
  out=$(ZRV_DEVICE=$1 "$bin/zrv_pairs" "$2" "$1/root/windows/zrvwatch.exe" AppRunAtTime -- \
    "$bin/zrv_start_floor" "$1/device.db")
  read -r start_ms start_cpu start_rss < <(awk '/^A:/ { print $3, $6, $11 }' <<<"$out")
  read -r floor_ms floor_cpu floor_rss < <(awk '/^B:/ { print $3, $6, $11 }' <<<"$out")
  ratio=$(awk '/^ratio/ { print $4 }' <<<"$out")
  ratio_q=$(awk '/^ratio/ { gsub(/[(,]/, ""); print $6, $7, $8 }' <<<"$out")
  cpu_ratio=$(awk '/^CPU ratio/ { print $5 }' <<<"$out")
}

host_processes() { ls /proc | grep -c '^[0-9]*$'; }

echo "== Whole starts (zrvwatch AppRunAtTime) against the floor, $pairs pairs =="
device=$(new_device history 100)
pairs "$device" "$pairs"
main_ratio=$ratio
printf '%-34s median %6.2f ms wall, %5.2f ms CPU, peak RSS %5d KiB\n' \
  "start (100 starts behind it):" "$start_ms" "$start_cpu" "$start_rss"
printf '%-34s median %6.2f ms wall, %5.2f ms CPU, peak RSS %5d KiB\n' \
  "floor (SQLite, one statement):" "$floor_ms" "$floor_cpu" "$floor_rss"
echo "start/floor: median $ratio of the pair-by-pair ratios (quartiles $ratio_q); target at most $target"
echo "start/floor in CPU time: median $cpu_ratio"

echo
echo "== The census: a start with more processes on the host, 20 pairs each =="
for n in 50 500 2000; do
  while [ ${#sleepers[@]} -lt "$n" ]; do
    sleep 600 &
    sleepers+=($!)
  done
  pairs "$device" 20
  printf '%5d more processes (%5d on the host): start %6.2f ms (%5.2f ms CPU), floor %6.2f ms, ratio %s\n' \
    "$n" "$(host_processes)" "$start_ms" "$start_cpu" "$floor_ms" "$ratio"
done
kill "${sleepers[@]}" 2>/dev/null
wait "${sleepers[@]}" 2>/dev/null || true
sleepers=()

echo
echo "== The store after 1,000 starts =="
device=$(new_device thousand 1000)
db=$(stat -c %s "$device/device.db")
wal=$(stat -c %s "$device/device.db-wal" 2>/dev/null || echo 0)
lines=$("$bin/zrvdevice" --device "$device" journal | wc -l)
echo "device.db $db bytes + WAL $wal bytes = $(((db + wal) / 1024)) KiB (target under 1024 KiB);" \
  "the journal holds $lines lines"
pairs "$device" 20
printf 'a start then: %.2f ms against a floor of %.2f ms (ratio %s)\n' "$start_ms" "$floor_ms" "$ratio"

echo
echo "== The system service at rest (zrvdevice run, nothing to do), 5 s from /proc =="
"$bin/zrvdevice" --device "$device" run >/dev/null &
service=$!
sleep 1
sample() {  # CPU ticks (user + system) and context switches (each a wake-up) of the service
  awk '{ print $14 + $15 }' "/proc/$service/stat"
  awk '/ctxt_switches/ { n += $2 } END { print n }' /proc/"$service"/task/*/status
}
mapfile -t before < <(sample)
sleep 5
mapfile -t after < <(sample)
kill "$service"
wait "$service" 2>/dev/null || true
service=""
hz=$(getconf CLK_TCK)
awk -v w=$((after[1] - before[1])) -v t=$((after[0] - before[0])) -v hz="$hz" 'BEGIN {
  printf "%.1f wake-ups a second (target a few), %.3f %% of a core (target under 0.1 %%)\n",
    w / 5, 100 * t / hz / 5 }'

echo
echo "== Program sizes =="
for p in zrvwatch zrvcell zrvdevice; do
  strip -o "$work/$p.stripped" "$bin/$p" 2>/dev/null || cp "$bin/$p" "$work/$p.stripped"
  printf '%-10s %9d bytes as built, %9d stripped\n' "$p" "$(stat -c %s "$bin/$p")" \
    "$(stat -c %s "$work/$p.stripped")"
done

awk -v r="$main_ratio" -v t="$target" 'BEGIN { exit !(r <= t) }' || {
  echo "starts.sh: a whole start takes more than $target times the floor" >&2
  exit 1
}
