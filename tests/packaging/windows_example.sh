#!/usr/bin/env bash
# The SDK zip's example host, built from the unpacked zip alone as its own
# comment tells (mingw-w64, for x86 and x64, once with each import library) and run under Wine
# against a scale that vemtcp plays on loopback: it must print the answer.
#   windows_example.sh SDK_DIR VEMTCP WORK_DIR
# Wine runs in build/windows/ARCH/wineprefix, the prefixes scripts/test-windows.sh
# starts; a fresh one is started here if that has not run.
set -euo pipefail
sdk=$(realpath "$1") vemtcp=$(realpath "$2") work=$3
root=$(cd "$(dirname "$0")/../.." && pwd)
rm -rf "$work" && mkdir -p "$work" && work=$(realpath "$work")
# shellcheck source=host_kit.sh
. "$root/tests/packaging/host_kit.sh"

example=$sdk/share/doc/vemtcpip/examples/windows_host.c
[ -f "$example" ] || fail "the SDK has no examples/windows_host.c"
declare -A compiler=([x86]=i686-w64-mingw32-gcc [x64]=x86_64-w64-mingw32-gcc)
declare -A winearch=([x86]=win32 [x64]=win64)
for arch in x86 x64; do
  for f in bin/$arch/VEMTCPIP.dll lib/$arch/libVEMTCPIP.dll.a lib/$arch/VEMTCPIP.lib include/vemtcpip.h; do
    [ -f "$sdk/$f" ] || fail "the SDK has no $f"
  done

  echo "--- windows example ($arch): built from the SDK alone"
  mkdir -p "$work/$arch"
  cd "$sdk"
  # The commands of the example's own comment, warnings as errors.
  "${compiler[$arch]}" -Wall -Wextra -Wpedantic -Werror "$example" -Iinclude -Llib/$arch -lVEMTCPIP \
    -o "$work/$arch/host_mingw_lib.exe"
  "${compiler[$arch]}" -Wall -Wextra -Wpedantic -Werror "$example" -Iinclude lib/$arch/VEMTCPIP.lib \
    -o "$work/$arch/host_msvc_lib.exe"
  cp bin/$arch/VEMTCPIP.dll "$work/$arch/"
  cd "$root"

  # The prefix scripts/test-windows.sh starts for this architecture, or a fresh one.
  export WINEPREFIX=$root/build/windows/$arch/wineprefix WINEARCH=${winearch[$arch]} WINEDEBUG=-all DISPLAY=
  export WINEDLLOVERRIDES="mscoree,mshtml="
  unset WAYLAND_DISPLAY
  if [ ! -f "$WINEPREFIX/.vemtcpip-ready" ]; then
    echo "--- windows example ($arch): first start of Wine in $WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    timeout -k 10 900 wineboot -i >"$work/wineboot.log" 2>&1 && timeout -k 10 300 wineserver -w ||
      { tail -20 "$work/wineboot.log" >&2; fail "Wine did not start"; }
    touch "$WINEPREFIX/.vemtcpip-ready"
  fi

  echo "--- windows example ($arch): under Wine, with each import library"
  for exe in host_mingw_lib host_msvc_lib; do
    run_host "windows_${arch}_$exe" wine "$work/$arch/$exe.exe"
  done
  timeout -k 5 60 wineserver -w || true
done
echo "windows example: the hosts of both architectures got their answer"
