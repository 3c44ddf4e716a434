// One server endpoint accepting many scales, each from its own loopback
// address, through the exported functions, against a raw accept loop that
// takes each connection's address and starts a thread per connection (a
// thread blocked in recv, with the library's stack size, receive priority and
// buffer size) on a listener with the same backlog, in the same run:
//
// - accepts a second, from the first scale's connect to the last accept
//   reported (the library: its VEM_STATE_ACCEPTED report; raw: its thread
//   started);
// - resident memory per peer once all are in, in bytes.
//
// Every round runs in a process of its own. The scales connect in two ways:
// paced, each waiting (on a futex, not polling) until the one four places
// before it was accepted, and in a burst, all at once, as a whole shop does
// after a power cut. A burst fits the backlog (SOMAXCONN is 4096 on current
// kernels); beyond it, it would wait for the kernel's SYN re-sends, a second
// and more, and measure those instead.
//
//   bench_server_accept [--quick] [--rounds N] [--count SCALES]
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <cerrno>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "kit/address.h"
#include "kit/ports.h"
#include "kit/records.h"
#include "platform/thread.h"
#include "vemtcpip.h"

using namespace vembench;

namespace {

constexpr const char* kServer = "127.0.0.1";
constexpr int kBacklog = SOMAXCONN;  // the server endpoint's: the platform's maximum
constexpr int kInFlight = 4;  // connects ahead of the accepts, within the backlog
constexpr auto kSettle = std::chrono::milliseconds(100);  // for the last threads' first allocations

Counter accepted;

int VEMTCPIP_CALL OnState(DATA_INFO info) {
    const auto* state = static_cast<const STATE_DATA*>(info.pData);
    if (state != nullptr && state->wStateCode == VEM_STATE_ACCEPTED) accepted.Add();
    return 1;
}

struct Result {
    double acceptsPerSecond = 0;
    double bytesPerPeer = 0;
};

// A socket from `from` (any port) whose connect to `to` has begun: a burst
// does not wait for each connection before it starts the next.
int ConnectStarted(const std::string& from, const std::string& to, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const sockaddr_in source = vemkit::Ipv4(from, 0);
    const sockaddr_in target = vemkit::Ipv4(to, port);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
        (connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0 && errno != EINPROGRESS)) {
        std::perror("connect");
        _exit(1);
    }
    return fd;
}

// Connects the scales, paced by the accepts (at most inFlight ahead of them;
// 0: a burst, every connect started at once), and measures both figures. The
// scales' sockets stay open: the process ends with them.
Result ConnectScales(int scales, uint16_t port, int inFlight) {
    std::vector<int> fds;
    fds.reserve(static_cast<std::size_t>(scales));
    std::vector<std::string> froms;
    for (int i = 0; i < scales; ++i) froms.push_back(DottedText(ManyLoopback(6, i)));
    const double before = ResidentBytes();
    const Clock::time_point begin = Clock::now();
    for (int i = 0; i < scales; ++i) {
        const std::string& from = froms[static_cast<std::size_t>(i)];
        if (inFlight == 0) {
            fds.push_back(ConnectStarted(from, kServer, port));
        } else {
            accepted.WaitFor(i - inFlight + 1);
            fds.push_back(Connected(from, kServer, port));
        }
    }
    accepted.WaitFor(scales);
    const double seconds = MicrosecondsBetween(begin, Clock::now()) / 1e6;
    std::this_thread::sleep_for(kSettle);
    const double bytesPerPeer = (ResidentBytes() - before) / scales;
    // Reset, not closed, as the process ends: left in TIME-WAIT, a round's
    // thousand connections stay in the kernel's tables for a minute, and a
    // whole run's (some 140 000) would overflow their default size, so that
    // the later rounds would meet another kernel than the first.
    const linger reset{1, 0};
    for (const int fd : fds) (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    return {scales / seconds, bytesPerPeer};
}

std::vector<double> LibraryRound(int scales, int inFlight) {
    const uint16_t port = vemkit::FreePort(kServer);
    SOCKET_INFO info = vemkit::SocketRecord(kServer, port, VEM_COMM_SERVER, VEM_SOCKET_STREAM, nullptr, OnState);
    if (AddSocketInfo(info) != 1 || Connect(info) != 1) {
        std::fprintf(stderr, "the server endpoint did not listen\n");
        _exit(1);
    }
    const Result result = ConnectScales(scales, port, inFlight);
    return {result.acceptsPerSecond, result.bytesPerPeer};
}

// A peer's thread as the library starts one: a stack of the library's size
// (std::thread would take the process's default, 8 MiB, whose mapping and
// page tables cost the kernel more at every start) and its receive priority,
// blocked in recv on a buffer on its stack.
void* RawPeer(void* parameter) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(parameter));
    AsLibraryReceiveThread(vem::platform::kPriorityHighest);
    char buffer[VEM_MAX_RECV_BLOCK + 1];
    while (recv(fd, buffer, VEM_MAX_RECV_BLOCK, 0) > 0) {
    }
    return nullptr;
}

void StartRawPeer(int fd) {
    pthread_attr_t attributes;
    pthread_t thread;
    if (pthread_attr_init(&attributes) != 0 ||
        pthread_attr_setstacksize(&attributes, vem::platform::kThreadStackBytes) != 0 ||
        pthread_create(&thread, &attributes, RawPeer, reinterpret_cast<void*>(static_cast<intptr_t>(fd))) != 0) {
        std::fprintf(stderr, "a peer's thread did not start\n");
        _exit(1);
    }
    pthread_attr_destroy(&attributes);
    pthread_detach(thread);
}

std::vector<double> RawRound(int scales, int inFlight) {
    const int listener = Listener(kServer, kBacklog);
    std::thread acceptor([listener] {
        AsLibraryReceiveThread(vem::platform::kPriorityHighest);
        for (;;) {
            // Who connected, as the library takes it for its peer's key.
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
            if (fd < 0) return;
            StartRawPeer(fd);
            accepted.Add();
        }
    });
    acceptor.detach();  // the process ends with it
    const Result result = ConnectScales(scales, vemkit::LocalPort(listener), inFlight);
    return {result.acceptsPerSecond, result.bytesPerPeer};
}

}  // namespace

int main(int argc, char** argv) {
    // A round takes a fraction of a second, and one round's ratio scatters by
    // a third either way for the same code: the median wants many of them.
    const Options options = Options::Parse(argc, argv, 35);
    RaiseDescriptorLimit();
    const int scales = options.Count(1000, 50);

    Figure rate("paced: accepts a second (higher: faster)", "1/s");
    Figure memory("resident memory per peer", "bytes");
    Figure burst("burst: accepts a second (higher: faster)", "1/s");
    Figure burstMemory("", "");
    if (!RoundsInChildren(
            options.rounds, [&] { return LibraryRound(scales, kInFlight); },
            [&] { return RawRound(scales, kInFlight); }, {&rate, &memory}) ||
        !RoundsInChildren(
            options.rounds, [&] { return LibraryRound(scales, 0); }, [&] { return RawRound(scales, 0); },
            {&burst, &burstMemory}))
        return 1;
    std::printf("server accepting %d scales, %d rounds of each kind, each in a process of its own\n", scales,
                options.rounds);
    PrintHeader("accepting scales and holding their peers",
                "a raw accept loop starting a thread per connection, same backlog (SOMAXCONN), stack size, priority and buffer size");
    Print(rate);
    Print(burst);
    Print(memory);
    return 0;
}
