#!/usr/bin/env bash
# A downstream Debian package, built the way a host's own package is: the
# README's host compiled on libvemtcpip-dev, its dependencies read off the
# binary by dpkg-shlibdeps, which must find libvemtcpip1 and the version the
# symbols file gives for the newest function the host calls. Without an
# installed libvemtcpip1 (SYSTEM=0) the runtime package's raw contents stand
# in as a package being built beside it (dpkg-shlibdeps -S), which reads the
# same symbols file.
#   downstream.sh WORK_DIR HOST_C RUNTIME_DEB DEV_DEB SYSTEM(0|1)
set -euo pipefail
work=$1 host_c=$(realpath "$2") runtime_deb=$(realpath "$3") dev_deb=$(realpath "$4") system=$5
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "downstream: FAILED: $*" >&2; exit 1; }
rm -rf "$work" && mkdir -p "$work" && cp -r "$here/downstream/debian" "$work/"
cd "$work"
package=vemtcpip-downstream
runtime=$(dpkg-deb -f "$runtime_deb" Package)

mkdir -p "debian/$package/DEBIAN" "debian/$package/usr/bin"
if [ "$system" = 1 ]; then
  # shellcheck disable=SC2046
  cc "$host_c" -o "debian/$package/usr/bin/vemtcpip-host" $(pkg-config --cflags --libs vemtcpip)
  dpkg-shlibdeps -O "debian/$package/usr/bin/vemtcpip-host" >shlibdeps.out 2>shlibdeps.err ||
    { cat shlibdeps.err >&2; fail "dpkg-shlibdeps"; }
else
  dpkg-deb -R "$runtime_deb" "debian/$runtime"
  dpkg-deb -x "$runtime_deb" sysroot && dpkg-deb -x "$dev_deb" sysroot
  multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
  cc "$host_c" -o "debian/$package/usr/bin/vemtcpip-host" -Isysroot/usr/include \
    -Lsysroot/usr/lib/"$multiarch" -lvemtcpip
  dpkg-shlibdeps -O -S"$work/debian/$runtime" "debian/$package/usr/bin/vemtcpip-host" \
    >shlibdeps.out 2>shlibdeps.err || { cat shlibdeps.err >&2; fail "dpkg-shlibdeps"; }
fi
cat shlibdeps.err >&2
# The newest version among the symbols the host takes from the library.
dpkg-deb --ctrl-tarfile "$runtime_deb" | tar -xO ./symbols >symbols
version=$(nm -D --undefined-only "debian/$package/usr/bin/vemtcpip-host" | awk '{print $2}' |
  sed 's/@.*//' | sort -u | join - <(sed -n 's/^ \([A-Za-z_]*\)@Base \(.*\)/\1 \2/p' symbols | sort) |
  awk '{print $2}' | sort -V | tail -1)
[ -n "$version" ] || fail "the host calls nothing the symbols file names"
depends=$(sed -n 's/^shlibs:Depends=//p' shlibdeps.out)
grep -qE "(^|, )$runtime \(>= $version\)(,|$)" <<<"$depends" ||
  fail "dpkg-shlibdeps gave '$depends', not $runtime (>= $version)"

# The package itself, with the dependencies found.
cp shlibdeps.out debian/substvars
dpkg-gencontrol -p"$package" -P"debian/$package" -Tdebian/substvars 2>gencontrol.err ||
  { cat gencontrol.err >&2; fail "dpkg-gencontrol"; }
dpkg-deb --root-owner-group --build "debian/$package" "$work/$package.deb" >/dev/null
dpkg-deb -f "$work/$package.deb" Depends | grep -q "$runtime (>= $version)" ||
  fail "the downstream package does not depend on $runtime"
echo "downstream: $package depends on: $(dpkg-deb -f "$work/$package.deb" Depends)"
