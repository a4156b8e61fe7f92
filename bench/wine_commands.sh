#!/usr/bin/env bash
# zrvdevice on a Wine device, timed as whole commands: making the device, a
# registry read and a start of the state tool with the device's wineserver
# warm, and a registry read that has to start the server. Exits 1 when a warm
# command takes more than 0.3 s.
#
#   bench/wine_commands.sh BIN_DIR [ROUNDS]
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/targets.sh"

bin=${1:?usage: bench/wine_commands.sh BIN_DIR [ROUNDS]}
rounds=${2:-10}
limit=0.3
zrv=$(cd "$bin" && pwd)/zrvdevice
work=$(mktemp -d /tmp/zrv-wine-bench-XXXXXX)
device=$work/phone
cleanup() {
  "$zrv" --device "$device" shutdown 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "init --wine:            $(seconds "$zrv" --device "$device" init --wine) s"
key='HKCU\SOFTWARE\HTC\Manila'
read_warm=$(for _ in $(seq "$rounds"); do seconds "$zrv" --device "$device" reg get "$key" ZRVI.State.Start; done | median)
start_warm=$(for _ in $(seq "$rounds"); do seconds "$zrv" --device "$device" start AppRunAtTime; done | median)
"$zrv" --device "$device" shutdown
read_cold=$(seconds "$zrv" --device "$device" reg get "$key" ZRVI.State.Start)
echo "reg get, server warm:   $read_warm s (median of $rounds)"
echo "start, server warm:     $start_warm s (median of $rounds)"
echo "reg get, server cold:   $read_cold s"
if awk -v r="$read_warm" -v s="$start_warm" -v l="$limit" 'BEGIN { exit !(r > l || s > l) }'; then
  echo "wine_commands.sh: a warm command took more than $limit s" >&2
  exit 1
fi
