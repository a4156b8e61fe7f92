#!/bin/sh
# Scenarios ROUNDS times while a busy loop of this script's own runs on every
# core (BUSY=N for N loops, 0 for none when another run keeps the cores busy):
# a verdict must not depend on the machine's speed.
#   tests/under_load.sh [BIN] [ROUNDS] [JOBS] [FILE...]
# Without FILEs: the shipped scenarios on each kind of device, and the corpus
# of random days with their rules on both kinds, compared (a file marked
# `# kinds: host` on the host device alone). FILEs play as the corpus does.
set -u
bin=${1:-build/bin}
rounds=${2:-20}
jobs=${3:-4}
[ $# -gt 3 ] && shift 3 || set --
here=$(dirname "$0")/..
busy=""
for _ in $(seq 1 "${BUSY:-$(nproc)}"); do
  sh -c 'while :; do :; done' &
  busy="$busy $!"
done
trap 'kill $busy 2>/dev/null' EXIT INT TERM
out=$(mktemp -d "${TMPDIR:-/tmp}/under-load.XXXXXX")
start=$(date +%s)
plays() {
  if [ $# -eq 0 ]; then
    for scenario in "$here"/device/scenario/scenarios/*.scn; do
      for kind in host wine; do
        seq 1 "$rounds" | sed "s|^|$kind $scenario |"
      done
    done
    set -- "$here"/device/scenario/corpus/*.scn
  fi
  for day in "$@"; do
    kind=both
    grep -qx '# kinds: host' "$day" && kind=host-rules
    seq 1 "$rounds" | sed "s|^|$kind $day |"
  done
}
plays "$@" | xargs -P "$jobs" -L 1 sh -c '
  bin=$1 out=$2 kind=$3 file=$4 round=$5
  case $kind in
    host) flags="" ;;
    wine) flags=--wine ;;
    host-rules) flags=--rules ;;
    both) flags="--both --rules" ;;
  esac
  name=$(basename "$file" .scn)
  log="$out/$name-$kind-$round.txt"
  if "$bin/zrvdevice" play $flags "$file" >"$log" 2>&1; then
    echo "held $name $kind"; rm -f "$log"
  else
    echo "FAILED $name $kind round $round: $log"
  fi' sh "$bin" "$out" | sort | uniq -c
failed=$(ls "$out" | wc -l)
echo "$failed failed, $(( $(date +%s) - start )) s, with ${BUSY:-$(nproc)} busy loops"
[ "$failed" -eq 0 ] && rmdir "$out"
[ "$failed" -eq 0 ]
