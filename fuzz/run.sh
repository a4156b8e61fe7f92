#!/usr/bin/env bash
# Runs each fuzzer of a fuzz build briefly (make fuzz), from its corpus in
# fuzz/corpus/NAME/; inputs found new go to BUILD/corpus/NAME/, a failing one
# to BUILD/fuzz-failures/ (replay: BUILD/bin/NAME_fuzz FILE).
# Usage: fuzz/run.sh BUILD [SECONDS each]
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-4}
here=$(cd "$(dirname "$0")" && pwd)
failures="$build/fuzz-failures"
mkdir -p "$failures"
status=0
for corpus in "$here"/corpus/*/; do
  name=$(basename "$corpus")
  mkdir -p "$build/corpus/$name"
  log="$build/fuzz-$name.log"
  if "$build/bin/${name}_fuzz" "$build/corpus/$name" "$corpus" -max_total_time="$seconds" \
       -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$failures/$name-" \
       >"$log" 2>&1; then
    echo "fuzz $name: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs, no failure"
  else
    echo "fuzz $name: FAILED (log: $log)" >&2
    tail -40 "$log" >&2
    status=1
  fi
done
exit $status
