#!/usr/bin/env bash
# Cross-builds VEMTCPIP.dll (Release) with mingw-w64 for 32-bit and 64-bit
# Windows and writes the SDK zip that holds both:
#   bin/x86/VEMTCPIP.dll, bin/x64/VEMTCPIP.dll       the DLLs, stripped
#   lib/x86/, lib/x64/                               VEMTCPIP.def, VEMTCPIP.lib (MSVC),
#                                                    libVEMTCPIP.dll.a (mingw), CMake package, .pc
#   lib/cmake/vemtcpip/                              the CMake package that picks the architecture
#   include/, share/                                 the header, the bindings, the documents
#   scripts/windows-sdk.sh [BUILD_DIR]   (build/windows unless said)
# Prints the zip's path last. Needs what `scripts/install-deps.sh test` installs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${1:-build/windows}
jobs=${VEMTCPIP_TEST_JOBS:-$(nproc)}
[ "$jobs" -gt 4 ] && jobs=4

declare -A toolchain=([x86]=mingw-i686 [x64]=mingw-x86_64)
for arch in x86 x64; do
  cmake -S . -B "$out/$arch" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/${toolchain[$arch]}.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DVEMTCPIP_BUILD_TESTS=OFF -DVEMTCPIP_BUILD_TOOLS=OFF \
    -DVEMTCPIP_BUILD_BENCH=OFF -DCMAKE_INSTALL_BINDIR="bin/$arch" -DCMAKE_INSTALL_LIBDIR="lib/$arch" >/dev/null
  cmake --build "$out/$arch" -j "$jobs" >&2
done
version=$(sed -n 's/^#define VEMTCPIP_VERSION_STRING "\(.*\)"$/\1/p' "$out/x86/include/vemtcpip_version.h")
name=vemtcpip-$version-windows
rm -rf "$out/stage" "$out/$name.zip" && mkdir -p "$out/stage"
# The two installs share include/ and share/, which are the same files.
for arch in x86 x64; do
  cmake --install "$out/$arch" --prefix "$out/stage/$name" --strip >/dev/null
done
mkdir -p "$out/stage/$name/lib/cmake/vemtcpip"
cp src/platform/win32/sdk/README.txt "$out/stage/$name/"
cp src/platform/win32/sdk/vemtcpipConfig.cmake src/platform/win32/sdk/vemtcpipConfigVersion.cmake \
   "$out/stage/$name/lib/cmake/vemtcpip/"
(cd "$out/stage" && cmake -E tar cf "../$name.zip" --format=zip "$name")
echo "$out/$name.zip"
