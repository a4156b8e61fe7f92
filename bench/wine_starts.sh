#!/usr/bin/env bash
# A Wine device's starts against their floors:
#  1. a warm start of the state tool (the device's wineserver running) against
#     a Win32 floor, a program of the same prefix and server that reads one
#     value (zrv_start_floor_win32.exe), pair by pair, both run with `wine` in
#     the device's environment;
#  2. `play --wine morning` (a fresh Wine device, its prefix made first)
#     against `play morning` on a fresh host device, the prefix's making
#     (`init --wine`, timed alone) taken off.
# Its targets go to the list of bench/targets.sh ($ZRV_TARGETS). It ends the
# servers of the devices it made.
#
#   bench/wine_starts.sh BIN_DIR [PAIRS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/targets.sh"

bin=$(cd "${1:?usage: bench/wine_starts.sh BIN_DIR [PAIRS]}" && pwd)
pairs=${2:-20}
floor_exe=$bin/../win32/zrv_start_floor_win32.exe
if ! command -v wine >/dev/null || [ ! -f "$floor_exe" ]; then
  echo "wine_starts.sh: no Wine or no Windows build; nothing measured"
  target "Wine: warm start / Win32 floor" "no Wine" - 2 s
  target "Wine: play --wine morning less the prefix's making / play morning" "no Wine" - 2 s
  exit 0
fi
work=$(mktemp -d /tmp/zrv-wine-starts-XXXXXX)
device=$work/phone
cleanup() {
  "$bin/zrvdevice" --device "$device" shutdown >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT


echo "== A Wine device: warm start against a Win32 floor, $pairs pairs =="
init=$(seconds "$bin/zrvdevice" --device "$device" init --wine)
echo "init --wine (the prefix's making): $init s"
cp "$floor_exe" "$device/prefix/drive_c/device/windows/"
"$bin/zrvdevice" --device "$device" start AppRunAtTime >/dev/null  # the server warm, the tool registered
# The device's environment, as its programs get it (device/wine's Environment).
run_wine=("$(command -v env)" -u DISPLAY -u WAYLAND_DISPLAY ZRV_DEVICE="$device" WINEPREFIX="$device/prefix"
  WINEARCH=win32 WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml=;uxtheme=" HOME="$device/home" LD_PRELOAD="$device/\$LIB/zrvclock.so"
  ZRV_CLOCK_FILE="$device/clock" FONTCONFIG_SYSROOT="$device/fonts" FONTCONFIG_FILE=/fonts.conf
  "$(command -v wine)")
out=$("$bin/zrv_pairs" "$pairs" "${run_wine[@]}" 'C:\device\windows\zrvwatch.exe' AppRunAtTime -- \
  "${run_wine[@]}" 'C:\device\windows\zrv_start_floor_win32.exe')
read -r start_ms start_cpu < <(awk '/^A:/ { print $3, $6 }' <<<"$out")
read -r floor_ms floor_cpu < <(awk '/^B:/ { print $3, $6 }' <<<"$out")
ratio=$(awk '/^ratio/ { print $4 }' <<<"$out")
echo "warm start $start_ms ms (CPU $start_cpu ms), Win32 floor $floor_ms ms (CPU $floor_cpu ms): ratio $ratio"
target "Wine: warm start / Win32 floor" "$start_ms" "$floor_ms" 2 ms "$ratio"
"$bin/zrvdevice" --device "$device" shutdown >/dev/null

echo
echo "== play --wine morning against play morning =="
host_play=$(seconds "$bin/zrvdevice" play morning)
wine_play=$(seconds "$bin/zrvdevice" play --wine morning)
less=$(awk -v w="$wine_play" -v i="$init" 'BEGIN { printf "%.3f", w - i }')
echo "play morning $host_play s; play --wine morning $wine_play s, $less s without the prefix's making ($init s)"
target "Wine: play --wine morning less the prefix's making / play morning" "$less" "$host_play" 2 s
