// The server endpoint's life: its destructor and its retirement.
#include "server/bsd_server_socket.h"

namespace vem {

CBSDServerSocket::CBSDServerSocket() : CBSDSocketBase(EndpointRecord::Tags::LeftAlone) {}

CBSDServerSocket::~CBSDServerSocket() {
    // Every worker thread holds the server, so the accept thread has left its
    // body by now (or this is that thread, whose wait answers at once).
    if (m_pAcceptThread) {
        m_pAcceptThread->Wait(platform::kWaitForever);
        m_pAcceptThread.reset();
    }
    // Deleted without a stop (after TerminateThreads): the listener goes here.
    if (m_iListening.load() > 0) {
        if (m_hSocket) m_hSocket->Shutdown();
        platform::CleanupSocketLayer();
    }
}

void CBSDServerSocket::BeginRetire(Leaving, Threads& threads) {
    {
        platform::MutexLock lock(m_listenerMutex);
        m_retired.store(true);
        m_iAcceptThreadRun = 0;
        if (m_hSocket) m_hSocket->Shutdown();
        threads.push_back(m_pAcceptThread);
    }
    ClosePeer("ALL");
}

bool CBSDServerSocket::FinishRetire(Leaving, int, Threads&) {
    // Forced end and no stop: the stop's wake-up connection would only add a
    // connect and a pause. The shut listener takes no more peers, so the
    // sweep after it is the last; the destructor lets the listener go.
    TerminateThreads();
    RemovePeers("ALL", VEM_COMM_SERVER);
    return false;
}

int CBSDServerSocket::GetConnected(int commType) {
    return commType == VEM_COMM_SERVER ? m_iListening.load() : -1;
}

int CBSDServerSocket::ConnectionState() {
    return m_iListening.load() >= 1 ? VEM_CONNECTION_RECEIVING : VEM_CONNECTION_NONE;
}

}  // namespace vem
