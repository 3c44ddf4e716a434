#include "support/scale_crowd.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "kit/address.h"

namespace vemtest {

namespace {

void SetBlocking(int fd, bool blocking) {
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

}  // namespace

ScaleCrowd::ScaleCrowd(int block, int count) : block_(block), fds_(static_cast<std::size_t>(count), -1) {}

ScaleCrowd::~ScaleCrowd() { CloseAll(); }

std::string ScaleCrowd::Address(int i) const {
    return "127." + std::to_string(block_) + "." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
}

int ScaleCrowd::ConnectAll(const std::string& server, uint16_t port, Ms timeout) {
    const sockaddr_in to = vemkit::Ipv4(server, port);
    std::vector<pollfd> pending;
    for (int i = 0; i < Size(); ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) continue;
        const sockaddr_in from = vemkit::Ipv4(Address(i), 0);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
            (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
            close(fd);
            continue;
        }
        fds_[static_cast<std::size_t>(i)] = fd;
        pending.push_back({fd, POLLOUT, 0});
    }
    // Every handshake is under way; now see each one through.
    int connected = 0;
    const auto deadline = Clock::now() + timeout;
    while (!pending.empty() && Clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now()).count();
        if (poll(pending.data(), pending.size(), static_cast<int>(left)) <= 0) break;
        for (std::size_t i = 0; i < pending.size();) {
            if (pending[i].revents == 0) {
                ++i;
                continue;
            }
            int error = 0;
            socklen_t length = sizeof error;
            getsockopt(pending[i].fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error == 0) {
                SetBlocking(pending[i].fd, true);
                ++connected;
            }
            pending[i] = pending.back();
            pending.pop_back();
        }
    }
    return connected;
}

void ScaleCrowd::CloseAll(bool reset) {
    for (int& fd : fds_) {
        if (fd < 0) continue;
        if (reset) {
            linger l{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        close(fd);
        fd = -1;
    }
}

}  // namespace vemtest
