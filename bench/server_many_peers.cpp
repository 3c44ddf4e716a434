// 1000 scales connected at once to one server endpoint, each from its own
// loopback address: memory per peer (resident set growth / 1000) against a
// bare thread-per-connection server measured in the same run, the processor
// time the quiet peers cost, and how long the stop takes.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/bsd_server_socket.h"
#include "support/host_recorder.h"
#include "support/kit.h"
#include "support/wait.h"

using namespace vemtest;

namespace {

constexpr int kScales = 1000;

struct MemoryKiB {
    long virtualSize = 0;
    long resident = 0;
};

MemoryKiB Memory() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    const long page = sysconf(_SC_PAGESIZE) / 1024;
    return MemoryKiB{size * page, resident * page};
}

long ResidentKiB() { return Memory().resident; }

double ProcessCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Scale i connects from 127.0.(1 + i / 200).(1 + i % 200): one peer per address.
uint32_t ScaleAddress(int i) { return (127u << 24) | ((1u + i / 200) << 8) | (1u + i % 200); }

// Connects the scales a few at a time, each group once the last was accepted:
// the server's backlog is 5, and a burst beyond it waits for SYN re-sends
// (one second and more), which would measure the kernel, not the server.
template <typename Accepted>
std::vector<int> ConnectScales(uint16_t port, Accepted accepted) {
    constexpr int kGroup = 4;
    std::vector<int> fds;
    int connected = 0;
    const sockaddr_in to = vemkit::Ipv4(INADDR_LOOPBACK, port);
    for (int i = 0; i < kScales; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in from = vemkit::Ipv4(ScaleAddress(i), 0);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
            connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            close(fd);
            fds.push_back(-1);
            continue;
        }
        fds.push_back(fd);
        if (++connected % kGroup == 0) WaitUntil([&] { return accepted() >= connected; }, 10000ms);
    }
    WaitUntil([&] { return accepted() >= connected; }, 10000ms);
    return fds;
}

int Connected(const std::vector<int>& fds) {
    int count = 0;
    for (int fd : fds) count += fd >= 0 ? 1 : 0;
    return count;
}

// The baseline: accept, and one plain thread per connection blocked in recv.
long BaselineKiBPerConnection() {
    const uint16_t port = FreePort();
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in at = vemkit::Ipv4(INADDR_LOOPBACK, port);
    bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at);
    listen(listener, 5);
    std::atomic<int> accepted{0};
    std::vector<std::thread> readers;
    const long before = ResidentKiB();
    std::thread acceptor([&] {
        for (int i = 0; i < kScales; ++i) {
            const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) break;
            readers.emplace_back([fd] {
                char buffer[8194];
                while (recv(fd, buffer, 8193, 0) > 0) {
                }
                close(fd);
            });
            ++accepted;
        }
    });
    std::vector<int> fds = ConnectScales(port, [&] { return accepted.load(); });
    const long after = ResidentKiB();
    shutdown(listener, SHUT_RDWR);
    acceptor.join();
    for (int fd : fds)
        if (fd >= 0) close(fd);
    for (auto& reader : readers) reader.join();
    close(listener);
    return (after - before) / kScales;
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    std::printf("descriptor limit %llu\n", static_cast<unsigned long long>(files.rlim_cur));

    const long baseline = BaselineKiBPerConnection();

    HostRecorder host;
    const uint16_t port = FreePort();
    SOCKET_INFO info = MakeSocketInfo("127.0.0.1", port, VEM_COMM_SERVER);
    auto server = std::make_shared<vem::CBSDServerSocket>();
    server->SetSocketInfo(info);
    if (server->JProcListen(0) != 1) {
        std::printf("listen failed\n");
        return 1;
    }
    const MemoryKiB before = Memory();
    const auto start = Clock::now();
    std::vector<int> fds = ConnectScales(port, [&] { return host.CountStates(VEM_STATE_ACCEPTED); });
    const int connected = Connected(fds);
    const bool all = host.WaitForState(VEM_STATE_ACCEPTED, connected, 60000ms);
    const long connectMs = MsSince(start);
    const MemoryKiB after = Memory();
    const long perPeer = (after.resident - before.resident) / kScales;
    std::printf("scales connected %d of %d, accepted %d (%s), in %ld ms, peers in table %d\n", connected, kScales,
                host.CountStates(VEM_STATE_ACCEPTED), all ? "all" : "NOT all", connectMs, server->PeerCount());
    std::printf("resident memory per peer %ld KiB; bare thread per connection %ld KiB; ratio %.2f\n", perPeer,
                baseline, baseline > 0 ? static_cast<double>(perPeer) / static_cast<double>(baseline) : 0.0);
    std::printf("address space per peer %ld KiB (mostly the thread's reserved stack)\n",
                (after.virtualSize - before.virtualSize) / kScales);

    // Quiet peers: the processor time of the whole process over one second.
    const double cpuBefore = ProcessCpuMs();
    std::this_thread::sleep_for(1s);
    std::printf("processor time of %d quiet peers over 1000 ms: %.2f ms\n", connected, ProcessCpuMs() - cpuBefore);

    // Every peer still answers: one byte from each scale reaches the host.
    for (int fd : fds)
        if (fd >= 0) send(fd, "w", 1, MSG_NOSIGNAL);
    const bool delivered = host.WaitForReceived(static_cast<std::size_t>(connected), 30000ms);
    std::printf("one byte from every scale delivered: %s\n", delivered ? "yes" : "NO");

    const auto stopStart = Clock::now();
    const int stopped = server->JProcDisconnect("", VEM_COMM_SERVER, 0);
    std::printf("stop with %d peers: result %d in %lld ms\n", connected, stopped, MsSince(stopStart));
    server->TerminateThreads();
    server->RemovePeers("ALL", VEM_COMM_SERVER);
    server.reset();
    for (int fd : fds)
        if (fd >= 0) close(fd);
    return all && delivered ? 0 : 1;
}
