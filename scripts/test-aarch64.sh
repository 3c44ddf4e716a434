#!/usr/bin/env bash
# Cross-builds the library, the tool and the tests for 64-bit ARM Linux
# (cmake/aarch64-linux-gnu.cmake) and runs them under qemu-aarch64 with the
# cross sysroot: the foundation, client, server, manager and probe suites
# (their tests' deadlines stretched for the emulator) and the tool's demo,
# one whole exchange through the library. GoogleTest is built for the target
# from Debian's source package; the tool's header-only packages are the
# build machine's.
#   scripts/test-aarch64.sh
# Needs what `scripts/install-deps.sh test` installs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=build/aarch64
jobs=${VEMTCPIP_TEST_JOBS:-$(nproc)}
[ "$jobs" -gt 8 ] && jobs=8
sysroot=/usr/aarch64-linux-gnu
toolchain=$root/cmake/aarch64-linux-gnu.cmake

for tool in cmake ninja aarch64-linux-gnu-g++ qemu-aarch64-static; do
  if ! command -v "$tool" >/dev/null; then
    echo "test-aarch64: $tool is missing; scripts/install-deps.sh test installs it" >&2
    exit 1
  fi
done
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

# A root of our own for what the target's build finds beside the sysroot.
deps=$root/$out/deps
echo "--- aarch64: GoogleTest for the target"
if [ ! -f "$deps/usr/lib/cmake/GTest/GTestConfig.cmake" ]; then
  cmake -S /usr/src/googletest -B "$out/googletest" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$deps/usr" \
    ${launcher[@]+"${launcher[@]}"} >/dev/null
  cmake --build "$out/googletest" -j "$jobs" >/dev/null
  cmake --install "$out/googletest" >/dev/null
fi
mkdir -p "$deps/usr/include" "$deps/usr/share/cmake"
for dir in CLI nlohmann toml++; do ln -sfn "/usr/include/$dir" "$deps/usr/include/$dir"; done
for dir in CLI11 nlohmann_json; do ln -sfn "/usr/share/cmake/$dir" "$deps/usr/share/cmake/$dir"; done

# The emulator runs code several times slower than the processor would:
# deadlines stretched four times on top of the machine's own multiplier.
cores=$(nproc)
multiplier=${VEMTCPIP_TEST_TIME_MULTIPLIER:-$([ "$cores" -le 2 ] && echo 8 || echo 4)}
export VEMTCPIP_TEST_TIME_MULTIPLIER=$multiplier
echo "--- aarch64: cross build (deadlines x$multiplier)"
cmake -S . -B "$out/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_FIND_ROOT_PATH="$deps" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEMTCPIP_TEST_BINDINGS=OFF -DVEMTCPIP_BUILD_BENCH=OFF \
  ${launcher[@]+"${launcher[@]}"} >/dev/null
cmake --build "$out/build" -j "$jobs"

export QEMU_LD_PREFIX=$sysroot
# The tests' own host programs run through the emulator as well.
export VEMTCPIP_TEST_EMULATOR="$(command -v qemu-aarch64-static) -L $sysroot"
status=0
echo "--- aarch64: the library's suites under qemu-aarch64"
# Left out, as the emulator cannot carry them: the probe's network-namespace
# scenes (they run the tool through a shell); a death test that runs the
# test program again by itself (the kernel knows no emulator for it); and
# the two figures of the process's address space and residency, which
# under the emulator are the emulator's own; and the churn of 200 scales'
# threads, whose ends the emulator, short of processors, can hold back
# longer than any bound of the test.
left_out=(
  '^probe_namespace_probe_test\.'
  '^manager_registration_test\.AddMulti\.DescriptorsRunningShortLeaveEveryFlagCleared$'
  '^foundation_platform_test\.WorkerThread\.LetGoThreadsThatEndedLeaveNoStacksBehind$'
  '^server_crowd_test\.Crowds\.WavesOfScalesFromNewAddressesLeaveNothingBehind$'
  '^server_faults_test\.FaultsTest\.TwoHundredScalesComingAndGoingLeaveNothingBehind$'
)
# On two cores the emulator's threads, every one a processor's worth of
# work, end later still: the counts of threads that these wait to see
# again went past their bounds there (and never on more cores).
if [ "$cores" -le 2 ]; then
  left_out+=(
    '^manager_overlap_test\.HostThreads/ConnectTogether\.EndsWithOneConnectionWhoseAnswerIsRead/8$'
    '^server_listen_test\.ListenTest\.ListeningReportsOnListenOnceAndASecondListenStartsNothing$'
    '^server_stop_test\.StopTest\.DeletionSequenceEndsEveryThreadAndFreesEveryDescriptor$'
  )
fi
exclude=$(IFS='|'; echo "${left_out[*]}")
# Each emulated test keeps a processor busy: on two cores, one at a time.
test_jobs=$jobs
[ "$cores" -le 2 ] && test_jobs=1
if ! ctest --test-dir "$out/build" --output-on-failure -j "$test_jobs" \
     -R '^(foundation|client|server|manager|probe)_' -E "$exclude"; then
  status=1
fi

echo "--- aarch64: the header's layout pins under each language mode"
for std in c89 c99 c11 c++98 c++11 c++20; do
  lang=$([ "${std#c++}" = "$std" ] && echo c || echo c++)
  if ! echo '#include "vemtcpip.h"' | aarch64-linux-gnu-gcc -x "$lang" -std="$std" -Wall -Wextra -Wpedantic -Werror \
       -Iinclude -I"$out/build/include" -fsyntax-only -; then
    echo "aarch64: the header under -std=$std FAILED"; status=1
  fi
done

echo "--- aarch64: the tool's demo, a whole exchange through the library"
if timeout -k 5 300 qemu-aarch64-static -L "$sysroot" "$out/build/tools/vemtcp" demo >"$out/demo.log" 2>&1; then
  tail -1 "$out/demo.log"
else
  cat "$out/demo.log"
  echo "aarch64: the tool's demo FAILED"
  status=1
fi
exit $status
