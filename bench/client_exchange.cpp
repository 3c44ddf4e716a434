// A client endpoint's exchanges with one scale, through the exported
// functions as a host makes them, against a raw socket to the same kind of
// scale in the same run:
//
// - lone message: the scale sends a block; time until the host's RecvProc
//   is called, against time until a thread blocked in recv has it;
// - round trip, without and with the answer timer: SendData, the scale
//   echoes, RecvProc; against send, the scale echoes, recv (p50 and p99);
// - receive throughput of a long stream: the library pauses 1 ms before each
//   receive of up to VEM_MAX_RECV_BLOCK bytes, so its ceiling is a raw loop
//   that does the same, measured here as the baseline.
//
// - a send's processor time on the host's thread: SendData of 16 bytes
//   (StateProc counting its reports), without and with the answer timer,
//   against send of the same 16 bytes on the library's own connection
//   (neither with TCP_NODELAY). Most of a small send's cost is the kernel's,
//   and how much depends on the connection's state (whether Nagle holds the
//   bytes back, whether the scale's acknowledgement came): two connections
//   to two alike scales gave ratios from 0.6 to 1.3 for the same library,
//   one connection shared by both sides gives each the same state.
//
// Each kind of exchange gives its p50 and p99 latency and the processor time
// the process spent an exchange. The scales run in a process of their own
// (remote_scales.h), so that figure is the host's and the library's alone,
// or the raw side's alone. The raw side receives on a thread of its own with
// the library's receive priority and buffer size, as the library's receive
// thread does, and the waiting host is woken the same way on both sides (a
// futex), so both are timed by one method. The library's exchanges and the
// raw ones take turns one by one, so that a change of the machine's pace
// falls on both. The 2 ms after each exchange, inside its processor window
// but outside its timed one, let the library's receive thread finish its
// 1 ms pause and wait in recv again.
//
//   bench_client_exchange [--quick] [--rounds N] [--count EXCHANGES]
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "bench.h"
#include "kit/records.h"
#include "remote_scales.h"
#include "platform/thread.h"
#include "vemtcpip.h"

using namespace vembench;

namespace {

constexpr const char* kPlainClient = "127.0.0.1";  // no answer timer
constexpr const char* kTimedClient = "127.0.0.2";  // with the answer timer
constexpr const char* kRawClient = "127.0.0.3";
constexpr const char* kPlainSender = "127.0.0.4";  // sends alone, no answer timer
constexpr const char* kTimedSender = "127.0.0.5";  // sends alone, with the answer timer
constexpr auto kBetweenExchanges = std::chrono::milliseconds(2);
const std::string kBlock = "W0123456789";

// What one receiving side has had: receipts, bytes, and when the last came.
struct Receiver {
    Counter receipts;
    std::atomic<std::size_t> bytes{0};
    std::atomic<Clock::rep> last{0};

