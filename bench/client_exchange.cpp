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
// Each kind of exchange gives its p50 and p99 latency and the processor time
// the whole process spent an exchange. The raw side receives on a thread of
// its own with the library's receive priority and buffer size, as the
// library's receive thread does, and the waiting host is woken the same way
// on both sides (a futex), so both are timed by one method. The 2 ms between
// exchanges, outside the timed window, let the library's receive thread
// finish its 1 ms pause and wait in recv again.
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
#include "kit/scale.h"
#include "platform/thread.h"
#include "vemtcpip.h"

using namespace vembench;

namespace {

constexpr const char* kPlainClient = "127.0.0.1";  // no answer timer
constexpr const char* kTimedClient = "127.0.0.2";  // with the answer timer
constexpr const char* kRawClient = "127.0.0.3";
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

int VEMTCPIP_CALL PlainRecv(DATA_INFO info) {
    plainHost.Got(info.wLength);
    return 1;
}
int VEMTCPIP_CALL TimedRecv(DATA_INFO info) {
    timedHost.Got(info.wLength);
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

std::unique_ptr<vemkit::ScriptedScale> EchoScale(const char* address) {
    vemkit::ScaleOptions options;
    options.script.behaviour = vemkit::Behaviour::Echo;
    options.keptBytes = 0;  // a long run keeps nothing
    auto scale = vemkit::ScriptedScale::Listen(address, 0, false, options);
    if (!scale) {
        std::fprintf(stderr, "no scale on %s\n", address);
        std::exit(1);
    }
    return scale;
}

// A client endpoint through the exports, connected to the scale.
void ConnectClient(const char* address, uint16_t port, RECV_PROC recv, uint16_t timeOut, uint16_t retryCount) {
    SOCKET_INFO info = vemkit::SocketRecord(address, port, VEM_COMM_CLIENT, VEM_SOCKET_STREAM, recv, nullptr);
    info.wTimeOut = timeOut;
    info.wRetryCount = retryCount;
    if (AddSocketInfo(info) != 1 || Connect(info) != 1) {
        std::fprintf(stderr, "the client to %s did not connect\n", address);
        std::exit(1);
    }
}

struct Exchanged {
    std::vector<double> times;  // microseconds, one an exchange
    double cpu = 0;             // the process's processor time an exchange, microseconds
};

// Microseconds from start() until the receiver has one receipt more, for each
// of count exchanges, and what they cost the processors: the latency of a
// machine that sleeps between exchanges varies with how deeply its
// processors slept, while the processor time shows every system call and
// wake-up a side adds.
Exchanged Exchanges(int count, Receiver& receiver, const std::function<void()>& start) {
    std::vector<double> times;
    const double cpuBefore = ProcessCpuMs();
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_for(kBetweenExchanges);
        const int target = receiver.receipts.Value() + 1;
        const Clock::time_point begin = Clock::now();
        start();
        receiver.receipts.WaitFor(target);
        times.push_back(MicrosecondsBetween(begin, receiver.Last()));
    }
    return {times, (ProcessCpuMs() - cpuBefore) * 1e3 / count};
}

enum class Side { Library, Raw };

// The figures of one kind of exchange.
struct Figures {
    explicit Figures(const std::string& what)
        : p50(what + " p50", "us"), p99(what + " p99", "us"), cpu(what + " processor", "us") {}
    Figure p50, p99, cpu;

    void Add(Side side, const Exchanged& round) {
        (side == Side::Library ? p50.library : p50.raw).push_back(Percentile(round.times, 0.5));
        (side == Side::Library ? p99.library : p99.raw).push_back(Percentile(round.times, 0.99));
        (side == Side::Library ? cpu.library : cpu.raw).push_back(round.cpu);
    }
    void Print() const {
        vembench::Print(p50);
        vembench::Print(p99);
        vembench::Print(cpu);
    }
};

// Bytes a second while the scale sends total bytes as fast as it can.
double Throughput(std::size_t total, Receiver& receiver, const std::function<void(const std::string&)>& scaleSends) {
    const std::string stream(total, 'S');
    const std::size_t target = receiver.bytes.load() + total;
    const int before = receiver.receipts.Value();
    const Clock::time_point begin = Clock::now();
    std::thread sender([&] { scaleSends(stream); });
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
    const std::size_t stream = options.quick ? std::size_t{128} << 10 : std::size_t{2} << 20;

    auto plainScale = EchoScale(kPlainClient);
    auto timedScale = EchoScale(kTimedClient);
    auto rawScale = EchoScale(kRawClient);
    auto cappedScale = EchoScale(kRawClient);
    ConnectClient(kPlainClient, plainScale->Port(), PlainRecv, 0, 0);
    ConnectClient(kTimedClient, timedScale->Port(), TimedRecv, 30000, 1);  // never due within the run
    RawClient raw(rawScale->Port(), 0);
    RawClient capped(cappedScale->Port(), 1);
    if (!plainScale->WaitForAccepted(2, std::chrono::seconds(5)) ||
        !timedScale->WaitForAccepted(2, std::chrono::seconds(5)) ||
        !cappedScale->WaitForAccepted(1, std::chrono::seconds(5))) {
        std::fprintf(stderr, "the scales were not reached\n");
        return 1;
    }
    std::string plainIp = kPlainClient, timedIp = kTimedClient;
    const DATA_INFO toPlain = vemkit::DataRecord(plainIp.c_str(), VEM_COMM_CLIENT, kBlock);
    const DATA_INFO toTimed = vemkit::DataRecord(timedIp.c_str(), VEM_COMM_CLIENT, kBlock);

    Figures lone("lone message");
    Figures plain("round trip, no timer,");
    Figures timed("round trip, answer timer,");
    Figure throughput("receive throughput", "MB/s");
    for (int round = 0; round < options.rounds; ++round) {
        lone.Add(Side::Library, Exchanges(exchanges, plainHost, [&] { plainScale->Send(kBlock); }));
        lone.Add(Side::Raw, Exchanges(exchanges, raw.received, [&] { rawScale->Send(kBlock); }));
        plain.Add(Side::Library, Exchanges(exchanges, plainHost, [&] { SendData(toPlain); }));
        plain.Add(Side::Raw, Exchanges(exchanges, raw.received, [&] { raw.Send(kBlock); }));
        timed.Add(Side::Library, Exchanges(exchanges, timedHost, [&] { SendData(toTimed); }));
        timed.Add(Side::Raw, Exchanges(exchanges, raw.received, [&] { raw.Send(kBlock); }));
        throughput.library.push_back(
            Throughput(stream, plainHost, [&](const std::string& bytes) { plainScale->Send(bytes); }) / 1e6);
        throughput.raw.push_back(
            Throughput(stream, capped.received, [&](const std::string& bytes) { cappedScale->Send(bytes); }) / 1e6);
    }

    std::printf("client exchanges: %d rounds of %d exchanges, a stream of %zu bytes\n", options.rounds, exchanges,
                stream);
    PrintHeader("lone message: the scale sends, the host has it",
                "a raw socket's thread blocked in recv (same priority and buffer size)");
    lone.Print();
    PrintHeader("round trip: send, the scale echoes, the host has the echo",
                "raw send on a connected socket, the echo read by a thread blocked in recv");
    plain.Print();
    timed.Print();
    PrintHeader("receive throughput of one long stream",
                "a raw loop that pauses 1 ms before each recv of VEM_MAX_RECV_BLOCK bytes, as the library does");
    Print(throughput);
    return 0;
}
