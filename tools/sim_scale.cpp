#include "sim_scale.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vemtcp {

namespace {

constexpr int kConnectLimitMs = 5000;
constexpr std::size_t kBlockSize = 64 * 1024;

sockaddr_in Ipv4(const std::string& address, uint16_t port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &in.sin_addr);
    return in;
}

std::string TextOf(const sockaddr_in& in) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
}

std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// connect() with a time limit: non-blocking, wait for writable, then SO_ERROR.
bool ConnectWithin(int fd, const sockaddr_in& to, int limitMs) {
    const int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd wait{fd, POLLOUT, 0};
        rc = poll(&wait, 1, limitMs);
        if (rc <= 0) {
            errno = rc == 0 ? ETIMEDOUT : errno;
            return false;
        }
        int failure = 0;
        socklen_t length = sizeof failure;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length);
        if (failure != 0) {
            errno = failure;
            return false;
        }
        rc = 0;
    }
    if (rc != 0) return false;
    fcntl(fd, F_SETFL, flags);
    return true;
}

}  // namespace

SimScale::SimScale(ScaleBehaviour behaviour, Printer* printer) : behaviour_(std::move(behaviour)), printer_(printer) {}

bool SimScale::OpenStopPipe(std::string& error) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        error = SystemError("pipe");
        return false;
    }
    stopRead_ = ends[0];
    stopWrite_ = ends[1];
    return true;
}

std::unique_ptr<SimScale> SimScale::Listen(const std::string& address, uint16_t port, bool datagram,
                                           ScaleBehaviour behaviour, Printer* printer, std::string& error) {
    std::unique_ptr<SimScale> scale(new SimScale(std::move(behaviour), printer));
    if (!scale->OpenStopPipe(error)) return nullptr;
    scale->socket_ = socket(AF_INET, (datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (scale->socket_ < 0) {
        error = SystemError("socket");
        return nullptr;
    }
    const int on = 1;
    setsockopt(scale->socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in in = Ipv4(address, port);
    if (bind(scale->socket_, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
        error = SystemError("cannot bind " + address + ":" + std::to_string(port));
        return nullptr;
    }
    if (!datagram && listen(scale->socket_, 16) != 0) {
        error = SystemError("cannot listen on " + address + ":" + std::to_string(port));
        return nullptr;
    }
    socklen_t length = sizeof in;
    getsockname(scale->socket_, reinterpret_cast<sockaddr*>(&in), &length);
    scale->address_ = address;
    scale->port_ = ntohs(in.sin_port);

    const std::string where = scale->address_ + ":" + std::to_string(scale->port_) + (datagram ? " (UDP)" : "");
    const nlohmann::json fields = {{"address", address}, {"port", scale->port_}, {"udp", datagram}};
    if (printer != nullptr) printer->Emit({scale->Label(), "listening", where, std::nullopt, fields, Tone::Info, {}});

    SimScale* raw = scale.get();
    scale->loop_ = std::thread([raw, datagram] { datagram ? raw->ServeDatagrams() : raw->AcceptLoop(); });
    return scale;
}

std::unique_ptr<SimScale> SimScale::ConnectTo(const std::string& address, uint16_t port, const std::string& from,
                                              ScaleBehaviour behaviour, Printer* printer, std::string& error) {
    std::unique_ptr<SimScale> scale(new SimScale(std::move(behaviour), printer));
    if (!scale->OpenStopPipe(error)) return nullptr;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = SystemError("socket");
        return nullptr;
    }
    if (!from.empty()) {
        sockaddr_in own = Ipv4(from, 0);
        if (bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) {
            error = SystemError("cannot bind " + from);
            close(fd);
            return nullptr;
        }
    }
    const std::string destination = address + ":" + std::to_string(port);
    if (!ConnectWithin(fd, Ipv4(address, port), kConnectLimitMs)) {
        error = SystemError("cannot connect to " + destination);
        close(fd);
        return nullptr;
    }
    sockaddr_in own{};
    socklen_t length = sizeof own;
    getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length);
    const std::string ownText = TextOf(own);
    scale->address_ = ownText.substr(0, ownText.rfind(':'));
    scale->port_ = ntohs(own.sin_port);
    scale->StartConnection(fd, destination, "to");
    return scale;
}

SimScale::~SimScale() {
    if (stopWrite_ >= 0) {
        const char byte = 0;
        // Never read: the pipe stays readable and every thread sees it.
        [[maybe_unused]] const ssize_t written = write(stopWrite_, &byte, 1);
    }
    if (loop_.joinable()) loop_.join();
    std::vector<std::unique_ptr<Connection>> connections;
    {
        const std::lock_guard<std::mutex> lock(connectionsMutex_);
        connections.swap(connections_);
    }
    for (auto& connection : connections) {
        if (connection->thread.joinable()) connection->thread.join();
        close(connection->fd);
    }
    if (socket_ >= 0) close(socket_);
    if (stopRead_ >= 0) close(stopRead_);
    if (stopWrite_ >= 0) close(stopWrite_);
}

std::string SimScale::Label() const { return "scale " + address_ + ":" + std::to_string(port_); }

ScaleStats SimScale::Stats() const {
    const std::lock_guard<std::mutex> lock(statsMutex_);
    return stats_;
}

bool SimScale::WaitFor(const std::function<bool(const ScaleStats&)>& pred, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(statsMutex_);
    return statsChanged_.wait_for(lock, timeout, [&] { return pred(stats_); });
}

bool SimScale::WaitReadable(int fd) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopRead_, POLLIN, 0}};
    for (;;) {
        const int rc = poll(fds, 2, -1);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0 || (fds[1].revents & POLLIN) != 0) return false;
        return true;
    }
}

