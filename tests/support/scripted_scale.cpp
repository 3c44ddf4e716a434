#include "support/scripted_scale.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/test_time.h"

namespace vemtest {

namespace {

sockaddr_in MakeAddress(const std::string& address, uint16_t port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = inet_addr(address.c_str());
    return in;
}

uint16_t LocalPort(int fd) {
    sockaddr_in in{};
    socklen_t length = sizeof in;
    getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length);
    return ntohs(in.sin_port);
}

// Waits up to 20 ms for fd to be readable, so that loops see their stop flag.
bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 20) > 0;
}

}  // namespace

struct ScriptedScale::Connection {
    int fd = -1;
    std::mutex send_mutex;
    std::atomic<bool> closed{false};
    // A reset is carried out by the connection's own thread: dissolving the
    // association under a recv of another thread is a race on the descriptor.
    std::atomic<bool> reset_requested{false};

    void CloseOnce(bool reset) {
        if (closed.exchange(true)) return;
        if (reset) {
            linger l{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            // shutdown alone sends no RST; dissolving the association does, and
            // keeps the descriptor for the destructor to close.
            sockaddr unspec{};
            unspec.sa_family = AF_UNSPEC;
            connect(fd, &unspec, sizeof unspec);
        }
        shutdown(fd, SHUT_RDWR);
    }
    bool SendAll(const std::string& bytes) {
        std::lock_guard lock(send_mutex);
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
};

std::unique_ptr<ScriptedScale> ScriptedScale::Listen(const std::string& address, uint16_t port, bool datagram) {
    std::unique_ptr<ScriptedScale> scale(new ScriptedScale());
    scale->address_ = address;
    scale->datagram_ = datagram;
    scale->listen_fd_ = socket(AF_INET, (datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(scale->listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in in = MakeAddress(address, port);
    if (bind(scale->listen_fd_, reinterpret_cast<const sockaddr*>(&in), sizeof in) != 0) return nullptr;
    if (!datagram && listen(scale->listen_fd_, 64) != 0) return nullptr;
    scale->port_ = LocalPort(scale->listen_fd_);
    // Under the lock: the accept loop adds its connections' threads to the same vector.
    std::lock_guard lock(scale->mutex_);
    if (datagram)
        scale->threads_.emplace_back([s = scale.get()] { s->ServeDatagrams(); });
    else
        scale->threads_.emplace_back([s = scale.get()] { s->AcceptLoop(); });
    return scale;
}

std::unique_ptr<ScriptedScale> ScriptedScale::ConnectTo(const std::string& address, uint16_t port,
                                                        const std::string& from) {
    std::unique_ptr<ScriptedScale> scale(new ScriptedScale());
    scale->address_ = from;
    auto connection = std::make_shared<Connection>();
    connection->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in local = MakeAddress(from, 0);
    const sockaddr_in remote = MakeAddress(address, port);
    if (bind(connection->fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        connect(connection->fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
        close(connection->fd);
        return nullptr;
    }
    scale->port_ = LocalPort(connection->fd);
    {
        std::lock_guard lock(scale->mutex_);
        scale->accepted_ = 1;
        scale->connections_.push_back(connection);
        scale->threads_.emplace_back([s = scale.get(), connection] { s->ServeConnection(connection); });
    }
    return scale;
}

ScriptedScale::~ScriptedScale() {
    stop_ = true;
    // Joined with the lock let go, since the threads take it; the accept loop
    // may have started more before it saw the stop, so until none are left.
    for (;;) {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            for (auto& connection : connections_) connection->CloseOnce(false);
            threads.swap(threads_);
        }
        if (threads.empty()) break;
        for (auto& thread : threads) thread.join();
    }
    for (auto& connection : connections_) close(connection->fd);
    if (listen_fd_ >= 0) close(listen_fd_);
}

void ScriptedScale::AcceptLoop() {
    while (!stop_) {
        if (!Readable(listen_fd_)) continue;
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        auto connection = std::make_shared<Connection>();
        connection->fd = fd;
        std::lock_guard lock(mutex_);
        if (stop_) {
            close(fd);
            break;
        }
        ++accepted_;
        connections_.push_back(connection);
        threads_.emplace_back([this, connection] { ServeConnection(connection); });
        changed_.notify_all();
    }
}

void ScriptedScale::ServeConnection(const std::shared_ptr<Connection>& connection) {
    char buffer[65536];
    while (!stop_ && !connection->closed) {
        if (connection->reset_requested) {
            connection->CloseOnce(true);
            break;
        }
        if (!Readable(connection->fd)) continue;
        const ssize_t n = recv(connection->fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        const std::string bytes(buffer, static_cast<std::size_t>(n));
        Record(bytes);
        React(connection, bytes);
    }
    std::lock_guard lock(mutex_);
    ++ended_;
    changed_.notify_all();
}

void ScriptedScale::ServeDatagrams() {
    char buffer[65536];
    while (!stop_) {
        if (!Readable(listen_fd_)) continue;
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = recvfrom(listen_fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) continue;
        const std::string bytes(buffer, static_cast<std::size_t>(n));
        Record(bytes);
        std::string answer;
        {
            std::lock_guard lock(mutex_);
            if (behaviour_ == Behaviour::Answer) answer = answer_;
            if (behaviour_ == Behaviour::Echo) answer = bytes;
        }
        if (!answer.empty())
            sendto(listen_fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
}

void ScriptedScale::Record(const std::string& bytes) {
    std::lock_guard lock(mutex_);
    arrivals_.push_back({Clock::now(), bytes});
    received_size_ += bytes.size();
    changed_.notify_all();
}

void ScriptedScale::React(const std::shared_ptr<Connection>& connection, const std::string& bytes) {
    Behaviour behaviour;
    std::string answer;
    Ms delay;
    {
        std::lock_guard lock(mutex_);
        behaviour = behaviour_;
        answer = answer_;
        delay = delay_;
    }
    switch (behaviour) {
    case Behaviour::Silent:
        break;
    case Behaviour::Answer:
        connection->SendAll(answer);
        break;
    case Behaviour::Echo:
        connection->SendAll(bytes);
        break;
    case Behaviour::AnswerLate:
        std::this_thread::sleep_for(delay);
        connection->SendAll(answer);
        break;
    case Behaviour::Trickle:
        for (char c : answer) {
            if (!connection->SendAll(std::string(1, c))) break;
            std::this_thread::sleep_for(delay);
        }
        break;
    case Behaviour::CloseOnReceive:
        connection->CloseOnce(false);
        break;
    case Behaviour::ResetOnReceive:
        connection->CloseOnce(true);
        break;
    }
}

void ScriptedScale::SetBehaviour(Behaviour behaviour, std::string answer, Ms delay) {
    std::lock_guard lock(mutex_);
    behaviour_ = behaviour;
    answer_ = std::move(answer);
    delay_ = delay;
}

std::string ScriptedScale::Received() const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& arrival : arrivals_) all += arrival.bytes;
    return all;
}

std::vector<Arrival> ScriptedScale::Arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
}

std::size_t ScriptedScale::ReceivedSize() const {
    std::lock_guard lock(mutex_);
    return received_size_;
}

bool ScriptedScale::WaitForReceived(std::size_t bytes, Ms timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return received_size_ >= bytes; });
}

int ScriptedScale::Accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

int ScriptedScale::Ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

bool ScriptedScale::WaitForAccepted(int count, Ms timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return accepted_ >= count; });
}

bool ScriptedScale::WaitForEnded(int count, Ms timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return ended_ >= count; });
}

