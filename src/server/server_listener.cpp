// Listening, the accept thread, and stopping the listener.
#include <algorithm>
#include <charconv>
#include <string>

#include "endpoint/host_calls.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/failure.h"
#include "server/bsd_server_socket.h"

namespace vem {

namespace {

// The system's largest: a shop's scales reconnect all at once after a power cut.
const int kBacklog = platform::Socket::MaxBacklog();
// How long the stop sequence lets the accept thread see its cleared flag.
constexpr int kAcceptThreadWaitMs = 1000;
// After the listening socket was shut down the thread leaves at once, unless
// it is inside a host callback or retiring a peer; then it is let go.
constexpr int kForcedEndWaitMs = 500;
// The wake-up goes to the server's own address; a connect that hangs (an
// address changed to one that does not answer) must not hang the host.
constexpr int kWakeUpConnectMs = 1000;
// Time for the accept thread to take the wake-up connection.
constexpr int kWakeUpSettleMs = 200;

// A peer's "address:port", the text of its accept report.
class PeerText {
public:
    PeerText(const std::string& address, uint16_t port) {
        const std::size_t length = std::min(address.size(), kAddressMax);
        char* end = std::copy_n(address.data(), length, m_text);
        *end++ = ':';
        end = std::to_chars(end, m_text + sizeof m_text - 1, static_cast<unsigned>(port)).ptr;
        *end = '\0';
    }
    const char* c_str() const { return m_text; }

private:
    static constexpr std::size_t kAddressMax = 15;  // "255.255.255.255"
    char m_text[kAddressMax + sizeof ":65535"];
};

}  // namespace

void CBSDServerSocket::AwaitListenerLocked() {
    while (m_stopping) m_listenerFree.Wait(m_listenerMutex);
}

int CBSDServerSocket::JProcListen() {
    const RecordView record = ViewRecord();
    {
        platform::MutexLock lock(m_listenerMutex);
        AwaitListenerLocked();
        if (record.ip->empty() || record.port <= 0) return 0;
        if (m_retired.load()) return 0;  // deleted meanwhile: there is no such endpoint any more
        if (!platform::StartSocketLayer()) return 0;
        const platform::Ipv4Endpoint at{platform::ParseIpv4(*record.ip), static_cast<uint16_t>(record.port)};
        if (m_iListening.load() >= 1) {
            platform::CleanupSocketLayer();
            return 0;
        }
        const platform::Result<platform::SocketPtr> opened = platform::Socket::OpenFor(record.info.btSocketType);
        platform::SocketPtr socket = opened.value();
        // Text that is no dotted address reads as 255.255.255.255, which
        // Windows refuses to bind and Linux would take as broadcast.
        const auto bind = [&]() -> platform::Result<> {
            if (!socket) return opened.error();
            if (at.address == platform::kNoAddress) return platform::SocketError{platform::SocketErrc::InvalidArgument};
            return socket->Bind(at);
        };
        const platform::Result<> bound = bind();
        if (!bound) {
            LogListenFailure("bind", record, bound.error());
            m_iListening = 0;
            platform::CleanupSocketLayer();
            platform::KeepFailure(bound.error());
            return -1;
        }
        m_iListening = 1;
        m_hSocket = socket;
        // A datagram socket cannot listen: bound, but nothing to accept.
        if (const platform::Result<> listening = socket->Listen(kBacklog); !listening) {
            if (record.info.btSocketType == VEM_SOCKET_STREAM) LogListenFailure("listen", record, listening.error());
            return 1;
        }
        if (m_pAcceptThread) return 1;
        m_iAcceptThreadRun = 1;
        m_pAcceptThread = platform::WorkerThread::Start(
            [self = shared_from_this(), socket] { self->AcceptThreadProc(socket); }, platform::kPriorityHighest);
        if (!m_pAcceptThread) {
            // Nothing would ever be accepted: not listening at all, rather
            // than a socket that takes connections nobody serves.
            const platform::SocketError noThread{platform::SocketErrc::NoResources};
            LogListenFailure("accept thread", record, noThread);
            m_iAcceptThreadRun = 0;
            m_iListening = 0;
            socket->Shutdown();
            m_hSocket.reset();
            platform::CleanupSocketLayer();
            platform::KeepFailure(noThread);
            return -1;
        }
    }
    // Outside the lock: the host may stop the server from inside the report.
    CallStateProc(VEM_STATE_ON_LISTEN, VEM_TEXT_ON_LISTEN);
    return 1;
}

void CBSDServerSocket::LogListenFailure(const char* step, const RecordView& record,
                                        const platform::SocketError& error) {
    const std::string line = "\nCBSDServerSocket::JProcListen " + std::string(step) + " " + *record.ip + ":" +
                             std::to_string(record.port) + ": " + platform::Describe(error);
    platform::DebugOutput(line.c_str());
}

void CBSDServerSocket::AcceptThreadProc(const platform::SocketPtr& listener) {
    if (m_iListening.load() == 0) return;
    if (!listener->Listen(kBacklog)) return;
    // The record as the last accept saw it: an accept copies no record, and
    // the report's address text stays alive with it.
    EndpointRecord::KeptView kept;
    while (m_iAcceptThreadRun.load() > 0) {
        platform::Ipv4Endpoint from;
        platform::SocketPtr connection = listener->Accept(&from).value();
        if (!connection) {
            if (listener->IsShutDown()) break;
            // An accept refused for want of descriptors fails again at once.
            platform::SleepMs(1);
            continue;
        }
        // Once a stop or the end has begun nothing accepted is entered, not
        // the stop's own wake-up and not a scale: no thread starts, and
        // nothing reaches the host while the server is going.
        if (m_iAcceptThreadRun.load() == 0 || m_retired.load() || host::Ending()) {
            connection->Shutdown();
            break;
        }
        // One view of the record for the peer and its report.
        kept.Refresh(m_record);
        const RecordView& record = kept.Get();
        auto peer = std::make_shared<PEER_INFO>();
        peer->szPeerIP = platform::FormatIpv4(from.address);
        peer->wPeerPort = from.port;
        peer->addrPeer = from;
        peer->hSocket = std::move(connection);
        peer->btCommand = record.info.btCommand;
        if (!EnterPeer(peer, listener)) continue;
        const PeerText text(peer->szPeerIP, peer->wPeerPort);
        ReportState(record, VEM_STATE_ACCEPTED, text.c_str());
    }
}

int CBSDServerSocket::JProcDisconnect(const std::string& key, int commType, int) {
    if (commType == VEM_COMM_PEER) return ClosePeer(key);
    if (commType != VEM_COMM_SERVER) return 0;

    // The stop's waits (up to about 5 s) run without the lock: a forced end
    // or the library's end meanwhile finds it free. Listen, stop and forced
    // end still take their turns, waiting for the stop to finish.
    platform::ThreadPtr acceptThread;
    platform::SocketPtr listener;
    {
        platform::MutexLock lock(m_listenerMutex);
        AwaitListenerLocked();
        if (m_iListening.load() == 0) return 0;
        m_stopping = true;
        m_iAcceptThreadRun = 0;
        acceptThread = m_pAcceptThread;
        listener = m_hSocket;
    }
    WakeUpAccept();
    ClosePeer("ALL");
    DeletePeer("ALL");
    EndAcceptThread(acceptThread, listener, kAcceptThreadWaitMs);
    if (listener) listener->Shutdown();
    // A peer the accept thread entered after the sweep above (a slow machine,
    // or a thread that was let go): the listener is shut now, so no more come.
    DeletePeer("ALL");
    {
        platform::MutexLock lock(m_listenerMutex);
        m_pAcceptThread.reset();
        m_hSocket.reset();
        m_iListening = 0;
        m_stopping = false;
    }
    m_listenerFree.NotifyAll();
    platform::CleanupSocketLayer();
    return 1;
}

int CBSDServerSocket::WakeUpAccept() {
    const RecordView record = ViewRecord();
    if (record.ip->empty() || record.port <= 0) return 0;
    if (!platform::StartSocketLayer()) return 0;
    const platform::Ipv4Endpoint to{platform::ParseIpv4(*record.ip), static_cast<uint16_t>(record.port)};
    int result = -1;
    if (platform::SocketPtr socket = platform::Socket::OpenFor(record.info.btSocketType).value()) {
        const bool reached = record.info.btSocketType == VEM_SOCKET_STREAM
                                 ? socket->ConnectWithin(to, kWakeUpConnectMs).ok()
                                 : socket->Connect(to).ok();
        result = reached ? 1 : -1;
        socket->Shutdown();
    }
    platform::CleanupSocketLayer();
    platform::SleepMs(kWakeUpSettleMs);
    return result;
}

int CBSDServerSocket::TerminateThreads() {
    platform::ThreadPtr acceptThread;
    platform::SocketPtr listener;
    {
        platform::MutexLock lock(m_listenerMutex);
        m_iAcceptThreadRun = 0;
        // The thread reference stays, so that the destructor finds the thread ended.
        acceptThread = m_pAcceptThread;
        listener = m_hSocket;
    }
    EndAcceptThread(acceptThread, listener, 0);
    return 1;
}

void CBSDServerSocket::EndAcceptThread(const platform::ThreadPtr& thread, const platform::SocketPtr& listener,
                                       int graceMs) {
    m_iAcceptThreadRun = 0;
    if (!thread) return;
    if (graceMs > 0 && thread->Wait(graceMs) == platform::kWaitEnded) return;
    if (listener) listener->Shutdown();
    thread->Wait(kForcedEndWaitMs);
}

}  // namespace vem
