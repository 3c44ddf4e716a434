// Processor time of connected client endpoints with answer timers, idle and
// while each awaits an answer, against as many bare threads that wake every
// millisecond (what a polling timer thread costs), measured in the same run.
//
//   bench_client_timer_cpu [--seconds N] [--endpoints N]
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/bsd_socket.h"
#include "kit/address.h"
#include "vemtcpip.h"

namespace {

double ProcessCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Processor time used by the whole process while the window passes.
double CpuOverWindow(int seconds) {
    const double before = ProcessCpuMs();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return ProcessCpuMs() - before;
}

// A scale that accepts and never reads or answers: it costs nothing itself.
struct QuietScale {
    int listenFd = -1;
    uint16_t port = 0;
    std::vector<int> accepted;
    std::thread acceptor;

    explicit QuietScale(int count) {
        listenFd = socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in in = vemkit::Ipv4("127.0.0.1", 0);
        if (bind(listenFd, reinterpret_cast<const sockaddr*>(&in), sizeof in) != 0 || listen(listenFd, count + 16) != 0) {
            std::perror("scale");
            std::exit(1);
        }
        port = vemkit::LocalPort(listenFd);
        acceptor = std::thread([this, count] {
            for (int i = 0; i < count; ++i) {
                const int fd = accept(listenFd, nullptr, nullptr);
                if (fd < 0) break;
                accepted.push_back(fd);
            }
        });
    }
    ~QuietScale() {
        shutdown(listenFd, SHUT_RDWR);
        acceptor.join();
        for (int fd : accepted) close(fd);
        close(listenFd);
    }
};

}  // namespace

int main(int argc, char** argv) {
    int seconds = 10;
    int endpoints = 100;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--endpoints") == 0) endpoints = std::max(1, std::atoi(argv[i + 1]));
    }

    // Baseline: bare threads that sleep 1 ms per pass, as a polling timer does.
    double baseline = 0;
    {
        std::atomic<bool> stop{false};
        std::vector<std::thread> loops;
        for (int i = 0; i < endpoints; ++i)
            loops.emplace_back([&stop] {
                while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
        baseline = CpuOverWindow(seconds);
        stop = true;
        for (auto& loop : loops) loop.join();
    }

    QuietScale scale(endpoints);
    std::string ip = "127.0.0.1";
    std::vector<std::shared_ptr<vem::CBSDSocket>> clients;
    for (int i = 0; i < endpoints; ++i) {
        SOCKET_INFO info{};
        info.szIP = ip.data();
        info.wPort = scale.port;
        info.btCommType = VEM_COMM_CLIENT;
        info.btSocketType = VEM_SOCKET_STREAM;
        info.wTimeOut = 65000;  // longer than the window: every endpoint keeps waiting
        info.wRetryCount = 3;
        auto client = std::make_shared<vem::CBSDSocket>();
        client->SetSocketInfo(info);
        if (client->JProcConnect(0) != 1) {
            std::fprintf(stderr, "endpoint %d did not connect\n", i);
            return 1;
        }
        clients.push_back(client);
    }

    const double idle = CpuOverWindow(seconds);

    std::string block = "W";
    DATA_INFO data{};
    data.btCommType = VEM_COMM_CLIENT;
    data.wLength = static_cast<uint16_t>(block.size());
    data.pData = block.data();
    for (auto& client : clients) client->JProcSendData(data);
    const double awaiting = CpuOverWindow(seconds);

    for (auto& client : clients) client->TerminateThreads();
    clients.clear();

    std::printf("client timer processor time, %d endpoints, %d s windows\n", endpoints, seconds);
    std::printf("  baseline: %d threads sleeping 1 ms per pass   %9.1f ms\n", endpoints, baseline);
    std::printf("  connected endpoints, idle                      %9.1f ms   ratio %.4f\n", idle, idle / baseline);
    std::printf("  connected endpoints, awaiting answers          %9.1f ms   ratio %.4f\n", awaiting,
                awaiting / baseline);
    return 0;
}
