#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: plain, under
# AddressSanitizer with UndefinedBehaviorSanitizer, and under ThreadSanitizer;
# builds every build type with GCC and Clang; then the Debian packages, then
# the Windows DLL's SDK, its example and the test host under Wine, and the
# NuGet package.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh test

jobs=${VEMTCPIP_TEST_JOBS:-$(nproc)}
[ "$jobs" -gt 8 ] && jobs=8

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# How far the tests stretch their deadlines (tests/support/test_time.h):
# given, it serves every variant; else 1 plain, 2 under AddressSanitizer, 3
# under ThreadSanitizer, and twice that on a machine with two cores or fewer.
given_multiplier=${VEMTCPIP_TEST_TIME_MULTIPLIER:-}
cores=$(nproc)

# A second run recompiles nothing that has not changed; paths relative to the
# checkout, and the build folder left out of the key, so that trees of the
# same flags (the demo's and the plain one) share their objects.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

status=0
for variant in plain address thread; do
  dir=build/$variant
  sanitize=$([ $variant = plain ] && echo "" || echo $variant)
  if [ -n "$given_multiplier" ]; then
    multiplier=$given_multiplier
  else
    case $variant in plain) multiplier=1 ;; address) multiplier=2 ;; thread) multiplier=3 ;; esac
    [ "$cores" -le 2 ] && multiplier=$((multiplier * 2))
  fi
  export VEMTCPIP_TEST_TIME_MULTIPLIER=$multiplier
  echo "=== $variant: build"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEMTCPIP_SANITIZE="$sanitize" \
    ${launcher[@]+"${launcher[@]}"} >/dev/null
  cmake --build "$dir"
  echo "=== $variant: test (deadlines x$multiplier)"
  if ! ctest --test-dir "$dir" --output-on-failure -j "$jobs"; then
    status=1
  fi
done
[ -n "$given_multiplier" ] || unset VEMTCPIP_TEST_TIME_MULTIPLIER

echo "=== build types: GCC and Clang, warnings as errors (plain was GCC RelWithDebInfo)"
scripts/test-build-types.sh --except gcc-RelWithDebInfo || status=1

echo "=== demo: the README's first command, and the reference paths it gives"
if bash scripts/demo.sh >build/demo.log 2>&1; then
  tail -1 build/demo.log
  bash tests/packaging/readme_paths.sh README.md build/demo build/plain || status=1
else
  cat build/demo.log; echo "demo: FAILED"; status=1
fi

echo "=== packages: the Debian packages from debian/, checked and built on"
scripts/test-packages.sh || status=1

echo "=== aarch64: cross build, the suites under qemu-aarch64"
scripts/test-aarch64.sh || status=1

if [ -x scripts/test-windows.sh ]; then
  echo "=== windows: build and test under Wine"
  scripts/test-windows.sh || status=1
  echo "=== windows: the SDK's example host under Wine"
  sdk=$(ls -d build/windows/sdk/vemtcpip-*-windows 2>/dev/null | head -1)
  if [ -n "$sdk" ]; then
    bash tests/packaging/windows_example.sh "$sdk" build/plain/tools/vemtcp build/windows/example || status=1
  else
    echo "windows: no unpacked SDK in build/windows/sdk"; status=1
  fi
  echo "=== nuget: the .NET package, with the SDK's DLLs and the Linux library"
  zip=$(ls build/windows/vemtcpip-*-windows.zip 2>/dev/null | head -1)
  if [ -n "$zip" ] && nupkg=$(bash scripts/nuget-package.sh "$zip" build/plain/src/libvemtcpip.so.1 build/nuget | tail -1); then
    bash tests/packaging/nupkg.sh "$nupkg" build/nuget/check || status=1
    bash tests/packaging/nupkg_faults.sh "$nupkg" build/nuget/faults || status=1
  else
    echo "nuget: FAILED: no package built"; status=1
  fi
fi

[ $status -eq 0 ] && echo "=== all tests passed" || echo "=== some tests FAILED"
exit $status
