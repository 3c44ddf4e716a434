// CBSDSocketBase: what the client and the server endpoint share, the copy of
// their record and the operations on it, written once.
//
// The record keeps its own lock (EndpointRecord), so these operations may be
// called on any thread, also from inside a host callback; none holds a lock
// while the host is called.
#pragma once

#include <cstdint>
#include <string>

#include "endpoint/endpoint_record.h"
#include "vemtcpip.h"

namespace vem {

class CBSDSocketBase {
public:
    virtual ~CBSDSocketBase() = default;

    CBSDSocketBase(const CBSDSocketBase&) = delete;
    CBSDSocketBase& operator=(const CBSDSocketBase&) = delete;

    int SetSocketInfo(const SOCKET_INFO& info) { return m_record.Store(info); }
    int GetSocketInfo(SOCKET_INFO* out) {
        if (out != nullptr) m_record.CopyTo(*out, m_tags);
        return 0;
    }
    int SetRecvProc(const SOCKET_INFO& info) { return m_record.SetRecvProc(info); }
    int SetStateProc(const SOCKET_INFO& info) { return m_record.SetStateProc(info); }
    int GetTimeOut() { return m_record.GetTimeOut(); }
    int SetTimeOut(int timeOut) { return m_record.SetTimeOut(timeOut); }
    int GetRetryCount() { return m_record.GetRetryCount(); }
    int SetRetryCount(int retryCount) { return m_record.SetRetryCount(retryCount); }

    // The address text the record was stored with; the manager keys its maps by it.
    std::string GetIP() { return m_record.Address(); }

    // One state report to the host on the calling thread; the host's result.
    int CallStateProc(uint16_t code, const char* text) { return ReportState(m_record.Get(), code, text); }

    // Why an endpoint leaves the registry: the host deleted it, or the library ends.
    enum class Leaving { Deleted, LibraryEnds };

    // The one way an endpoint is taken out of service for good, once it is out
    // of the registry: its threads end (bounded waits; one inside the host is
    // let go) and its connections go. What is left goes with the last reference.
    void Retire(Leaving why) {
        BeginRetire(why);
        FinishRetire(why);
    }
    // Retire in two steps, so that many endpoints stop together rather than
    // one after another. BeginRetire never waits: from it on the endpoint is
    // never connected or started again, its threads are told to stop and its
    // sockets are shut down. FinishRetire waits (bounded) for what it began.
    virtual void BeginRetire(Leaving why) = 0;
    virtual void FinishRetire(Leaving why) = 0;

protected:
    // tags: whether GetSocketInfo hands back dwTag1 to dwTag4 (clients do,
    // servers leave the caller's as they were).
    explicit CBSDSocketBase(EndpointRecord::Tags tags) : m_tags(tags) {}

    using RecordView = EndpointRecord::View;
    RecordView ViewRecord() const { return m_record.Get(); }

    EndpointRecord m_record;  // m_SocketInfo, m_csIP and m_iPort

private:
    const EndpointRecord::Tags m_tags;
};

}  // namespace vem
