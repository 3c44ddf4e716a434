// A small host program that loads the library, sets a scene up against
// scales that the test plays on loopback, and then leaves the library in
// one way: process exit or dlclose. Run by way_out_test as a child process,
// so that a crash fails one case rather than the suite.
//
//   way_out_host <library> exit|dlclose <scene> [address:port ...]
//
// Scenes: server (a listening server, notify mode 0, that has accepted three
// scales which keep sending), recv (a client whose RecvProc is busy in the
// host), retryover (a client whose StateProc is inside "Retry Over"),
// retrying (one client per address, every one mid-retry), connected (one
// connected client with an answer timer per address), locked (a client whose
// RecvProc waits for a lock that the host holds while it leaves), nothing.
//
// Prints "ending" as the end begins and, after a dlclose, "ended <ms>".
// Exit codes: 0 fine, 3 a callback came after the library's end began, 4 the library
// stayed loaded, 5 the scene did not come about in time, 2 bad use.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vemtcpip.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Trivially destructible: a callback may come while exit() runs.
std::atomic<bool> g_ending{false};  // the host has begun to leave the library
std::atomic<int> g_accepted{0};
std::atomic<int> g_received{0};
std::atomic<int> g_retries{0};
std::atomic<int> g_inside{0};  // a callback that holds on has begun
const char* g_scene = "";
// Held by the main thread while it leaves, in the locked scene.
std::mutex g_hostLock;

int (*g_add)(SOCKET_INFO);
int (*g_initialize)(int);
int (*g_connect)(SOCKET_INFO);
int (*g_send)(DATA_INFO);

// A callback made once the library's own end had begun. The host begins to
// leave a moment before the library notices; what comes in that moment is
// fine. Initialize(1) answers 1 until the library's end has begun, then 0.
void CheckNotLate(const char* what, bool lateWhatever = false) {
    if (!g_ending.load() || (!lateWhatever && g_initialize(1) != 0)) return;
    char line[96];
    const int length = std::snprintf(line, sizeof line, "late callback: %s\n", what);
    (void)!write(STDERR_FILENO, line, static_cast<std::size_t>(length));
    _exit(3);
}

// How long a callback that holds on stays in the host.
constexpr auto kHeldInHost = 700ms;

int VEMTCPIP_CALL OnReceived(DATA_INFO) {
    CheckNotLate("RecvProc");
    g_received.fetch_add(1);
    if (std::strcmp(g_scene, "recv") == 0 && g_inside.exchange(1) == 0) std::this_thread::sleep_for(kHeldInHost);
    if (std::strcmp(g_scene, "locked") == 0 && g_inside.exchange(1) == 0) {
        const std::lock_guard wait(g_hostLock);
    }
    return 1;
}

int VEMTCPIP_CALL OnState(DATA_INFO report) {
    const uint16_t code = static_cast<const STATE_DATA*>(report.pData)->wStateCode;
    // The scales all connected before the host began to leave: a scale
    // accepted after that is the library's own (a stop's wake-up connection).
    CheckNotLate(code == VEM_STATE_ACCEPTED ? "StateProc, a scale accepted" : "StateProc", code == VEM_STATE_ACCEPTED);
    if (code == VEM_STATE_ACCEPTED) g_accepted.fetch_add(1);
    if (code == VEM_STATE_RETRY) g_retries.fetch_add(1);
    if (code == VEM_STATE_RETRY_OVER && std::strcmp(g_scene, "retryover") == 0 && g_inside.exchange(1) == 0)
        std::this_thread::sleep_for(kHeldInHost);
    return 1;
}

struct Target {
    std::string address;
    uint16_t port = 0;
};

SOCKET_INFO Record(const Target& target, uint8_t commType, uint16_t timeOut, uint16_t retryCount) {
    SOCKET_INFO info{};
    info.szIP = const_cast<char*>(target.address.c_str());
    info.wPort = target.port;
    info.btCommType = commType;
    info.btNotifyMode = VEM_NOTIFY_CALLBACK;
    info.btSocketType = VEM_SOCKET_STREAM;
    info.wTimeOut = timeOut;
    info.wRetryCount = retryCount;
    info.RecvProc = &OnReceived;
    info.StateProc = &OnState;
    return info;
}

bool SendTo(const Target& target, const char* text) {
    DATA_INFO data{};
    data.szIP = const_cast<char*>(target.address.c_str());
    data.btCommType = VEM_COMM_CLIENT;
    data.wLength = static_cast<uint16_t>(std::strlen(text));
    data.pData = const_cast<char*>(text);
    return g_send(data) > 0;
}

