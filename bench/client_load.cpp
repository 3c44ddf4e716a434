// The round trip under load: many client endpoints, each exchanging one
// 16-byte message with its own echoing scale every 100 ms, through the
// exported functions, against a raw host of the same design in the same run:
// a receive thread per client at the library's receive priority, pausing
// 1 ms before each recv as the library's does, and a timer thread per client
// that sleeps until the answer's time-out, woken by a send only when it has
// nothing to wait for (as the library's answer timer is).
//
// - round trip p50 and p99: from the host's send until the echo is in the
//   host's hands (RecvProc; raw: the receive thread has it), in microseconds;
// - processor time and context switches of the whole process per exchange.
//
// One host thread sends to each client in turn, each send at a random moment
// of its slot (100 us for 1000 clients). The scales are one process of their
// own (an epoll loop), so that their work costs the measured process nothing. Every round runs in a
// process of its own, the library's and the raw host's taking turns.
//
//   bench_client_load [--quick] [--rounds N] [--count CLIENTS]
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "kit/address.h"
#include "kit/records.h"
#include "platform/thread.h"
#include "vemtcpip.h"

using namespace vembench;

namespace {

constexpr auto kPeriod = std::chrono::milliseconds(100);  // each client's exchange
// The answer timer's, shorter than the period, so that every exchange has
// the timer's whole round: armed by the send, awake at the deadline (the echo
// has come long before, so nothing is re-sent).
constexpr uint16_t kTimeOutMs = 50;
constexpr uint32_t kScaleBlock = 9;  // the scales' addresses, 127.9.x.y
const std::string kMessage = "W012345678ABCDE\r";

[[noreturn]] void Fail(const char* what) {
    std::perror(what);
    _exit(1);
}

// count echoing scales, each listening on its own loopback address, served
// by one epoll loop in a process of its own, which ends with the measuring one.
class EchoScales {
public:
    explicit EchoScales(int count) {
        int pair[2];
        if (pipe(pair) != 0) Fail("pipe");
        std::fflush(stdout);
        const pid_t child = fork();
        if (child < 0) Fail("fork");
        if (child == 0) {
            close(pair[0]);
            Serve(count, pair[1]);
            _exit(0);
        }
        close(pair[1]);
        ports_.resize(static_cast<std::size_t>(count));
        for (auto& port : ports_)
            if (read(pair[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) Fail("the scales");
        close(pair[0]);
    }
    uint16_t Port(int i) const { return ports_[static_cast<std::size_t>(i)]; }
    static std::string Address(int i) { return DottedText(ManyLoopback(kScaleBlock, i)); }

private:
    static void Serve(int count, int portsOut) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        RaiseDescriptorLimit();
        const int poller = epoll_create1(EPOLL_CLOEXEC);
        std::vector<int> listeners;
        for (int i = 0; i < count; ++i) {
            const int fd = Listener(Address(i), 16);
            listeners.push_back(fd);
            epoll_event event{EPOLLIN, {}};
            event.data.u64 = (uint64_t{1} << 32) | static_cast<uint32_t>(fd);
            epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event);
            const uint16_t port = vemkit::LocalPort(fd);
            if (write(portsOut, &port, sizeof port) != static_cast<ssize_t>(sizeof port)) return;
        }
        close(portsOut);
        char buffer[4096];
        epoll_event events[64];
        for (;;) {
            const int ready = epoll_wait(poller, events, 64, -1);
            for (int e = 0; e < ready; ++e) {
                const int fd = static_cast<int>(events[e].data.u64 & 0xffffffffu);
                if ((events[e].data.u64 >> 32) != 0) {
                    const int peer = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                    if (peer < 0) continue;
                    epoll_event event{EPOLLIN, {}};
                    event.data.u64 = static_cast<uint32_t>(peer);
                    epoll_ctl(poller, EPOLL_CTL_ADD, peer, &event);
                    continue;
                }
                const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
                if (got <= 0) {
                    close(fd);
                    continue;
                }
                (void)!send(fd, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL);
            }
        }
    }

    std::vector<uint16_t> ports_;
};

// When each exchange's send began and when its echo was in the host's
// hands, by exchange number; which exchange each client has under way.
struct Samples {
    explicit Samples(int clients, int exchanges)
        : sentAt(static_cast<std::size_t>(exchanges)),
          receivedAt(static_cast<std::size_t>(exchanges)),
          current(static_cast<std::size_t>(clients)) {}
    std::vector<std::atomic<int64_t>> sentAt;
    std::vector<std::atomic<int64_t>> receivedAt;
    std::vector<std::atomic<int>> current;

