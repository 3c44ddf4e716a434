#include "kit/scale.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "kit/address.h"

namespace vemkit {

namespace {

using namespace std::chrono_literals;

constexpr int kConnectLimitMs = 5000;
constexpr std::size_t kBlockSize = 64 * 1024;
constexpr auto kResetLimit = 2s;

struct NamedBehaviour {
    std::string_view name;
    Behaviour behaviour;
};
constexpr std::array<NamedBehaviour, 7> kBehaviourNames{{
    {"Silent", Behaviour::Silent},
    {"Answer", Behaviour::Answer},
    {"Echo", Behaviour::Echo},
    {"AnswerLate", Behaviour::AnswerLate},
    {"Trickle", Behaviour::Trickle},
    {"CloseOnReceive", Behaviour::CloseOnReceive},
    {"ResetOnReceive", Behaviour::ResetOnReceive},
}};

std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// poll() for up to limitMs, taken up again after a signal of the host's
// with the same end.
int PollWithin(pollfd& fd, int limitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        const int rc = poll(&fd, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (rc >= 0 || errno != EINTR) return rc;
    }
}

// Waits up to 20 ms for fd to be readable, so that loops see their stop flag.
bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return PollWithin(p, 20) > 0;
}

// connect() with a time limit: non-blocking, wait for writable, then SO_ERROR.
bool ConnectWithin(int fd, const sockaddr_in& to, int limitMs) {
    const int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd wait{fd, POLLOUT, 0};
        rc = PollWithin(wait, limitMs);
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

// Before listen or connect: the size is agreed as the connection is made.
bool LimitSegments(int fd, int bytes) {
    return bytes == 0 || setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &bytes, sizeof bytes) == 0;
}

}  // namespace

std::optional<Behaviour> BehaviourNamed(std::string_view name) {
    for (const auto& entry : kBehaviourNames)
        if (entry.name == name) return entry.behaviour;
    return std::nullopt;
}

std::string ScaleStats::Received() const {
    std::string all;
    for (const auto& arrival : arrivals) all += arrival.bytes;
    return all;
}

struct ScriptedScale::Connection {
    int fd = -1;  // -1 once reaped
    std::string peer;
    std::thread thread;
    std::mutex send_mutex;
    std::atomic<bool> closed{false};
    std::atomic<bool> done{false};  // its thread has nothing left to do
    int blocks = 0;                 // received so far; only its thread counts them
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
};

ScriptedScale::ScriptedScale(ScaleOptions options)
    : kept_bytes_(options.keptBytes),
      on_note_(std::move(options.onNote)),
      on_change_(std::move(options.onChange)),
      script_(std::move(options.script)) {}

std::unique_ptr<ScriptedScale> ScriptedScale::Listen(const std::string& address, uint16_t port, bool datagram,
                                                     ScaleOptions options, std::string* error) {
    const int segmentBytes = options.segmentBytes;
    std::unique_ptr<ScriptedScale> scale(new ScriptedScale(std::move(options)));
    const auto fail = [&](const std::string& what) -> std::unique_ptr<ScriptedScale> {
        if (error != nullptr) *error = SystemError(what);
        return nullptr;
    };
    scale->address_ = address;
    scale->datagram_ = datagram;
    scale->listen_fd_ = socket(AF_INET, (datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (scale->listen_fd_ < 0) return fail("socket");
    const int on = 1;
    setsockopt(scale->listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in in = Ipv4(address, port);
    const std::string where = address + ":" + std::to_string(port);
    if (bind(scale->listen_fd_, reinterpret_cast<const sockaddr*>(&in), sizeof in) != 0)
        return fail("cannot bind " + where);
    if (!datagram && !LimitSegments(scale->listen_fd_, segmentBytes)) return fail("cannot limit the segments");
    if (!datagram && listen(scale->listen_fd_, 64) != 0) return fail("cannot listen on " + where);
    scale->port_ = LocalPort(scale->listen_fd_);
    scale->Note(ScaleNote::Kind::Listening, {});
    ScriptedScale* raw = scale.get();
    scale->loop_ = std::thread([raw] { raw->datagram_ ? raw->ServeDatagrams() : raw->AcceptLoop(); });
    return scale;
}

std::unique_ptr<ScriptedScale> ScriptedScale::ConnectTo(const std::string& address, uint16_t port,
                                                        const std::string& from, ScaleOptions options,
                                                        std::string* error) {
    const int segmentBytes = options.segmentBytes;
    std::unique_ptr<ScriptedScale> scale(new ScriptedScale(std::move(options)));
    const auto fail = [&](const std::string& what, int fd) -> std::unique_ptr<ScriptedScale> {
        if (error != nullptr) *error = SystemError(what);
        if (fd >= 0) close(fd);
        return nullptr;
    };
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("socket", -1);
    if (!from.empty()) {
        const sockaddr_in own = Ipv4(from, 0);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&own), sizeof own) != 0)
            return fail("cannot bind " + from, fd);
    }
    if (!LimitSegments(fd, segmentBytes)) return fail("cannot limit the segments", fd);
    const std::string destination = address + ":" + std::to_string(port);
    if (!ConnectWithin(fd, Ipv4(address, port), kConnectLimitMs))
        return fail("cannot connect to " + destination, fd);
    const std::string own = AddressText(LocalAddress(fd));
    scale->address_ = own.substr(0, own.rfind(':'));
    scale->port_ = LocalPort(fd);
    scale->StartConnection(fd, destination, "to");
    return scale;
}