template <typename Pred>
void AwaitOrFail(const char* what, Pred&& pred) {
    const auto deadline = Clock::now() + 30s;
    while (!pred()) {
        if (Clock::now() > deadline) {
            std::fprintf(stderr, "the scene did not come about: %s\n", what);
            std::exit(5);
        }
        std::this_thread::sleep_for(5ms);
    }
}

void ClientsConnected(const std::vector<Target>& targets, uint16_t timeOut, uint16_t retryCount) {
    for (const auto& target : targets) {
        if (g_add(Record(target, VEM_COMM_CLIENT, timeOut, retryCount)) != 1) AwaitOrFail("added", [] { return false; });
        if (g_connect(Record(target, VEM_COMM_CLIENT, timeOut, retryCount)) != 1)
            AwaitOrFail("connected", [] { return false; });
    }
}

void SetScene(const std::string& scene, const std::vector<Target>& targets) {
    if (scene == "server") {
        if (g_add(Record(targets.at(0), VEM_COMM_SERVER, 0, 0)) != 1 ||
            g_connect(Record(targets.at(0), VEM_COMM_SERVER, 0, 0)) != 1)
            AwaitOrFail("listening", [] { return false; });
        std::printf("listening\n");
        std::fflush(stdout);
        AwaitOrFail("three scales accepted and sending", [] { return g_accepted >= 3 && g_received >= 3; });
    } else if (scene == "recv") {
        ClientsConnected(targets, 0, 0);
        SendTo(targets.at(0), "ping");
        AwaitOrFail("inside RecvProc", [] { return g_inside.load() == 1; });
    } else if (scene == "locked") {
        g_hostLock.lock();
        ClientsConnected(targets, 0, 0);
        SendTo(targets.at(0), "ping");
        AwaitOrFail("inside RecvProc", [] { return g_inside.load() == 1; });
    } else if (scene == "retryover") {
        ClientsConnected(targets, 100, 1);
        SendTo(targets.at(0), "unanswered");
        AwaitOrFail("inside Retry Over", [] { return g_inside.load() == 1; });
    } else if (scene == "retrying") {
        ClientsConnected(targets, 150, 1000);
        for (const auto& target : targets) SendTo(target, "unanswered");
        const int count = static_cast<int>(targets.size());
        AwaitOrFail("every client retrying", [count] { return g_retries.load() >= 2 * count; });
    } else if (scene == "connected") {
        ClientsConnected(targets, 1000, 3);
    } else if (scene != "nothing") {
        std::fprintf(stderr, "no such scene: %s\n", scene.c_str());
        std::exit(2);
    }
}

}  // namespace

// Under the leak checker: in the locked scene the library lets the waiting
// callback's thread go, and that thread ends without returning to the frames
// that held its buffers, which the checker then reports.
extern "C" int __lsan_is_turned_off() { return std::strcmp(g_scene, "locked") == 0 ? 1 : 0; }

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::string library = argv[1];
    const std::string how = argv[2];
    g_scene = argv[3];
    std::vector<Target> targets;
    for (int i = 4; i < argc; ++i) {
        const std::string word = argv[i];
        const auto colon = word.find(':');
        if (colon == std::string::npos) return 2;
        targets.push_back({word.substr(0, colon), static_cast<uint16_t>(std::atoi(word.c_str() + colon + 1))});
    }

    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    g_add = reinterpret_cast<int (*)(SOCKET_INFO)>(dlsym(handle, "AddSocketInfo"));
    g_connect = reinterpret_cast<int (*)(SOCKET_INFO)>(dlsym(handle, "Connect"));
    g_send = reinterpret_cast<int (*)(DATA_INFO)>(dlsym(handle, "SendData"));
    g_initialize = reinterpret_cast<int (*)(int)>(dlsym(handle, "Initialize"));
    if (!g_add || !g_connect || !g_send || !g_initialize) return 2;

    SetScene(g_scene, targets);

    std::printf("ending\n");
    std::fflush(stdout);
    // A callback that is under way may finish; none may begin from here on.
    g_ending = true;
    if (how == "exit") std::exit(0);

    const auto start = Clock::now();
    if (dlclose(handle) != 0) return 2;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    std::printf("ended %lld\n", static_cast<long long>(took));
    std::fflush(stdout);
    // The callback that waited goes on now, with the library gone.
    if (std::strcmp(g_scene, "locked") == 0) g_hostLock.unlock();
    if (dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD) != nullptr) return 4;
    // Anything left running would call back or crash within this pause.
    std::this_thread::sleep_for(300ms);
    return 0;
}
