// A host that forks while its clients (with answer timers) and its server
// are connected and exchanging, several times over, and whose child leaves in
// one way each time:
//
//   fork_host exit|callback|fresh|_exit ROUNDS
//
// exit: the child calls exit(0) at once; callback: the child is forked from
// inside RecvProc (a library thread) and calls exit(0) there; fresh: the
// child registers and connects a client of its own, exchanges with its scale
// and then exits; _exit: the child calls _exit(0).
//
// After every child, the parent's two clients and its server (with a scale
// that connected before the first fork and a new one each round) exchange
// again. Prints "child <code>" for every child and "exchanged <round>".
// Exit codes: 0 fine, 3 a child did not end with 0 in time, 4 an exchange of
// the parent failed, 5 the scene did not come about, 2 bad use. In the
// child: 8 its own exchange failed.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kit/ports.h"
#include "kit/records.h"
#include "kit/scale.h"
#include "vemtcpip.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using vemkit::Behaviour;
using vemkit::ScriptedScale;

// Only atomics are touched in the child: a parent's thread may have held the
// mutex at the fork.
std::atomic<bool> g_inChild{false};
std::atomic<bool> g_childGot{false};
std::atomic<bool> g_forkInCallback{false};
std::atomic<pid_t> g_forked{0};

// The parent's record of its callbacks. Never destroyed: a child that exits
// from a callback runs the static destructors, and a condition variable that
// the parent's main thread waited on at the fork never destroys in the child.
struct Heard {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::string> received;  // every text a RecvProc had
    int accepted = 0;
};
Heard& g = *new Heard;

}  // namespace

// Under the leak checker: a child's copies of its parent's threads' objects
// are reachable only from stacks that do not exist in the child, which the
// checker then reports; the parent's own end is checked as usual.
extern "C" int __lsan_is_turned_off() { return g_inChild.load() ? 1 : 0; }

