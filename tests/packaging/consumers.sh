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
scale_pid=

fail() { echo "consumers: FAILED: $*" >&2; exit 1; }
stop_scale() { if [ -n "$scale_pid" ]; then kill "$scale_pid" 2>/dev/null || true; wait "$scale_pid" 2>/dev/null || true; fi; scale_pid=; }
trap stop_scale EXIT

# The README's fenced blocks, by language: c, cpp and sh.
extract() { awk -v lang="$1" '$0 == "```" lang {on = 1; next} on && $0 == "```" {exit} on {print}' "$source/README.md"; }
readme=$work/readme
mkdir -p "$readme/build"
extract c >"$readme/host.c"
extract cpp >"$readme/scale_server.cpp"
extract sh >"$readme/build.sh"
for f in host.c scale_server.cpp build.sh; do [ -s "$readme/$f" ] || fail "README has no block for $f"; done
ln -s "$build" "$readme/build/demo"

# Starts `vemtcp scale ARGS...` on an ephemeral port and sets $port.
start_scale() {
  "$work/prefix/bin/vemtcp" --json scale "$@" >"$work/scale.log" 2>&1 &
  scale_pid=$!
  port=
  for _ in $(seq 100); do
    port=$(sed -n 's/.*"event":"listening".*"port":\([0-9]*\).*/\1/p' "$work/scale.log" | head -1)
    [ -n "$port" ] && return 0
    sleep 0.1
  done
  cat "$work/scale.log" >&2
  fail "the scale did not start"
}
answer='ST,+001.250kg'
# Runs a host against a fresh answering scale; it must get the answer.
run_host() {
  local name=$1; shift
  start_scale 127.0.0.1:0 --answer "$answer\\r\\n"
  timeout 30 "$@" 127.0.0.1 "$port" >"$work/$name.log" 2>&1 || { cat "$work/$name.log" >&2; fail "$name did not get its answer"; }
  grep -q "$answer" "$work/$name.log" || { cat "$work/$name.log" >&2; fail "$name printed no answer"; }
  stop_scale
  echo "consumers: $name got its answer"
}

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

echo "--- the README's build commands, as written"
(cd "$readme" && bash -euo pipefail build.sh) >"$work/readme-build.log" 2>&1 ||
  { cat "$work/readme-build.log" >&2; fail "the README's build commands"; }
run_host readme_host "$readme/host"
# The server example: a scale connects to it, sends, and must get "OK".
start_scale 127.0.0.1:0
stop_scale  # its port, now free, is the server's
timeout 60 "$readme/scale_server" 127.0.0.1 "$port" >"$work/readme_server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do grep -q OnListen "$work/readme_server.log" && break; sleep 0.1; done
timeout 30 "$work/prefix/bin/vemtcp" scale "127.0.0.1:$port" --connect --silent --send "$answer\\r\\n" \
  >"$work/readme_server_scale.log" 2>&1 || true
wait "$server_pid" || { cat "$work/readme_server.log" "$work/readme_server_scale.log" >&2; fail "scale_server"; }
grep -q "OK" "$work/readme_server_scale.log" || { cat "$work/readme_server_scale.log" >&2; fail "the scale got no OK"; }
echo "consumers: readme scale_server answered its scale"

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
export PKG_CONFIG_PATH=$work/prefix/lib/pkgconfig
[ "$(pkg-config --modversion vemtcpip)" = "$(sed -n 's/#define VEMTCPIP_VERSION_STRING "\(.*\)"/\1/p' "$work/prefix/include/vemtcpip_version.h")" ] ||
  fail "vemtcpip.pc and the header name different versions"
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
echo "consumers: all passed"
