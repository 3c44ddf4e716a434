// Load and unload that leak nothing: many times dlopen, a client connected
// with its answer timer, one exchange answered, the client left connected,
// dlclose. From the tenth cycle on (the first ones fill the C library's and
// the kit's own caches) the process's descriptors and threads stay where
// they were, and its mappings and heap in use show nothing of a thread or an
// endpoint left behind.
#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/host_recorder.h"
#include "support/kit.h"
#include "support/test_time.h"
#include "vemtcpip.h"

namespace vemtest {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VEM_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VEM_UNDER_SANITIZER 1
#endif
#endif

#if defined(VEM_UNDER_SANITIZER)
// A sanitizer's runtime makes each cycle slower and maps and quarantines
// memory of its own: fewer cycles, and no mapping or heap figure (its
// allocator is not the C library's).
constexpr int kCycles = 200;
constexpr bool kMemoryCounted = false;
#else
constexpr int kCycles = 1000;
constexpr bool kMemoryCounted = true;
#endif

int EntriesIn(const char* directory) {
    int count = 0;
    if (DIR* dir = opendir(directory)) {
        while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

int Mappings() {
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);) ++count;
    return count;
}

struct Figures {
    int descriptors = 0, threads = 0, mappings = 0;
    std::size_t heapInUse = 0;
};

Figures Now() {
    return {EntriesIn("/proc/self/fd"), EntriesIn("/proc/self/task"), Mappings(), mallinfo2().uordblks};
}

template <typename Function>
Function Export(void* library, const char* name) {
    return reinterpret_cast<Function>(dlsym(library, name));
}

TEST(UnloadCycles, LeaveNothingBehind) {
    HostRecorder host;
    // The scale keeps none of what arrives: its record of each cycle's bytes
    // would be the heap's growth.
    vemkit::ScaleOptions options;
    options.keptBytes = 0;
    auto scale = ScriptedScale::Listen("127.0.0.1", 0, false, options);
    ASSERT_NE(scale, nullptr);
    scale->SetBehaviour(Behaviour::Answer, "ACK");
    const int threadsBefore = EntriesIn("/proc/self/task");
    Figures tenth;
    int answered = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int cycle = 1; cycle <= kCycles; ++cycle) {
        void* library = dlopen(VEMTCPIP_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        const auto add = Export<int (*)(SOCKET_INFO)>(library, "AddSocketInfo");
        const auto connect = Export<int (*)(SOCKET_INFO)>(library, "Connect");
        const auto send = Export<int (*)(DATA_INFO)>(library, "SendData");
        ASSERT_TRUE(add && connect && send);
        SOCKET_INFO client = MakeSocketInfo("127.0.0.1", scale->Port(), VEM_COMM_CLIENT);
        client.wTimeOut = 1000;
        client.wRetryCount = 3;
        // The recorder keeps every report: emptied, it counts nothing of its own.
        host.Clear();
        const std::size_t receivedBefore = 0;
        const std::string request = "W";
        if (add(client) == 1 && connect(client) == 1 && send(MakeDataInfo("127.0.0.1", VEM_COMM_CLIENT, request)) == 1 &&
            host.WaitFor(
                [&](const std::vector<Report>& reports) {
                    std::size_t receipts = 0;
                    for (const Report& report : reports) receipts += report.kind == Report::Kind::Recv;
                    return receipts > receivedBefore;
                },
                Deadline(5000ms)))
            ++answered;
        // The client stays connected, its receive and timer threads running.
        ASSERT_EQ(dlclose(library), 0);
        // The scale's side of the closed connection ends by itself, and its
        // descriptor goes once the scale has reaped it. Waited for every
        // cycle, so that no cycle's threads meet the next one's: the C
        // library keeps the stacks of as many threads as ever ran at once,
        // and a chance meeting would move the mappings' count.
        const auto settle = std::chrono::steady_clock::now() + Deadline(3000ms);
        const auto settled = [&] {
            return EntriesIn("/proc/self/task") <= threadsBefore &&
                   (cycle <= 10 || EntriesIn("/proc/self/fd") <= tenth.descriptors);
        };
        while (!settled() && std::chrono::steady_clock::now() < settle) std::this_thread::sleep_for(1ms);
        if (cycle == 10) tenth = Now();
    }
    const Figures last = Now();
    const double msPerCycle =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / kCycles;
    std::printf("%d cycles, %.2f ms each; after cycle 10 and %d: descriptors %d, %d; threads %d, %d; "
                "mappings %d, %d; heap in use %zu, %zu bytes\n",
                kCycles, msPerCycle, kCycles, tenth.descriptors, last.descriptors, tenth.threads, last.threads,
                tenth.mappings, last.mappings, tenth.heapInUse, last.heapInUse);
    EXPECT_EQ(answered, kCycles) << "every exchange answered";
    EXPECT_EQ(dlopen(VEMTCPIP_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the library stayed loaded";
    EXPECT_LE(last.descriptors, tenth.descriptors) << "descriptors";
    EXPECT_LE(last.threads, tenth.threads) << "threads";
    // A thread left behind keeps its stack's mapping and an endpoint its
    // records: mappings and heap in use stay within 1% of the tenth cycle's.
    if (kMemoryCounted) {
        EXPECT_LE(static_cast<double>(last.mappings), tenth.mappings * 1.01) << "mappings";
        EXPECT_LE(static_cast<double>(last.heapInUse), static_cast<double>(tenth.heapInUse) * 1.01) << "heap in use";
    }
}

}  // namespace
}  // namespace vemtest
