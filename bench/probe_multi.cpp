// The multi-probe through its export, AddSocketInfo_Multi, of many records,
// each at its own loopback address, half reachable (something listens) and
// half not (the port is bound and closed), against raw non-blocking connects
// to the same kind of targets decided the same way, in the same run: every
// connect started, the library's settling pause, then one poll on all the
// attempts still undecided, again until one is established, all are
// decided or the library's wait has passed; an established one is made
// blocking again, and every socket is closed before the clock stops.
//
// Both sides pay the pause; the figure says what the library adds to it.
// Every round runs in a process of its own with targets of its own.
//
//   bench_probe_multi [--quick] [--rounds N] [--count RECORDS]
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "kit/address.h"
#include "kit/ports.h"
#include "probe/tcp_probe.h"
#include "vemtcpip.h"

using namespace vembench;

namespace {

// Record i is at 127.4.(i / 250).(1 + i % 250): even ones reach a listener
// of their own, odd ones a closed port.
class Targets {
public:
    explicit Targets(int count) {
        for (int i = 0; i < count; ++i) {
            texts_.push_back(DottedText(ManyLoopback(4, i)));
            ports_.push_back(i % 2 == 0 ? Listen(texts_.back()) : Closed(texts_.back()));
        }
        for (int i = 0; i < count; ++i) {
            SOCKET_INFO record{};
            record.szIP = texts_[static_cast<std::size_t>(i)].data();
            record.wPort = ports_[static_cast<std::size_t>(i)];
            record.btCommType = VEM_COMM_CLIENT;
            record.btSocketType = VEM_SOCKET_STREAM;
            records.push_back(record);
        }
    }
    ~Targets() {
        for (int fd : listeners_) close(fd);
    }
    Targets(const Targets&) = delete;
    Targets& operator=(const Targets&) = delete;

    std::vector<SOCKET_INFO> records;

private:
    uint16_t Listen(const std::string& address) {
        const int fd = Listener(address, 16);
        listeners_.push_back(fd);
        return vemkit::LocalPort(fd);
    }
    uint16_t Closed(const std::string& address) {
        closed_.push_back(std::make_unique<vemkit::ClosedPort>(address));
        return closed_.back()->Port();
    }

    std::vector<std::string> texts_;
    std::vector<uint16_t> ports_;
    std::vector<int> listeners_;
    std::vector<std::unique_ptr<vemkit::ClosedPort>> closed_;
};

// Milliseconds, those beyond the settling pause, and the reachable records.
std::vector<double> LibraryRound(int count) {
    Targets targets(count);
    std::vector<uint16_t> flags(targets.records.size(), 0);
    const Clock::time_point begin = Clock::now();
    AddSocketInfo_Multi(count, targets.records.data(), flags.data());
    const double ms = MicrosecondsBetween(begin, Clock::now()) / 1e3;
    int reachable = 0;
    for (const uint16_t flag : flags) reachable += flag != 0 ? 1 : 0;
    return {ms, ms - vem::kMultiProbeSettleMs, static_cast<double>(reachable)};
}

void SetBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) & ~O_NONBLOCK); }

bool Established(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

// The same figures.
std::vector<double> RawRound(int count) {
    Targets targets(count);
    std::vector<int> fds;
    int reachable = 0;
    const Clock::time_point begin = Clock::now();
    std::vector<pollfd> undecided;
    for (const SOCKET_INFO& record : targets.records) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        fds.push_back(fd);
        const sockaddr_in to = vemkit::Ipv4(record.szIP, record.wPort);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
            SetBlocking(fd);
            ++reachable;
        } else if (errno == EINPROGRESS) {
            undecided.push_back(pollfd{fd, POLLOUT, 0});
        }
    }
    if (!undecided.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(vem::kMultiProbeSettleMs));
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(vem::kMultiProbeWaitMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            const int leftMs = left > 0 ? static_cast<int>(left) : 0;
            for (pollfd& attempt : undecided) attempt.revents = 0;
            const int decided = poll(undecided.data(), undecided.size(), leftMs);
            if (decided < 0) break;
            bool anyEstablished = false;
            std::vector<pollfd> still;
            for (const pollfd& attempt : undecided) {
                if (attempt.revents == 0) {
                    still.push_back(attempt);
                } else if ((attempt.revents & POLLOUT) != 0 && Established(attempt.fd)) {
                    SetBlocking(attempt.fd);
                    ++reachable;
                    anyEstablished = true;
                }
            }
            undecided.swap(still);
            if (anyEstablished || undecided.empty() || decided == 0 || leftMs == 0) break;
        }
    }
    for (int fd : fds) close(fd);
    const double ms = MicrosecondsBetween(begin, Clock::now()) / 1e3;
    return {ms, ms - vem::kMultiProbeSettleMs, static_cast<double>(reachable)};
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = Options::Parse(argc, argv, 5);
    RaiseDescriptorLimit();
    const int count = options.Count(1000, 100);

    Figure took("multi-probe", "ms");
    Figure beyond("beyond the settling pause", "ms");
    Figure reachable("reachable records", "");
    if (!RoundsInChildren(
            options.rounds, [&] { return LibraryRound(count); }, [&] { return RawRound(count); },
            {&took, &beyond, &reachable}))
        return 1;
    std::printf("multi-probe of %d records at %d addresses, %d rounds, each in a process of its own\n", count, count,
                options.rounds);
    PrintHeader("probing many addresses at once",
                "raw non-blocking connects, the same pause (kMultiProbeSettleMs), polled and decided the same way");
    Print(took);
    Print(beyond);
    Print(reachable);
    const auto allFound = [&](const std::vector<double>& counts) {
        return std::all_of(counts.begin(), counts.end(), [&](double n) { return n == (count + 1) / 2; });
    };
    return allFound(reachable.library) && allFound(reachable.raw) ? 0 : 1;
}
