// Per-endpoint operations: pick the key, take the endpoint under the lock, call
// it after letting the lock go, and pass its result back unchanged. An
// operation that reaches no endpoint gives 0.
#include "manager/socket_manager.h"

namespace vem {

std::shared_ptr<CBSDSocketBase> CVEMSocketManager::FindSocket(std::string_view recordAddress, int commType,
                                                              KeyRule keyRule, PeerRule peerRule) {
    if (commType == VEM_COMM_PEER && peerRule == PeerRule::NotServed) return nullptr;
    platform::MutexLock lock(m_mutex);
    // For a server the record's own address may name one of its scales; the
    // server itself is the one registered or re-set last.
    const std::string_view key =
        (commType == VEM_COMM_SERVER && keyRule == KeyRule::ServerAddressForServers) ? std::string_view(m_csServerIP)
                                                                                      : recordAddress;
    const int index = FindSocketLocked(key, commType);
    if (index < 0) return nullptr;
    const auto at = static_cast<std::size_t>(index);
    if (commType == VEM_COMM_CLIENT) return at < m_obSocketArray.size() ? m_obSocketArray[at] : nullptr;
    return at < m_obServerSocketArray.size() ? m_obServerSocketArray[at] : nullptr;
}

namespace {

// The endpoint's result, or 0 when none was reached.
template <typename Operation>
int On(const std::shared_ptr<CBSDSocketBase>& endpoint, Operation operation) {
    return endpoint ? operation(*endpoint) : 0;
}

}  // namespace

int CVEMSocketManager::Connect(SOCKET_INFO info) {
    return On(FindSocket(TextOf(info.szIP), info.btCommType, KeyRule::RecordAddress, PeerRule::NotServed),
              [](CBSDSocketBase& e) { return e.Connect(); });
}

int CVEMSocketManager::JProcDisconnect(SOCKET_INFO info) {
    const std::string address = TextOf(info.szIP);
    return On(FindSocket(address, info.btCommType, KeyRule::ServerAddressForServers, PeerRule::Served),
              [&](CBSDSocketBase& e) { return e.Disconnect(address, info.btCommType); });
}

int CVEMSocketManager::SendData(DATA_INFO data) {
    return On(FindSocket(TextViewOf(data.szIP), data.btCommType, KeyRule::ServerAddressForServers, PeerRule::Served),
              [&](CBSDSocketBase& e) { return e.JProcSendData(data); });
}

int CVEMSocketManager::GetConnected(SOCKET_INFO info) {
    return On(FindSocket(TextOf(info.szIP), info.btCommType, KeyRule::ServerAddressForServers, PeerRule::Served),
              [&](CBSDSocketBase& e) { return e.GetConnected(info.btCommType); });
}

int CVEMSocketManager::SetRecvProc(SOCKET_INFO info) {
    return On(FindSocket(TextOf(info.szIP), info.btCommType, KeyRule::ServerAddressForServers, PeerRule::NotServed),
              [&](CBSDSocketBase& e) { return e.SetRecvProc(info); });
}

int CVEMSocketManager::SetStateProc(SOCKET_INFO info) {
    return On(FindSocket(TextOf(info.szIP), info.btCommType, KeyRule::ServerAddressForServers, PeerRule::NotServed),
              [&](CBSDSocketBase& e) { return e.SetStateProc(info); });
}

int CVEMSocketManager::SetTimeOut(SOCKET_INFO info) {
    return On(FindSocket(TextOf(info.szIP), info.btCommType, KeyRule::ServerAddressForServers, PeerRule::NotServed),
              [&](CBSDSocketBase& e) { return e.SetTimeOut(info.wTimeOut); });
}

int CVEMSocketManager::GetTimeOut(SOCKET_INFO info) {
    return On(FindSocket(TextOf(info.szIP), info.btCommType, KeyRule::ServerAddressForServers, PeerRule::Served),
              [](CBSDSocketBase& e) { return e.GetTimeOut(); });
}

int CVEMSocketManager::SetRetryCount(SOCKET_INFO info) {
    return On(FindSocket(TextOf(info.szIP), info.btCommType, KeyRule::ServerAddressForServers, PeerRule::NotServed),
              [&](CBSDSocketBase& e) { return e.SetRetryCount(info.wRetryCount); });
}

int CVEMSocketManager::GetRetryCount(SOCKET_INFO info) {
    return On(FindSocket(TextOf(info.szIP), info.btCommType, KeyRule::ServerAddressForServers, PeerRule::Served),
              [](CBSDSocketBase& e) { return e.GetRetryCount(); });
}

int CVEMSocketManager::GetSocketInfo(const char* address, uint32_t, SOCKET_INFO* info) {
    if (info == nullptr) return 0;
    // A type-7 lookup may find a server, but a peer has no record to give.
    On(FindSocket(TextOf(address), info->btCommType, KeyRule::RecordAddress, PeerRule::NotServed),
       [&](CBSDSocketBase& e) { return e.GetSocketInfo(info); });
    return 0;
}

// The extension names an endpoint by its own address, a server too.
int CVEMSocketManager::VemGetConnectionState(const char* address, int commType) {
    return On(FindSocket(TextOf(address), commType, KeyRule::RecordAddress, PeerRule::NotServed),
              [](CBSDSocketBase& e) { return e.ConnectionState(); });
}

int CVEMSocketManager::VemSetCloseReport(const char* address, int commType, int on) {
    return On(FindSocket(TextOf(address), commType, KeyRule::RecordAddress, PeerRule::NotServed),
              [&](CBSDSocketBase& e) { return e.SetCloseReport(on != 0); });
}

int CVEMSocketManager::SetSocketInfo(const char* address, uint32_t, SOCKET_INFO info) {
    const std::string key = TextOf(address);
    // The record carries the endpoint's address text, from which the maps are
    // rebuilt: it changes under the lock, like the maps. The maps keep the old key.
    platform::MutexLock lock(m_mutex);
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