    void Got(std::size_t count) {
        last.store(Clock::now().time_since_epoch().count());
        bytes.fetch_add(count);
        receipts.Add();
    }
    Clock::time_point Last() const { return Clock::time_point(Clock::duration(last.load())); }
};

Receiver plainHost;
Receiver timedHost;
std::atomic<int> reports{0};

int VEMTCPIP_CALL PlainRecv(DATA_INFO info) {
    plainHost.Got(info.wLength);
    return 1;
}
int VEMTCPIP_CALL TimedRecv(DATA_INFO info) {
    timedHost.Got(info.wLength);
    return 1;
}
int VEMTCPIP_CALL CountReport(DATA_INFO) {
    reports.fetch_add(1, std::memory_order_relaxed);
    return 1;
}

// A raw client: a connected socket and a thread blocked in recv, pausing
// pauseMs before each receive when asked to.
class RawClient {
public:
    RawClient(uint16_t port, int pauseMs) : pause_ms_(pauseMs) {
        fd_ = Connected(kRawClient, kRawClient, port);
        thread_ = std::thread([this] {
            AsLibraryReceiveThread(vem::platform::kPriorityHighest);
            std::vector<char> buffer(VEM_MAX_RECV_BLOCK + 1);
            for (;;) {
                if (pause_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms_));
                const ssize_t count = recv(fd_, buffer.data(), VEM_MAX_RECV_BLOCK, 0);
                if (count <= 0) return;
                received.Got(static_cast<std::size_t>(count));
            }
        });
    }
    ~RawClient() {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    void Send(const std::string& bytes) const { (void)!send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

    Receiver received;

private:
    const int pause_ms_;
    int fd_ = -1;
    std::thread thread_;
};

// A client endpoint through the exports, connected to the scale.
void ConnectClient(const char* address, uint16_t port, RECV_PROC recv, uint16_t timeOut, uint16_t retryCount,
                   STATE_PROC state = nullptr) {
    SOCKET_INFO info = vemkit::SocketRecord(address, port, VEM_COMM_CLIENT, VEM_SOCKET_STREAM, recv, state);
    info.wTimeOut = timeOut;
    info.wRetryCount = retryCount;
    if (AddSocketInfo(info) != 1 || Connect(info) != 1) {
        std::fprintf(stderr, "the client to %s did not connect\n", address);
        std::exit(1);
    }
}

// One exchange: microseconds from start() until the receiver has one
// receipt more, and the processor time of the whole slot, the pause after it
// included (what a side's threads do once the host has its data counts too).
// The latency of a machine that sleeps between exchanges varies with how
// deeply its processors slept, while the processor time shows every system
// call and wake-up a side adds.
struct Exchanged {
    double time = 0;
    double cpu = 0;
};

Exchanged Exchange(Receiver& receiver, const std::function<void()>& start) {
    const double cpuBefore = ProcessCpuMs();
    const int target = receiver.receipts.Value() + 1;
    const Clock::time_point begin = Clock::now();
    start();
    receiver.receipts.WaitFor(target);
    const double time = MicrosecondsBetween(begin, receiver.Last());
    std::this_thread::sleep_for(kBetweenExchanges);
    return {time, (ProcessCpuMs() - cpuBefore) * 1e3};
}

// count exchanges of the library and of the raw side, taking turns.
struct Exchanges {
    std::vector<double> times[2];
    std::vector<double> cpu[2];
};
Exchanges TakingTurns(int count, Receiver& library, const std::function<void()>& libraryStart, Receiver& raw,
                      const std::function<void()>& rawStart) {
    Exchanges turns;
    for (int i = 0; i < count; ++i) {
        for (int side = 0; side < 2; ++side) {
            const Exchanged one = side == 0 ? Exchange(library, libraryStart) : Exchange(raw, rawStart);
            turns.times[side].push_back(one.time);
            turns.cpu[side].push_back(one.cpu);
        }
    }
    return turns;
}

double Mean(const std::vector<double>& values) {
    double sum = 0;
    for (double value : values) sum += value;
    return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

// The host thread's processor time, in microseconds.
double ThreadCpuUs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// The host thread's processor time per send, library and raw taking turns
// in short runs: index 0 the library's, 1 the raw side's. The side that runs
// first after the pause meets the system's send path cold (its first send
// costs some 10 us more than the other side's), so the two sides take that
// place in turn.
std::vector<double> SendCosts(int sends, const std::function<void()>& librarySend,
                              const std::function<void()>& rawSend) {
    constexpr int kRun = 20;
    double spent[2] = {0, 0};
    for (int done = 0; done < sends; done += kRun) {
        const int first = (done / kRun) % 2;
        for (int turn = 0; turn < 2; ++turn) {
            const int side = turn == 0 ? first : 1 - first;
            const double before = ThreadCpuUs();
            for (int i = 0; i < kRun; ++i) (side == 0 ? librarySend : rawSend)();
            spent[side] += ThreadCpuUs() - before;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the scales drain, no queue builds up
    }
    const int total = (sends + kRun - 1) / kRun * kRun;
    return {spent[0] / total, spent[1] / total};
}

// The library's own socket to the scale at address:port, found among the
// process's descriptors (the raw sends' baseline goes out on it).
int LibrarySocketTo(const char* address, uint16_t port) {
    const sockaddr_in wanted = vemkit::Ipv4(address, port);
    for (int fd = 3; fd < 4096; ++fd) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
            peer.sin_port == wanted.sin_port && peer.sin_addr.s_addr == wanted.sin_addr.s_addr)
            return fd;
    }
    return -1;
}

enum class Side { Library, Raw };

// The figures of one kind of exchange.
struct Figures {
    explicit Figures(const std::string& what)
        : p50(what + " p50", "us"), p99(what + " p99", "us"), cpu(what + " processor", "us") {}
    Figure p50, p99, cpu;

    void Add(const Exchanges& round) {
        p50.library.push_back(Percentile(round.times[0], 0.5));
        p50.raw.push_back(Percentile(round.times[1], 0.5));
        p99.library.push_back(Percentile(round.times[0], 0.99));
        p99.raw.push_back(Percentile(round.times[1], 0.99));
        cpu.library.push_back(Mean(round.cpu[0]));
        cpu.raw.push_back(Mean(round.cpu[1]));
    }
    void Print() const {
        vembench::Print(p50);
        vembench::Print(p99);
        vembench::Print(cpu);
    }
};

// Bytes a second while the scale sends total bytes as fast as it can.
double Throughput(std::size_t total, Receiver& receiver, const std::function<void(std::size_t)>& scaleSends) {
    const std::size_t target = receiver.bytes.load() + total;
    const int before = receiver.receipts.Value();
    const Clock::time_point begin = Clock::now();
    std::thread sender([&] { scaleSends(total); });
    for (int seen = before; receiver.bytes.load() < target; ++seen) receiver.receipts.WaitFor(seen + 1);
    const double seconds = MicrosecondsBetween(begin, receiver.Last()) / 1e6;
    sender.join();
    return static_cast<double>(total) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = Options::Parse(argc, argv);
    alarm(300);  // a stuck run ends rather than hangs
    const int exchanges = options.Count(300, 20);
    // Enough turns that a round's ratio is steady: with 2000 a side, rounds
    // of the same code scattered from 1.08 to 1.26.
    const int sends = options.quick ? 100 : 6000;
    const std::size_t stream = options.quick ? std::size_t{128} << 10 : std::size_t{2} << 20;

    enum { kPlain, kTimed, kRaw, kCapped };
    RemoteScales echoes({kPlainClient, kTimedClient, kRawClient, kRawClient}, vemkit::Behaviour::Echo);
    enum { kPlainSink, kTimedSink };
    RemoteScales sinks({kPlainSender, kTimedSender}, vemkit::Behaviour::Silent);
    ConnectClient(kPlainClient, echoes.Port(kPlain), PlainRecv, 0, 0);
    ConnectClient(kTimedClient, echoes.Port(kTimed), TimedRecv, 30000, 1);  // never due within the run
    ConnectClient(kPlainSender, sinks.Port(kPlainSink), nullptr, 0, 0, CountReport);
    ConnectClient(kTimedSender, sinks.Port(kTimedSink), nullptr, 30000, 1, CountReport);
    RawClient raw(echoes.Port(kRaw), 0);
    RawClient capped(echoes.Port(kCapped), 1);
    if (!echoes.WaitForAccepted(kPlain, 2) || !echoes.WaitForAccepted(kTimed, 2) ||
        !echoes.WaitForAccepted(kRaw, 1) || !echoes.WaitForAccepted(kCapped, 1) ||
        !sinks.WaitForAccepted(kPlainSink, 2) || !sinks.WaitForAccepted(kTimedSink, 2)) {
        std::fprintf(stderr, "the scales were not reached\n");
        return 1;
    }
    std::string plainIp = kPlainClient, timedIp = kTimedClient;
    std::string plainSenderIp = kPlainSender, timedSenderIp = kTimedSender;
    const std::string sixteen = "W012345678ABCDE\r";
    const DATA_INFO toPlain = vemkit::DataRecord(plainIp.c_str(), VEM_COMM_CLIENT, kBlock);
    const DATA_INFO toTimed = vemkit::DataRecord(timedIp.c_str(), VEM_COMM_CLIENT, kBlock);
    const DATA_INFO sixteenPlain = vemkit::DataRecord(plainSenderIp.c_str(), VEM_COMM_CLIENT, sixteen);
    const DATA_INFO sixteenTimed = vemkit::DataRecord(timedSenderIp.c_str(), VEM_COMM_CLIENT, sixteen);
    const int plainSocket = LibrarySocketTo(kPlainSender, sinks.Port(kPlainSink));
    const int timedSocket = LibrarySocketTo(kTimedSender, sinks.Port(kTimedSink));
    if (plainSocket < 0 || timedSocket < 0) {
        std::fprintf(stderr, "the library's connections to the sinks were not found\n");
        return 1;
    }
    const auto rawSend = [&](int socket) {
        return [&sixteen, socket] { (void)!send(socket, sixteen.data(), sixteen.size(), MSG_NOSIGNAL); };
    };

    Figures lone("lone message");
    Figures plain("round trip, no timer,");
    Figures timed("round trip, answer timer,");
    Figure sendPlain("send, no timer, host thread", "us");
    Figure sendTimed("send, answer timer, host thread", "us");
    Figure throughput("receive throughput", "MB/s");
    for (int round = 0; round < options.rounds; ++round) {
        lone.Add(TakingTurns(
            exchanges, plainHost, [&] { echoes.Send(kPlain, kBlock); }, raw.received,
            [&] { echoes.Send(kRaw, kBlock); }));
        plain.Add(TakingTurns(
            exchanges, plainHost, [&] { SendData(toPlain); }, raw.received, [&] { raw.Send(kBlock); }));
        timed.Add(TakingTurns(
            exchanges, timedHost, [&] { SendData(toTimed); }, raw.received, [&] { raw.Send(kBlock); }));
        const std::vector<double> plainCosts = SendCosts(sends, [&] { SendData(sixteenPlain); }, rawSend(plainSocket));
        sendPlain.library.push_back(plainCosts[0]);
        sendPlain.raw.push_back(plainCosts[1]);
        const std::vector<double> timedCosts = SendCosts(sends, [&] { SendData(sixteenTimed); }, rawSend(timedSocket));
        sendTimed.library.push_back(timedCosts[0]);
        sendTimed.raw.push_back(timedCosts[1]);
        throughput.library.push_back(
            Throughput(stream, plainHost, [&](std::size_t bytes) { echoes.SendStream(kPlain, bytes); }) / 1e6);
        throughput.raw.push_back(
            Throughput(stream, capped.received, [&](std::size_t bytes) { echoes.SendStream(kCapped, bytes); }) /
            1e6);
    }

    std::printf("client exchanges: %d rounds of %d exchanges a side, %d sends a side, a stream of %zu bytes\n",
                options.rounds, exchanges, sends, stream);
    PrintHeader("lone message: the scale sends, the host has it",
                "a raw socket's thread blocked in recv (same priority and buffer size)");
    lone.Print();
    PrintHeader("round trip: send, the scale echoes, the host has the echo",
                "raw send on a connected socket, the echo read by a thread blocked in recv");
    plain.Print();
    timed.Print();
    PrintHeader("a send of 16 bytes: processor time of the host's thread per call",
                "send of the same 16 bytes on the library's own connection (no TCP_NODELAY on either)");
    Print(sendPlain);
    Print(sendTimed);
    PrintHeader("receive throughput of one long stream",
                "a raw loop that pauses 1 ms before each recv of VEM_MAX_RECV_BLOCK bytes, as the library does");
    Print(throughput);
    std::printf("   (%d send reports counted)\n", reports.load());
    return 0;
}
