#!/usr/bin/env bash
# The Python bindings' test: installs the package with pip into a fresh venv
# (Debian's setuptools, nothing downloaded) and runs its tests there, against
# the installed copy and the library given; VEMTCPIP_HOST_PRELOAD, when set,
# is preloaded into that test run only (a sanitizer's runtime).
#   run_python_tests.sh PYTHON LIBRARY WORKDIR
set -euo pipefail
python=$1 library=$2 work=$3
source=$(cd "$(dirname "$0")/python" && pwd)

rm -rf "$work"
mkdir -p "$work"
# A copy: setuptools builds in the tree it is given, and the checkout stays clean.
cp -r "$source" "$work/src"
rm -rf "$work/src/tests"
"$python" -m venv --system-site-packages --without-pip "$work/venv"
"$work/venv/bin/python" -m pip install -q --no-build-isolation --no-index --no-deps "$work/src"

cd "$work"  # not the source tree: the tests import the installed package
VEMTCPIP_LIBRARY=$library LD_PRELOAD=${VEMTCPIP_HOST_PRELOAD:-} exec "$work/venv/bin/python" -m pytest -p no:cacheprovider -q -rs "$source/tests"
