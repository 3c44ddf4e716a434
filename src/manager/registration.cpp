// Adding and removing endpoints.
//
// Every change of the arrays and maps, and every change of an endpoint's address
// text (its record), is made under m_mutex, so a map rebuilt from the endpoints'
// own texts always matches them. Probes, thread stops and closes run with the
// lock released: they wait, and a callback running meanwhile may call back in.
#include <algorithm>
#include <utility>

#include "manager/socket_manager.h"

namespace vem {

namespace {

const char* const kEverything = "ALL";

// The endpoint registered under exactly this address text in map, or null.
template <typename Map, typename Endpoint>
std::shared_ptr<Endpoint> RegisteredLocked(const Map& map, const std::vector<std::shared_ptr<Endpoint>>& array,
                                           const std::string& address) {
    const auto found = map.find(address);
    if (found == map.end() || found->second < 0 || found->second >= static_cast<int>(array.size())) return nullptr;
    return array[static_cast<std::size_t>(found->second)];
}

// Each endpoint under its own address text and its index; a later endpoint with
// the same text takes the entry.
template <typename Map, typename Endpoint>
void RebuildLocked(Map& map, const std::vector<std::shared_ptr<Endpoint>>& array) {
    map.clear();
    for (std::size_t i = 0; i < array.size(); ++i) map[array[i]->GetIP()] = static_cast<int>(i);
}

}  // namespace

std::shared_ptr<CBSDSocket> CVEMSocketManager::RegisteredClientLocked(const std::string& address) const {
    return RegisteredLocked(m_mapSocketIndex, m_obSocketArray, address);
}

void CVEMSocketManager::RebuildClientMapLocked() { RebuildLocked(m_mapSocketIndex, m_obSocketArray); }

void CVEMSocketManager::RebuildServerMapLocked() { RebuildLocked(m_mapServerSocketIndex, m_obServerSocketArray); }

int CVEMSocketManager::AddSocketInfo(SOCKET_INFO info) {
    const std::string address = TextOf(info.szIP);
    switch (info.btCommType) {
    case VEM_COMM_CLIENT:
        return AddClient(address, info);
    case VEM_COMM_SERVER:
        return AddServer(address, info);
    default:
        return 0;
    }
}

int CVEMSocketManager::AddClient(const std::string& address, const SOCKET_INFO& info) {
    {
        platform::MutexLock lock(m_mutex);
        if (const auto registered = RegisteredClientLocked(address)) return registered->SetSocketInfo(info);
    }
    // The probe may take a second; other calls go on meanwhile.
    if (JProcCheckIp(3, address, info.wPort) == 0) return 0;

    // Given its record before it is visible, so nobody meets it without its address.
    // Declared before the lock: if it is not taken, it goes after the lock is let go.
    auto created = std::make_shared<CBSDSocket>();
    const int result = created->SetSocketInfo(info);

    platform::MutexLock lock(m_mutex);
    // Another add of the same address may have registered it during the probe:
    // one address, one endpoint, so that one takes the record.
    if (const auto registered = RegisteredClientLocked(address)) return registered->SetSocketInfo(info);
    m_obSocketArray.push_back(created);
    m_mapSocketIndex[address] = static_cast<int>(m_obSocketArray.size()) - 1;
    return result;
}

int CVEMSocketManager::AddServer(const std::string& address, const SOCKET_INFO& info) {
    platform::MutexLock lock(m_mutex);
    auto server = RegisteredLocked(m_mapServerSocketIndex, m_obServerSocketArray, address);
    if (!server) {
        server = std::make_shared<CBSDServerSocket>();
        m_obServerSocketArray.push_back(server);
        m_mapServerSocketIndex[address] = static_cast<int>(m_obServerSocketArray.size()) - 1;
    }
    m_csServerIP = address;
    return server->SetSocketInfo(info);
}

int CVEMSocketManager::AddSocketInfo_Multi(int count, SOCKET_INFO* infos, uint16_t* flags) {
    if (count <= 0 || infos == nullptr || flags == nullptr) return 0;
    // Every flag comes back 1 or 0 on every way out, 1 only for a record now
    // registered: also after a probe that failed part-way (descriptors ran
    // short), whose flags would otherwise still read as the host set them.
    // Up to a few seconds of probing, with the lock released.
    if (JProcCheckIpMulti(count, infos, flags) == 0) {
        std::fill_n(flags, count, uint16_t{0});
        return 0;
    }

    int registered = 0;
    platform::MutexLock lock(m_mutex);
    for (int i = 0; i < count; ++i) {
        const SOCKET_INFO& info = infos[i];
        const std::string address = TextOf(info.szIP);
        // A registered address is updated whatever its flag says.
        auto client = RegisteredClientLocked(address);
        if (!client && flags[i] != 0) {
            client = std::make_shared<CBSDSocket>();
            m_obSocketArray.push_back(client);
            m_mapSocketIndex[address] = static_cast<int>(m_obSocketArray.size()) - 1;
        }
        const bool taken = client && client->SetSocketInfo(info) != 0;
        if (taken) ++registered;
        // 1: it answered, or the host's flag registered it. An address
        // registered before takes the record without answering: it stays 0.
        flags[i] = taken && flags[i] != 0 ? 1 : 0;
    }
    return registered;
}

int CVEMSocketManager::DeleteSocketInfo(SOCKET_INFO info) {
    std::string address = TextOf(info.szIP);
    Retirement::Endpoints going;
    std::shared_ptr<CBSDServerSocket> peerServer;
    {
        platform::MutexLock lock(m_mutex);
        if (m_obSocketArray.empty() && m_obServerSocketArray.empty()) return 0;
        if (address == kEverything) {
            // Out of the registry at once: an add racing with this one either
            // came before (and goes too) or comes after (and stays).
            going.assign(m_obServerSocketArray.begin(), m_obServerSocketArray.end());
            going.insert(going.end(), m_obSocketArray.begin(), m_obSocketArray.end());
            Clients().swap(m_obSocketArray);
            Servers().swap(m_obServerSocketArray);
            AddressMap().swap(m_mapSocketIndex);
            AddressMap().swap(m_mapServerSocketIndex);
        } else {
            if (info.btCommType == VEM_COMM_SERVER) address = m_csServerIP;
            const int index = FindSocketLocked(address, info.btCommType);
            switch (info.btCommType) {
            case VEM_COMM_CLIENT:
                if (index < 0 || index >= static_cast<int>(m_obSocketArray.size())) return 0;
                going.push_back(std::move(m_obSocketArray[static_cast<std::size_t>(index)]));
                m_obSocketArray.erase(m_obSocketArray.begin() + index);
                RebuildClientMapLocked();
                break;
            case VEM_COMM_SERVER:
                if (index < 0 || index >= static_cast<int>(m_obServerSocketArray.size())) return 0;
                going.push_back(std::move(m_obServerSocketArray[static_cast<std::size_t>(index)]));
                m_obServerSocketArray.erase(m_obServerSocketArray.begin() + index);
                RebuildServerMapLocked();
                break;
            case VEM_COMM_PEER:
                if (index < 0 || index >= static_cast<int>(m_obServerSocketArray.size())) return 0;
                peerServer = m_obServerSocketArray[static_cast<std::size_t>(index)];
                break;
            default:
                return 0;
            }
        }
    }

    // Only the peer goes; its server stays registered and goes on accepting
    // scales, so its accept thread is left running.
    if (peerServer) {
        peerServer->RemovePeers(address, VEM_COMM_PEER);
        return 1;
    }
    // Lock released: these wait for threads, and the endpoint may be the one
    // whose callback called us (its own thread is not waited for). One
    // endpoint is retired as it always was; many are retired together, so that
    // "ALL" takes about the time of one.
    Retirement(std::move(going), CBSDSocketBase::Leaving::Deleted).Finish();
    return 1;
}

}  // namespace vem
