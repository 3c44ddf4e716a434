#!/usr/bin/env bash
# Builds the library and its tests in every build type (Debug, Release,
# RelWithDebInfo, MinSizeRel) with GCC and with Clang, warnings as errors:
# each optimisation level warns of its own things, and Clang checks the lock
# annotations. One tree per type under build/types/; ccache, where it is
# installed, keeps a second run cheap. Clang's RelWithDebInfo tree then runs
# the foundation and manager tests, the library's own under the other compiler.
#   scripts/test-build-types.sh [--except COMPILER-TYPE]...   (run by scripts/test.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
except=()
while [ $# -gt 0 ]; do
  case $1 in
    --except) except+=("$2"); shift 2 ;;
    *) echo "usage: $0 [--except COMPILER-TYPE]..." >&2; exit 2 ;;
  esac
done
jobs=${VEMTCPIP_TEST_JOBS:-$(nproc)}
[ "$jobs" -gt 8 ] && jobs=8
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

status=0
for compiler in gcc clang; do
  # Full paths: the cache keeps what it was given, and a name would read as a change.
  case $compiler in
    gcc) cc=$(command -v gcc) cxx=$(command -v g++) ;;
    clang) cc=$(command -v clang) cxx=$(command -v clang++) ;;
  esac
  for type in Debug Release RelWithDebInfo MinSizeRel; do
    name=$compiler-$type
    [[ " ${except[*]-} " == *" $name "* ]] && continue
    dir=build/types/$name
    echo "--- build types: $name"
    start=$SECONDS
    # Only what the build types change: the library and the tests; not the
    # tool, the benchmarks, the bindings' tests or the rendered pages.
    if cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DCMAKE_C_COMPILER="$cc" \
         -DCMAKE_CXX_COMPILER="$cxx" ${launcher[@]+"${launcher[@]}"} -DVEMTCPIP_WERROR=ON \
         -DVEMTCPIP_BUILD_TOOLS=OFF -DVEMTCPIP_BUILD_BENCH=OFF -DVEMTCPIP_BUILD_DOCS=OFF \
         -DVEMTCPIP_TEST_BINDINGS=OFF >/dev/null &&
       cmake --build "$dir" -j "$jobs" >"$dir/build.log" 2>&1; then
      echo "build types: $name built in $((SECONDS - start)) s"
    else
      grep -E -A12 'error|FAILED' "$dir/build.log" >&2 || cat "$dir/build.log" >&2
      echo "build types: $name FAILED"
      status=1
    fi
  done
done

dir=build/types/clang-RelWithDebInfo
if [[ " ${except[*]-} " != *" clang-RelWithDebInfo "* ]] && [ -f "$dir/build.log" ] && [ $status -eq 0 ]; then
  echo "--- build types: clang-RelWithDebInfo: the foundation and manager tests"
  # Deadlines stretched as for the plain tests (scripts/test.sh).
  multiplier=${VEMTCPIP_TEST_TIME_MULTIPLIER:-1}
  [ -z "${VEMTCPIP_TEST_TIME_MULTIPLIER:-}" ] && [ "$(nproc)" -le 2 ] && multiplier=2
  VEMTCPIP_TEST_TIME_MULTIPLIER=$multiplier ctest --test-dir "$dir" --output-on-failure -j "$jobs" \
    -R '^(foundation|manager)_' || status=1
fi
exit $status
