#!/usr/bin/env bash
# The SDK zip, unpacked, holds what a Windows host needs and nothing of a
# debug build: the stripped DLL with its version resource, the .def, mingw's
# and MSVC's import libraries for i386, and the header, which compiles in
# every C and C++ mode and refuses another structure packing.
#   check_sdk.sh SDK_DIR VERSION
set -euo pipefail
sdk=$1 version=$2
fail() { echo "check_sdk: FAILED: $*" >&2; exit 1; }

for f in bin/VEMTCPIP.dll lib/VEMTCPIP.def lib/libVEMTCPIP.dll.a lib/VEMTCPIP.lib include/vemtcpip.h \
         include/vemtcpip_version.h lib/cmake/vemtcpip/vemtcpipConfig.cmake share/doc/vemtcpip/LICENSE; do
  [ -s "$sdk/$f" ] || fail "$f is missing"
done
dll=$sdk/bin/VEMTCPIP.dll

# Stripped: no symbol table and no debug sections.
i686-w64-mingw32-objdump -h "$dll" | grep -q '\.debug' && fail "the DLL has debug sections"
[ "$(i686-w64-mingw32-objdump -t "$dll" | grep -c '^\[')" -eq 0 ] || fail "the DLL has a symbol table"

# The version resource, as a resource compiler reads it back.
IFS=. read -r major minor patch <<<"$version"
rc=$(i686-w64-mingw32-windres -i "$dll" -O rc)
for want in "FILEVERSION $major, $minor, $patch, 0" "PRODUCTVERSION $major, $minor, $patch, 0" \
            "VALUE \"FileVersion\", \"$version\"" "VALUE \"ProductVersion\", \"$version\"" \
            'VALUE "OriginalFilename", "VEMTCPIP.dll"' 'VALUE "ProductName", "vemtcpip"' \
            'VALUE "CompanyName", "the vemtcpip developers"' 'VALUE "FileDescription"'; do
  grep -qF "$want" <<<"$rc" || fail "the version resource lacks: $want"
done

# Both import libraries: i386, the 23 functions of the .def, by their cdecl names.
exports=$(sed -n 's/^ *\([A-Za-z_]*\) @[0-9]*$/\1/p' "$sdk/lib/VEMTCPIP.def" | sort)
[ "$(wc -l <<<"$exports")" -eq 23 ] || fail "the .def does not name 23 functions"
for implib in VEMTCPIP.lib libVEMTCPIP.dll.a; do
  headers=$(llvm-readobj --file-headers "$sdk/lib/$implib")
  grep -q 'IMAGE_FILE_MACHINE_I386 (0x14C)' <<<"$headers" || fail "$implib is not for i386"
  grep -qv 'Machine: IMAGE_FILE_MACHINE_I386' <<<"$(grep 'Machine:' <<<"$headers")" &&
    fail "$implib holds members for another machine"
  imports=$(llvm-nm "$sdk/lib/$implib" 2>/dev/null | sed -n 's/.* __imp__\([A-Za-z_]*\)$/\1/p' | sort -u)
  [ "$imports" = "$exports" ] || fail "$implib does not import exactly the .def's functions"
done

here=$(dirname "$0")
cmake -DCOMPILER=i686-w64-mingw32-gcc-posix -DCXX_COMPILER=i686-w64-mingw32-g++-posix \
  "-DINCLUDE_DIRS=$sdk/include" -DWORK_DIR="$sdk/../header_check" \
  -P "$here/../packaging/check_header.cmake" >/dev/null || fail "the header under mingw's compilers"
echo "check_sdk: $(stat -c %s "$dll") bytes VEMTCPIP.dll $version, two i386 import libraries, header checked"
