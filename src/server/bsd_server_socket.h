// CBSDServerSocket: the server endpoint, a listener and the scales it accepted.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "client/bsd_socket_base.h"
#include "vemtcpip.h"

namespace vem {

class CBSDServerSocket : public CBSDSocketBase, public std::enable_shared_from_this<CBSDServerSocket> {
public:
    CBSDServerSocket();
    ~CBSDServerSocket() override;

    int SetSocketInfo(const SOCKET_INFO& info);
    int GetSocketInfo(SOCKET_INFO* out);
    int SetRecvProc(const SOCKET_INFO& info);
    int SetStateProc(const SOCKET_INFO& info);
    int GetTimeOut();
    int SetTimeOut(int timeOut);
    int GetRetryCount();
    int SetRetryCount(int retryCount);
    int GetConnected(int index, const std::string& key, int commType);
    int JProcListen(int unused);
    int JProcDisconnect(const std::string& key, int commType, int unused);
    int JProcSendData(DATA_INFO data);
    int TerminateThreads();
    int RemovePeers(const std::string& key, int commType);

    // The address text the record was stored with; the manager keys its map by it.
    std::string GetIP();

private:
    std::mutex m_infoMutex;
    SOCKET_INFO m_SocketInfo{};
    std::string m_csIP;
    int m_iPort = 0;
};

}  // namespace vem
