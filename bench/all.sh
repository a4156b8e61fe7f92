#!/usr/bin/env bash
# make bench: every part, then every target of the parts in one list (each
# with its figure, its floor or limit and its ratio); exits 1 when a target
# is missed or a part failed.
#
#   bench/all.sh BIN_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${1:?usage: bench/all.sh BIN_DIR}" && pwd)
work=$(mktemp -d /tmp/zrv-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
export ZRV_TARGETS=$work/targets
: >"$ZRV_TARGETS"
status=0
"$bin/zrv_bench" --benchmark_out="$work/zrv_bench.json" --benchmark_out_format=json || status=1
"$here/targets.sh" zrv_bench "$work/zrv_bench.json" || status=1
"$here/starts.sh" "$bin" || status=1
"$here/wine_commands.sh" "$bin" || status=1
"$here/wine_starts.sh" "$bin" || status=1
"$here/targets.sh" print "$ZRV_TARGETS" || status=1
exit $status
