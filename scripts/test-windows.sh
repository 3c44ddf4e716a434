#!/usr/bin/env bash
# Builds VEMTCPIP.dll (Release) and its SDK zip with mingw-w64 (i686), checks
# the zip (import libraries, version resource, stripped DLL, the header under
# every C and C++ mode), then runs under Wine a host built from the zip alone
# and the test host's table of exchanges against scales that the Linux side
# plays on loopback. Closes with "windows: N passed, M failed".
# Needs what `scripts/install-deps.sh test` installs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
cross=build/windows
linux=build-windows-linux
jobs=${VEMTCPIP_TEST_JOBS:-$(nproc)}
[ "$jobs" -gt 4 ] && jobs=4

for tool in cmake cpack ninja timeout unzip llvm-readobj clang lld-link i686-w64-mingw32-g++-posix i686-w64-mingw32-windres \
            i686-w64-mingw32-objdump wine wineboot wineserver; do
  if ! command -v "$tool" >/dev/null; then
    echo "test-windows: $tool is missing; scripts/install-deps.sh test installs it" >&2
    exit 1
  fi
done

echo "--- windows: cross build of VEMTCPIP.dll and its SDK zip"
cmake -S . -B "$cross" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DVEMTCPIP_BUILD_TESTS=OFF -DVEMTCPIP_BUILD_TOOLS=OFF \
  -DVEMTCPIP_BUILD_BENCH=OFF >/dev/null
cmake --build "$cross" -j "$jobs"
cmake --build "$cross" --target vemtcpip_socket_start_fails -j "$jobs"
(cd "$cross" && cpack -G ZIP >cpack.log) || { cat "$cross/cpack.log" >&2; exit 1; }
version=$(sed -n 's/^#define VEMTCPIP_VERSION_STRING "\(.*\)"$/\1/p' "$cross/include/vemtcpip_version.h")
rm -rf "$cross/sdk" && mkdir -p "$cross/sdk"
unzip -q "$cross/vemtcpip-$version-win32.zip" -d "$cross/sdk"
sdk=$cross/sdk/vemtcpip-$version-win32
bash tests/windows/check_sdk.sh "$sdk" "$version"

echo "--- windows: a host built from the SDK alone"
cmake -S tests/windows/consumer -B "$cross/consumer" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
  -DCMAKE_BUILD_TYPE=Release -Dvemtcpip_DIR="$root/$sdk/lib/cmake/vemtcpip" >/dev/null
cmake --build "$cross/consumer" -j "$jobs"
cp "$sdk/bin/VEMTCPIP.dll" "$cross/consumer/"
# The MSVC import library as an MSVC toolchain takes it (clang's MSVC target, lld-link).
clang --target=i686-pc-windows-msvc -ffreestanding -Wall -Wextra -Werror -I"$sdk/include" \
  -c tests/windows/consumer/msvc_probe.c -o "$cross/consumer/msvc_probe.obj"
lld-link /nologo /entry:probe_entry /subsystem:console /nodefaultlib "$cross/consumer/msvc_probe.obj" \
  "$sdk/lib/VEMTCPIP.lib" /out:"$cross/consumer/msvc_probe.exe"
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

status=0
echo "--- windows: the SDK's host under Wine, with each import library"
for exe in consumer consumer_msvc_lib msvc_probe; do
  if timeout -k 5 120 wine "$cross/consumer/$exe.exe"; then
    echo "windows: $exe passed"
  else
    echo "windows: $exe FAILED"
    status=1
  fi
done

echo "--- windows: the test host under Wine, with the SDK's DLL"
mkdir -p "$cross/run"
"$linux/windows_scale_driver" --wine wine --host "$cross/host/host.exe" \
  --dll "$root/$sdk/bin/VEMTCPIP.dll" --failing-dll "$root/$cross/src/VEMTCPIP_SOCKET_START_FAILS.dll" \
  --objdump i686-w64-mingw32-objdump --expected-exports tests/foundation/expected_exports.txt \
  --work-dir "$root/$cross/run" || status=$?
# Our prefix's server ends by itself a moment after its last program.
timeout -k 5 60 wineserver -w || true
exit $status
