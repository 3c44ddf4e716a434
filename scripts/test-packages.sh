#!/usr/bin/env bash
# Builds the Linux packages (Release, Debian's paths) with CPack: the .debs of
# the runtime library, the development files and vemtcp. Checks what each
# holds, runs lintian on them (an error fails), unpacks them into a scratch
# root and builds the README's host on them with find_package and pkg-config,
# run against a loopback scale, and a downstream package whose dpkg-shlibdeps
# must find libvemtcpip1. In CI
# (CI=true, as root or with sudo) it also installs them with `apt install
# ./file.deb` as a host would, builds and runs the host on the system's copy,
# and removes them again.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=build/packages
jobs=${VEMTCPIP_TEST_JOBS:-$(nproc)}
[ "$jobs" -gt 4 ] && jobs=4

echo "--- packages: Release build with the prefix /usr"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DVEMTCPIP_BUILD_TESTS=OFF -DVEMTCPIP_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$jobs"
rm -f "$dir"/*.deb
(cd "$dir" && cpack -G DEB >cpack.log 2>&1) || { cat "$dir/cpack.log" >&2; exit 1; }

work=$root/$dir/check
rm -rf "$work" && mkdir -p "$work"
vemtcp=$work/root/usr/bin/vemtcp
# shellcheck source=../tests/packaging/host_kit.sh
. tests/packaging/host_kit.sh
extract_readme README.md "$work/readme"

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
version=$(sed -n 's/^#define VEMTCPIP_VERSION_STRING "\(.*\)"$/\1/p' "$dir/include/vemtcpip_version.h")
major=${version%%.*}
arch=$(dpkg --print-architecture)
runtime=$dir/libvemtcpip${major}_${version}_$arch.deb
dev=$dir/libvemtcpip-dev_${version}_$arch.deb
tool=$dir/vemtcp_${version}_$arch.deb
for deb in "$runtime" "$dev" "$tool"; do [ -f "$deb" ] || fail "$deb was not made"; done

# has DEB PATH...: the package holds every PATH; lacks DEB PATH...: none of them.
contents() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./|/|; s|/$||'; }
# The listing is read whole first: grep -q ends at its match, and the
# listing's writer, cut off, would fail the pipe.
has() { local deb=$1 list; shift; list=$(contents "$deb"); for p in "$@"; do grep -qx "$p" <<<"$list" || fail "$(basename "$deb") lacks $p"; done; }
lacks() { local deb=$1 list; shift; list=$(contents "$deb"); for p in "$@"; do grep -qx "$p" <<<"$list" && fail "$(basename "$deb") holds $p"; done; return 0; }
lib=/usr/lib/$multiarch
doc=/usr/share/doc
has "$runtime" "$lib/libvemtcpip.so.$major" "$lib/libvemtcpip.so.$version" \
  "$doc/libvemtcpip$major/copyright" "$doc/libvemtcpip$major/changelog.gz"
has "$dev" "$doc/libvemtcpip-dev/copyright" "$doc/libvemtcpip-dev/README.md"
has "$tool" "$doc/vemtcp/copyright"
lacks "$runtime" "$lib/libvemtcpip.so" /usr/include/vemtcpip.h /usr/bin/vemtcp
has "$dev" "$lib/libvemtcpip.so" /usr/include/vemtcpip.h /usr/include/vemtcpip_version.h \
  "$lib/pkgconfig/vemtcpip.pc" "$lib/cmake/vemtcpip/vemtcpipConfig.cmake" "$lib/cmake/vemtcpip/vemtcpipTargets.cmake"
lacks "$dev" "$lib/libvemtcpip.so.$version"
has "$tool" /usr/bin/vemtcp
has "$dev" /usr/share/vemtcpip/bindings/python/pyproject.toml /usr/share/vemtcpip/bindings/dotnet/Vemtcpip.cs
# The manual pages, where the build could render them.
if [ -d "$dir/docs/man" ]; then
  has "$dev" /usr/share/man/man3/SendData.3.gz /usr/share/man/man3/SOCKET_INFO.3.gz /usr/share/man/man7/vemtcpip.7.gz
  has "$tool" /usr/share/man/man1/vemtcp.1.gz
fi
dpkg-deb -f "$dev" Depends | grep -q "libvemtcpip$major (= $version)" || fail "the dev package does not depend on the runtime"
dpkg-deb -f "$tool" Depends | grep -q "libvemtcpip$major" || fail "vemtcp does not depend on the runtime"
dpkg-deb -f "$runtime" Depends | grep -q "libc6" || fail "the runtime names no libc6"
dpkg-deb -x "$runtime" "$work/strip-check"
file "$work/strip-check$lib/libvemtcpip.so.$version" | grep -q ', stripped' || fail "the library is not stripped"
grep -qx "prefix=/usr" <(dpkg-deb --fsys-tarfile "$dev" | tar -xO ".$lib/pkgconfig/vemtcpip.pc") ||
  fail "vemtcpip.pc does not name the prefix /usr"
dpkg-deb --ctrl-tarfile "$runtime" | tar -xO ./shlibs | grep -qx "libvemtcpip $major libvemtcpip$major (>= $version)" ||
  fail "the runtime's shlibs file does not name libvemtcpip$major (>= $version)"
# The symbols file names every export of the library, and nothing else.
diff <(dpkg-deb --ctrl-tarfile "$runtime" | tar -xO ./symbols | sed -n 's/^ \([A-Za-z_]*\)@Base .*/\1/p' | sort) \
     <(nm -D --defined-only "$work/strip-check$lib/libvemtcpip.so.$version" | awk '$2 == "T" {print $3}' | sort) ||
  fail "the runtime's symbols file and the library's exports differ"
