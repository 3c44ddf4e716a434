#!/usr/bin/env bash
# Builds the benchmarks in build/bench (optimised, as a host's build is) and
# runs them all, one after the other. Each prints its library figures, its
# raw-socket baseline measured in the same run and the ratios.
#
#   scripts/bench.sh [--pin CPUS] [--quick] [--rounds N]
#
# --pin 0,1 runs them pinned to those processors (taskset), the build not;
# the other arguments go to every benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."

pin=()
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --pin) pin=(taskset -c "$2"); shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done

scripts/install-deps.sh demo
benchmarks=(client_exchange client_load server_accept probe_multi client_idle_cpu)
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEMTCPIP_BUILD_TESTS=OFF \
      -DVEMTCPIP_BUILD_BENCH=ON >/dev/null
cmake --build build/bench --target "${benchmarks[@]/#/bench_}"

start=$(date +%s)
for name in "${benchmarks[@]}"; do
  "${pin[@]}" "build/bench/bench/bench_$name" "${args[@]}"
done
echo
echo "=== benchmarks done in $(( $(date +%s) - start )) s${pin:+ (pinned: ${pin[*]})}"
