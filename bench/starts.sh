#!/usr/bin/env bash
# Whole starts of the state tool, timed as whole processes (see README.md):
#  1. a timed start against three floors, pair by pair, on a device with a
#     hundred starts behind it: (a) /bin/true, (b) a static program that opens
#     the store and runs one keyed read, (c) a static program that makes a
#     start's reads and changed writes in one transaction; peak RSS and CPU
#     beside the wall time, and instructions (callgrind) where valgrind is;
#  2. the same with 50, 500 and 2,000 more processes on the host (the census
#     must not care);
#  3. the store's size after 1,000 starts, and a start's time then;
#  4. the system service at rest: wake-ups and CPU, from /proc;
#  5. the programs' sizes, as built and stripped;
#  6. the system service's own instructions per start it makes.
# Its targets go to the list of bench/targets.sh ($ZRV_TARGETS); alone, it
# exits 1 when a start takes more than 1.5 times floor (c) in wall time.
#
#   bench/starts.sh BIN_DIR [PAIRS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/targets.sh"

bin=${1:?usage: bench/starts.sh BIN_DIR [PAIRS]}
pairs=${2:-100}
target=1.5
# What a timed start does in SQLite (counted on one with a hundred starts
# behind it): keyed reads, and writes that change a value.
floor_reads=125 floor_writes=18
bin=$(cd "$bin" && pwd)
for tool in zrvdevice zrvwatch zrvcell zrv_start_floor zrv_pairs zrv_fill; do
  [ -x "$bin/$tool" ] || { echo "starts.sh: $bin/$tool is missing; build first" >&2; exit 2; }
done

work=$(mktemp -d /tmp/zrv-starts-XXXXXX)
# The floor runs from a copy, as the tools run from the copies a device's
# making puts in it: a file just copied sits in the page cache in other
# pieces than one the linker wrote, and starts some 5 % faster.
cp "$bin/zrv_start_floor" "$work/zrv_start_floor"
floor=$work/zrv_start_floor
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

# pairs DEVICE N [FLOOR...]: N pairs of (timed start, floor), floor (b) unless
# given; sets start_ms, floor_ms, ratio, start_cpu, floor_cpu, start_rss, floor_rss.
pairs() {
  local out device=$1 n=$2
  shift 2
  [ $# -gt 0 ] || set -- "$floor" "$device/device.db"
  out=$(ZRV_DEVICE=$device "$bin/zrv_pairs" "$n" "$device/root/windows/zrvwatch.exe" AppRunAtTime -- "$@")
  read -r start_ms start_cpu start_rss < <(awk '/^A:/ { print $3, $6, $11 }' <<<"$out")
  read -r floor_ms floor_cpu floor_rss < <(awk '/^B:/ { print $3, $6, $11 }' <<<"$out")
  ratio=$(awk '/^ratio/ { print $4 }' <<<"$out")
  ratio_q=$(awk '/^ratio/ { gsub(/[(,]/, ""); print $6, $7, $8 }' <<<"$out")
  cpu_ratio=$(awk '/^CPU ratio/ { print $5 }' <<<"$out")
}

# instructions DEVICE COMMAND...: the median of five runs' instruction counts.
instructions() {
  local device=$1 i
  shift
  for i in 1 2 3 4 5; do
    ZRV_DEVICE=$device valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 |
      sed -n 's/.*refs: *\([0-9,]*\).*/\1/p' | tr -d ,
  done | sort -n | sed -n 3p
}

host_processes() { ls /proc | grep -c '^[0-9]*$'; }

echo "== Whole starts (zrvwatch AppRunAtTime) against three floors, $pairs pairs each =="
device=$(new_device history 100)
floor_c=("$floor" "$device/device.db" "$floor_reads" "$floor_writes")
"${floor_c[@]}"  # its key made before the timing
declare -A label=([a]="(a) /bin/true" [b]="(b) one SELECT, static" [c]="(c) the start's SQL, static")
for f in a b c; do
  case $f in
  a) pairs "$device" "$pairs" /bin/true ;;
  b) pairs "$device" "$pairs" ;;
  c) pairs "$device" "$pairs" "${floor_c[@]}" ;;
  esac
  [ "$f" = c ] && main_ratio=$ratio
  printf '%-30s start %6.2f ms (%5.2f ms CPU, %5d KiB), floor %6.2f ms (%5.2f ms CPU, %5d KiB): ratio %s (quartiles %s), in CPU %s\n' \
    "${label[$f]}:" "$start_ms" "$start_cpu" "$start_rss" "$floor_ms" "$floor_cpu" "$floor_rss" \
    "$ratio" "$ratio_q" "$cpu_ratio"
done
echo "target: a start at most $target times floor (c) in wall time: ratio $main_ratio"
target "start / floor (c), wall, 100 starts behind" "$start_ms" "$floor_ms" "$target" ms "$main_ratio"

