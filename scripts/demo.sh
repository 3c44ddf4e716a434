#!/usr/bin/env bash
# Installs what is missing, builds the library, the command-line tool and the
# reference pages (all that `cmake --install build/demo` installs), and
# runs the demo: simulated scales on loopback, the whole exchange through the
# library, a timeline of it, and exit code 0 when every step behaved.
#   scripts/demo.sh [--json]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh demo

dir=build/demo
mkdir -p "$dir"
log=$dir/build.log
# Quiet when it works; the whole log when it does not.
# Through ccache where it is installed (the test command shares its objects).
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
if ! { cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
         -DVEMTCPIP_BUILD_TESTS=OFF -DVEMTCPIP_BUILD_BENCH=OFF ${launcher[@]+"${launcher[@]}"} &&
       cmake --build "$dir"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "demo: the build failed (log: $log)" >&2
  exit 1
fi
exec "$dir/tools/vemtcp" demo "$@"
