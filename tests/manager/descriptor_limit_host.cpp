// A host under a lowered descriptor limit: it connects clients, each to a
// scale of its own, until one cannot be connected, and prints how many were
// ("connected N", then "done"). With a time-out each client has an answer
// timer.
//   manager_descriptor_limit_host <limit> <time-out ms, 0: none> <address:port>...
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kit/records.h"
#include "support/process_counts.h"
#include "support/wait.h"
#include "vemtcpip.h"

using namespace vemtest;

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::strtoul(argv[1], nullptr, 10);
    if (setrlimit(RLIMIT_NOFILE, &files) != 0) return 2;
    const auto timeOut = static_cast<uint16_t>(std::atoi(argv[2]));
    const int threadsPerClient = timeOut != 0 ? 2 : 1;
    const int threads = ThreadCount();
    std::vector<std::string> addresses;
    for (int i = 3; i < argc; ++i) addresses.emplace_back(argv[i]);
    int connected = 0;
    for (auto& target : addresses) {
        const auto colon = target.find(':');
        const auto port = static_cast<uint16_t>(std::atoi(target.c_str() + colon + 1));
        target.resize(colon);
        SOCKET_INFO info = vemkit::SocketRecord(target.c_str(), port, VEM_COMM_CLIENT, VEM_SOCKET_STREAM, nullptr, nullptr);
        info.wTimeOut = timeOut;
        info.wRetryCount = timeOut != 0 ? 3 : 0;
        if (AddSocketInfo(info) != 1 || Connect(info) != 1) break;
        ++connected;
        // Its threads begun, and so holding what they hold, before the next.
        WaitUntil([&] { return ThreadCount() >= threads + connected * threadsPerClient; }, 2000ms);
    }
    std::printf("connected %d\ndone\n", connected);
    return 0;
}
