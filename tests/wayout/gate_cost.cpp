// What the host-call gate costs a callback, against the same callback called
// bare, in the same run: every RecvProc and StateProc of every endpoint goes
// through the gate, so its cost is paid per receipt. Measured with 1 thread
// and with several calling at once (several endpoints' receive threads).
// Prints nanoseconds per call and the ratio; a benchmark, not a test.
//
//   wayout_gate_cost [CALLS_PER_THREAD]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "endpoint/host_calls.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each thread's own: the callbacks share nothing but the gate.
thread_local int t_sink = 0;
int Callback(int value) {
    t_sink += value;
    return 1;
}
int VEMTCPIP_CALL OnReport(DATA_INFO report) { return Callback(report.wLength); }
int(VEMTCPIP_CALL* volatile g_onReport)(DATA_INFO) = &OnReport;

template <typename Body>
double NsPerCall(int threads, long calls, Body body) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            for (long i = 0; i < calls; ++i) body();
        });
    while (ready.load() < threads) std::this_thread::yield();
    const auto start = Clock::now();
    go = true;
    for (auto& worker : workers) worker.join();
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    return ns / static_cast<double>(calls);  // wall time per call of one thread
}

}  // namespace

int main(int argc, char** argv) {
    const long calls = argc > 1 ? std::atol(argv[1]) : 2000000;
    // bare: the record passed by value to the callback, as the C interface
    // does; gate: through the gate, called directly; trampoline: through the
    // gate and the trampoline, as the library calls RecvProc and StateProc.
    std::printf("%-8s %10s %10s %12s %8s %8s\n", "threads", "bare ns", "gate ns", "trampoline", "ratio", "ratio");
    for (int threads : {1, 4}) {
        double bare = 1e300, gate = 1e300, trampoline = 1e300;
        for (int turn = 0; turn < 5; ++turn) {  // interleaved turns, the best of each
            bare = std::min(bare, NsPerCall(threads, calls, [] {
                DATA_INFO report{};
                report.wLength = 1;
                (void)g_onReport(report);
            }));
            gate = std::min(gate, NsPerCall(threads, calls, [] {
                DATA_INFO report{};
                report.wLength = 1;
                (void)vem::host::Call("RecvProc", [&] { return g_onReport(report); });
            }));
            trampoline = std::min(trampoline, NsPerCall(threads, calls, [] {
                DATA_INFO report{};
                report.wLength = 1;
                (void)vem::host::Call("RecvProc", g_onReport, report);
            }));
        }
        std::printf("%-8d %10.1f %10.1f %12.1f %8.2f %8.2f\n", threads, bare, gate, trampoline, gate / bare,
                    trampoline / bare);
    }
    return 0;
}