bool ScriptedScale::Send(const std::string& bytes) {
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(mutex_);
        if (connections_.empty()) return false;
        connection = connections_.back();
    }
    return connection->SendAll(bytes);
}

void ScriptedScale::Close() {
    std::lock_guard lock(mutex_);
    if (!connections_.empty()) connections_.back()->CloseOnce(false);
}

void ScriptedScale::Reset() {
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(mutex_);
        if (connections_.empty()) return;
        connection = connections_.back();
    }
    connection->reset_requested = true;
    WaitUntil([&] { return connection->closed.load(); }, Deadline(2s));
}

SilentHost::SilentHost(const std::string& address) : address_(address) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in in = MakeAddress(address, 0);
    bind(listen_fd_, reinterpret_cast<const sockaddr*>(&in), sizeof in);
    listen(listen_fd_, 0);
    port_ = LocalPort(listen_fd_);
    // Fill the accept queue: once a filler no longer connects at once, every
    // later SYN is dropped and a connect hangs. Bounded at 16 fillers.
    const sockaddr_in to = MakeAddress(address, port_);
    for (int i = 0; i < 16; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        fillers_.push_back(fd);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) continue;
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, static_cast<int>(Deadline(100ms).count())) == 0) break;  // this one hangs: the queue is full
    }
}

SilentHost::~SilentHost() {
    for (int fd : fillers_) close(fd);
    close(listen_fd_);
}

uint16_t FreePort(const std::string& address) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in in = MakeAddress(address, 0);
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&in), sizeof in) == 0) port = LocalPort(fd);
    close(fd);
    return port;
}

ClosedPort::ClosedPort(const std::string& address) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in in = MakeAddress(address, 0);
    bind(fd_, reinterpret_cast<const sockaddr*>(&in), sizeof in);
    port_ = LocalPort(fd_);
}

ClosedPort::~ClosedPort() { close(fd_); }

}  // namespace vemtest
