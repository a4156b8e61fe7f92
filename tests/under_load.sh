#!/bin/sh
# The shipped scenarios ROUNDS times on each kind of device while a busy loop
# of this script's own runs on every core: a verdict must not depend on the
# machine's speed.
#   tests/under_load.sh [BIN] [ROUNDS] [JOBS]
set -u
bin=${1:-build/bin}
rounds=${2:-20}
jobs=${3:-4}
busy=""
for _ in $(seq 1 "$(nproc)"); do
  sh -c 'while :; do :; done' &
  busy="$busy $!"
done
trap 'kill $busy 2>/dev/null' EXIT INT TERM
out=$(mktemp -d "${TMPDIR:-/tmp}/under-load.XXXXXX")
start=$(date +%s)
for scenario in "$(dirname "$0")"/../device/scenario/scenarios/*.scn; do
  name=$(basename "$scenario" .scn)
  for kind in host wine; do
    seq 1 "$rounds" | sed "s/^/$name $kind /"
  done
done | xargs -P "$jobs" -L 1 sh -c '
  bin=$1 out=$2 name=$3 kind=$4 round=$5 flag=""
  [ "$kind" = wine ] && flag=--wine
  if "$bin/zrvdevice" play $flag "$name" >"$out/$name-$kind-$round.txt" 2>&1; then
    echo "held $name $kind"; rm -f "$out/$name-$kind-$round.txt"
  else
    echo "FAILED $name $kind round $round: $out/$name-$kind-$round.txt"
  fi' sh "$bin" "$out" | sort | uniq -c
failed=$(ls "$out" | wc -l)
echo "$failed failed, $(( $(date +%s) - start )) s, with $(nproc) busy loops"
[ "$failed" -eq 0 ] && rmdir "$out"
[ "$failed" -eq 0 ]
