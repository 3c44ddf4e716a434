#!/usr/bin/env bash
# Builds the Debian packages from debian/ with `dpkg-buildpackage -us -uc -b`
# in a clean copy of the checkout (its tracked and new files, no build
# trees), offline, and checks them: what each holds, the version each says,
# the symbols and shlibs files, the debug symbols, the hardening of the
# library and the tool (hardening-check), and lintian (an error, a warning or
# a pedantic tag fails). Then it unpacks them into a scratch root and builds
# the README's host on them with find_package and pkg-config, run against a
# loopback scale, and a downstream package whose dpkg-shlibdeps must find
# libvemtcpip1. In CI (CI=true, as root or with sudo) it also installs them
# with `apt install ./file.deb` as a host would, builds and runs the host on
# the system's copy, and purges them again.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=$root/build/packages
jobs=${VEMTCPIP_TEST_JOBS:-$(nproc)}
[ "$jobs" -gt 4 ] && jobs=4

echo "--- packages: dpkg-buildpackage in a clean copy"
rm -rf "$dir" && mkdir -p "$dir/vemtcpip"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
    tar -cf - --null -T - | tar -xf - -C "$dir/vemtcpip"
else  # an unpacked source tree: all of it but the build trees
  tar -cf - --exclude=./build --exclude='./build-*' --exclude='./obj-*' . | tar -xf - -C "$dir/vemtcpip"
fi
(cd "$dir/vemtcpip" && DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -us -uc -b >"$dir/build.log" 2>&1) ||
  { tail -50 "$dir/build.log" >&2; echo "test-packages: FAILED: dpkg-buildpackage" >&2; exit 1; }

work=$dir/check
mkdir -p "$work"
vemtcp=$work/root/usr/bin/vemtcp
# shellcheck source=../tests/packaging/host_kit.sh
. tests/packaging/host_kit.sh
extract_readme README.md "$work/readme"

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
major=${version%%.*}
arch=$(dpkg --print-architecture)
runtime=$dir/libvemtcpip${major}_${version}_$arch.deb
dev=$dir/libvemtcpip-dev_${version}_$arch.deb
tool=$dir/vemtcp_${version}_$arch.deb
doc=$dir/vemtcpip-doc_${version}_all.deb
dbgsym=$dir/libvemtcpip${major}-dbgsym_${version}_$arch.deb
tool_dbgsym=$dir/vemtcp-dbgsym_${version}_$arch.deb
debs=("$runtime" "$dev" "$tool" "$doc" "$dbgsym" "$tool_dbgsym")
for deb in "${debs[@]}"; do [ -f "$deb" ] || fail "$(basename "$deb") was not made"; done
# debian/copyright holds the licence as LICENSE has it.
diff <(sed -n '/^Permission/,$p' LICENSE) <(sed -n '/^ Permission/,$p' debian/copyright | sed 's/^ //; s/^\.$//') >/dev/null &&
  grep -qx "Copyright: $(sed -n 's/^Copyright (c) //p' LICENSE)" debian/copyright ||
  fail "debian/copyright and LICENSE differ"

# has DEB PATH...: the package holds every PATH; lacks DEB PATH...: none of them.
contents() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./|/|; s|/$||'; }
# The listing is read whole first: grep -q ends at its match, and the
# listing's writer, cut off, would fail the pipe.
has() { local deb=$1 list; shift; list=$(contents "$deb"); for p in "$@"; do grep -qx "$p" <<<"$list" || fail "$(basename "$deb") lacks $p"; done; }
lacks() { local deb=$1 list; shift; list=$(contents "$deb"); for p in "$@"; do grep -qx "$p" <<<"$list" && fail "$(basename "$deb") holds $p"; done; return 0; }
field() { dpkg-deb -f "$1" "$2"; }
lib=/usr/lib/$multiarch
docs=/usr/share/doc
has "$runtime" "$lib/libvemtcpip.so.$major" "$lib/libvemtcpip.so.$version" \
  "$docs/libvemtcpip$major/copyright" "$docs/libvemtcpip$major/changelog.gz"
lacks "$runtime" "$lib/libvemtcpip.so" /usr/include/vemtcpip.h /usr/bin/vemtcp
has "$dev" "$lib/libvemtcpip.so" /usr/include/vemtcpip.h /usr/include/vemtcpip_version.h /usr/include/vemtcpip.hpp \
  "$lib/pkgconfig/vemtcpip.pc" "$lib/cmake/vemtcpip/vemtcpipConfig.cmake" "$lib/cmake/vemtcpip/vemtcpipTargets.cmake" \
  /usr/share/vemtcpip/bindings/python/pyproject.toml /usr/share/vemtcpip/bindings/dotnet/Vemtcpip.cs \
  /usr/share/man/man3/SendData.3.gz /usr/share/man/man3/SOCKET_INFO.3.gz /usr/share/man/man7/vemtcpip.7.gz \
  "$docs/libvemtcpip-dev/copyright"
