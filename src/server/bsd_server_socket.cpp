// The server endpoint's record copy and its state reports.
#include "server/bsd_server_socket.h"

namespace vem {

CBSDServerSocket::CBSDServerSocket() = default;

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

int CBSDServerSocket::SetSocketInfo(const SOCKET_INFO& info) { return m_record.Store(info); }

int CBSDServerSocket::GetSocketInfo(SOCKET_INFO* out) {
    // Unlike a client's, the caller's dwTag1 to dwTag4 stay as they were.
    if (out != nullptr) m_record.CopyTo(*out, EndpointRecord::Tags::LeftAlone);
    return 0;
}

int CBSDServerSocket::SetRecvProc(const SOCKET_INFO& info) { return m_record.SetRecvProc(info); }
int CBSDServerSocket::SetStateProc(const SOCKET_INFO& info) { return m_record.SetStateProc(info); }
int CBSDServerSocket::GetTimeOut() { return m_record.GetTimeOut(); }
int CBSDServerSocket::SetTimeOut(int timeOut) { return m_record.SetTimeOut(timeOut); }
int CBSDServerSocket::GetRetryCount() { return m_record.GetRetryCount(); }
int CBSDServerSocket::SetRetryCount(int retryCount) { return m_record.SetRetryCount(retryCount); }

int CBSDServerSocket::GetConnected(int, const std::string&, int commType) {
    return commType == VEM_COMM_SERVER ? m_iListening.load() : -1;
}

std::string CBSDServerSocket::GetIP() { return m_record.Address(); }

void CBSDServerSocket::CallStateProc(uint16_t code, const std::string& text) {
    ReportState(m_record.Get(), code, text.c_str());
}

}  // namespace vem
