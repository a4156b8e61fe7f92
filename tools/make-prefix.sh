#!/usr/bin/env bash
# Makes a fresh Wine prefix as `zrvdevice init --wine` makes a Wine device's,
# by that command (one maker of prefixes): a WINEARCH=win32 prefix with the
# null graphics driver and no Mono or Gecko, the Windows programs, stand-in
# libraries and agent installed in C:\device\windows, the card
# C:\device\Storage Card, a fresh handset's registry and figures; then
# REGFILE (a handset's registry and the device key, e.g. from
# zrv_wine_registry) imported.
#
#   make-prefix.sh PREFIX BIN [REGFILE]
#
# BIN is the Windows build folder of the zrvdevice that makes the prefix
# (BIN/../bin/zrvdevice). PREFIX must not exist yet, or be empty. The
# prefix's wineserver has ended when the script returns, so it leaves nothing
# running; a caller that wants a server kept warm starts its own afterwards
# (wineserver -p).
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
for f in zrvwatch.exe zrvcell.exe coredll.dll aygshell.dll ril.dll zrvagent.exe; do
  [ -f "$bin/$f" ] || { echo "$0: $bin/$f is missing (build the Windows programs first)" >&2; exit 2; }
done
zrvdevice=$(cd "$bin/.." && pwd)/bin/zrvdevice
[ -x "$zrvdevice" ] || { echo "$0: no $zrvdevice beside $bin" >&2; exit 2; }
[ -z "$regfile" ] || [ -f "$regfile" ] || { echo "$0: no file $regfile" >&2; exit 2; }

# The device is made beside PREFIX, so that its prefix moves into place
# whole; the rest of the device (its clock, its database) goes.
mkdir -p "$(dirname "$prefix")"
device=$(mktemp -d "$(dirname "$prefix")/.make-prefix.XXXXXX")
trap '"$zrvdevice" --device "$device" shutdown >/dev/null 2>&1 || true; rm -rf "$device"' EXIT
"$zrvdevice" --device "$device" init --wine >/dev/null
if [ -n "$regfile" ]; then
  echo "make-prefix.sh: importing $regfile ..." >&2
  "$zrvdevice" --device "$device" reg import "$regfile"
fi
"$zrvdevice" --device "$device" shutdown
rmdir "$prefix" 2>/dev/null || true
mv "$device/prefix" "$prefix"
