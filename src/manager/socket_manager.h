// CVEMSocketManager: the one registry of endpoints behind the exported functions.
//
// One mutex guards the arrays, the maps and m_csServerIP, and is held only for a
// lookup or a change of them: an operation takes the endpoint's shared_ptr under
// the lock and works on it after letting the lock go, so no lock is held across
// an endpoint operation, a wait or a host callback, and a callback may call any
// export again. Giving an endpoint its record counts as a change: the maps are
// rebuilt from the endpoints' own address texts, so those change under the
// lock too (the endpoint's SetSocketInfo only copies, it never waits).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/bsd_socket.h"
#include "endpoint/record_text.h"
#include "endpoint/retirement.h"
#include "platform/mutex.h"
#include "probe/icmp_echo.h"
#include "server/bsd_server_socket.h"
#include "vemtcpip.h"

namespace vem {

class CVEMSocketManager {
public:
    CVEMSocketManager();
    virtual ~CVEMSocketManager();

    CVEMSocketManager(const CVEMSocketManager&) = delete;
    CVEMSocketManager& operator=(const CVEMSocketManager&) = delete;

    // Registry and lookup.
    int FindSocket(const std::string& address, int commType);
    int GetSocketCount();
    int Initialize(int value);

    // Adding and removing endpoints.
    int AddSocketInfo(SOCKET_INFO info);
    int AddSocketInfo_Multi(int count, SOCKET_INFO* infos, uint16_t* flags);
    int JProcCheckIpMulti(int count, SOCKET_INFO* infos, uint16_t* flags);
    int DeleteSocketInfo(SOCKET_INFO info);

    // Per-endpoint operations.
    int Connect(SOCKET_INFO info);
    int JProcDisconnect(SOCKET_INFO info);
    int SendData(DATA_INFO data);
    int GetConnected(SOCKET_INFO info);
    int SetRecvProc(SOCKET_INFO info);
    int SetStateProc(SOCKET_INFO info);
    int SetTimeOut(SOCKET_INFO info);
    int GetTimeOut(SOCKET_INFO info);
    int SetRetryCount(SOCKET_INFO info);
    int GetRetryCount(SOCKET_INFO info);
    int GetSocketInfo(const char* address, uint32_t unused, SOCKET_INFO* info);
    int SetSocketInfo(const char* address, uint32_t unused, SOCKET_INFO info);

    // The extension, for the endpoint of that type under its own address.
    int VemGetConnectionState(const char* address, int commType);
    int VemSetCloseReport(const char* address, int commType, int on);

    // Reachability.
    int JProcCheckIp(uint32_t count, const std::string& address, int port);

    // The library's end, one retirement of every endpoint in two steps around
    // the wait for its threads: BeginEnd takes every endpoint out of the
    // registry and releases its threads, all of them together, without
    // waiting; FinishEnd, once no thread runs any more, closes what is left
    // and frees the endpoints.
    void BeginEnd();
    void FinishEnd();

    // The placeholders reach the manager and do nothing.
    int SetCommand(uint32_t command);
    int ScanScale();
    int SetSocketList(uint32_t first, uint32_t second);
    int RunCommand(uint32_t first, uint32_t second);

private:
    enum class KeyRule { RecordAddress, ServerAddressForServers };
    enum class PeerRule { NotServed, Served };
    // The endpoint an operation reaches, taken under the lock and used after
    // it, or null. For a server (type 5) the key is m_csServerIP by keyRule;
    // a peer (type 7) is reached through its server where peerRule serves it.
    std::shared_ptr<CBSDSocketBase> FindSocket(std::string_view recordAddress, int commType, KeyRule keyRule,
                                               PeerRule peerRule);

    int AddClient(const std::string& address, const SOCKET_INFO& info);
    int AddServer(const std::string& address, const SOCKET_INFO& info);

    // Callers hold m_mutex.
    int FindSocketLocked(std::string_view address, int commType) const VEM_REQUIRES(m_mutex);
    std::shared_ptr<CBSDSocket> RegisteredClientLocked(const std::string& address) const VEM_REQUIRES(m_mutex);
    void RebuildClientMapLocked() VEM_REQUIRES(m_mutex);
    void RebuildServerMapLocked() VEM_REQUIRES(m_mutex);

    mutable platform::Mutex m_mutex;
    std::string m_csServerIP VEM_GUARDED_BY(m_mutex);
    // Looked up by the text a host's record points to, without a copy of it.
    // Hashed (FNV-1a) and compared here, not in the C++ runtime, so that a
    // send's lookup is inlined into the send (platform/hot_path.h).
    struct AddressHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept {
            uint64_t hash = 14695981039346656037u;
            for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211u;
            return static_cast<std::size_t>(hash);
        }
    };
    struct AddressEqual {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const noexcept {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (a[i] != b[i]) return false;
            return true;
        }
    };
    using AddressMap = std::unordered_map<std::string, int, AddressHash, AddressEqual>;
    AddressMap m_mapSocketIndex VEM_GUARDED_BY(m_mutex);        // client address text -> index
    AddressMap m_mapServerSocketIndex VEM_GUARDED_BY(m_mutex);  // server address text -> index
    using Clients = std::vector<std::shared_ptr<CBSDSocket>>;
    using Servers = std::vector<std::shared_ptr<CBSDServerSocket>>;
    Clients m_obSocketArray VEM_GUARDED_BY(m_mutex);
    Servers m_obServerSocketArray VEM_GUARDED_BY(m_mutex);
    CIcmpEcho m_icmpEcho;
    // Between BeginEnd and FinishEnd.
    std::vector<Retirement> m_ending VEM_GUARDED_BY(m_mutex);
};

}  // namespace vem
