// EndpointRecord: the copy of its SOCKET_INFO that every endpoint keeps, the
// address text formed from it, and the state reports made from it.
//
// It has a lock of its own, held only to copy in or out: never while the host
// is called. The address text is shared with the reports that point at it, so
// a SetSocketInfo on another thread never frees text a callback is reading.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/mutex.h"
#include "vemtcpip.h"

namespace vem {

class EndpointRecord {
public:
    using AddressText = std::shared_ptr<const std::string>;

    // A consistent copy for one operation or one report.
    struct View {
        SOCKET_INFO info{};
        AddressText ip;
        int port = 0;
    };

    // A View one reader keeps (a thread, or whoever holds one lock), taken
    // anew only when the record changed since: a report then copies no
    // record under the record's lock.
    class KeptView {
    public:
        bool Changed(const EndpointRecord& record) const { return !m_taken || record.Version() != m_version; }
        void Take(const EndpointRecord& record) {
            // Read before the copy: a change made meanwhile is taken next time.
            m_version = record.Version();
            m_view = record.Get();
            m_taken = true;
        }
        void Refresh(const EndpointRecord& record) {
            if (Changed(record)) Take(record);
        }
        View& Get() { return m_view; }

    private:
        View m_view;
        uint64_t m_version = 0;
        bool m_taken = false;
    };

    // Whether GetSocketInfo hands back dwTag1 to dwTag4: clients do, servers
    // leave the caller's as they were.
    enum class Tags { Copied, LeftAlone };

    EndpointRecord();

    // The whole record; the address text is read once, here. Returns 1.
    int Store(const SOCKET_INFO& info);
    // Field by field into the caller's record: its gaps and its two text
    // pointers stay; the texts go into the buffers they point to.
    void CopyTo(SOCKET_INFO& out, Tags tags) const;

    int SetRecvProc(const SOCKET_INFO& info);
    int SetStateProc(const SOCKET_INFO& info);
    int GetTimeOut() const;
    int SetTimeOut(int timeOut);
    int GetRetryCount() const;
    int SetRetryCount(int retryCount);

    std::string Address() const;
    View Get() const;
    // Counts the changes: a reader that kept a View takes a new one only
    // when this moved since (a View taken after reading it is at least as new).
    uint64_t Version() const { return m_version.load(); }
    // The receive callback to call now, or null while reports are not delivered.
    RECV_PROC ActiveRecvProc() const;

private:
    // The client names it in the order of its locks, all taken before it.
    friend class CBSDSocket;
    // A leaf: nothing else is taken while it is held.
    mutable platform::Mutex m_mutex;
    SOCKET_INFO m_SocketInfo VEM_GUARDED_BY(m_mutex){};
    AddressText m_csIP VEM_GUARDED_BY(m_mutex);
    int m_iPort VEM_GUARDED_BY(m_mutex) = 0;
    // Moved under m_mutex with every change; read without it.
    std::atomic<uint64_t> m_version{0};
};

// One state report on the calling thread, from the endpoint's record: the
// host's result, or 0 when no report is delivered (notify mode, null StateProc).
int ReportState(const EndpointRecord::View& record, uint16_t code, const char* text);

}  // namespace vem
