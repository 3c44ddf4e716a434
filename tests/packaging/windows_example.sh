#!/usr/bin/env bash
# The SDK zip's example host, built from the unpacked zip alone as its own
# comment tells (mingw-w64, once with each import library) and run under Wine
# against a scale that vemtcp plays on loopback: it must print the answer.
#   windows_example.sh SDK_DIR VEMTCP WORK_DIR
# Wine runs in build/windows/wineprefix, the prefix scripts/test-windows.sh
# starts; a fresh one is started here if that has not run.
set -euo pipefail
sdk=$(realpath "$1") vemtcp=$(realpath "$2") work=$3
root=$(cd "$(dirname "$0")/../.." && pwd)
rm -rf "$work" && mkdir -p "$work" && work=$(realpath "$work")
# shellcheck source=host_kit.sh
. "$root/tests/packaging/host_kit.sh"

example=$sdk/share/doc/vemtcpip/examples/windows_host.c
[ -f "$example" ] || fail "the SDK has no examples/windows_host.c"
for f in bin/VEMTCPIP.dll lib/libVEMTCPIP.dll.a lib/VEMTCPIP.lib include/vemtcpip.h; do
  [ -f "$sdk/$f" ] || fail "the SDK has no $f"
done

echo "--- windows example: built from the SDK alone"
cd "$sdk"
# The commands of the example's own comment, warnings as errors.
i686-w64-mingw32-gcc -Wall -Wextra -Wpedantic -Werror "$example" -Iinclude -Llib -lVEMTCPIP -o "$work/host_mingw_lib.exe"
i686-w64-mingw32-gcc -Wall -Wextra -Wpedantic -Werror "$example" -Iinclude lib/VEMTCPIP.lib -o "$work/host_msvc_lib.exe"
cp bin/VEMTCPIP.dll "$work/"
cd "$root"

export WINEPREFIX=$root/build/windows/wineprefix WINEARCH=win32 WINEDEBUG=-all DISPLAY=
export WINEDLLOVERRIDES="mscoree,mshtml="
unset WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/.vemtcpip-ready" ]; then
  echo "--- windows example: first start of Wine in $WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  timeout -k 10 900 wineboot -i >"$work/wineboot.log" 2>&1 && timeout -k 10 300 wineserver -w ||
    { tail -20 "$work/wineboot.log" >&2; fail "Wine did not start"; }
  touch "$WINEPREFIX/.vemtcpip-ready"
fi

echo "--- windows example: under Wine, with each import library"
for exe in host_mingw_lib host_msvc_lib; do
  run_host "windows_$exe" wine "$work/$exe.exe"
done
timeout -k 5 60 wineserver -w || true
echo "windows example: both hosts got their answer"
