#!/usr/bin/env bash
# Builds VEMTCPIP.dll and its Windows test host with mingw-w64 (i686), then
# runs the host's table of exchanges under Wine against scales that the Linux
# side plays on loopback. Closes with "windows: N passed, M failed".
# Needs what `scripts/install-deps.sh test` installs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
cross=build/windows
linux=build-windows-linux
jobs=${VEMTCPIP_TEST_JOBS:-$(nproc)}
[ "$jobs" -gt 4 ] && jobs=4

for tool in cmake ninja timeout i686-w64-mingw32-g++-posix i686-w64-mingw32-windres i686-w64-mingw32-objdump \
            wine wineboot wineserver; do
  if ! command -v "$tool" >/dev/null; then
    echo "test-windows: $tool is missing; scripts/install-deps.sh test installs it" >&2
    exit 1
  fi
done

echo "--- windows: cross build of VEMTCPIP.dll"
cmake -S . -B "$cross" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEMTCPIP_BUILD_TESTS=OFF -DVEMTCPIP_BUILD_TOOLS=OFF \
  -DVEMTCPIP_BUILD_BENCH=OFF >/dev/null
cmake --build "$cross" --target vemtcpip vemtcpip_socket_start_fails -j "$jobs"
echo "--- windows: cross build of the test host"
cmake -S tests/windows/host -B "$cross/host" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$cross/host" -j "$jobs"
echo "--- windows: the Linux side"
cmake -S tests/windows/driver -B "$linux" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$linux" -j "$jobs"

# A 32-bit prefix of our own, quiet, with no display (CI has none) and
# without the Mono and Gecko installers that a first start would offer.
export WINEPREFIX="$root/$cross/wineprefix" WINEARCH=win32 WINEDEBUG=-all DISPLAY=
export WINEDLLOVERRIDES="mscoree,mshtml="
unset WAYLAND_DISPLAY
ready="$WINEPREFIX/.vemtcpip-ready"
boot_wine() {
  rm -rf "$WINEPREFIX"
  # A first start on a fresh machine can take minutes.
  timeout -k 10 900 wineboot -i >"$cross/wineboot.log" 2>&1 && timeout -k 10 300 wineserver -w
}
if [ ! -f "$ready" ]; then
  echo "--- windows: first start of Wine in $WINEPREFIX"
  if ! boot_wine && ! boot_wine; then
    echo "test-windows: Wine did not start; see $cross/wineboot.log" >&2
    tail -20 "$cross/wineboot.log" >&2 || true
    exit 1
  fi
  touch "$ready"
fi

echo "--- windows: the test host under Wine"
mkdir -p "$cross/run"
status=0
"$linux/windows_scale_driver" --wine wine --host "$cross/host/host.exe" \
  --dll "$root/$cross/src/VEMTCPIP.dll" --failing-dll "$root/$cross/src/VEMTCPIP_SOCKET_START_FAILS.dll" \
  --objdump i686-w64-mingw32-objdump --expected-exports tests/foundation/expected_exports.txt \
  --work-dir "$root/$cross/run" || status=$?
# Our prefix's server ends by itself a moment after its last program.
timeout -k 5 60 wineserver -w || true
exit $status