namespace {

int VEMTCPIP_CALL OnReceived(DATA_INFO report) {
    const std::string text(static_cast<const char*>(report.pData), report.wLength);
    if (g_inChild.load()) {
        if (text.rfind("child", 0) == 0) g_childGot = true;
        return 1;
    }
    if (g_forkInCallback.exchange(false)) {
        const pid_t pid = fork();
        if (pid == 0) {
            g_inChild = true;
            std::exit(0);  // from inside the library's receive thread
        }
        g_forked = pid;
    }
    std::lock_guard lock(g.mutex);
    g.received.insert(text);
    g.changed.notify_all();
    return 1;
}

int VEMTCPIP_CALL OnState(DATA_INFO report) {
    if (g_inChild.load()) return 1;
    if (static_cast<const STATE_DATA*>(report.pData)->wStateCode == VEM_STATE_ACCEPTED) {
        std::lock_guard lock(g.mutex);
        ++g.accepted;
        g.changed.notify_all();
    }
    return 1;
}

template <typename Pred>
bool AwaitInParent(Pred&& pred, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(g.mutex);
    return g.changed.wait_for(lock, timeout, pred);
}

SOCKET_INFO Record(const char* address, uint16_t port, uint8_t commType, uint16_t timeOut) {
    SOCKET_INFO info = vemkit::SocketRecord(address, port, commType, VEM_SOCKET_STREAM, &OnReceived, &OnState);
    info.wTimeOut = timeOut;
    info.wRetryCount = 3;
    return info;
}

bool Send(const std::string& address, uint8_t commType, const std::string& text) {
    DATA_INFO data{};
    data.szIP = const_cast<char*>(address.c_str());
    data.btCommType = commType;
    data.wLength = static_cast<uint16_t>(text.size());
    data.pData = const_cast<char*>(text.data());
    return SendData(data) > 0;
}

// Sends text and waits for its echo to come back through RecvProc.
bool Exchange(const std::string& address, uint8_t commType, const std::string& text) {
    if (!Send(address, commType, text)) {
        std::fprintf(stderr, "SendData to %s failed\n", address.c_str());
        return false;
    }
    if (AwaitInParent([&] { return g.received.count(text) != 0; })) return true;
    std::fprintf(stderr, "no echo of %s from %s\n", text.c_str(), address.c_str());
    return false;
}

// The child's own client: registered, connected, one exchange; its end is the
// library's end at exit.
int ChildUsesItsOwn(const ScriptedScale& scale) {
    const std::string address = scale.Address();
    const SOCKET_INFO info = Record(address.c_str(), scale.Port(), VEM_COMM_CLIENT, 1000);
    if (AddSocketInfo(info) != 1 || Connect(info) != 1) return 8;
    if (!Send(address, VEM_COMM_CLIENT, "child")) return 8;
    for (int i = 0; i < 2000 && !g_childGot.load(); ++i) std::this_thread::sleep_for(5ms);
    return g_childGot.load() ? 0 : 8;
}

int WaitForChild(pid_t pid) {
    for (int i = 0; i < 2000; ++i) {  // about 10 s
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(5ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string how = argv[1];
    const int rounds = std::atoi(argv[2]);
    if (how != "exit" && how != "callback" && how != "fresh" && how != "_exit") return 2;

    std::vector<std::unique_ptr<ScriptedScale>> scales;
    for (const char* address : {"127.0.3.1", "127.0.3.2", "127.0.3.4"}) {
        scales.push_back(ScriptedScale::Listen(address));
        if (!scales.back()) return 5;
        scales.back()->SetBehaviour(Behaviour::Echo);
    }
    const std::vector<std::string> clients = {"127.0.3.1", "127.0.3.2"};
    for (int i = 0; i < 2; ++i) {
        const SOCKET_INFO info = Record(clients[i].c_str(), scales[i]->Port(), VEM_COMM_CLIENT, 1000);
        if (AddSocketInfo(info) != 1 || Connect(info) != 1) return 5;
    }
    const uint16_t serverPort = vemkit::FreePort("127.0.0.1");
    const SOCKET_INFO server = Record("127.0.0.1", serverPort, VEM_COMM_SERVER, 0);
    if (AddSocketInfo(server) != 1 || Connect(server) != 1) return 5;
    vemkit::ScaleOptions echoing;
    echoing.script.behaviour = Behaviour::Echo;
    std::vector<std::unique_ptr<ScriptedScale>> peers;
    peers.push_back(ScriptedScale::ConnectTo("127.0.0.1", serverPort, "127.0.3.10", echoing));
    if (!peers.back() || !AwaitInParent([] { return g.accepted >= 1; })) return 5;

    for (int round = 1; round <= rounds; ++round) {
        pid_t pid = 0;
        if (how == "callback") {
            g_forkInCallback = true;
            if (!Exchange(clients[0], VEM_COMM_CLIENT, "fork " + std::to_string(round))) return 4;
            pid = g_forked.exchange(0);
        } else {
            pid = fork();
            if (pid == 0) {
                g_inChild = true;
                if (how == "_exit") _exit(0);
                std::exit(how == "fresh" ? ChildUsesItsOwn(*scales[2]) : 0);
            }
        }
        if (pid <= 0) return 5;
        const int code = WaitForChild(pid);
        std::printf("child %d\n", code);
        std::fflush(stdout);
        if (code != 0) return 3;

        // Every connection of the parent's, and a scale new to the server.
        const std::string tag = " " + std::to_string(round);
        for (const auto& client : clients)
            if (!Exchange(client, VEM_COMM_CLIENT, "client" + tag)) return 4;
        if (!Exchange("127.0.3.10", VEM_COMM_SERVER, "first peer" + tag)) return 4;
        const std::string from = "127.0.3." + std::to_string(10 + round);
        peers.push_back(ScriptedScale::ConnectTo("127.0.0.1", serverPort, from, echoing));
        if (!peers.back() || !AwaitInParent([&] { return g.accepted >= 1 + round; })) {
            std::fprintf(stderr, "the server took no new scale\n");
            return 4;
        }
        if (!Exchange(from, VEM_COMM_SERVER, "new peer" + tag)) return 4;
        std::printf("exchanged %d\n", round);
        std::fflush(stdout);
    }
    return 0;
}
