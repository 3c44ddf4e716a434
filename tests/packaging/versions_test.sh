#!/usr/bin/env bash
# scripts/check-versions.sh must fail when any place says another version
# than project() of CMakeLists.txt: each case changes one place in a copy of
# the files it reads, and the check must fail naming that place. A copy left
# as it is must pass.
#   versions_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source=$(realpath "$1") work=$2
fail() { echo "versions_test: FAILED: $*" >&2; exit 1; }
files=(CMakeLists.txt CHANGELOG.md README.md debian/changelog scripts/check-versions.sh
       bindings/python/vemtcpip/__init__.py bindings/python/README.md bindings/dotnet/README.md)

fresh_copy() {
  rm -rf "$work" && mkdir -p "$work"
  for f in "${files[@]}"; do mkdir -p "$work/$(dirname "$f")" && cp "$source/$f" "$work/$f"; done
}

fresh_copy
bash "$work/scripts/check-versions.sh" >/dev/null || fail "the unchanged copy does not pass"
version=$(sed -n 's/^project(vemtcpip VERSION \([0-9.]*\) .*/\1/p' "$work/CMakeLists.txt")

# file | sed expression that makes it say another version | what the failure names
cases=(
  "CMakeLists.txt|s/^project(vemtcpip VERSION [0-9.]* /project(vemtcpip VERSION 9.8.7 /|not all say 9.8.7"
  "CHANGELOG.md|0,/^## .*/s//## Unreleased/|CHANGELOG.md's top section"
  "CHANGELOG.md|0,/^## \(.*\) — [0-9-]*$/s//## \1 — 2020-01-01/|of 2020-01-01"
  "debian/changelog|1s/($version)/(9.8.7)/|debian/changelog's top entry is 9.8.7"
  "debian/changelog|0,/^ -- /s/  [A-Z][a-z][a-z], .*$/  Sun, 05 Jan 2031 12:00:00 +0000/|top entry is of 2031-01-05"
  "bindings/python/vemtcpip/__init__.py|s/^__version__ = .*/__version__ = \"9.8.7\"/|__version__ is 9.8.7"
  "README.md|0,/vemtcpip-$version-/s//vemtcpip-9.8.7-/|a README names vemtcpip-9.8.7"
  "README.md|0,/libvemtcpip\.so\.$version/s//libvemtcpip.so.9.8.7/|a README names libvemtcpip.so.9.8.7"
  "README.md|0,/libvemtcpip1_${version}_/s//libvemtcpip1_9.8.7_/|a README names vemtcpip1_9.8.7"
)
for case in "${cases[@]}"; do
  IFS='|' read -r file expression expected <<<"$case"
  fresh_copy
  sed -i "$expression" "$work/$file"
  cmp -s "$source/$file" "$work/$file" && fail "the case '$expression' changed nothing in $file"
  if out=$(bash "$work/scripts/check-versions.sh" 2>&1); then
    fail "$file changed by '$expression' passed the check"
  fi
  grep -qF "$expected" <<<"$out" || fail "$file changed by '$expression': the check said '$out', not '$expected'"
done

# Artefacts: a header and a library file name of another version.
fresh_copy
printf '#define VEMTCPIP_VERSION_STRING "9.8.7"\n' >"$work/vemtcpip_version.h"
touch "$work/libvemtcpip.so.9.8.7"
out=$(bash "$work/scripts/check-versions.sh" "$work/vemtcpip_version.h" "$work/libvemtcpip.so.9.8.7" 2>&1) &&
  fail "artefacts of 9.8.7 passed the check"
grep -q "vemtcpip_version.h says 9.8.7" <<<"$out" && grep -q "libvemtcpip.so.9.8.7 is not the library of $version" <<<"$out" ||
  fail "the check said '$out' of artefacts of 9.8.7"

# A DLL whose version resource says another version (Mono's mcs writes one
# from the assembly's attributes), and one that says this version.
if command -v mcs >/dev/null; then
  for said in 9.8.7 "$version"; do
    printf '[assembly: System.Reflection.AssemblyFileVersion("%s")]\n' "$said" >"$work/version.cs"
    mcs -target:library -out:"$work/v$said.dll" "$work/version.cs" >/dev/null
  done
  bash "$work/scripts/check-versions.sh" "$work/v$version.dll" >/dev/null || fail "a DLL of $version failed the check"
  out=$(bash "$work/scripts/check-versions.sh" "$work/v9.8.7.dll" 2>&1) && fail "a DLL of 9.8.7 passed the check"
  grep -q "v9.8.7.dll: fixed 9.8.7.0" <<<"$out" && grep -q "v9.8.7.dll: FileVersion 9.8.7" <<<"$out" ||
    fail "the check said '$out' of a DLL of 9.8.7"
else
  echo "versions_test: no DLL checked (needs mcs)"
fi
echo "versions_test: ${#cases[@]} changed places and the artefacts of another version fail the check"
