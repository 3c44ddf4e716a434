// CBSDSocketBase: what the client and the server endpoint share, the copy of
// their record and the operations on it, written once.
//
// The record keeps its own lock (EndpointRecord), so these operations may be
// called on any thread, also from inside a host callback; none holds a lock
// while the host is called.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "endpoint/endpoint_record.h"
#include "platform/thread.h"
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

    // The operations of one role on either endpoint, as the manager forwards
    // them. Connect: a client connects, a server listens. key and commType are
    // the address and type the host named: a server's peer (type 7) is known by its key.
    virtual int Connect() = 0;
    virtual int Disconnect(const std::string& key, int commType) = 0;
    virtual int JProcSendData(DATA_INFO data) = 0;
    virtual int GetConnected(int commType) = 0;
    // The extension (vemtcpip-ext(3)): the connection's state as a
    // VEM_CONNECTION_ value, and the host's opt-in to a report when the
    // scale's side ends the connection (1 taken, 0 not offered).
    virtual int ConnectionState() = 0;
    virtual int SetCloseReport(bool on) = 0;

    // Why an endpoint leaves the registry: the host deleted it, or the library ends.
    enum class Leaving { Deleted, LibraryEnds };

    // Taking an endpoint out of service for good, once it is out of the
    // registry, in steps that a Retirement (endpoint/retirement.h) takes for
    // many endpoints together, so that their waits and pauses are taken once
    // for all of them. BeginRetire never waits: from it on the endpoint is
    // never connected or started again, its threads are told to stop and its
    // sockets are shut down; the threads the retirement is to wait for (a
    // bounded time, then they are let go) go into threads. Then FinishRetire
    // is called with step 0, and again with the next step, after a pause and a
    // bounded wait for the threads it added, for as long as it answers true.
    using Threads = std::vector<platform::ThreadPtr>;
    // A retirement of this endpoint alone (endpoint/retirement.cpp).
    void Retire(Leaving why);
    virtual void BeginRetire(Leaving why, Threads& threads) = 0;
    virtual bool FinishRetire(Leaving why, int step, Threads& threads) = 0;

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
