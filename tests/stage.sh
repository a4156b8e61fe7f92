#!/usr/bin/env bash
# The stages of make test, run side by side by one make (see the Makefile).
#   tests/stage.sh run DIR NAME COMMAND...  runs COMMAND with its output in
#       DIR/NAME.log, printed whole when it ends (so stages never interleave),
#       and its times (wall and CPU) in DIR/NAME.time;
#   tests/stage.sh times DIR  prints each stage's time, in the order they began.
set -uo pipefail
case ${1:-} in
run)
  dir=$2 name=$3
  shift 3
  begin=$(date +%s.%N)
  "$@" >"$dir/$name.log" 2>&1
  status=$?
  # The CPU seconds of the stage's processes (user and system), from the shell's own count.
  # (`times` in this shell itself: in a pipe it would count a subshell's.)
  times >"$dir/$name.cpu"
  cpu=$(tail -1 "$dir/$name.cpu" | awk '{ split($1, u, /[ms]/); split($2, s, /[ms]/);
    printf "%.0f", u[1] * 60 + u[2] + s[1] * 60 + s[2] }')
  echo "$name $begin $(date +%s.%N) $status $cpu" >"$dir/$name.time"
  {
    flock 9
    echo "=== $name"
    cat "$dir/$name.log"
    [ "$status" = 0 ] || echo "=== $name FAILED (exit $status)"
  } 9>"$dir/print.lock"
  exit "$status"
  ;;
times)
  dir=$2
  echo
  echo "== make test: each stage's wall time and the CPU time of its processes (load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)) =="
  first=$(cat "$dir/begin")
  sort -k2 -n "$dir"/*.time | awk -v first="$first" '
    { printf "%-12s from %6.1f s to %6.1f s: %6.1f s, %5d CPU s%s\n", $1, $2 - first, $3 - first,
        $3 - $2, $5, $4 == 0 ? "" : "  FAILED"; if ($3 > last) last = $3; cpu += $5 }
    END { printf "%-12s %6.1f s, %5d CPU s\n", "all", last - first, cpu }'
  ;;
*)
  echo "usage: $0 run DIR NAME COMMAND... | times DIR" >&2
  exit 2
  ;;
esac
