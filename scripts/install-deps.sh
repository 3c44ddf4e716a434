#!/usr/bin/env bash
# Installs what the project needs from Debian's packages, only what is missing.
#   scripts/install-deps.sh demo   the library, the command-line tool and the pages
#   scripts/install-deps.sh test   also the tests, the sanitizers' runtimes,
#                                  the Windows cross build and Wine
set -euo pipefail

profile=${1:-test}
# What the build uses, nothing more: GoogleTest's CMake package loads its
# GoogleMock targets only where they are installed, and the benchmarks time
# themselves. pkg-config: the README builds hosts with it.
packages=(cmake ninja-build g++ pkg-config libcli11-dev nlohmann-json3-dev)
# toml++ reads vemtcp's shop file (header-only there).
packages+=(libtomlplusplus-dev)
# The reference pages, man vemtcp among them: asciidoctor renders them, man-db shows them.
packages+=(asciidoctor man-db)
if [ "$profile" = test ]; then
  # binutils: nm reads the shared library's exports.
  # iproute2: the echo probe's tests make a network namespace of their own.
  packages+=(libgtest-dev binutils iproute2
             g++-mingw-w64-i686 binutils-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64
             clang lld dpkg-dev file llvm unzip)  # header under clang, MSVC import library, .debs, SDK zip
  # The bindings' tests: pytest, mypy, and pip with Debian's build backend; Mono.
  packages+=(python3-pytest python3-pip python3-venv python3-setuptools python3-wheel python3-mypy
             mono-mcs mono-runtime)
  # socat: a client this project did not write talks to the simulated SMA scale.
  packages+=(socat)
  # groff checks the reference pages.
  packages+=(groff-base)
  # The 64-bit ARM build and its tests under the emulator (scripts/test-aarch64.sh);
  # googletest: its source, built for that target.
  packages+=(g++-aarch64-linux-gnu libc6-dev-arm64-cross qemu-user-static googletest)
  # The Debian packages: dpkg-buildpackage with debhelper; lintian and
  # devscripts' hardening-check check them. ccache shares the objects of the
  # build types' trees.
  packages+=(build-essential debhelper devscripts lintian ccache)
  # Wine with what it recommends: the Windows test host is run under that set;
  # wine64 runs the 64-bit one (wine only recommends it).
  wine_packages=(wine wine32:i386 wine64)
fi

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

wine_packages=(${wine_packages[@]+"${wine_packages[@]}"})
if [ ${#wine_packages[@]} -gt 0 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  as_root dpkg --add-architecture i386
fi

missing_of() {
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}
mapfile -t missing < <(missing_of "${packages[@]}")
mapfile -t missing_wine < <(missing_of ${wine_packages[@]+"${wine_packages[@]}"})

if [ ${#missing[@]} -gt 0 ] || [ ${#missing_wine[@]} -gt 0 ]; then
  echo "installing: ${missing[*]} ${missing_wine[*]}"
  as_root apt-get update -q
  install() { as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$@"; }
  [ ${#missing[@]} -gt 0 ] && install --no-install-recommends "${missing[@]}"
  [ ${#missing_wine[@]} -gt 0 ] && install "${missing_wine[@]}"
fi
exit 0