lacks "$dev" "$lib/libvemtcpip.so.$version"
has "$tool" /usr/bin/vemtcp /usr/share/man/man1/vemtcp.1.gz /usr/share/bash-completion/completions/vemtcp \
  "$docs/vemtcp/copyright"
has "$doc" "$docs/vemtcpip-doc/html/index.html" "$docs/vemtcpip-doc/html/SendData.html" \
  "$docs/vemtcpip-doc/README.md.gz" "$docs/vemtcpip-doc/CHANGELOG.md.gz" "$docs/vemtcpip-doc/copyright"
for deb in "$runtime" "$dev"; do [ "$(field "$deb" Multi-Arch)" = same ] || fail "$(basename "$deb") is not Multi-Arch: same"; done
url=$(sed -n 's/^set(VEMTCPIP_PROJECT_URL "\([^"]*\)".*/\1/p' CMakeLists.txt)
for deb in "${debs[@]:0:4}"; do [ "$(field "$deb" Homepage)" = "$url" ] || fail "$(basename "$deb")'s Homepage is not $url"; done
field "$dev" Depends | grep -q "libvemtcpip$major (= $version)" || fail "the dev package does not depend on the runtime"
field "$tool" Depends | grep -q "libvemtcpip$major" || fail "vemtcp does not depend on the runtime"
field "$runtime" Depends | grep -q "libc6" || fail "the runtime names no libc6"

dpkg-deb -x "$runtime" "$work/runtime"
dpkg-deb -x "$tool" "$work/tool"
so=$work/runtime$lib/libvemtcpip.so.$version
file "$so" | grep -q ', stripped' || fail "the library is not stripped"
LD_LIBRARY_PATH=$work/runtime$lib bash scripts/check-versions.sh "${debs[@]}" "$so" "$work/tool/usr/bin/vemtcp"
# The debug symbols are the -dbgsym package's, found by the library's build ID.
build_id=$(readelf -n "$so" | sed -n 's/^ *Build ID: //p')
has "$dbgsym" "/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug"
grep -qx "prefix=/usr" <(dpkg-deb --fsys-tarfile "$dev" | tar -xO ".$lib/pkgconfig/vemtcpip.pc") ||
  fail "vemtcpip.pc does not name the prefix /usr"
dpkg-deb --ctrl-tarfile "$runtime" | tar -xO ./shlibs | grep -qx "libvemtcpip $major libvemtcpip$major (>= $version)" ||
  fail "the runtime's shlibs file does not name libvemtcpip$major (>= $version)"
# The symbols file names every export of the library, and nothing else
# (dpkg-gensymbols checked it against the library it built, too).
diff <(dpkg-deb --ctrl-tarfile "$runtime" | tar -xO ./symbols | sed -n 's/^ \([A-Za-z_]*\)@Base .*/\1/p' | sort) \
     <(nm -D --defined-only "$so" | awk '$2 == "T" {print $3}' | sort) ||
  fail "the runtime's symbols file and the library's exports differ"
dpkg-deb --ctrl-tarfile "$runtime" | tar -xO ./triggers | grep -qx "activate-noawait ldconfig" ||
  fail "the runtime has no ldconfig trigger"

echo "--- packages: hardening-check"
# Control-flow protection is left out: Debian 12's C start files carry no
# IBT/SHSTK note, so no program or library linked there has it.
hardening-check --nocfprotection "$so" "$work/tool/usr/bin/vemtcp" >"$work/hardening.log" 2>&1 ||
  { cat "$work/hardening.log" >&2; fail "hardening-check"; }
echo "packages: hardening-check passes on $(basename "$so") and vemtcp:" \
  "$(sed -n 's/^ \([^:]*\): yes.*/\1/p' "$work/hardening.log" | sort -u | paste -sd, | sed 's/,/, /g')"
for deb in "${debs[@]}"; do
  echo "packages: $(basename "$deb") $(stat -c %s "$deb") bytes"
done

echo "--- packages: lintian"
# It warns of running as root, which CI does; that is no tag.
lintian --no-cfg --pedantic --fail-on error,warning,pedantic --tag-display-limit 0 \
  "$dir/vemtcpip_${version}_$arch.changes" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log" >&2; fail "lintian"; }
grep -v '^running with root privileges' "$work/lintian.log" || true
echo "packages: lintian: no error, warning or pedantic tag"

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
  as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -q "${debs[@]}" >"$work/apt.log" 2>&1 ||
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
  man -w 3 SendData >/dev/null || fail "man 3 SendData is not found after the install"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 purge -y -q \
    vemtcp-dbgsym "libvemtcpip$major-dbgsym" vemtcpip-doc vemtcp libvemtcpip-dev "libvemtcpip$major" >>"$work/apt.log" 2>&1
  for gone in /usr/bin/vemtcp "$lib/libvemtcpip.so.$major" /usr/include/vemtcpip.h "$docs/vemtcpip-doc"; do
    [ ! -e "$gone" ] || fail "$gone is left after the purge"
  done
fi
echo "packages: all passed"
