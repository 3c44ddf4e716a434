#!/usr/bin/env bash
# The .NET declarations' test under Mono: builds Vemtcpip.dll, the example, the
# README's C# block and the test program, runs the exchanges (the example's
# and the block's output among them) against the library, then has C
# compilers check the records' layouts against vemtcpip.h: this process's
# (64-bit) under the host's compiler and under 64-bit Windows' (LLP64; an
# AnyCPU host there lays the records out as here), and the one computed for
# 4-byte pointers (32-bit Windows).
# VEMTCPIP_HOST_PRELOAD, when set, is preloaded into the exchanges' run only.
#   run_dotnet_tests.sh MCS MONO LIBRARY_DIR WORKDIR CC [CC32 [CC64_WINDOWS]]
set -euo pipefail
mcs=$1 mono=$2 library_dir=$3 work=$4 cc=$5 cc32=${6:-} cc64w=${7:-}
here=$(cd "$(dirname "$0")/dotnet" && pwd)
include=$(cd "$here/../../include" && pwd)

rm -rf "$work"
mkdir -p "$work"
cd "$work"
"$mcs" -warnaserror+ -target:library -out:Vemtcpip.dll "$here/Vemtcpip.cs" "$here/VemtcpipHosts.cs" "$here/VemtcpipSma.cs"
cp "$here/Vemtcpip.dll.config" .
"$mcs" -warnaserror+ -r:Vemtcpip.dll -out:Example.exe "$here/example/Example.cs"
# The README's C# block as written, in a program of its own, with the test's
# port for its 4001 (VEMTCPIP_README_PORT).
readme_block=$(awk '$0 == "```csharp" {on = 1; next} on && $0 == "```" {exit} on {print}' "$here/../../README.md")
[ -n "$readme_block" ] || { echo "run_dotnet_tests.sh: the README has no csharp block" >&2; exit 1; }
{
  echo 'using System; using System.Text; using Vemtcpip;'
  echo 'static class ReadmeBlock {'
  echo '    static readonly ushort Port = ushort.Parse(Environment.GetEnvironmentVariable("VEMTCPIP_README_PORT"));'
  echo '    static void Main() {'
  sed 's/\b4001\b/Port/' <<<"$readme_block"
  echo '    }'
  echo '}'
} >ReadmeBlock.cs
"$mcs" -warnaserror+ -r:Vemtcpip.dll -out:ReadmeBlock.exe ReadmeBlock.cs
"$mcs" -warnaserror+ -r:Vemtcpip.dll -r:System.Core.dll -out:VemtcpipTest.exe "$here/tests/VemtcpipTest.cs"
"$mcs" -warnaserror+ -r:Vemtcpip.dll -r:System.Core.dll -out:VemtcpipSmaTest.exe "$here/tests/VemtcpipSmaTest.cs"

status=0
LD_LIBRARY_PATH=$library_dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} LD_PRELOAD=${VEMTCPIP_HOST_PRELOAD:-} \
    "$mono" --debug VemtcpipTest.exe || status=1
# The SMA calls against the tool's simulated scale ($VEMTCPIP_TOOL) and the reference one.
LD_LIBRARY_PATH=$library_dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} LD_PRELOAD=${VEMTCPIP_HOST_PRELOAD:-} \
    VEMTCPIP_REFERENCE_SCALE="$here/../../tests/sma/reference_scale.py" "$mono" --debug VemtcpipSmaTest.exe || status=1

layout() {  # pointer size, compiler
    "$mono" VemtcpipTest.exe --layout "$1" >"layout$1.c"
    if "$2" -std=c11 -fsyntax-only -I "$include" -I "${VEMTCPIP_GENERATED_INCLUDE:?}" "layout$1.c"; then
        echo "ok   layout with $1-byte pointers matches vemtcpip.h under $2"
    else
        echo "FAIL layout with $1-byte pointers under $2"; status=1
    fi
}
layout 8 "$cc"
if [ -n "$cc64w" ]; then layout 8 "$cc64w"; else echo "skip layout under 64-bit Windows: no x86_64 mingw compiler"; fi
if [ -n "$cc32" ]; then layout 4 "$cc32"; else echo "skip layout with 4-byte pointers: no 32-bit compiler"; fi
exit $status
