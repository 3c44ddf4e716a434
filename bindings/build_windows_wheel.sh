#!/usr/bin/env bash
# The Windows wheel of the Python package, from the Windows SDK zip: the
# wheel carries bin/x86/VEMTCPIP.dll and, where the zip has it,
# bin/x64/VEMTCPIP.dll (tagged py3-none-win32, or win32.win_amd64), and
# Python on Windows loads the one of its own word size. Offline, with any
# Python that has setuptools (Debian's python3-setuptools); prints the
# wheel's path.
#   build_windows_wheel.sh SDK_ZIP OUT_DIR [PYTHON]
set -euo pipefail
zip=$(realpath "$1") out=$2 python=${3:-/usr/bin/python3}
source=$(cd "$(dirname "$0")/python" && pwd)
# The project's address, as CMake has it unless given.
VEMTCPIP_PROJECT_URL=${VEMTCPIP_PROJECT_URL:-$(sed -n 's/^set(VEMTCPIP_PROJECT_URL "\([^"]*\)".*/\1/p' "$source/../../CMakeLists.txt")}
export VEMTCPIP_PROJECT_URL
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

unzip -q "$zip" -d "$scratch"
dll=$(find "$scratch" -path '*/bin/x86/VEMTCPIP.dll' | head -1)
[ -n "$dll" ] || { echo "build_windows_wheel.sh: $1 has no bin/x86/VEMTCPIP.dll" >&2; exit 1; }
mkdir -p "$out"
VEMTCPIP_WHEEL_NATIVE=$(dirname "$(dirname "$dll")") "$python" -m pip wheel -q --no-build-isolation --no-index \
  --no-deps -w "$out" "$source" >&2
ls "$out"/vemtcpip-*-py3-none-win32*.whl
