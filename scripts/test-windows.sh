#!/usr/bin/env bash
# Builds VEMTCPIP.dll (Release) for 32-bit and 64-bit Windows with mingw-w64
# and the SDK zip that holds both (scripts/windows-sdk.sh), checks the zip
# (import libraries, version resource, PE header, stripped DLLs, the header
# under every C and C++ mode), then for each architecture runs under Wine
# (a 32-bit prefix) and wine64 (a 64-bit prefix) a host built from the zip
# alone and the test host's table of exchanges against scales that the Linux
# side plays on loopback. Closes with "windows: N passed, M failed" for each.
#   scripts/test-windows.sh [x86|x64 ...]   (both unless said)
# Needs what `scripts/install-deps.sh test` installs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
cross=build/windows
linux=build-windows-linux
jobs=${VEMTCPIP_TEST_JOBS:-$(nproc)}
[ "$jobs" -gt 4 ] && jobs=4
archs=("$@")
[ ${#archs[@]} -gt 0 ] || archs=(x86 x64)

declare -A toolchain=([x86]=mingw-i686 [x64]=mingw-x86_64)
declare -A prefix=([x86]=i686-w64-mingw32 [x64]=x86_64-w64-mingw32)
declare -A msvc=([x86]=i686-pc-windows-msvc [x64]=x86_64-pc-windows-msvc)
declare -A format=([x86]=pei-i386 [x64]=pei-x86-64)
declare -A winearch=([x86]=win32 [x64]=win64)

for tool in cmake ninja timeout unzip llvm-readobj llvm-nm clang lld-link wine wineboot wineserver \
            i686-w64-mingw32-g++-posix i686-w64-mingw32-windres i686-w64-mingw32-objdump \
            x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-windres x86_64-w64-mingw32-objdump; do
  if ! command -v "$tool" >/dev/null; then
    echo "test-windows: $tool is missing; scripts/install-deps.sh test installs it" >&2
    exit 1
  fi
done
if [ ! -x /usr/lib/wine/wine64 ]; then
  echo "test-windows: wine64 is missing; scripts/install-deps.sh test installs it" >&2
  exit 1
fi

echo "--- windows: cross build of VEMTCPIP.dll for x86 and x64 and the SDK zip"
zip=$(bash scripts/windows-sdk.sh "$cross" | tail -1)
version=$(sed -n 's/^#define VEMTCPIP_VERSION_STRING "\(.*\)"$/\1/p' "$cross/x86/include/vemtcpip_version.h")
rm -rf "$cross/sdk" && mkdir -p "$cross/sdk"
unzip -q "$zip" -d "$cross/sdk"
sdk=$cross/sdk/vemtcpip-$version-windows
bash tests/windows/check_sdk.sh "$sdk" "$version"

echo "--- windows: the Python package's Windows wheel, from the zip"
wheel=$(bash bindings/build_windows_wheel.sh "$zip" "$cross/wheel" | tail -1)
for dll in vemtcpip/_native/x86/VEMTCPIP.dll vemtcpip/_native/x64/VEMTCPIP.dll; do
  unzip -l "$wheel" | grep -q " $dll\$" || { echo "test-windows: $wheel has no $dll" >&2; exit 1; }
done
echo "windows: $(basename "$wheel") carries both DLLs"
bash scripts/check-versions.sh "$wheel" "$sdk/bin/x86/VEMTCPIP.dll" "$sdk/bin/x64/VEMTCPIP.dll"

echo "--- windows: the Linux side"
cmake -S tests/windows/driver -B "$linux" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$linux" -j "$jobs"

# Our prefixes, quiet, with no display (CI has none) and without the Mono
# and Gecko installers that a first start would offer.
export WINEDEBUG=-all DISPLAY= WINEDLLOVERRIDES="mscoree,mshtml="
unset WAYLAND_DISPLAY
boot_wine() {
  rm -rf "$WINEPREFIX"
  # A first start on a fresh machine can take minutes.
  timeout -k 10 900 wineboot -i >"$1" 2>&1 && timeout -k 10 300 wineserver -w
}

status=0
for arch in "${archs[@]}"; do
  tc=$root/cmake/${toolchain[$arch]}.cmake
  work=$cross/$arch
  echo "--- windows $arch: the DLL whose socket layer never starts"
  cmake --build "$work" --target vemtcpip_socket_start_fails -j "$jobs" >/dev/null

  echo "--- windows $arch: a host built from the SDK alone"
  cmake -S tests/windows/consumer -B "$work/consumer" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$tc" \
    -DCMAKE_BUILD_TYPE=Release -Dvemtcpip_DIR="$root/$sdk/lib/cmake/vemtcpip" >/dev/null
  cmake --build "$work/consumer" -j "$jobs" >/dev/null
  cp "$sdk/bin/$arch/VEMTCPIP.dll" "$work/consumer/"
  # The MSVC import library as an MSVC toolchain takes it (clang's MSVC target, lld-link).
  clang --target="${msvc[$arch]}" -ffreestanding -Wall -Wextra -Werror -I"$sdk/include" \
    -c tests/windows/consumer/msvc_probe.c -o "$work/consumer/msvc_probe.obj"
  lld-link /nologo /entry:probe_entry /subsystem:console /nodefaultlib "$work/consumer/msvc_probe.obj" \
    "$sdk/lib/$arch/VEMTCPIP.lib" /out:"$work/consumer/msvc_probe.exe"

  echo "--- windows $arch: cross build of the test host"
  cmake -S tests/windows/host -B "$work/host" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$tc" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$work/host" -j "$jobs" >/dev/null

  export WINEPREFIX="$root/$work/wineprefix" WINEARCH=${winearch[$arch]}
  if [ ! -f "$WINEPREFIX/.vemtcpip-ready" ]; then
    echo "--- windows $arch: first start of Wine in $WINEPREFIX"
    if ! boot_wine "$work/wineboot.log" && ! boot_wine "$work/wineboot.log"; then
      echo "test-windows: Wine ($arch) did not start; see $work/wineboot.log" >&2
      tail -20 "$work/wineboot.log" >&2 || true
      exit 1
    fi
    touch "$WINEPREFIX/.vemtcpip-ready"
  fi

  echo "--- windows $arch: the SDK's host under Wine, with each import library"
  for exe in consumer consumer_msvc_lib msvc_probe; do
    if timeout -k 5 120 wine "$work/consumer/$exe.exe"; then
      echo "windows $arch: $exe passed"
    else
      echo "windows $arch: $exe FAILED"
      status=1
    fi
  done

  echo "--- windows $arch: the test host under Wine, with the SDK's DLL"
  mkdir -p "$work/run"
  "$linux/windows_scale_driver" --wine wine --host "$work/host/host.exe" \
    --dll "$root/$sdk/bin/$arch/VEMTCPIP.dll" --failing-dll "$root/$work/src/VEMTCPIP_SOCKET_START_FAILS.dll" \
    --objdump "${prefix[$arch]}-objdump" --format "${format[$arch]}" \
    --expected-exports tests/foundation/expected_exports.txt --work-dir "$root/$work/run" || status=1
  # The prefix's server ends by itself a moment after its last program.
  timeout -k 5 60 wineserver -w || true
done
exit $status
