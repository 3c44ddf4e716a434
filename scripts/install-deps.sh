#!/usr/bin/env bash
# Installs what the project needs from Debian's packages, only what is missing.
#   scripts/install-deps.sh demo   the library and the command-line tool
#   scripts/install-deps.sh test   also the tests, the sanitizers' runtimes,
#                                  the Windows cross build and Wine
set -euo pipefail

profile=${1:-test}
packages=(cmake ninja-build g++ pkg-config libcli11-dev nlohmann-json3-dev)
if [ "$profile" = test ]; then
  packages+=(libgtest-dev libgmock-dev libbenchmark-dev binutils
             g++-mingw-w64-i686 binutils-mingw-w64-i686 wine wine32:i386)
fi

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

needs_i386=no
for p in "${packages[@]}"; do [[ $p == *:i386 ]] && needs_i386=yes; done
if [ $needs_i386 = yes ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  as_root dpkg --add-architecture i386
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  as_root apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
exit 0
