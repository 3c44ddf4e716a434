// The client endpoint's life: its forced end, its retirement and the stop both begin with.
#include "client/bsd_socket.h"

#include "platform/sockets.h"

namespace vem {

namespace {

// Long enough for a thread woken by its shut-down socket or its stop to
// leave; one still inside a host callback or a connect is let go.
constexpr int kForcedEndWaitMs = 500;

}  // namespace

CBSDSocket::CBSDSocket() : CBSDSocketBase(EndpointRecord::Tags::Copied) {}

CBSDSocket::~CBSDSocket() { TerminateThreads(); }

int CBSDSocket::GetConnected() { return m_iConnected.load(); }

int CBSDSocket::ConnectionState() {
    if (m_iConnected.load() != 1) return VEM_CONNECTION_NONE;
    const int end = m_receiveEnd.load();
    return end != 0 ? end : VEM_CONNECTION_RECEIVING;
}

int CBSDSocket::SetCloseReport(bool on) {
    m_reportClose.store(on);
    return 1;
}

void CBSDSocket::BeginRetire(Leaving, Threads& threads) {
    {
        platform::MutexLock lock(m_mutex);
        m_retired.store(true);
    }
    // Also stops a connect under way: its socket is shut down.
    const Workers workers = StopWorkers();
    threads.push_back(workers.timer);
    threads.push_back(workers.recv);
}

bool CBSDSocket::FinishRetire(Leaving why, int step, Threads& threads) {
    // At library end the forced end alone: the disconnect's 400 ms of pauses
    // would only delay the unload. A deleted endpoint is disconnected too,
    // after its threads were ended, so that no re-send or reconnect runs
    // while the disconnect pauses.
    if (why != Leaving::Deleted) return false;
    switch (step) {
    case 0: {
        LogDisconnect("begin");
        if (m_iConnected.load() == 0) return false;
        platform::MutexLock story(m_connectionMutex);
        if (m_iConnected.load() == 0) return false;
        {
            platform::MutexLock lock(m_mutex);
            m_retiring = Workers{m_pTimerThread, m_pRecvThread};
        }
        EndConnection();
        threads.push_back(m_retiring.timer);
        return true;
    }
    case 1:
        LogDisconnect("step1");
        threads.push_back(m_retiring.recv);
        return true;
    default:
        LogDisconnect("step2");
        platform::CleanupSocketLayer();
        m_retiring = {};
        return false;
    }
}

CBSDSocket::Workers CBSDSocket::StopWorkers() {
    platform::SocketPtr socket;
    Workers workers;
    {
        platform::MutexLock lock(m_mutex);
        // Wakes a sleeping timer through its stop callback (the answer
        // wait's lock is a leaf, so it may be taken here).
        m_stop.request_stop();
        socket = m_hSocket;
        workers = Workers{m_pTimerThread, m_pRecvThread};
    }
    // A receive thread keeps its own reference, so the descriptor goes only
    // when that thread has let go of it.
    if (socket) socket->Shutdown();
    return workers;
}

void CBSDSocket::EndConnection() {
    platform::SocketPtr socket;
    platform::SocketPtr sendSocket;
    {
        // StopWorkers has shut the socket down: a send on it ends at once and lets the send lock go.
        platform::MutexLock sending(m_sendMutex);
        platform::MutexLock lock(m_mutex);
        socket.swap(m_hSocket);
        sendSocket.swap(m_sendSocket);
    }
    m_iConnected.store(0);
    m_wait.ResetRetries();
}

int CBSDSocket::TerminateThreads() {
    // No thread is killed: each is told to stop, woken, given a bounded time,
    // and let go if it is still inside the host or a connect. It holds the
    // endpoint, so it touches nothing freed, and leaves at its next stop check.
    const Workers workers = StopWorkers();
    // Wait never waits for the calling thread itself.
    if (workers.timer) workers.timer->Wait(kForcedEndWaitMs);
    if (workers.recv) workers.recv->Wait(kForcedEndWaitMs);
    return 1;
}

int CBSDSocket::Close() {
    JProcDisconnect(0);
    return 0;
}

}  // namespace vem