# start_targets DEVICE WHAT: a start against floor (c) in instructions (where
# valgrind is) and in wall time, as targets.
start_targets() {
  local device=$1 what=$2 floor_run
  floor_run=("$floor" "$device/device.db" "$floor_reads" "$floor_writes")
  "${floor_run[@]}"
  if command -v valgrind >/dev/null; then
    local i_start i_c
    i_start=$(instructions "$device" "$device/root/windows/zrvwatch.exe" AppRunAtTime)
    i_c=$(instructions "$device" "${floor_run[@]}")
    awk -v s="$i_start" -v c="$i_c" -v w="$what" 'BEGIN {
      printf "instructions, %s: start %.2f M, floor (c) %.2f M, ratio %.2f\n", w, s / 1e6, c / 1e6, s / c }'
    target "start / floor (c), instructions, $what" "$(awk -v x="$i_start" 'BEGIN { print x / 1e6 }')" \
      "$(awk -v x="$i_c" 'BEGIN { print x / 1e6 }')" 1.2 M
  else
    target "start / floor (c), instructions, $what" "no valgrind" - 1.2 M
  fi
  [ "$what" = "100 starts behind" ] && return
  pairs "$device" "$pairs" "${floor_run[@]}"
  printf 'wall, %s: start %6.2f ms (%5.2f ms CPU), floor (c) %6.2f ms: ratio %s (quartiles %s), in CPU %s\n' \
    "$what" "$start_ms" "$start_cpu" "$floor_ms" "$ratio" "$ratio_q" "$cpu_ratio"
  target "start / floor (c), wall, $what" "$start_ms" "$floor_ms" "$target" ms "$ratio"
}
start_targets "$device" "100 starts behind"
large=$(new_device registrations 100)
"$bin/zrv_fill" "$large/device.db" registrations 10000
start_targets "$large" "10,000 registrations"
large=$(new_device values 100)
"$bin/zrv_fill" "$large/device.db" values 10000
start_targets "$large" "10,000 values"

# Syncs: strace counts fdatasync and fsync over 12 timed starts, each of which
# changes values and flushes.
if command -v strace >/dev/null; then
  syncs=$(for i in $(seq 12); do
    ZRV_DEVICE=$device strace -f -c -e trace=fdatasync,fsync -o "$work/syncs.$i" \
      "$device/root/windows/zrvwatch.exe" AppRunAtTime
    awk '$NF == "fdatasync" || $NF == "fsync" { n += $4 } END { print n + 0 }' "$work/syncs.$i"
  done | awk '{ n += $1 } END { print n / NR }')
  echo "syncs: $syncs fdatasync or fsync a start (12 timed starts)"
  target "fdatasync a start that flushes what it wrote" "$syncs" - 1 syncs
else
  target "fdatasync a start that flushes what it wrote" "no strace" - 1 syncs
fi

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

echo
echo "== The system service's own instructions per start it makes (callgrind) =="
# The service under callgrind (its children are not), a watched value written
# N times, each start waited for; two runs, so that what the service does once
# (opening, its checks) and at rest drops out of the difference. On
# /dev/null `run` makes no timeline: the target is the service's own; the
# same with the timeline printed to a file is told beside it.
service_instructions() {  # DEVICE WRITES [OUTPUT]: the service's instructions
  local d=$1 n=$2 to=${3:-/dev/null} i out=$work/service.callgrind
  rm -f "$out"
  valgrind --tool=callgrind --callgrind-out-file="$out" "$bin/zrvdevice" --device "$d" run \
    >"$to" 2>/dev/null &
  service=$!
  "$bin/zrvdevice" --device "$d" wait --timeout 60s >/dev/null
  for ((i = 1; i <= n; i++)); do
    "$bin/zrvdevice" --device "$d" reg set 'HKLM\System\State\Connections\Cellular' Count dword "$RANDOM$i" >/dev/null
    "$bin/zrvdevice" --device "$d" wait --timeout 60s >/dev/null
  done
  kill "$service"
  wait "$service" 2>/dev/null || true
  service=""
  sed -n 's/^summary: *//p; s/^totals: *//p' "$out" | head -1
}
if command -v valgrind >/dev/null; then
  device=$(new_device service 1)
  few=$(service_instructions "$device" 5)
  many=$(service_instructions "$device" 45)
  i_start=$(instructions "$device" "$device/root/windows/zrvwatch.exe" AppRunAtTime)
  per=$(awk -v a="$few" -v b="$many" 'BEGIN { print (b - a) / 40 / 1e6 }')
  few=$(service_instructions "$device" 5 "$work/timeline.txt")
  many=$(service_instructions "$device" 45 "$work/timeline.txt")
  printed=$(awk -v a="$few" -v b="$many" 'BEGIN { print (b - a) / 40 / 1e6 }')
  awk -v p="$per" -v t="$printed" -v s="$i_start" 'BEGIN {
    printf "the service: %.3f M instructions a start it makes, a start itself %.2f M (ratio %.3f)\n", p, s / 1e6, p * 1e6 / s
    printf "with its timeline printed to a file: %.3f M (ratio %.3f)\n", t, t * 1e6 / s }'
  target "the service's instructions a start / a start's" "$per" \
    "$(awk -v x="$i_start" 'BEGIN { print x / 1e6 }')" 0.1 M
else
  target "the service's instructions a start / a start's" "no valgrind" - 0.1 M
fi

[ -n "${ZRV_TARGETS:-}" ] && exit 0
awk -v r="$main_ratio" -v t="$target" 'BEGIN { exit !(r <= t) }' || {
  echo "starts.sh: a whole start takes more than $target times floor (c)" >&2
  exit 1
}
