#!/usr/bin/env bash
# tests/packaging/nupkg.sh must refuse a NuGet package with a fault a
# packaging slip makes: each case changes one thing in a copy of a good
# package, and the check must fail naming it.
#   nupkg_faults.sh GOOD_NUPKG WORK_DIR
set -euo pipefail
good=$(realpath "$1") work=$2
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "nupkg_faults: FAILED: $*" >&2; exit 1; }
rm -rf "$work" && mkdir -p "$work" && work=$(realpath "$work")
name=$(basename "$good")

# what the case does, in the unpacked package => what the failure names
cases=(
  "mv runtimes/win-x86/native/VEMTCPIP.dll x && mv runtimes/win-x64/native/VEMTCPIP.dll runtimes/win-x86/native/ && mv x runtimes/win-x64/native/VEMTCPIP.dll => runtimes/win-x86/native/VEMTCPIP.dll is 'PE32+"
  "rm runtimes/linux-x64/native/libvemtcpip.so.1 => the layout differs: < runtimes/linux-x64/native/libvemtcpip.so.1"
  "cp /bin/true runtimes/linux-x64/native/libvemtcpip.so.1 => runtimes/linux-x64/native/libvemtcpip.so.1 is '"
  "sed -i 's|<license type=\"expression\">MIT</license>|<licenseUrl>https://example.org</licenseUrl>|' Vemtcpip.nuspec => the licence is not the expression MIT"
  "sed -i 's|<version>[^<]*</version>|<version>9.8.7</version>|' Vemtcpip.nuspec => <version> is '9.8.7'"
  "sed -i '/Extension=\"dll\"/d' '[Content_Types].xml' => VEMTCPIP.dll has no content type"
)
for case in "${cases[@]}"; do
  change=${case%% => *} expected=${case#* => }
  rm -rf "$work/case" && mkdir -p "$work/case/unpacked"
  unzip -q "$good" -d "$work/case/unpacked"
  (cd "$work/case/unpacked" && eval "$change")
  (cd "$work/case/unpacked" && find . -type f | sed 's|^\./||' | LC_ALL=C sort >../list &&
    cmake -E tar cf "$work/case/$name" --format=zip --files-from=../list)
  if out=$(bash "$here/nupkg.sh" "$work/case/$name" "$work/case/check" 2>&1); then
    fail "a package after '$change' passed the check"
  fi
  grep -qF "$expected" <<<"$out" || fail "after '$change' the check said '$out', not '$expected'"
done
echo "nupkg_faults: ${#cases[@]} faulty packages refused"
