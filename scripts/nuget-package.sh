#!/usr/bin/env bash
# The NuGet package of the .NET declarations, Vemtcpip.VERSION.nupkg, written
# with standard tools (no NuGet client, no network):
#   lib/net45/Vemtcpip.dll (+ .dll.config)  the managed assembly, built with
#                                           Mono's mcs from bindings/dotnet,
#                                           versioned as the project
#   runtimes/win-x86/native/VEMTCPIP.dll    the DLLs of the Windows SDK zip
#   runtimes/win-x64/native/VEMTCPIP.dll    (scripts/windows-sdk.sh)
#   runtimes/linux-x64/native/libvemtcpip.so.1   LINUX_LIBRARY, stripped
#   Vemtcpip.nuspec, README.md and the package's OPC parts
# The version, description and project URL come from CMakeLists.txt. Prints
# the package's path last.
#   scripts/nuget-package.sh SDK_ZIP LINUX_LIBRARY OUT_DIR [MCS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sdk_zip=$(realpath "$1") linux_library=$(realpath "$2") out=$3 mcs=${4:-mcs}
fail() { echo "nuget-package: FAILED: $*" >&2; exit 1; }

version=$(sed -n 's/^project(vemtcpip VERSION \([0-9]*\.[0-9]*\.[0-9]*\) .*/\1/p' "$root/CMakeLists.txt")
url=$(sed -n 's/^set(VEMTCPIP_PROJECT_URL "\([^"]*\)".*/\1/p' "$root/CMakeLists.txt")
copyright=$(grep -m1 '^Copyright (c) ' "$root/LICENSE")
[ -n "$version" ] && [ -n "$url" ] && [ -n "$copyright" ] || fail "no version, project URL or copyright line"
id=Vemtcpip
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
package=$stage/package
mkdir -p "$package/lib/net45" "$package/runtimes/win-x86/native" "$package/runtimes/win-x64/native" \
         "$package/runtimes/linux-x64/native" "$package/_rels" "$package/package/services/metadata/core-properties"

# The managed assembly, with the project's version in its metadata and in
# its Win32 version resource.
cat >"$stage/AssemblyInfo.cs" <<EOF
using System.Reflection;
[assembly: AssemblyTitle("Vemtcpip")]
[assembly: AssemblyDescription("vemtcpip for .NET hosts: TCP/IP communication with weighing and label scales")]
[assembly: AssemblyCompany("the vemtcpip developers")]
[assembly: AssemblyProduct("vemtcpip")]
[assembly: AssemblyCopyright("$copyright")]
[assembly: AssemblyVersion("$version.0")]
[assembly: AssemblyFileVersion("$version")]
[assembly: AssemblyInformationalVersion("$version")]
EOF
"$mcs" -warnaserror+ -optimize+ -target:library -out:"$package/lib/net45/Vemtcpip.dll" \
  "$root"/bindings/dotnet/*.cs "$stage/AssemblyInfo.cs" >&2
cp "$root/bindings/dotnet/Vemtcpip.dll.config" "$package/lib/net45/"
cp "$root/bindings/dotnet/README.md" "$package/README.md"

unzip -q "$sdk_zip" -d "$stage/sdk"
for arch in x86 x64; do
  dll=$(find "$stage/sdk" -path "*/bin/$arch/VEMTCPIP.dll" | head -1)
  [ -n "$dll" ] || fail "$1 has no bin/$arch/VEMTCPIP.dll"
  cp "$dll" "$package/runtimes/win-$arch/native/VEMTCPIP.dll"
done
cp "$linux_library" "$package/runtimes/linux-x64/native/libvemtcpip.so.1"
strip --strip-unneeded "$package/runtimes/linux-x64/native/libvemtcpip.so.1"

cat >"$package/$id.nuspec" <<EOF
<?xml version="1.0" encoding="utf-8"?>
<package xmlns="http://schemas.microsoft.com/packaging/2013/05/nuspec.xsd">
  <metadata>
    <id>$id</id>
    <version>$version</version>
    <title>vemtcpip</title>
    <authors>the vemtcpip developers</authors>
    <owners>the vemtcpip developers</owners>
    <license type="expression">MIT</license>
    <projectUrl>$url</projectUrl>
    <readme>README.md</readme>
    <description>TCP/IP communication with weighing and label scales for .NET hosts: the records, callbacks and the 23 functions of vemtcpip.h, with the native library for 32-bit and 64-bit Windows and 64-bit Linux.</description>
    <copyright>$copyright</copyright>
    <tags>scale weighing label point-of-sale tcp native</tags>
    <dependencies>
      <group targetFramework=".NETFramework4.5" />
    </dependencies>
  </metadata>
</package>
EOF
# The parts that make the zip an Open Packaging Conventions package, as a
# NuGet client writes them.
cat >"$package/[Content_Types].xml" <<'EOF'
<?xml version="1.0" encoding="utf-8"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">
  <Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml" />
  <Default Extension="psmdcp" ContentType="application/vnd.openxmlformats-package.core-properties+xml" />
  <Default Extension="nuspec" ContentType="application/octet" />
  <Default Extension="dll" ContentType="application/octet" />
  <Default Extension="config" ContentType="application/octet" />
  <Default Extension="md" ContentType="application/octet" />
  <Default Extension="1" ContentType="application/octet" />
</Types>
EOF
properties=package/services/metadata/core-properties/$id.psmdcp
cat >"$package/_rels/.rels" <<EOF
<?xml version="1.0" encoding="utf-8"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
  <Relationship Type="http://schemas.microsoft.com/packaging/2010/07/manifest" Target="/$id.nuspec" Id="R1" />
  <Relationship Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties" Target="/$properties" Id="R2" />
</Relationships>
EOF
cat >"$package/$properties" <<EOF
<?xml version="1.0" encoding="utf-8"?>
<coreProperties xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/" xmlns="http://schemas.openxmlformats.org/package/2006/metadata/core-properties">
  <dc:creator>the vemtcpip developers</dc:creator>
  <dc:description>vemtcpip for .NET hosts</dc:description>
  <dc:identifier>$id</dc:identifier>
  <version>$version</version>
  <keywords>scale weighing label point-of-sale tcp native</keywords>
</coreProperties>
EOF

mkdir -p "$out"
nupkg=$(realpath "$out")/$id.$version.nupkg
rm -f "$nupkg"
# One time for every entry, names sorted: the zip tells nothing of when it was made.
(cd "$package" && find . -type f | sed 's|^\./||' | LC_ALL=C sort >"$stage/list" &&
  cmake -E tar cf "$nupkg" --format=zip --mtime=2000-01-01 --files-from="$stage/list")
echo "$nupkg"
