#!/usr/bin/env bash
# The NuGet package as a .NET developer's tools read it: exactly the files
# of its layout, each native library of its runtime's machine (the Linux one
# stripped), the nuspec's metadata (id, version, licence, project URL,
# authors, description, readme), the OPC parts that name every file's type
# and the manifest, every version it carries (scripts/check-versions.sh), and
# under Mono a host built on the package's assembly alone that calls the
# package's Linux library through the assembly's dllmap.
#   nupkg.sh NUPKG WORK_DIR [MCS [MONO]]
set -euo pipefail
nupkg=$(realpath "$1") work=$2 mcs=${3:-mcs} mono=${4:-mono}
root=$(cd "$(dirname "$0")/../.." && pwd)
fail() { echo "nupkg: FAILED: $*" >&2; exit 1; }
rm -rf "$work" && mkdir -p "$work/unpacked" && work=$(realpath "$work")
unzip -q "$nupkg" -d "$work/unpacked"
cd "$work/unpacked"

expected='README.md
Vemtcpip.nuspec
[Content_Types].xml
_rels/.rels
lib/net45/Vemtcpip.dll
lib/net45/Vemtcpip.dll.config
package/services/metadata/core-properties/Vemtcpip.psmdcp
runtimes/linux-x64/native/libvemtcpip.so.1
runtimes/win-x64/native/VEMTCPIP.dll
runtimes/win-x86/native/VEMTCPIP.dll'
found=$(find . -type f | sed 's|^\./||' | LC_ALL=C sort)
[ "$found" = "$expected" ] || fail "the layout differs: $(diff <(echo "$expected") <(echo "$found") | grep '^[<>]' | tr '\n' ' ')"

# path | what `file` must say of it
machines=(
  "runtimes/win-x86/native/VEMTCPIP.dll|PE32 executable (DLL)*Intel 80386*"
  "runtimes/win-x64/native/VEMTCPIP.dll|PE32+ executable (DLL)*x86-64*"
  "runtimes/linux-x64/native/libvemtcpip.so.1|ELF 64-bit LSB shared object, x86-64*, stripped"
  "lib/net45/Vemtcpip.dll|*Mono/.Net assembly*"
)
for entry in "${machines[@]}"; do
  path=${entry%%|*} pattern=${entry#*|}
  what=$(file -b "$path")
  # shellcheck disable=SC2053
  [[ $what == $pattern ]] || fail "$path is '$what'"
done

version=$(sed -n 's/^project(vemtcpip VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")
url=$(sed -n 's/^set(VEMTCPIP_PROJECT_URL "\([^"]*\)".*/\1/p' "$root/CMakeLists.txt")
python3 - "$version" "$url" <<'PY' || fail "the package's metadata"
import os, sys
import xml.etree.ElementTree as ET
version, url = sys.argv[1:]
ns = {"n": "http://schemas.microsoft.com/packaging/2013/05/nuspec.xsd"}
meta = ET.parse("Vemtcpip.nuspec").getroot().find("n:metadata", ns)
text = lambda name: (meta.findtext(f"n:{name}", default="", namespaces=ns) or "").strip()
for name, wanted in (("id", "Vemtcpip"), ("version", version), ("projectUrl", url), ("readme", "README.md")):
    assert text(name) == wanted, f"<{name}> is '{text(name)}', not '{wanted}'"
licence = meta.find("n:license", ns)
assert licence is not None and licence.get("type") == "expression" and licence.text == "MIT", "the licence is not the expression MIT"
for name in ("authors", "description", "copyright"):
    assert text(name), f"<{name}> is empty"
assert os.path.isfile(text("readme")), "the readme is not in the package"
# Every file's extension has a content type, and the manifest relationship names the nuspec.
types = ET.parse("[Content_Types].xml").getroot()
extensions = {d.get("Extension") for d in types}
for folder, _, files in os.walk("."):
    for f in files:
        if f != "[Content_Types].xml":
            assert f.rsplit(".", 1)[-1] in extensions, f"{f} has no content type"
targets = {r.get("Type").rsplit("/", 1)[-1]: r.get("Target") for r in ET.parse("_rels/.rels").getroot()}
assert targets.get("manifest") == "/Vemtcpip.nuspec", targets
assert os.path.isfile("." + targets["core-properties"]), targets
PY
bash "$root/scripts/check-versions.sh" "$nupkg"

# A host on the package alone: the assembly from lib/, the library from runtimes/.
cat >"$work/PackageHost.cs" <<'EOF'
using System;
using Vemtcpip;
static class PackageHost
{
    static int Main()
    {
        var info = new byte[7];
        info[1] = 42;
        int kept = Native.GetLibraryInfo(info);
        Console.WriteLine("assembly {0}, GetLibraryInfo {1}: {2}", typeof(Native).Assembly.GetName().Version,
                          kept, string.Join(",", info));
        return kept == 42 && info[2] == 2 && info[6] == 9 ? 0 : 1;
    }
}
EOF
cp lib/net45/Vemtcpip.dll lib/net45/Vemtcpip.dll.config "$work/"
"$mcs" -warnaserror+ -r:"$work/Vemtcpip.dll" -out:"$work/PackageHost.exe" "$work/PackageHost.cs"
out=$(LD_LIBRARY_PATH=$work/unpacked/runtimes/linux-x64/native "$mono" "$work/PackageHost.exe") ||
  fail "the host on the package: $out"
[[ $out == "assembly $version.0, "* ]] || fail "the host on the package says '$out'"
echo "nupkg: $(basename "$nupkg"): layout, machines, metadata and versions hold; $out"
