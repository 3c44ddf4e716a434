// One server endpoint accepting many scales, each from its own loopback
// address, through the exported functions, against a raw accept loop that
// starts a thread per connection (a thread blocked in recv, with the
// library's receive priority and buffer size) on a listener with the same
// backlog, in the same run:
//
// - accepts a second, from the first scale's connect to the last accept
//   reported (the library: its VEM_STATE_ACCEPTED report; raw: its thread
//   started);
// - resident memory per peer once all are in, in bytes.
//
// Every round runs in a process of its own. The scales connect a few at a
// time, each waiting (without polling) until the one four places before it
// was accepted: a burst beyond the backlog would wait for the kernel's SYN
// re-sends, a second and more, and measure those instead.
//
//   bench_server_accept [--quick] [--rounds N] [--count SCALES]
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// Connects the scales, paced by the accepts, and measures both figures. The
// scales' sockets stay open: the process ends with them.
Result ConnectScales(int scales, uint16_t port) {
    std::vector<int> fds;
    fds.reserve(static_cast<std::size_t>(scales));
    std::vector<std::string> froms;
    for (int i = 0; i < scales; ++i) froms.push_back(DottedText(ManyLoopback(6, i)));
    const double before = ResidentBytes();
    const Clock::time_point begin = Clock::now();
    for (int i = 0; i < scales; ++i) {
        accepted.YieldUntil(i - kInFlight + 1);
        fds.push_back(Connected(froms[static_cast<std::size_t>(i)], kServer, port));
    }
    accepted.YieldUntil(scales);
    const double seconds = MicrosecondsBetween(begin, Clock::now()) / 1e6;
    std::this_thread::sleep_for(kSettle);
    return {scales / seconds, (ResidentBytes() - before) / scales};
}

std::vector<double> LibraryRound(int scales) {
    const uint16_t port = vemkit::FreePort(kServer);
    SOCKET_INFO info = vemkit::SocketRecord(kServer, port, VEM_COMM_SERVER, VEM_SOCKET_STREAM, nullptr, OnState);
    if (AddSocketInfo(info) != 1 || Connect(info) != 1) {
        std::fprintf(stderr, "the server endpoint did not listen\n");
        _exit(1);
    }
    const Result result = ConnectScales(scales, port);
    return {result.acceptsPerSecond, result.bytesPerPeer};
}

std::vector<double> RawRound(int scales) {
    const int listener = Listener(kServer, kBacklog);
    std::thread acceptor([listener] {
        AsLibraryReceiveThread(vem::platform::kPriorityHighest);
        for (;;) {
            const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::thread([fd] {
                AsLibraryReceiveThread(vem::platform::kPriorityHighest);
                char buffer[VEM_MAX_RECV_BLOCK + 1];  // on the stack, as the library's peer has it
                while (recv(fd, buffer, VEM_MAX_RECV_BLOCK, 0) > 0) {
                }
            }).detach();
            accepted.Add();
        }
    });
    acceptor.detach();  // the process ends with it
    const Result result = ConnectScales(scales, vemkit::LocalPort(listener));
    return {result.acceptsPerSecond, result.bytesPerPeer};
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = Options::Parse(argc, argv, 3);
    RaiseDescriptorLimit();
    const int scales = options.Count(1000, 50);

    Figure rate("accepts a second (higher: faster)", "1/s");
    Figure memory("resident memory per peer", "bytes");
    if (!RoundsInChildren(
            options.rounds, [&] { return LibraryRound(scales); }, [&] { return RawRound(scales); }, {&rate, &memory}))
        return 1;
    std::printf("server accepting %d scales, %d rounds, each in a process of its own\n", scales, options.rounds);
    PrintHeader("accepting scales and holding their peers",
                "a raw accept loop starting a thread per connection, same backlog (SOMAXCONN), priority and buffer size");
    Print(rate);
    Print(memory);
    return 0;
}