dpkg-deb --ctrl-tarfile "$runtime" | tar -xO ./triggers | grep -qx "activate-noawait ldconfig" ||
  fail "the runtime has no ldconfig trigger"
for deb in "$runtime" "$dev" "$tool"; do
  echo "packages: $(basename "$deb") $(stat -c %s "$deb") bytes"
done

echo "--- packages: lintian"
# Errors fail; warnings are shown. It warns of running as root, which CI does.
lintian --no-cfg --fail-on error --tag-display-limit 0 "$runtime" "$dev" "$tool" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log" >&2; fail "lintian"; }
grep -v '^running with root privileges' "$work/lintian.log" || true
echo "packages: lintian: $(grep -c '^E:' "$work/lintian.log") errors, $(grep -c '^W:' "$work/lintian.log") warnings"

echo "--- packages: a downstream package on the unpacked packages"
bash tests/packaging/downstream.sh "$work/downstream" "$work/readme/host.c" "$runtime" "$dev" 0

echo "--- packages: a host on the unpacked packages"
for deb in "$runtime" "$dev" "$tool"; do dpkg-deb -x "$deb" "$work/root"; done
export LD_LIBRARY_PATH=$work/root$lib
cmake -S tests/packaging/find_package -B "$work/find_package" -G Ninja -DCMAKE_PREFIX_PATH="$work/root/usr" \
  -DHOST_SOURCE="$work/readme/host.c" >"$work/find_package.log" 2>&1 &&
  cmake --build "$work/find_package" >>"$work/find_package.log" 2>&1 || { cat "$work/find_package.log" >&2; fail "find_package"; }
run_host unpacked_find_package_host "$work/find_package/host"
# shellcheck disable=SC2046
PKG_CONFIG_SYSROOT_DIR=$work/root PKG_CONFIG_LIBDIR=$work/root$lib/pkgconfig \
  cc "$work/readme/host.c" -o "$work/pkg_config_host" $(PKG_CONFIG_SYSROOT_DIR=$work/root \
    PKG_CONFIG_LIBDIR=$work/root$lib/pkgconfig pkg-config --cflags --libs vemtcpip)
run_host unpacked_pkg_config_host "$work/pkg_config_host"
unset LD_LIBRARY_PATH

if [ "${CI:-}" = true ]; then
  echo "--- packages: apt install ./*.deb (CI)"
  as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
  as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -q "./$runtime" "./$dev" "./$tool" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log" >&2; fail "apt install"; }
  vemtcp=/usr/bin/vemtcp
  # shellcheck disable=SC2046
  cc "$work/readme/host.c" -o "$work/system_host" $(pkg-config --cflags --libs vemtcpip)
  run_host installed_pkg_config_host "$work/system_host"
  cmake -S tests/packaging/find_package -B "$work/system_find_package" -G Ninja \
    -DHOST_SOURCE="$work/readme/host.c" >"$work/system.log" 2>&1 &&
    cmake --build "$work/system_find_package" >>"$work/system.log" 2>&1 || { cat "$work/system.log" >&2; fail "find_package"; }
  run_host installed_find_package_host "$work/system_find_package/host"
  bash tests/packaging/downstream.sh "$work/system_downstream" "$work/readme/host.c" "$runtime" "$dev" 1
  as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 purge -y -q vemtcp libvemtcpip-dev "libvemtcpip$major" >>"$work/apt.log" 2>&1
fi
echo "packages: all passed"
