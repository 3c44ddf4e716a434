// The client endpoint's life: its forced end, its retirement and the stop both begin with.
#include "client/bsd_socket.h"

namespace vem {

namespace {

// Long enough for a thread woken by its shut-down socket or its signalled
// timer to leave; one still inside a host callback or a connect is let go.
constexpr int kForcedEndWaitMs = 500;

}  // namespace

CBSDSocket::CBSDSocket() : CBSDSocketBase(EndpointRecord::Tags::Copied) {}

CBSDSocket::~CBSDSocket() { TerminateThreads(); }

int CBSDSocket::GetConnected() { return m_iConnected.load(); }

void CBSDSocket::BeginRetire(Leaving) {
    {
        std::lock_guard lock(m_mutex);
        m_retired.store(true);
    }
    // Also stops a connect under way: its socket is shut down.
    StopWorkers(Connection::Kept);
}

void CBSDSocket::FinishRetire(Leaving why) {
    // Forced end first, so that no re-send or reconnect runs while the
    // disconnect pauses. At library end the forced end alone: the disconnect's
    // 400 ms of pauses, client by client, would make unloading grow with their number.
    TerminateThreads();
    if (why == Leaving::Deleted) Close();
}

void CBSDSocket::RetireTogether(const std::vector<std::shared_ptr<CBSDSocket>>& clients, Leaving why) {
    // What Retire does for each, in the same order, with each wait and pause
    // taken once for all of them.
    std::vector<platform::ThreadPtr> threads;
    for (const auto& client : clients) client->BeginRetire(why);
    for (const auto& client : clients) {
        const Workers workers = client->StopWorkers(Connection::Kept);
        threads.push_back(workers.timer);
        threads.push_back(workers.recv);
    }
    platform::WaitForAll(threads, kForcedEndWaitMs);
    if (why != Leaving::Deleted) return;
    std::vector<Disconnecting> going;
    for (const auto& client : clients) {
        client->LogDisconnect("begin");
        if (client->m_iConnected.load() == 0) continue;
        std::lock_guard story(client->m_connectionMutex);
        if (client->m_iConnected.load() == 1) going.push_back(Disconnecting{client.get(), client->BeginDisconnect()});
    }
    FinishDisconnects(going);
}

CBSDSocket::Workers CBSDSocket::StopWorkers(Connection connection) {
    m_iTimerThreadRun.store(0);
    m_iRecvThreadRun.store(0);
    platform::SocketPtr socket;
    {
        std::lock_guard lock(m_mutex);
        if (connection == Connection::Ended)
            socket.swap(m_hSocket);
        else
            socket = m_hSocket;
    }
    // A receive thread keeps its own reference, so the descriptor goes only
    // when that thread has let go of it.
    if (socket) socket->Shutdown();
    if (connection == Connection::Ended) {
        m_iConnected.store(0);
        m_iRetry.store(0);
        m_iRetryOver.store(0);
    }
    SignalTimer();
    std::lock_guard lock(m_mutex);
    return Workers{m_pTimerThread, m_pRecvThread};
}

int CBSDSocket::TerminateThreads() {
    // No thread is killed: each is told to stop, woken, given a bounded time,
    // and let go if it is still inside the host or a connect. It holds the
    // endpoint, so it touches nothing freed, and leaves at its next flag check.
    const Workers workers = StopWorkers(Connection::Kept);
    // Wait never waits for the calling thread itself.
    if (workers.timer) workers.timer->Wait(kForcedEndWaitMs);
    if (workers.recv) workers.recv->Wait(kForcedEndWaitMs);
    return 1;
}

int CBSDSocket::Close() {
    JProcDisconnect(0);
    return 0;
}

int32_t CBSDSocket::NewRunToken() {
    int32_t token;
    do {
        token = m_iNextToken.fetch_add(1) + 1;
    } while (token == 0);
    return token;
}

void CBSDSocket::ClearIfCurrent(std::atomic<int32_t>& run, int32_t token) {
    int32_t expected = token;
    run.compare_exchange_strong(expected, 0);
}

}  // namespace vem
