#!/usr/bin/env bash
# The Python bindings' test, as a user gets the package:
#   1. mypy checks the package's hints (where python3-mypy is installed);
#   2. a wheel is built that carries LIBRARY, stripped, by the Python of a
#      fresh venv (no system packages: setuptools, no `wheel`), and the
#      checkout it is built from must be left as it was;
#   3. the wheel goes offline into that venv, where a host with no path and
#      no variable talks to a loopback scale, and mypy checks a typed host
#      against the installed package; the README's commands for the wheel
#      run as written and must print the installed wheel's library;
#   4. the tests run with Debian's pytest against the installed wheel.
# VEMTCPIP_HOST_PRELOAD, when set, is preloaded into every Python that loads
# the library (a sanitizer's runtime), and only there.
#   run_python_tests.sh PYTHON LIBRARY WORKDIR
set -euo pipefail
python=$1 library=$(realpath "$2") work=$3
source=$(cd "$(dirname "$0")/python" && pwd)
preload=${VEMTCPIP_HOST_PRELOAD:-}
fail() { echo "run_python_tests.sh: FAILED: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/dist"
have_mypy=0
"$python" -m mypy --version >/dev/null 2>&1 && have_mypy=1

if [ "$have_mypy" = 1 ]; then
  (cd "$source" && "$python" -m mypy --cache-dir "$work/mypy-cache" --config-file pyproject.toml) || fail "mypy"
else
  echo "run_python_tests.sh: mypy not run (needs python3-mypy)"
fi

"$python" -m venv "$work/fresh"
before=$(cd "$source" && find . -path ./tests -prune -o -print | sort)
VEMTCPIP_WHEEL_NATIVE=$library "$work/fresh/bin/python" -m pip wheel -q --no-build-isolation --no-index --no-deps \
  -w "$work/dist" "$source" || fail "building the wheel with a Python that has setuptools and no wheel"
after=$(cd "$source" && find . -path ./tests -prune -o -print | sort)
[ "$before" = "$after" ] || fail "the build left files in $source: $(comm -13 <(echo "$before") <(echo "$after") | tr '\n' ' ')"
wheel=$(ls "$work/dist"/vemtcpip-*-py3-none-linux_*.whl) || fail "no platform wheel in $work/dist"
bash "$source/../../scripts/check-versions.sh" "$wheel" || fail "the wheel's version"
if [ -n "${VEMTCPIP_PROJECT_URL:-}" ]; then
  unzip -p "$wheel" '*.dist-info/METADATA' | grep -qx "Project-URL: Homepage, ${VEMTCPIP_PROJECT_URL%/}" ||
    fail "the wheel's METADATA names no Homepage ${VEMTCPIP_PROJECT_URL%/}"
fi
"$python" - "$wheel" <<'PY' || fail "the wheel's contents"
import sys, zipfile
names = set(zipfile.ZipFile(sys.argv[1]).namelist())
for needed in ("vemtcpip/_native/libvemtcpip.so.1", "vemtcpip/py.typed", "vemtcpip/errors.py"):
    assert needed in names, f"{needed} is not in the wheel"
# Stripped: the section names of a symbol table and of debug information are gone.
library = zipfile.ZipFile(sys.argv[1]).read("vemtcpip/_native/libvemtcpip.so.1")
for section in (b".symtab", b".debug_info"):
    assert section not in library, f"the wheel's library has {section.decode()}"
PY

# 3. Fresh and offline, as a user installs it.
"$work/fresh/bin/python" -m pip install -q --no-index "$wheel" || fail "installing the wheel offline"
cat >"$work/host.py" <<'PY'
"""A host as a user writes it: no path, no variable; a scale on loopback."""
import asyncio
import socket
import threading

import vemtcpip
import vemtcpip.aio

listener = socket.create_server(("127.0.0.1", 0))
port = listener.getsockname()[1]


def scale() -> None:
    listener.settimeout(10)
    for _ in range(4):  # the probe's connection, then the client's; twice
        connection, _ = listener.accept()
        connection.settimeout(10)
        try:
            if connection.recv(64) == b"W\r\n":
                connection.sendall(b"ST,+001.250kg\r\n")
                connection.recv(64)
        except OSError:
            pass
        connection.close()


threading.Thread(target=scale, daemon=True).start()
answered = threading.Event()
answers: "list[bytes]" = []


def on_receive(block: vemtcpip.Received) -> None:
    answers.append(block.data)
    answered.set()


lib = vemtcpip.Library()
with lib.client("127.0.0.1", port, timeout_ms=1000, retries=3, on_receive=on_receive) as client:
    client.connect()
    client.send(b"W\r\n")
    assert answered.wait(10), "no answer"
assert answers == [b"ST,+001.250kg\r\n"], answers
assert lib.path.startswith(vemtcpip.__path__[0]), f"{lib.path} is not the wheel's own library"


async def ask_again() -> bytes:  # the async layer, as a typed host uses it
    async with await vemtcpip.aio.open_client(lib, "127.0.0.1", port, timeout_ms=1000, retries=3) as client:
        await client.connect()
        return await client.ask(b"W\r\n", until=b"\r\n", within=10)

assert asyncio.run(ask_again()) == b"ST,+001.250kg\r\n"
print("the installed wheel got its answer from", lib.path)
PY
(cd "$work" && env -u VEMTCPIP_LIBRARY -u LD_LIBRARY_PATH -u PYTHONPATH LD_PRELOAD="$preload" \
   "$work/fresh/bin/python" host.py) || fail "the installed wheel did not talk to its scale"
if [ "$have_mypy" = 1 ]; then
  # The installed package's hints as a host's checker sees them (py.typed).
  (cd "$work" && MYPYPATH= "$python" -m mypy --strict --cache-dir "$work/mypy-cache" \
     --python-executable "$work/fresh/bin/python" host.py) || fail "mypy on a host of the installed wheel"
fi

# The README's commands for the wheel, as written, where build/demo is this
# build's library and python3 is PYTHON: the last prints the library loaded,
# which must be the installed wheel's own.
readme=$work/readme
mkdir -p "$readme/build/demo/src" "$readme/bindings"
ln -s "$library" "$readme/build/demo/src/libvemtcpip.so.1"
ln -s "$source" "$readme/bindings/python"
awk '/^## Calling it from Python/ {part = 1} part && $0 == "```sh" {on = 1; next} on && $0 == "```" {exit} on {print}' \
  "$source/../../README.md" >"$readme/wheel.sh"
[ -s "$readme/wheel.sh" ] || fail "the README's Python part has no sh block"
# Only the last command loads the library: what it starts alone gets the
# preload (a sanitizer's runtime in bash or pip would break them).
sed '$d' "$readme/wheel.sh" >"$readme/build.sh"
tail -1 "$readme/wheel.sh" >"$readme/load.sh"
run_readme() {  # FILE PRELOAD
  (cd "$readme" && env -u VEMTCPIP_LIBRARY -u LD_LIBRARY_PATH -u PYTHONPATH PATH="$(dirname "$python"):$PATH" \
     README_PRELOAD="$2" bash -euo pipefail -c \
     'if [ -n "$README_PRELOAD" ]; then export LD_PRELOAD=$README_PRELOAD; fi; . "./$0"' "$1") >>"$readme/out.log" 2>&1 ||
    { cat "$readme/out.log" >&2; fail "the README's wheel commands"; }
}
run_readme build.sh ""
run_readme load.sh "$preload"
loaded=$(tail -1 "$readme/out.log")
case $loaded in
  "$readme"/build/venv/lib/python3*/site-packages/vemtcpip/_native/libvemtcpip.so.1) ;;
  *) cat "$readme/out.log" >&2; fail "the README's wheel commands printed '$loaded', not the installed wheel's library" ;;
esac

# 4. The tests, with Debian's pytest, against the installed wheel and LIBRARY.
"$python" -m venv --system-site-packages --without-pip "$work/venv"
"$work/venv/bin/python" -m pip install -q --no-index --no-deps "$wheel"
cd "$work"  # not the source tree: the tests import the installed package
VEMTCPIP_PYTHON_SOURCE=$source VEMTCPIP_LIBRARY=$library LD_PRELOAD=$preload \
  exec "$work/venv/bin/python" -m pytest -p no:cacheprovider -q -rs "$source/tests"
