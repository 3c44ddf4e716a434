#include "manager/socket_manager.h"

namespace vem {

CVEMSocketManager::CVEMSocketManager() = default;

CVEMSocketManager::~CVEMSocketManager() {
    BeginEnd();
    FinishEnd();
}

void CVEMSocketManager::BeginEnd() {
    Clients clients;
    Servers servers;
    {
        std::lock_guard lock(m_mutex);
        clients.swap(m_obSocketArray);
        servers.swap(m_obServerSocketArray);
        m_mapSocketIndex.clear();
        m_mapServerSocketIndex.clear();
    }
    // Last index first, as the endpoints were registered. Servers too: their
    // threads left running inside an unloaded library would crash the host.
    for (auto it = clients.rbegin(); it != clients.rend(); ++it) (*it)->BeginRetire(CBSDSocketBase::Leaving::LibraryEnds);
    for (auto& server : servers) server->BeginRetire(CBSDSocketBase::Leaving::LibraryEnds);
    std::lock_guard lock(m_mutex);
    m_endingClients.insert(m_endingClients.end(), clients.rbegin(), clients.rend());
    m_endingServers.insert(m_endingServers.end(), servers.begin(), servers.end());
}

void CVEMSocketManager::FinishEnd() {
    Clients clients;
    Servers servers;
    {
        std::lock_guard lock(m_mutex);
        clients.swap(m_endingClients);
        servers.swap(m_endingServers);
    }
    // Their threads have ended, so no wait here takes time.
    for (auto& client : clients) client->FinishRetire(CBSDSocketBase::Leaving::LibraryEnds);
    for (auto& server : servers) server->FinishRetire(CBSDSocketBase::Leaving::LibraryEnds);
}

void CVEMSocketManager::RetireTogether(Clients& clients, Servers& servers, CBSDSocketBase::Leaving why) {
    // The servers' threads end while the clients pause.
    for (auto& server : servers) server->BeginRetire(why);
    CBSDSocket::RetireTogether(clients, why);
    for (auto& server : servers) server->FinishRetire(why);
    // Each goes now, unless a thread still holds it.
    clients.clear();
    servers.clear();
}

int CVEMSocketManager::FindSocketLocked(const std::string& address, int commType) const {
    if (address.empty()) return -1;
    const std::map<std::string, int>* map = nullptr;
    switch (commType) {
    case VEM_COMM_CLIENT:
        map = &m_mapSocketIndex;
        break;
    case VEM_COMM_SERVER:
    case VEM_COMM_PEER:
        map = &m_mapServerSocketIndex;
        break;
    default:
        return -1;
    }
    const auto found = map->find(address);
    return found != map->end() ? found->second : -1;
}

int CVEMSocketManager::FindSocket(const std::string& address, int commType) {
    std::lock_guard lock(m_mutex);
    return FindSocketLocked(address, commType);
}

int CVEMSocketManager::GetSocketCount() {
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_obSocketArray.size() + m_obServerSocketArray.size());
}

int CVEMSocketManager::Initialize(int value) { return (value == 1 || value == 6) ? 1 : 0; }

int CVEMSocketManager::SetCommand(uint32_t) { return 0; }
int CVEMSocketManager::ScanScale() { return 0; }
int CVEMSocketManager::SetSocketList(uint32_t, uint32_t) { return 0; }
int CVEMSocketManager::RunCommand(uint32_t, uint32_t) { return 0; }

}  // namespace vem