ScriptedScale::~ScriptedScale() {
    stop_ = true;
    // The loop first: once it is over no connection is added.
    if (loop_.joinable()) loop_.join();
    std::vector<std::shared_ptr<Connection>> connections;
    {
        std::lock_guard lock(mutex_);
        for (auto& connection : connections_) connection->CloseOnce(false);
        connections.swap(connections_);
    }
    // Joined with the lock let go, since the threads take it.
    for (auto& connection : connections) {
        if (connection->thread.joinable()) connection->thread.join();
        close(connection->fd);
    }
    if (listen_fd_ >= 0) close(listen_fd_);
}

void ScriptedScale::AcceptLoop() {
    while (!stop_) {
        // On every pass, not only at the next accept: a connection that
        // ended gives its descriptor back within a poll, so that a host's
        // count of its own descriptors sees none of the scale's.
        ReapFinished();
        if (!Readable(listen_fd_)) continue;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (stop_) {
            close(fd);
            break;
        }
        StartConnection(fd, AddressText(peer), "from");
    }
}

void ScriptedScale::StartConnection(int fd, std::string peer, const char* how) {
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    connection->peer = std::move(peer);
    {
        // Counted and listed at once: whoever sees the count finds the connection.
        std::lock_guard lock(mutex_);
        connections_.push_back(connection);
        ++stats_.connections;
        changed_.notify_all();
    }
    if (on_change_) on_change_();
    Note(ScaleNote::Kind::Connected, connection->peer, std::string(how) + " " + connection->peer);
    std::lock_guard lock(mutex_);
    connection->thread = std::thread([this, connection] { ServeConnection(connection); });
}

void ScriptedScale::ReapFinished() {
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
        if ((*it)->done) {
            const std::shared_ptr<Connection> finished = *it;
            it = connections_.erase(it);
            finished->thread.join();
            // Under its send lock: a Send() that picked it up meanwhile must
            // not write to a descriptor number taken again.
            std::lock_guard sending(finished->send_mutex);
            close(finished->fd);
            finished->fd = -1;
        } else {
            ++it;
        }
    }
}

void ScriptedScale::ServeConnection(const std::shared_ptr<Connection>& connection) {
    const std::string greeting = CurrentScript().greeting;
    bool open = greeting.empty() || SendAll(*connection, greeting);
    std::string block(kBlockSize, '\0');
    bool quiet = true;  // nothing came for a poll's time
    while (open && !stop_ && !connection->closed) {
        if (connection->reset_requested) {
            connection->CloseOnce(true);
            break;
        }
        if (!Readable(connection->fd)) {
            quiet = true;
            continue;
        }
        const Script script = CurrentScript();
        if (quiet && script.readDelay > std::chrono::milliseconds(0)) std::this_thread::sleep_for(script.readDelay);
        quiet = false;
        const std::size_t capacity = script.readBytes != 0 ? std::min(script.readBytes, block.size()) : block.size();
        const ssize_t n = recv(connection->fd, block.data(), capacity, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (!connection->closed) {
                if (n == 0)
                    Note(ScaleNote::Kind::Closed, connection->peer, "by the other side");
                else
                    Note(ScaleNote::Kind::Failed, connection->peer, SystemError("receive failed"));
            }
            break;
        }
        const std::string bytes = block.substr(0, static_cast<std::size_t>(n));
        Record(bytes);
        Note(ScaleNote::Kind::Received, connection->peer, {}, &bytes);
        open = React(*connection, bytes, script);
        if (open && script.closeAfter > 0 && ++connection->blocks >= script.closeAfter) {
            const int blocks = connection->blocks;
            Note(ScaleNote::Kind::Closed, connection->peer,
                 "by the scale after " + std::to_string(blocks) + (blocks == 1 ? " block" : " blocks"));
            connection->CloseOnce(false);
            break;
        }
        if (open && script.readPause > std::chrono::milliseconds(0)) std::this_thread::sleep_for(script.readPause);
    }
    CountEnded();
    connection->done = true;
}

void ScriptedScale::ServeDatagrams() {
    std::string block(kBlockSize, '\0');
    while (!stop_) {
        if (!Readable(listen_fd_)) continue;
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n =
            recvfrom(listen_fd_, block.data(), block.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) continue;
        const std::string bytes = block.substr(0, static_cast<std::size_t>(n));
        const std::string peer = AddressText(from);
        Record(bytes);
        Note(ScaleNote::Kind::Received, peer, {}, &bytes);
        const Script script = CurrentScript();
        const std::string* reply = script.behaviour == Behaviour::Echo     ? &bytes
                                   : script.behaviour == Behaviour::Answer ? &script.answer
                                                                           : nullptr;
        if (reply != nullptr &&
            sendto(listen_fd_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), length) >= 0)
            Note(ScaleNote::Kind::Sent, peer, {}, reply);
    }
}

