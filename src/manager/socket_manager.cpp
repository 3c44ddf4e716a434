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
        platform::MutexLock lock(m_mutex);
        // Swapped out rather than cleared: the manager is never destroyed, so
        // whatever it still holds would outlive the unloaded library.
        clients.swap(m_obSocketArray);
        servers.swap(m_obServerSocketArray);
        // Emptied of their buckets too, which a clear keeps.
        AddressMap().swap(m_mapSocketIndex);
        AddressMap().swap(m_mapServerSocketIndex);
    }
    // Last index first, as the endpoints were registered. Servers too: their
    // threads left running inside an unloaded library would crash the host.
    Retirement::Endpoints endpoints(clients.rbegin(), clients.rend());
    endpoints.insert(endpoints.end(), servers.begin(), servers.end());
    Retirement ending(std::move(endpoints), CBSDSocketBase::Leaving::LibraryEnds);
    platform::MutexLock lock(m_mutex);
    m_ending.push_back(std::move(ending));
}

void CVEMSocketManager::FinishEnd() {
    std::vector<Retirement> ending;
    {
        platform::MutexLock lock(m_mutex);
        ending.swap(m_ending);
    }
    // Their threads have ended, so no wait here takes time.
    for (auto& retirement : ending) retirement.Finish();
}

int CVEMSocketManager::FindSocketLocked(std::string_view address, int commType) const {
    if (address.empty()) return -1;
    const AddressMap* map = nullptr;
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
    platform::MutexLock lock(m_mutex);
    return FindSocketLocked(address, commType);
}

int CVEMSocketManager::GetSocketCount() {
    platform::MutexLock lock(m_mutex);
    return static_cast<int>(m_obSocketArray.size() + m_obServerSocketArray.size());
}

int CVEMSocketManager::Initialize(int value) { return (value == 1 || value == 6) ? 1 : 0; }

int CVEMSocketManager::SetCommand(uint32_t) { return 0; }
int CVEMSocketManager::ScanScale() { return 0; }
int CVEMSocketManager::SetSocketList(uint32_t, uint32_t) { return 0; }
int CVEMSocketManager::RunCommand(uint32_t, uint32_t) { return 0; }

}  // namespace vem
