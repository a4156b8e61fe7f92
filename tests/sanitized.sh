#!/usr/bin/env bash
# Runs the suite of a sanitized build (make test-sanitize). Any report fails it:
# a test's own, and one of any program a test started (the tools zrvdevice
# starts included), whose exit code alone a test may never see. Every report
# goes to a file in BUILD/sanitizer-reports/, which must stay empty.
# Usage: tests/sanitized.sh BUILD [ctest arguments]
set -euo pipefail
build=$(cd "$1" && pwd)
shift
reports="$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
# Tests run some programs as another user (a read-only device): their reports count too.
chmod 1777 "$reports"
common="halt_on_error=1:exitcode=86:log_path=$reports/report"
export ASAN_OPTIONS="$common:detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="$common:print_stacktrace=1"
export TSAN_OPTIONS="$common:second_deadlock_stack=1"
status=0
(cd "$build" && ctest --output-on-failure "$@") || status=$?
# A report says what it found; other lines a runtime may leave there (a leak
# check cut short by a kill -9 of its process) are shown but are no finding.
found=$(grep -lE 'SUMMARY: |ERROR: |runtime error: |WARNING: ThreadSanitizer' -r "$reports" | sort || true)
for f in $(find "$reports" -type f | sort); do
  echo "=== $f"
  cat "$f"
done
if [ -n "$found" ]; then
  echo "sanitizer reports: $(echo "$found" | wc -l), in $reports" >&2
  status=1
fi
exit $status
