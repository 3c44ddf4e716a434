// Processor time of many connected client endpoints with answer timers,
// idle and while each awaits an answer, through the exported functions,
// against raw clients with the same threads (one blocked in recv with the
// library's receive priority, one waiting for the answer's deadline on a
// condition variable), in the same run: 100 clients and 1000 (or --count).
// The scales stay silent: an answer never comes, and the deadline (60 s)
// lies beyond the run. The scales are bare listeners that never accept, so
// that they cost nothing themselves.
//
// Every round runs in a process of its own; a figure is the whole process's
// processor time over a window, per client and second of the window, in
// microseconds, and never less than 0.1 us: below that a ratio would
// compare noise with noise.
//
//   bench_client_idle_cpu [--quick] [--rounds N] [--count CLIENTS]
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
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

constexpr uint16_t kTimeOutMs = 60000;
constexpr double kFloorUs = 0.1;
const std::string kBlock = "W";

// A silent scale that costs nothing itself: a listener at its own address
// whose connections wait in its queue, never accepted, never read.
struct QuietScale {
    explicit QuietScale(int i) {
        address = DottedText(ManyLoopback(5, i));
        fd = Listener(address, 8);
        port = vemkit::LocalPort(fd);
    }
    std::string address;
    uint16_t port = 0;
    int fd = -1;  // the process ends with it
};

std::vector<QuietScale> QuietScales(int count) {
    std::vector<QuietScale> scales;
    for (int i = 0; i < count; ++i) scales.emplace_back(i);
    return scales;
}

// Processor time over the window, in microseconds per client and second
// (floored), once the threads just started or woken have settled.
double CpuPerClientSecond(int clients, std::chrono::milliseconds window) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double before = ProcessCpuMs();
    const Clock::time_point begin = Clock::now();
    std::this_thread::sleep_for(window);
    const double seconds = MicrosecondsBetween(begin, Clock::now()) / 1e6;
    return std::max(kFloorUs, (ProcessCpuMs() - before) * 1e3 / seconds / clients);
}

std::vector<double> LibraryRound(int count, std::chrono::milliseconds window) {
    const std::vector<QuietScale> scales = QuietScales(count);
    for (const QuietScale& scale : scales) {
        SOCKET_INFO info = vemkit::SocketRecord(scale.address.c_str(), scale.port, VEM_COMM_CLIENT, VEM_SOCKET_STREAM,
                                                nullptr, nullptr);
        info.wTimeOut = kTimeOutMs;
        info.wRetryCount = 1;
        if (AddSocketInfo(info) != 1 || Connect(info) != 1) _exit(1);
    }
    const double idle = CpuPerClientSecond(count, window);
    for (const QuietScale& scale : scales)
        if (SendData(vemkit::DataRecord(scale.address.c_str(), VEM_COMM_CLIENT, kBlock)) != 1) _exit(1);
    const double awaiting = CpuPerClientSecond(count, window);
    return {idle, awaiting};
}

// A raw client's two threads: receiving, and waiting for its answer's deadline.
class RawClient {
public:
    explicit RawClient(const QuietScale& scale) {
        fd_ = Connected(scale.address, scale.address, scale.port);
        receiver_ = std::thread([this] {
            AsLibraryReceiveThread(vem::platform::kPriorityHighest);
            std::vector<char> buffer(VEM_MAX_RECV_BLOCK + 1);
            while (recv(fd_, buffer.data(), VEM_MAX_RECV_BLOCK, 0) > 0) {
            }
        });
        timer_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            while (!stop_) {
                if (deadline_) {
                    changed_.wait_until(lock, *deadline_);
                    if (Clock::now() >= *deadline_) deadline_.reset();  // a re-send would go here
                } else {
                    changed_.wait(lock);
                }
            }
        });
    }
    ~RawClient() {
        shutdown(fd_, SHUT_RDWR);
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
            changed_.notify_one();
        }
        receiver_.join();
        timer_.join();
        close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    void Send() {
        if (send(fd_, kBlock.data(), kBlock.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kBlock.size())) _exit(1);
        std::lock_guard lock(mutex_);
        deadline_ = Clock::now() + std::chrono::milliseconds(kTimeOutMs);
        changed_.notify_one();
    }

private:
    int fd_ = -1;
    std::thread receiver_;
    std::thread timer_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Clock::time_point> deadline_;
    bool stop_ = false;
};

std::vector<double> RawRound(int count, std::chrono::milliseconds window) {
    const std::vector<QuietScale> scales = QuietScales(count);
    std::vector<std::unique_ptr<RawClient>> clients;
    for (const QuietScale& scale : scales) clients.push_back(std::make_unique<RawClient>(scale));
    const double idle = CpuPerClientSecond(count, window);
    for (auto& client : clients) client->Send();
    const double awaiting = CpuPerClientSecond(count, window);
    return {idle, awaiting};
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = Options::Parse(argc, argv, 3);
    RaiseDescriptorLimit();
    const std::vector<int> counts =
        options.count > 0 ? std::vector<int>{options.count} : options.quick ? std::vector<int>{10} : std::vector<int>{100, 1000};
    const std::chrono::milliseconds window(options.quick ? 200 : 1000);

    std::printf("processor time of connected clients with answer timers, %lld ms windows, %d rounds\n",
                static_cast<long long>(window.count()), options.rounds);
    PrintHeader("processor time, the whole process, per client and second (floor 0.1 us)",
                "raw clients: a thread blocked in recv and one waiting for the deadline on a condition variable");
    for (const int count : counts) {
        Figure idle(std::to_string(count) + " clients idle", "us");
        Figure awaiting(std::to_string(count) + " clients awaiting answers", "us");
        if (!RoundsInChildren(
                options.rounds, [&] { return LibraryRound(count, window); }, [&] { return RawRound(count, window); },
                {&idle, &awaiting}))
            return 1;
        Print(idle);
        Print(awaiting);
    }
    return 0;
}
