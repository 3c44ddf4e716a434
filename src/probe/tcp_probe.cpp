#include "probe/tcp_probe.h"

#include <chrono>
#include <numeric>
#include <vector>

#include "endpoint/record_text.h"
#include "platform/clock.h"
#include "platform/sockets.h"

namespace vem {

namespace {

using platform::ConnectState;
using platform::Socket;
using platform::SocketKind;
using platform::SocketPtr;

// Waits until at least one attempt is established, every attempt is decided,
// or waitMs has passed: one wait with one deadline. A failed attempt does not
// end it: a refused connection is never writable under Windows Sockets, so
// there the wait runs on to the first established one, and ending it at a
// refusal here would lose the scales whose handshakes were still under way.
// False when the wait itself failed.
bool WaitForAttempts(const std::vector<Socket*>& sockets, int waitMs, std::vector<ConnectState>& outcome) {
    outcome.assign(sockets.size(), ConnectState::Pending);
    std::vector<std::size_t> undecided(sockets.size());
    std::iota(undecided.begin(), undecided.end(), std::size_t{0});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    std::vector<Socket*> waiting;
    std::vector<ConnectState> states;
    // Every pass but the last decides at least one attempt, so the passes are
    // bounded by the number of attempts as well as by the deadline.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int remainingMs = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        waiting.clear();
        for (const std::size_t index : undecided) waiting.push_back(sockets[index]);
        const platform::Result<int> waited = Socket::WaitConnectStates(waiting, remainingMs, states);
        if (!waited) return false;
        const int decided = waited.value();
        bool anyEstablished = false;
        std::vector<std::size_t> still;
        for (std::size_t k = 0; k < undecided.size(); ++k) {
            outcome[undecided[k]] = states[k];
            if (states[k] == ConnectState::Established) anyEstablished = true;
            if (states[k] == ConnectState::Pending) still.push_back(undecided[k]);
        }
        undecided.swap(still);
        if (anyEstablished || undecided.empty() || decided == 0 || remainingMs == 0) return true;
    }
}

}  // namespace

int ProbeTcp(const std::string& address, uint16_t port, int waitMs) {
    if (!platform::StartSocketLayer()) return 0;
    // The socket goes with this shared_ptr on every way out.
    const SocketPtr socket = Socket::Open(SocketKind::Stream).value();
    if (!socket) return 0;
    const platform::Ipv4Endpoint to{platform::ParseIpv4(address), port};
    return socket->ConnectWithin(to, waitMs) ? 1 : 0;
}

int ProbeTcpMulti(int count, const SOCKET_INFO* infos, uint16_t* flags) {
    if (count <= 0 || infos == nullptr || flags == nullptr) return 0;
    if (!platform::StartSocketLayer()) return 0;

    // Every socket opened here is held in one of these two vectors, so every
    // way out closes them all.
    std::vector<SocketPtr> attempts;
    std::vector<int> records;
    attempts.reserve(static_cast<std::size_t>(count));
    records.reserve(static_cast<std::size_t>(count));
    int result = 0;
    for (int i = 0; i < count; ++i) {
        SocketPtr socket = Socket::Open(SocketKind::Stream).value();
        if (!socket) return 0;
        const std::string text = TextOf(infos[i].szIP);
        const platform::Ipv4Endpoint to{platform::ParseIpv4(text), infos[i].wPort};
        const platform::Result<> started = socket->StartConnect(to);
        if (started) {
            (void)socket->SetBlocking(true);  // the connection is the answer, whatever its mode
            flags[i] = 1;
            result = 1;
        } else if (started.error().code == platform::SocketErrc::InProgress) {
            attempts.push_back(std::move(socket));
            records.push_back(i);
        } else {
            return 0;
        }
    }
    if (attempts.empty()) return result;

    platform::SleepMs(kMultiProbeSettleMs);
    std::vector<Socket*> sockets;
    sockets.reserve(attempts.size());
    for (const SocketPtr& socket : attempts) sockets.push_back(socket.get());
    std::vector<ConnectState> outcome;
    if (!WaitForAttempts(sockets, kMultiProbeWaitMs, outcome)) return 0;

    for (std::size_t k = 0; k < attempts.size(); ++k) {
        if (outcome[k] != ConnectState::Established) continue;
        if (!attempts[k]->SetBlocking(true)) return result;
        flags[records[k]] = 1;
        result = 1;
    }
    return result;
}

}  // namespace vem
