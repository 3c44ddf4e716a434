// Placeholder until the server endpoint is built: keeps the record, listens nowhere.
#include "server/bsd_server_socket.h"

namespace vem {

CBSDServerSocket::CBSDServerSocket() = default;
CBSDServerSocket::~CBSDServerSocket() = default;

int CBSDServerSocket::SetSocketInfo(const SOCKET_INFO& info) {
    std::lock_guard lock(m_infoMutex);
    m_SocketInfo = info;
    m_csIP = info.szIP != nullptr ? info.szIP : "";
    m_iPort = info.wPort;
    return 1;
}
int CBSDServerSocket::GetSocketInfo(SOCKET_INFO*) { return 0; }
int CBSDServerSocket::SetRecvProc(const SOCKET_INFO&) { return 0; }
int CBSDServerSocket::SetStateProc(const SOCKET_INFO&) { return 0; }
int CBSDServerSocket::GetTimeOut() { return 0; }
int CBSDServerSocket::SetTimeOut(int) { return 0; }
int CBSDServerSocket::GetRetryCount() { return 0; }
int CBSDServerSocket::SetRetryCount(int) { return 0; }
int CBSDServerSocket::GetConnected(int, const std::string&, int) { return 0; }
int CBSDServerSocket::JProcListen(int) { return 0; }
int CBSDServerSocket::JProcDisconnect(const std::string&, int, int) { return 0; }
int CBSDServerSocket::JProcSendData(DATA_INFO) { return 0; }
int CBSDServerSocket::TerminateThreads() { return 1; }
int CBSDServerSocket::RemovePeers(const std::string&, int) { return 0; }

std::string CBSDServerSocket::GetIP() {
    std::lock_guard lock(m_infoMutex);
    return m_csIP;
}

}  // namespace vem