bool ScriptedScale::React(Connection& connection, const std::string& bytes, const Script& script) {
    bool open = true;
    switch (script.behaviour) {
    case Behaviour::Silent:
        break;
    case Behaviour::Answer:
        open = SendAnswer(connection, script);
        break;
    case Behaviour::Echo:
        open = SendAll(connection, bytes);
        break;
    case Behaviour::AnswerLate:
        std::this_thread::sleep_for(script.delay);
        open = SendAnswer(connection, script);
        break;
    case Behaviour::Trickle:
        for (char c : script.answer) {
            if (!SendAll(connection, std::string(1, c))) break;
            std::this_thread::sleep_for(script.delay);
        }
        break;
    case Behaviour::CloseOnReceive:
        connection.CloseOnce(false);
        return false;
    case Behaviour::ResetOnReceive:
        connection.CloseOnce(true);
        return false;
    }
    return open;
}

bool ScriptedScale::SendAnswer(Connection& connection, const Script& script) {
    if (script.splitAt == 0 || script.splitAt >= script.answer.size()) return SendAll(connection, script.answer);
    if (!SendAll(connection, script.answer.substr(0, script.splitAt))) return false;
    std::this_thread::sleep_for(script.splitPause);
    return SendAll(connection, script.answer.substr(script.splitAt));
}

bool ScriptedScale::SendAll(Connection& connection, const std::string& bytes) {
    std::lock_guard lock(connection.send_mutex);
    if (connection.fd < 0) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(connection.fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (!connection.closed) Note(ScaleNote::Kind::Failed, connection.peer, SystemError("send failed"));
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    Note(ScaleNote::Kind::Sent, connection.peer, {}, &bytes);
    return true;
}

void ScriptedScale::Record(const std::string& bytes) {
    {
        std::lock_guard lock(mutex_);
        const std::size_t kept = std::min(bytes.size(), kept_bytes_ - kept_);
        stats_.receivedBytes += bytes.size();
        if (kept > 0) stats_.arrivals.push_back({std::chrono::steady_clock::now(), bytes.substr(0, kept)});
        kept_ += kept;
        changed_.notify_all();
    }
    if (on_change_) on_change_();
}

void ScriptedScale::CountEnded() {
    {
        std::lock_guard lock(mutex_);
        ++stats_.ended;
        changed_.notify_all();
    }
    if (on_change_) on_change_();
}

void ScriptedScale::Note(ScaleNote::Kind kind, const std::string& peer, const std::string& detail,
                         const std::string* bytes) const {
    if (!on_note_ || stop_) return;
    on_note_(ScaleNote{kind, *this, peer, detail, bytes});
}

Script ScriptedScale::CurrentScript() const {
    std::lock_guard lock(mutex_);
    return script_;
}

void ScriptedScale::SetBehaviour(Behaviour behaviour, std::string answer, std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    script_.behaviour = behaviour;
    script_.answer = std::move(answer);
    script_.delay = delay;
}

ScaleStats ScriptedScale::Stats() const {
    std::lock_guard lock(mutex_);
    return stats_;
}

bool ScriptedScale::WaitFor(const std::function<bool(const ScaleStats&)>& pred,
                            std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(stats_); });
}

std::string ScriptedScale::Received() const { return Stats().Received(); }

std::vector<Arrival> ScriptedScale::Arrivals() const { return Stats().arrivals; }

std::size_t ScriptedScale::ReceivedSize() const { return Stats().receivedBytes; }

bool ScriptedScale::WaitForReceived(std::size_t bytes, std::chrono::milliseconds timeout) const {
    return WaitFor([&](const ScaleStats& s) { return s.receivedBytes >= bytes; }, timeout);
}

int ScriptedScale::Accepted() const { return Stats().connections; }

int ScriptedScale::Ended() const { return Stats().ended; }

bool ScriptedScale::WaitForAccepted(int count, std::chrono::milliseconds timeout) const {
    return WaitFor([&](const ScaleStats& s) { return s.connections >= count; }, timeout);
}

bool ScriptedScale::WaitForEnded(int count, std::chrono::milliseconds timeout) const {
    return WaitFor([&](const ScaleStats& s) { return s.ended >= count; }, timeout);
}

bool ScriptedScale::Send(const std::string& bytes, const std::string& peer) {
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(mutex_);
        for (auto it = connections_.rbegin(); it != connections_.rend() && !connection; ++it)
            if (peer.empty() || (*it)->peer == peer) connection = *it;
        if (!connection) return false;
    }
    return SendAll(*connection, bytes);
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
    // The connection's thread counts the end under the lock once it reset.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kResetLimit, [&] { return connection->closed.load(); });
}

}  // namespace vemkit
