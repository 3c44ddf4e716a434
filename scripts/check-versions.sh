#!/usr/bin/env bash
# The release's version is set once, in project() of CMakeLists.txt. Every
# other place that says it is checked against that one here: in the tree the
# changelog's top section (with a date), debian/changelog's top entry (same
# date), the Python package's __version__ and the file names the READMEs
# give; and every artefact named on the
# command line, by what it is:
#   *.deb         the package's Version
#   *.whl         the file name and METADATA's Version
#   *.nupkg       the file name, the nuspec's <version>, the managed
#                 assembly's version and each runtimes/*/native DLL's
#   *.dll         the version resource: the fixed numbers and the strings
#   *.so.*        the file's name ends in the version
#   *.h           VEMTCPIP_VERSION_STRING
#   an executable `FILE --version` ends in the version
#   scripts/check-versions.sh [ARTEFACT...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
failed=0
fail() { echo "check-versions: $*" >&2; failed=1; }

version=$(sed -n 's/^project(vemtcpip VERSION \([0-9]*\.[0-9]*\.[0-9]*\) .*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || { echo "check-versions: CMakeLists.txt's project() names no version" >&2; exit 1; }

top=$(grep -m1 '^## ' "$root/CHANGELOG.md")
[[ $top =~ ^"## $version — "([0-9]{4}-[0-9]{2}-[0-9]{2})$ ]] ||
  fail "CHANGELOG.md's top section is '$top', not '## $version — YYYY-MM-DD'"
released=${BASH_REMATCH[1]:-}
# The top entry's heading and trailer lines, as dpkg-parsechangelog reads them.
debian_version=$(sed -n '1s/^vemtcpip (\([^)]*\)).*/\1/p' "$root/debian/changelog")
[ "$debian_version" = "$version" ] || fail "debian/changelog's top entry is $debian_version"
debian_date=$(date -u -d "$(sed -n '0,/^ -- /s/^ -- .*>  //p' "$root/debian/changelog")" +%F)
[ "$debian_date" = "$released" ] || fail "debian/changelog's top entry is of $debian_date, CHANGELOG.md's of $released"
python_version=$(sed -n 's/^__version__ = "\(.*\)"$/\1/p' "$root/bindings/python/vemtcpip/__init__.py")
[ "$python_version" = "$version" ] || fail "the Python package's __version__ is $python_version"
# The file names the READMEs' commands and tables give.
while IFS= read -r named; do
  [[ $named == *"$version"* ]] || fail "a README names $named"
done < <(grep -rhoE '(vemtcpip-|libvemtcpip\.so\.|vemtcp[a-z0-9-]*_|Vemtcpip\.)[0-9]+\.[0-9]+\.[0-9]+' \
           "$root/README.md" "$root"/bindings/*/README.md)

# pe_versions DLL...: per DLL, its fixed file and product versions and its
# FileVersion and ProductVersion strings, one line each.
pe_versions() {
  python3 - "$@" <<'PY'
import struct, sys
for path in sys.argv[1:]:
    data = open(path, "rb").read()
    at = data.find(struct.pack("<I", 0xFEEF04BD))
    if at < 0:
        print(f"{path}: no version resource")
        continue
    file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<4I", data, at + 8)
    numbers = lambda ms, ls: f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"
    print(f"{path}: fixed {numbers(file_ms, file_ls)} {numbers(product_ms, product_ls)}")
    for key in ("FileVersion", "ProductVersion"):
        name = (key + "\0").encode("utf-16-le")
        start = data.find(name, at)
        if start < 0:
            print(f"{path}: no {key}")
            continue
        start = (start + len(name) + 3) & ~3  # the value starts on a 32-bit boundary
        end = start
        while data[end:end + 2] != b"\0\0":
            end += 2
        print(f"{path}: {key} {data[start:end].decode('utf-16-le')}")
PY
}
check_dlls() {
  local line
  while read -r line; do
    case $line in
      *": fixed $version.0 $version.0" | *": FileVersion $version" | *": ProductVersion $version") ;;
      *) fail "$line" ;;
    esac
  done < <(pe_versions "$@")
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for artefact in "$@"; do
  name=$(basename "$artefact")
  case $name in
    *.deb)
      got=$(dpkg-deb -f "$artefact" Version)
      [ "$got" = "$version" ] || fail "$name is version $got" ;;
    *.whl)
      [[ $name == vemtcpip-$version-* ]] || fail "$name is not named for $version"
      got=$(unzip -p "$artefact" '*.dist-info/METADATA' | sed -n 's/^Version: //p')
      [ "$got" = "$version" ] || fail "$name's METADATA says version $got" ;;
    *.nupkg)
      [[ $name == *.$version.nupkg ]] || fail "$name is not named for $version"
      got=$(unzip -p "$artefact" '*.nuspec' | sed -n 's|.*<version>\(.*\)</version>.*|\1|p')
      [ "$got" = "$version" ] || fail "$name's nuspec says version $got"
      rm -rf "$scratch/nupkg" && unzip -q "$artefact" -d "$scratch/nupkg"
      mapfile -t dlls < <(find "$scratch/nupkg" -name '*.dll' | sort)
      [ ${#dlls[@]} -gt 0 ] || fail "$name holds no DLL"
      check_dlls "${dlls[@]}" ;;
    *.dll)
      check_dlls "$artefact" ;;
    *.so.*)
      [[ $name == *.so.$version ]] || fail "$name is not the library of $version" ;;
    *.h)
      got=$(sed -n 's/^#define VEMTCPIP_VERSION_STRING "\(.*\)"$/\1/p' "$artefact")
      [ "$got" = "$version" ] || fail "$artefact says $got" ;;
    *)
      got=$("$artefact" --version)
      [[ $got == *" $version" ]] || fail "$name --version says '$got'" ;;
  esac
done
[ $failed = 0 ] || { echo "check-versions: FAILED: not all say $version" >&2; exit 1; }
echo "check-versions: $# artefacts and the tree say $version"
