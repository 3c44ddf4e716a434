#!/usr/bin/env bash
# Hosts built the ways the README tells, against loopback scales played by the
# installed vemtcp: the README's own blocks (host.c, scale_server.cpp and the
# build commands, run as written with build/demo standing for this build), a
# find_package project, a pkg-config compile line and an add_subdirectory
# project, all against `cmake --install` into a scratch prefix.
#   consumers.sh BUILD_DIR SOURCE_DIR WORK_DIR
set -euo pipefail
build=$(realpath "$1") source=$(realpath "$2") work=$3
rm -rf "$work" && mkdir -p "$work" && work=$(realpath "$work")
here=$source/tests/packaging
vemtcp=$work/prefix/bin/vemtcp
# shellcheck source=host_kit.sh
. "$here/host_kit.sh"

readme=$work/readme
extract_readme "$source/README.md" "$readme"
mkdir -p "$readme/build" && ln -s "$build" "$readme/build/demo"

echo "--- install into $work/prefix"
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log"
lib=$work/prefix/lib
[ "$(readlink "$lib/libvemtcpip.so")" = libvemtcpip.so.1 ] || fail "libvemtcpip.so is not a link to libvemtcpip.so.1"
[ -f "$lib/$(readlink "$lib/libvemtcpip.so.1")" ] || fail "libvemtcpip.so.1 is not a link to the library"
readelf -d "$lib/libvemtcpip.so.1" | grep -q 'SONAME.*\[libvemtcpip.so.1\]' || fail "SONAME"
for f in include/vemtcpip.h include/vemtcpip_version.h lib/pkgconfig/vemtcpip.pc \
         lib/cmake/vemtcpip/vemtcpipConfig.cmake lib/cmake/vemtcpip/vemtcpipConfigVersion.cmake \
         share/doc/vemtcpip/LICENSE bin/vemtcp; do
  [ -e "$work/prefix/$f" ] || fail "$f is not installed"
done
[ "$("$vemtcp" --version)" = "vemtcp $(pkg-config --modversion "$lib/pkgconfig/vemtcpip.pc")" ] ||
  fail "vemtcp --version and vemtcpip.pc name different versions"

echo "--- the README's build commands, as written"
(cd "$readme" && bash -euo pipefail build.sh) >"$work/readme-build.log" 2>&1 ||
  { cat "$work/readme-build.log" >&2; fail "the README's build commands"; }
run_host readme_host "$readme/host"
run_server readme_scale_server "$readme/scale_server"

echo "--- the README's Try block, as written"
# It names its ports; a test elsewhere on them would make it fail for nothing.
for port in 4001 5001; do
  (: </dev/tcp/127.0.0.1/$port) 2>/dev/null && fail "127.0.0.1:$port is in use; the README's Try block needs it"
done
(cd "$readme" && timeout -k 5 120 bash -euo pipefail try.sh) >"$work/readme-try.log" 2>&1 ||
  { cat "$work/readme-try.log" >&2; fail "the README's Try block"; }
# The host got the weight; the server got it too, and its scale got the OK.
for want in '127.0.0.1 sent 15 bytes: ST,+001.250kg' '127.0.0.1 sent: ST,+001.250kg' '4F 4B 0D 0A'; do
  grep -qF "$want" "$work/readme-try.log" || { cat "$work/readme-try.log" >&2; fail "the Try block printed no '$want'"; }
done
echo "consumers: the README's Try block ran"

echo "--- find_package(vemtcpip)"
cmake -S "$here/find_package" -B "$work/find_package" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DHOST_SOURCE="$readme/host.c" >"$work/find_package.log" 2>&1 || { cat "$work/find_package.log" >&2; fail "find_package"; }
cmake --build "$work/find_package" >>"$work/find_package.log" 2>&1 || { cat "$work/find_package.log" >&2; fail "find_package build"; }
run_host find_package_host "$work/find_package/host"
# Same major version only: a host that asks for 2.0 is refused.
if cmake -S "$here/find_package" -B "$work/find_package_2" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
     -DHOST_SOURCE="$readme/host.c" -DWANTED_VERSION=2.0 >"$work/find_package_2.log" 2>&1; then
  fail "find_package(vemtcpip 2.0) accepted version 1"
fi

echo "--- pkg-config"
export PKG_CONFIG_PATH=$lib/pkgconfig
# shellcheck disable=SC2046
cc "$readme/host.c" -o "$work/pkg_config_host" $(pkg-config --cflags --libs vemtcpip) \
  -Wl,-rpath,"$(pkg-config --variable=libdir vemtcpip)"
run_host pkg_config_host "$work/pkg_config_host"

echo "--- add_subdirectory"
cmake -S "$here/add_subdirectory" -B "$work/add_subdirectory" -G Ninja -DVEMTCPIP_SOURCE="$source" \
  -DHOST_SOURCE="$readme/host.c" >"$work/add_subdirectory.log" 2>&1 || { cat "$work/add_subdirectory.log" >&2; fail "add_subdirectory"; }
cmake --build "$work/add_subdirectory" -j 4 >>"$work/add_subdirectory.log" 2>&1 ||
  { cat "$work/add_subdirectory.log" >&2; fail "add_subdirectory build"; }
run_host add_subdirectory_host "$work/add_subdirectory/host"
# The host's install: nothing of vemtcpip unless VEMTCPIP_INSTALL asks, and
# then the library and its development files, never the pages or the tool.
cmake --install "$work/add_subdirectory" --prefix "$work/host_prefix" >/dev/null
[ "$(cd "$work/host_prefix" && find . -type f -o -type l | sort)" = "./bin/host" ] ||
  fail "a host's install without VEMTCPIP_INSTALL holds more than its host: $(cd "$work/host_prefix" && find . ! -type d)"
cmake "$work/add_subdirectory" -DVEMTCPIP_INSTALL=ON >>"$work/add_subdirectory.log" 2>&1 ||
  { cat "$work/add_subdirectory.log" >&2; fail "add_subdirectory with VEMTCPIP_INSTALL=ON"; }
rm -rf "$work/host_prefix"
cmake --install "$work/add_subdirectory" --prefix "$work/host_prefix" >/dev/null
for f in bin/host lib/libvemtcpip.so.1 include/vemtcpip.h lib/cmake/vemtcpip/vemtcpipConfig.cmake; do
  [ -e "$work/host_prefix/$f" ] || fail "a host's install with VEMTCPIP_INSTALL=ON lacks $f"
done
for f in share/man bin/vemtcp; do
  [ -e "$work/host_prefix/$f" ] && fail "a host's install with VEMTCPIP_INSTALL=ON holds $f"
done
echo "consumers: all passed"
