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

void CBSDServerSocket::Retire(Leaving) {
    // Forced end first and no stop: a stop wakes the accept thread with a
    // connection of its own, which would start a peer and reach the host as a
    // report while the server is going. The shut listener takes no more
    // peers, so the sweep after it is the last; the destructor lets the listener go.
    TerminateThreads();
    RemovePeers("ALL", VEM_COMM_SERVER);
}

int CBSDServerSocket::GetConnected(int, const std::string&, int commType) {
    return commType == VEM_COMM_SERVER ? m_iListening.load() : -1;
}

}  // namespace vem