    static int64_t Now() { return Clock::now().time_since_epoch().count(); }
    void Received(std::size_t client) {
        const int exchange = current[client].load();
        if (exchange >= 0) receivedAt[static_cast<std::size_t>(exchange)].store(Now());
    }
};

Samples* samples = nullptr;

int VEMTCPIP_CALL OnRecv(DATA_INFO info) {
    samples->Received(info.dwTag1);
    return 1;
}

// Processor milliseconds and context switches of the whole process.
struct Usage {
    double cpuMs = 0;
    double switches = 0;
    static Usage Now() {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return {ProcessCpuMs(), static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw)};
    }
};

// The host's thread: every client in turn, one send each period, for
// `periods` periods (the first not counted: connections and threads settle).
// Gives the figures of the periods after the first: p50, p99, processor
// time and context switches per exchange.
std::vector<double> Drive(int clients, int periods, const std::function<void(int)>& send) {
    prctl(PR_SET_TIMERSLACK, 1000UL);  // the pacing's own sleeps, on time to the microsecond
    const auto step = std::chrono::duration_cast<Clock::duration>(kPeriod) / clients;
    Clock::time_point slot = Clock::now();
    uint64_t random = 88172645463325252ull;
    Usage before{};
    int exchange = 0;
    for (int period = 0; period < periods; ++period) {
        if (period == 1) before = Usage::Now();
        for (int client = 0; client < clients; ++client, ++exchange) {
            // At a random moment of its slot: sends spaced exactly would put
            // every answer timer's deadline on another client's send.
            random ^= random << 13;
            random ^= random >> 7;
            random ^= random << 17;
            const auto within = static_cast<Clock::rep>(random % static_cast<uint64_t>(step.count()));
            std::this_thread::sleep_until(slot + Clock::duration(within));
            slot += step;
            samples->current[static_cast<std::size_t>(client)].store(exchange);
            samples->sentAt[static_cast<std::size_t>(exchange)].store(Samples::Now());
            send(client);
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the last echoes come in
    const Usage after = Usage::Now();
    std::vector<double> times;
    int lost = 0;
    for (int i = clients; i < exchange; ++i) {
        const int64_t sent = samples->sentAt[static_cast<std::size_t>(i)].load();
        const int64_t received = samples->receivedAt[static_cast<std::size_t>(i)].load();
        if (received == 0) {
            ++lost;
            continue;
        }
        times.push_back(MicrosecondsBetween(Clock::time_point(Clock::duration(sent)),
                                            Clock::time_point(Clock::duration(received))));
    }
    if (lost > exchange / 100) {
        std::fprintf(stderr, "%d of %d echoes did not come\n", lost, exchange - clients);
        _exit(1);
    }
    const double counted = static_cast<double>(exchange - clients);
    return {Percentile(times, 0.5), Percentile(times, 0.99), (after.cpuMs - before.cpuMs) * 1e3 / counted,
            (after.switches - before.switches) / counted};
}

std::vector<double> LibraryRound(int clients, int periods) {
    EchoScales scales(clients);
    Samples collected(clients, clients * periods);
    samples = &collected;
    std::vector<std::string> addresses;
    for (int i = 0; i < clients; ++i) addresses.push_back(EchoScales::Address(i));
    std::vector<DATA_INFO> messages;
    for (int i = 0; i < clients; ++i) {
        const char* address = addresses[static_cast<std::size_t>(i)].c_str();
        SOCKET_INFO info =
            vemkit::SocketRecord(address, scales.Port(i), VEM_COMM_CLIENT, VEM_SOCKET_STREAM, OnRecv, nullptr);
        info.wTimeOut = kTimeOutMs;
        info.wRetryCount = 1;
        info.dwTag1 = static_cast<uint32_t>(i);
        if (AddSocketInfo(info) != 1 || Connect(info) != 1) {
            std::fprintf(stderr, "client %d did not connect\n", i);
            _exit(1);
        }
        messages.push_back(vemkit::DataRecord(address, VEM_COMM_CLIENT, kMessage));
    }
    return Drive(clients, periods, [&](int client) { SendData(messages[static_cast<std::size_t>(client)]); });
}

// A raw client of the same design as the library's: a connected socket, a
// receive thread and an answer timer thread.
class RawClient {
public:
    RawClient(std::size_t index, const std::string& address, uint16_t port) : index_(index) {
        fd_ = Connected("127.0.0.1", address, port);
        Start(&RawClient::ReceiveMain, this);
        Start(&RawClient::TimerMain, this);
    }
    void Send() {
        {
            std::lock_guard lock(mutex_);
            lastSend_ = Clock::now();
            awaiting_ = true;
            if (timerIdle_) changed_.notify_one();
        }
        (void)!send(fd_, kMessage.data(), kMessage.size(), MSG_NOSIGNAL);
    }

private:
    // With the library's stack size, as its threads are.
    static void Start(void* (*main)(void*), RawClient* self) {
        pthread_attr_t attributes;
        pthread_t thread;
        if (pthread_attr_init(&attributes) != 0 ||
            pthread_attr_setstacksize(&attributes, vem::platform::kThreadStackBytes) != 0 ||
            pthread_create(&thread, &attributes, main, self) != 0)
            Fail("a client's thread");
        pthread_attr_destroy(&attributes);
        pthread_detach(thread);
    }
    static void* ReceiveMain(void* parameter) {
        auto& self = *static_cast<RawClient*>(parameter);
        AsLibraryReceiveThread(vem::platform::kPriorityHighest);
        std::vector<char> buffer(VEM_MAX_RECV_BLOCK + 1);
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const ssize_t count = recv(self.fd_, buffer.data(), VEM_MAX_RECV_BLOCK, 0);
            if (count <= 0) return nullptr;
            {
                std::lock_guard lock(self.mutex_);
                self.awaiting_ = false;
            }
            samples->Received(self.index_);
        }
    }
    // Sleeps until the awaited answer's time-out; with nothing awaited, until a send.
    static void* TimerMain(void* parameter) {
        auto& self = *static_cast<RawClient*>(parameter);
        std::unique_lock lock(self.mutex_);
        for (;;) {
            if (!self.awaiting_) {
                self.timerIdle_ = true;
                self.changed_.wait(lock);
                self.timerIdle_ = false;
                continue;
            }
            const Clock::time_point due = self.lastSend_ + std::chrono::milliseconds(kTimeOutMs);
            if (Clock::now() >= due) self.awaiting_ = false;  // no re-send: the echo always comes first
            else self.changed_.wait_until(lock, due);
        }
    }

    const std::size_t index_;
    int fd_ = -1;
    std::mutex mutex_;
    std::condition_variable changed_;
    Clock::time_point lastSend_;
    bool awaiting_ = false;
    bool timerIdle_ = false;
};

std::vector<double> RawRound(int clients, int periods) {
    EchoScales scales(clients);
    Samples collected(clients, clients * periods);
    samples = &collected;
    // Never destroyed: their threads run until the process ends.
    std::vector<RawClient*> raw;
    for (int i = 0; i < clients; ++i)
        raw.push_back(new RawClient(static_cast<std::size_t>(i), EchoScales::Address(i), scales.Port(i)));
    return Drive(clients, periods, [&](int client) { raw[static_cast<std::size_t>(client)]->Send(); });
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = Options::Parse(argc, argv, 5);
    RaiseDescriptorLimit();
    const int clients = options.Count(1000, 50);
    const int periods = options.quick ? 5 : 21;  // 2 s of exchanges counted a round
    Figure p50("round trip p50", "us");
    Figure p99("round trip p99", "us");
    Figure cpu("processor per exchange", "us");
    Figure switches("context switches per exchange", "");
    if (!RoundsInChildren(
            options.rounds, [&] { return LibraryRound(clients, periods); }, [&] { return RawRound(clients, periods); },
            {&p50, &p99, &cpu, &switches}))
        return 1;
    std::printf("%d clients, one exchange each every %lld ms, %d rounds a side, each in a process of its own\n",
                clients, static_cast<long long>(kPeriod.count()), options.rounds);
    PrintHeader("round trip under load: send, the scale echoes, the host has the echo",
                "a raw host of the same design: per client a receive thread (same priority, 1 ms pause before recv) "
                "and an answer timer thread");
    Print(p50);
    Print(p99);
    Print(cpu);
    Print(switches);
    return 0;
}
