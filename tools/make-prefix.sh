#!/usr/bin/env bash
# Makes a fresh Wine device: a WINEARCH=win32 prefix with the null graphics
# driver and no Mono or Gecko, the Windows programs and stand-in libraries of
# BIN installed in C:\device\windows, the card C:\device\Storage Card, and
# REGFILE (a handset's registry and the device key, e.g. from
# zrv_wine_registry) imported.
#
#   make-prefix.sh PREFIX BIN [REGFILE]
#
# PREFIX must not exist yet, or be empty. The script waits for the prefix's
# wineserver to end before it returns, so it leaves nothing running; a caller
# that wants a server kept warm starts its own afterwards (wineserver -p).
set -euo pipefail
if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: $0 PREFIX BIN [REGFILE]" >&2
  exit 2
fi
prefix=$1 bin=$2 regfile=${3:-}
case $prefix in /*) ;; *) prefix=$PWD/$prefix ;; esac
if [ -e "$prefix" ] && [ -n "$(ls -A "$prefix")" ]; then
  echo "$0: $prefix exists and is not empty" >&2
  exit 2
fi
for f in zrvwatch.exe zrvcell.exe coredll.dll aygshell.dll ril.dll; do
  [ -f "$bin/$f" ] || { echo "$0: $bin/$f is missing (build the Windows programs first)" >&2; exit 2; }
done
[ -z "$regfile" ] || [ -f "$regfile" ] || { echo "$0: no file $regfile" >&2; exit 2; }

export WINEPREFIX=$prefix WINEARCH=win32 WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
# A line a phase: the whole takes some seconds.
say() { echo "make-prefix.sh: $* ..." >&2; }
mkdir -p "$prefix"
# The graphics driver is chosen before the first program starts.
cat >"$prefix/user.reg" <<'REG'
WINE REGISTRY Version 2
#arch=win32

[Software\\Wine\\Drivers]
"Graphics"="null"
REG
say "making the prefix (wineboot)"
wineboot -i >/dev/null 2>&1

say "installing the programs of $bin"
root=$prefix/drive_c/device
mkdir -p "$root/windows" "$root/Storage Card"
for f in zrvwatch.exe zrvcell.exe coredll.dll aygshell.dll ril.dll; do
  cp "$bin/$f" "$root/windows/$f"
done
wine reg add 'HKLM\Software\ZrvDevice\Cards' /v 'Storage Card' /t REG_SZ /d '' /f >/dev/null
if [ -n "$regfile" ]; then
  say "importing $regfile"
  wine reg import "$(winepath -w "$regfile")" >/dev/null 2>&1
fi
say "waiting for the prefix's wineserver to end"
wineserver -w
