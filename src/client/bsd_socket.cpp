// Placeholder until the client endpoint is built: keeps the record, connects nowhere.
#include "client/bsd_socket.h"

namespace vem {

CBSDSocket::CBSDSocket() = default;
CBSDSocket::~CBSDSocket() = default;

int CBSDSocket::SetSocketInfo(const SOCKET_INFO& info) {
    std::lock_guard lock(m_infoMutex);
    m_SocketInfo = info;
    m_csIP = info.szIP != nullptr ? info.szIP : "";
    m_iPort = info.wPort;
    return 1;
}
int CBSDSocket::GetSocketInfo(SOCKET_INFO*) { return 0; }
int CBSDSocket::SetRecvProc(const SOCKET_INFO&) { return 0; }
int CBSDSocket::SetStateProc(const SOCKET_INFO&) { return 0; }
int CBSDSocket::GetTimeOut() { return 0; }
int CBSDSocket::SetTimeOut(int) { return 0; }
int CBSDSocket::GetRetryCount() { return 0; }
int CBSDSocket::SetRetryCount(int) { return 0; }
int CBSDSocket::GetConnected() { return 0; }
int CBSDSocket::TerminateThreads() { return 1; }
int CBSDSocket::Close() { return 0; }
int CBSDSocket::JProcConnect(int) { return 0; }
int CBSDSocket::JProcDisconnect(int) { return 0; }
int CBSDSocket::JProcSendData(DATA_INFO) { return 0; }

std::string CBSDSocket::GetIP() {
    std::lock_guard lock(m_infoMutex);
    return m_csIP;
}

}  // namespace vem
