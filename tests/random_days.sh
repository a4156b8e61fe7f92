#!/bin/sh
# The long run of random phone days: HOST seeds on a host device, BOTH seeds
# on a host device and a Wine device compared step by step, JOBS at a time.
#   tests/random_days.sh [BIN] [HOST] [BOTH] [STEPS] [JOBS]
# A failing seed's whole play is kept in $OUT (default: a temporary folder);
# its first lines are the day itself, to keep in device/scenario/corpus/.
set -u
bin=${1:-build/bin}
host=${2:-1000}
both=${3:-200}
steps=${4:-40}
jobs=${5:-8}
out=${OUT:-$(mktemp -d "${TMPDIR:-/tmp}/random-days.XXXXXX")}
mkdir -p "$out"
start=$(date +%s)
{
  seq 1 "$host" | sed 's/^/host /'
  [ "$both" -gt 0 ] && seq 100001 $((100000 + both)) | sed 's/^/both /'
} | xargs -P "$jobs" -L 1 sh -c '
  bin=$1 steps=$2 out=$3 kind=$4 seed=$5 flag=""
  [ "$kind" = both ] && flag=--both
  if "$bin/zrvdevice" play --random "$seed" --steps "$steps" $flag >"$out/$kind-$seed.txt" 2>&1; then
    rm -f "$out/$kind-$seed.txt"
  else
    echo "FAILED $kind seed $seed: $out/$kind-$seed.txt"
  fi' sh "$bin" "$steps" "$out"
failed=$(ls "$out" | wc -l)
echo "$host seed(s) on a host device, $both on both kinds, $steps steps each:" \
  "$failed failed, $(( $(date +%s) - start )) s"
[ "$failed" -eq 0 ] && rmdir "$out"
[ "$failed" -eq 0 ]
