// Per-endpoint operations: pick the key, take the endpoint under the lock, call
// it after letting the lock go, and pass its result back unchanged.
#include "manager/socket_manager.h"

namespace vem {

CVEMSocketManager::Target CVEMSocketManager::Reach(const std::string& recordAddress, int commType, KeyRule keyRule,
                                                   PeerRule peerRule) {
    Target target;
    if (commType == VEM_COMM_PEER && peerRule == PeerRule::NotServed) return target;
    std::lock_guard lock(m_mutex);
    // For a server the record's own address may name one of its scales; the
    // server itself is the one registered or re-set last.
    target.key = (commType == VEM_COMM_SERVER && keyRule == KeyRule::ServerAddressForServers) ? m_csServerIP
                                                                                                : recordAddress;
    const int index = FindSocketLocked(target.key, commType);
    if (index < 0) return target;
    const auto at = static_cast<std::size_t>(index);
    switch (commType) {
    case VEM_COMM_CLIENT:
        if (at < m_obSocketArray.size()) target.client = m_obSocketArray[at];
        break;
    case VEM_COMM_SERVER:
    case VEM_COMM_PEER:
        if (at < m_obServerSocketArray.size()) target.server = m_obServerSocketArray[at];
        break;
    default:
        break;
    }
    if (target.client || target.server) target.index = index;
    return target;
}

int CVEMSocketManager::Connect(SOCKET_INFO info) {
    const Target t = Reach(TextOf(info.szIP), info.btCommType, KeyRule::RecordAddress, PeerRule::NotServed);
    if (t.client) return t.client->JProcConnect(0);
    if (t.server) return t.server->JProcListen();
    return 0;
}

int CVEMSocketManager::JProcDisconnect(SOCKET_INFO info) {
    const std::string address = TextOf(info.szIP);
    const Target t = Reach(address, info.btCommType, KeyRule::ServerAddressForServers, PeerRule::Served);
    if (t.client) return t.client->JProcDisconnect(0);
    if (t.server) return t.server->JProcDisconnect(address, info.btCommType, 0);
    return 0;
}

int CVEMSocketManager::SendData(DATA_INFO data) {
    const Target t = Reach(TextOf(data.szIP), data.btCommType, KeyRule::ServerAddressForServers, PeerRule::Served);
    if (t.client) return t.client->JProcSendData(data);
    if (t.server) return t.server->JProcSendData(data);
    return 0;
}

int CVEMSocketManager::GetConnected(SOCKET_INFO info) {
    const Target t = Reach(TextOf(info.szIP), info.btCommType, KeyRule::ServerAddressForServers, PeerRule::Served);
    if (t.client) return t.client->GetConnected();
    if (t.server) return t.server->GetConnected(info.btCommType);
    return 0;
}

int CVEMSocketManager::SetRecvProc(SOCKET_INFO info) {
    const Target t = Reach(TextOf(info.szIP), info.btCommType, KeyRule::ServerAddressForServers, PeerRule::NotServed);
    if (t.client) return t.client->SetRecvProc(info);
    if (t.server) return t.server->SetRecvProc(info);
    return 0;
}

int CVEMSocketManager::SetStateProc(SOCKET_INFO info) {
    const Target t = Reach(TextOf(info.szIP), info.btCommType, KeyRule::ServerAddressForServers, PeerRule::NotServed);
    if (t.client) return t.client->SetStateProc(info);
    if (t.server) return t.server->SetStateProc(info);
    return 0;
}

int CVEMSocketManager::SetTimeOut(SOCKET_INFO info) {
    const Target t = Reach(TextOf(info.szIP), info.btCommType, KeyRule::ServerAddressForServers, PeerRule::NotServed);
    if (t.client) return t.client->SetTimeOut(info.wTimeOut);
    if (t.server) return t.server->SetTimeOut(info.wTimeOut);
    return 0;
}

int CVEMSocketManager::GetTimeOut(SOCKET_INFO info) {
    const Target t = Reach(TextOf(info.szIP), info.btCommType, KeyRule::ServerAddressForServers, PeerRule::Served);
    if (t.client) return t.client->GetTimeOut();
    if (t.server) return t.server->GetTimeOut();
    return 0;
}

int CVEMSocketManager::SetRetryCount(SOCKET_INFO info) {
    const Target t = Reach(TextOf(info.szIP), info.btCommType, KeyRule::ServerAddressForServers, PeerRule::NotServed);
    if (t.client) return t.client->SetRetryCount(info.wRetryCount);
    if (t.server) return t.server->SetRetryCount(info.wRetryCount);
    return 0;
}

int CVEMSocketManager::GetRetryCount(SOCKET_INFO info) {
    const Target t = Reach(TextOf(info.szIP), info.btCommType, KeyRule::ServerAddressForServers, PeerRule::Served);
    if (t.client) return t.client->GetRetryCount();
    if (t.server) return t.server->GetRetryCount();
    return 0;
}

int CVEMSocketManager::GetSocketInfo(const char* address, uint32_t, SOCKET_INFO* info) {
    if (info == nullptr) return 0;
    // A type-7 lookup may find a server, but a peer has no record to give.
    const Target t = Reach(TextOf(address), info->btCommType, KeyRule::RecordAddress, PeerRule::NotServed);
    if (t.client) t.client->GetSocketInfo(info);
    if (t.server) t.server->GetSocketInfo(info);
    return 0;
}

int CVEMSocketManager::SetSocketInfo(const char* address, uint32_t, SOCKET_INFO info) {
    const std::string key = TextOf(address);
    // The record carries the endpoint's address text, from which the maps are
    // rebuilt: it changes under the lock, like the maps. The maps keep the old key.
    std::lock_guard lock(m_mutex);
    const int index = FindSocketLocked(key, info.btCommType);
    switch (info.btCommType) {
    case VEM_COMM_CLIENT:
        if (index < 0 || index >= static_cast<int>(m_obSocketArray.size())) return 0;
        return m_obSocketArray[static_cast<std::size_t>(index)]->SetSocketInfo(info);
    case VEM_COMM_SERVER:
        m_csServerIP = TextOf(info.szIP);
        if (index < 0 || index >= static_cast<int>(m_obServerSocketArray.size())) return 0;
        return m_obServerSocketArray[static_cast<std::size_t>(index)]->SetSocketInfo(info);
    default:
        return 0;
    }
}

}  // namespace vem