void SimScale::AcceptLoop() {
    while (WaitReadable(socket_)) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd = accept4(socket_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ReapFinished();
        StartConnection(fd, TextOf(peer), "from");
    }
}

void SimScale::StartConnection(int fd, std::string peer, const char* how) {
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connection->peer = std::move(peer);
    Connection* raw = connection.get();
    CountConnection(false);
    Note("connected", std::string(how) + " " + raw->peer, raw->peer, Tone::Info);
    const std::lock_guard<std::mutex> lock(connectionsMutex_);
    connection->thread = std::thread([this, raw] { Serve(*raw); });
    connections_.push_back(std::move(connection));
}

void SimScale::ReapFinished() {
    const std::lock_guard<std::mutex> lock(connectionsMutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
        if ((*it)->done) {
            (*it)->thread.join();
            close((*it)->fd);
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

void SimScale::Serve(Connection& connection) {
    const int fd = connection.fd;
    bool open = behaviour_.greeting.empty() || SendAll(fd, behaviour_.greeting, connection.peer);
    std::string block(kBlockSize, '\0');
    int blocks = 0;
    while (open) {
        if (!WaitReadable(fd)) break;  // the scale stops; the owner closes the socket
        const ssize_t n = recv(fd, block.data(), block.size(), 0);
        if (n == 0) {
            Note("closed", "by the other side", connection.peer, Tone::Warn);
            break;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            Note("closed", SystemError("receive failed"), connection.peer, Tone::Bad);
            break;
        }
        const std::string bytes = block.substr(0, static_cast<std::size_t>(n));
        Record(bytes);
        Note("received", "", connection.peer, Tone::Good, &bytes);
        if (behaviour_.reply == ScaleBehaviour::Reply::Echo) open = SendAll(fd, bytes, connection.peer);
        if (behaviour_.reply == ScaleBehaviour::Reply::Answer) open = SendAll(fd, behaviour_.answer, connection.peer);
        if (open && behaviour_.closeAfter > 0 && ++blocks >= behaviour_.closeAfter) {
            Note("closed", "by the scale after " + std::to_string(blocks) + (blocks == 1 ? " block" : " blocks"),
                 connection.peer, Tone::Warn);
            shutdown(fd, SHUT_RDWR);
            break;
        }
    }
    CountConnection(true);
    connection.done = true;
}

void SimScale::ServeDatagrams() {
    std::string block(kBlockSize, '\0');
    while (WaitReadable(socket_)) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = recvfrom(socket_, block.data(), block.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) continue;
        const std::string bytes = block.substr(0, static_cast<std::size_t>(n));
        const std::string peer = TextOf(from);
        Record(bytes);
        Note("received", "", peer, Tone::Good, &bytes);
        const std::string* reply = behaviour_.reply == ScaleBehaviour::Reply::Echo     ? &bytes
                                   : behaviour_.reply == ScaleBehaviour::Reply::Answer ? &behaviour_.answer
                                                                                       : nullptr;
        if (reply != nullptr &&
            sendto(socket_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), length) >= 0)
            Note("sent", "", peer, Tone::Plain, reply);
    }
}

bool SimScale::SendAll(int fd, const std::string& bytes, const std::string& peer) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            Note("closed", SystemError("send failed"), peer, Tone::Bad);
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    Note("sent", "", peer, Tone::Plain, &bytes);
    return true;
}

void SimScale::Note(const std::string& event, const std::string& detail, const std::string& peer, Tone tone,
                    const std::string* bytes) {
    if (printer_ == nullptr) return;
    Event line{Label(), event, detail, std::nullopt, {{"peer", peer}}, tone, {}};
    if (bytes != nullptr) line.bytes = *bytes;
    printer_->Emit(line);
}

void SimScale::Record(const std::string& bytes) {
    {
        const std::lock_guard<std::mutex> lock(statsMutex_);
        stats_.receivedBytes += bytes.size();
        if (stats_.received.size() < kKeptBytes)
            stats_.received.append(bytes, 0, std::min(bytes.size(), kKeptBytes - stats_.received.size()));
    }
    statsChanged_.notify_all();
    if (behaviour_.onChange) behaviour_.onChange();
}

void SimScale::CountConnection(bool ended) {
    {
        const std::lock_guard<std::mutex> lock(statsMutex_);
        ++(ended ? stats_.ended : stats_.connections);
    }
    statsChanged_.notify_all();
    if (behaviour_.onChange) behaviour_.onChange();
}

}  // namespace vemtcp
