#!/usr/bin/env bash
# The SDK zip, unpacked, holds what a Windows host needs for both
# architectures and nothing of a debug build: per architecture the stripped
# DLL for that machine with its version resource and the Vista minimum in its
# header, the .def, mingw's and MSVC's import libraries for that machine; the
# CMake package that picks the architecture; and the header, which compiles
# under both mingw compilers in every C and C++ mode and refuses another
# structure packing.
#   check_sdk.sh SDK_DIR VERSION
set -euo pipefail
sdk=$1 version=$2
fail() { echo "check_sdk: FAILED: $*" >&2; exit 1; }

for f in include/vemtcpip.h include/vemtcpip_version.h lib/cmake/vemtcpip/vemtcpipConfig.cmake \
         lib/cmake/vemtcpip/vemtcpipConfigVersion.cmake README.txt share/doc/vemtcpip/LICENSE; do
  [ -s "$sdk/$f" ] || fail "$f is missing"
done
grep -q "Windows Vista or newer" "$sdk/README.txt" || fail "README.txt does not name the minimum Windows"
here=$(dirname "$0")
IFS=. read -r major minor patch <<<"$version"
declare -A prefix=([x86]=i686-w64-mingw32 [x64]=x86_64-w64-mingw32)
declare -A machine=([x86]='IMAGE_FILE_MACHINE_I386 (0x14C)' [x64]='IMAGE_FILE_MACHINE_AMD64 (0x8664)')
declare -A format=([x86]=pei-i386 [x64]=pei-x86-64)
# x86 names carry cdecl's leading underscore, x64 names none.
declare -A mangle=([x86]=_ [x64]=)
summary=
for arch in x86 x64; do
  for f in bin/$arch/VEMTCPIP.dll lib/$arch/VEMTCPIP.def lib/$arch/libVEMTCPIP.dll.a lib/$arch/VEMTCPIP.lib \
           lib/$arch/cmake/vemtcpip/vemtcpipConfig.cmake lib/$arch/pkgconfig/vemtcpip.pc; do
    [ -s "$sdk/$f" ] || fail "$f is missing"
  done
  dll=$sdk/bin/$arch/VEMTCPIP.dll
  tools=${prefix[$arch]}
  "$tools-objdump" -f "$dll" | grep -q "file format ${format[$arch]}" || fail "bin/$arch/VEMTCPIP.dll is not ${format[$arch]}"
  # Stripped: no symbol table and no debug sections.
  "$tools-objdump" -h "$dll" | grep -q '\.debug' && fail "bin/$arch: the DLL has debug sections"
  [ "$("$tools-objdump" -t "$dll" | grep -c '^\[')" -eq 0 ] || fail "bin/$arch: the DLL has a symbol table"
  header=$("$tools-objdump" -p "$dll")
  # The README names every system DLL the DLL imports.
  imported_dlls=$(sed -n 's/^\s*DLL Name: \(.*\)\.dll$/\1/Ip' <<<"$header")
  [ -n "$imported_dlls" ] || fail "bin/$arch: no imported DLL read from the PE header"
  for imported in $imported_dlls; do
    grep -qiw "$imported" "$sdk/README.txt" || fail "README.txt does not name $imported, which bin/$arch/VEMTCPIP.dll imports"
  done
  for want in 'MajorOSystemVersion\s+6$' 'MinorOSystemVersion\s+0$' 'MajorSubsystemVersion\s+6$' 'MinorSubsystemVersion\s+0$'; do
    grep -Eq "^$want" <<<"$header" || fail "bin/$arch: the PE header lacks $want"
  done

  # The version resource, as a resource compiler reads it back.
  rc=$("$tools-windres" -i "$dll" -O rc)
  for want in "FILEVERSION $major, $minor, $patch, 0" "PRODUCTVERSION $major, $minor, $patch, 0" \
              "VALUE \"FileVersion\", \"$version\"" "VALUE \"ProductVersion\", \"$version\"" \
              'VALUE "OriginalFilename", "VEMTCPIP.dll"' 'VALUE "ProductName", "vemtcpip"' \
              'VALUE "CompanyName", "the vemtcpip developers"' 'VALUE "FileDescription"'; do
    grep -qF "$want" <<<"$rc" || fail "bin/$arch: the version resource lacks: $want"
  done

  # Both import libraries: this machine only, the functions of the .def (the
  # 23 and the extension's) by their C names.
  exports=$(sed -n 's/^ *\([A-Za-z_]*\) @[0-9]*$/\1/p' "$sdk/lib/$arch/VEMTCPIP.def" | sort)
  [ "$exports" = "$(sort "$here/../foundation/expected_exports.txt")" ] ||
    fail "lib/$arch: the .def does not name exactly the exported functions"
  for implib in VEMTCPIP.lib libVEMTCPIP.dll.a; do
    headers=$(llvm-readobj --file-headers "$sdk/lib/$arch/$implib")
    grep -qF "${machine[$arch]}" <<<"$headers" || fail "lib/$arch/$implib is not for ${machine[$arch]}"
    grep 'Machine:' <<<"$headers" | grep -qvF "${machine[$arch]}" && fail "lib/$arch/$implib holds members for another machine"
    imports=$(llvm-nm "$sdk/lib/$arch/$implib" 2>/dev/null | sed -n "s/.* __imp_${mangle[$arch]}\([A-Za-z_]*\)\$/\1/p" | sort -u)
    [ "$imports" = "$exports" ] || fail "lib/$arch/$implib does not import exactly the .def's functions"
  done

  cmake -DCOMPILER="$tools-gcc-posix" -DCXX_COMPILER="$tools-g++-posix" \
    "-DINCLUDE_DIRS=$sdk/include" -DWORK_DIR="$sdk/../header_check_$arch" \
    -P "$here/../packaging/check_header.cmake" >/dev/null || fail "the header under $tools's compilers"
  summary+=" $arch $(stat -c %s "$dll") bytes;"
done
echo "check_sdk: VEMTCPIP.dll $version:$summary import libraries, PE header and header checked"
