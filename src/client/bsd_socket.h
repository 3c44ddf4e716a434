// CBSDSocket: the client endpoint, one connection to one scale.
//
// Three kinds of thread meet here: host threads (through the manager), the
// receive thread and the answer timer thread. The answer wait is an object of
// its own (AnswerWait) under its own leaf lock. A connection's two threads
// stop through one stop source: a thread of an earlier connection that ends
// late holds that connection's token, never the next one's.
//
// Locks, each taken only before the ones below it (docs/concurrency.md):
// m_connectionMutex serialises connect, disconnect, the timer's reconnect and
// the end; a connect holds it while it waits for the scale, never across a
// host callback. m_sendMutex puts one send on the wire at a time and guards
// the kept copy and the sends' socket: it is held across a socket send (a
// send may block), never while the host is called. A connect or disconnect
// takes it to replace the socket only once the old one is shut down, so a
// send holding it ends at once. m_mutex guards the socket, the thread references
// and the stop source, and is held for no call that waits. The record's lock
// and the answer wait's lock are leaves.
//
// The object must be owned by a std::shared_ptr (the manager makes it with
// std::make_shared): each worker thread holds one, so an endpoint whose thread
// outlives a bounded wait is freed only when that thread ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "client/answer_wait.h"
#include "endpoint/bsd_socket_base.h"
#include "endpoint/endpoint_record.h"
#include "platform/mutex.h"
#include "platform/sockets.h"
#include "platform/thread.h"
#include "vemtcpip.h"

namespace vem {

class CBSDSocket : public CBSDSocketBase, public std::enable_shared_from_this<CBSDSocket> {
public:
    CBSDSocket();
    ~CBSDSocket() override;

    CBSDSocket(const CBSDSocket&) = delete;
    CBSDSocket& operator=(const CBSDSocket&) = delete;

    int GetConnected();
    int TerminateThreads();
    int Close();

    // A host's connect, from any thread, also from inside one of the
    // endpoint's own callbacks: an existing connection is disconnected first.
    int JProcConnect();
    int JProcDisconnect(int unused);
    int JProcSendData(DATA_INFO data) override;

    int Connect() override { return JProcConnect(); }
    int Disconnect(const std::string&, int) override { return JProcDisconnect(0); }
    int GetConnected(int) override { return GetConnected(); }
    int ConnectionState() override;
    int SetCloseReport(bool on) override;

    void BeginRetire(Leaving why, Threads& threads) override;
    bool FinishRetire(Leaving why, int step, Threads& threads) override;

private:
    // One allocation per copy: the bytes and their count beside m_iBackupLen.
    using Backup = std::shared_ptr<const uint8_t[]>;

    // The threads that a stop waits for, taken after they were told to stop.
    struct Workers {
        platform::ThreadPtr timer;
        platform::ThreadPtr recv;
    };
    // The start of every stop, a disconnect's and a forced end's: the
    // connection's threads told to stop (which wakes the timer), the socket
    // shut down (which wakes a receive thread blocked in recv).
    Workers StopWorkers() VEM_EXCLUDES(m_mutex);
    // After StopWorkers, under m_connectionMutex: the connection goes, and
    // the next one counts its retries from 0.
    void EndConnection() VEM_REQUIRES(m_connectionMutex) VEM_EXCLUDES(m_sendMutex, m_mutex);

    // A disconnect's steps after the connection ended (the same as a
    // retirement's): pause, wait, log. The result is the receive thread's wait.
    static int FinishDisconnect(const Workers& workers, CBSDSocket& client);
    // The answer timer's reconnect of a lost connection: it leaves a
    // connection a host made meanwhile alone, stays on the timer's own
    // connection, and starts only the receive thread, where that has ended.
    int Reconnect();

    // The steps both connects share.
    // What a connect's attempt left: the socket (null when the system refused
    // one), the connection's stop, whether it connected, and why not.
    struct Attempt {
        platform::SocketPtr socket;
        std::stop_token stop;
        bool connected = false;
        platform::SocketError failure{};
    };
    // The scale's address once the socket layer is up; none for an endpoint
    // retired meanwhile, or when the layer does not start.
    std::optional<platform::Ipv4Endpoint> BeginConnect(const RecordView& record) VEM_REQUIRES(m_connectionMutex);
    // Opens the socket, makes it the endpoint's, and connects it. A new
    // connection has a stop source of its own; else the current one's stays.
    Attempt OpenAndConnect(const platform::Ipv4Endpoint& scale, bool newConnection)
        VEM_REQUIRES(m_connectionMutex) VEM_EXCLUDES(m_sendMutex, m_mutex);
    // The endpoint's state after the attempt: 1 connected, else what the
    // connect returns (0 retired meanwhile, -1 failed, the failure kept).
    int Settle(const Attempt& attempt) VEM_REQUIRES(m_mutex);
    // Starts the connection's receive thread; the one it replaces is handed
    // back to go after the lock (a release may join an ended thread). False
    // when the system refuses.
    bool StartReceiving(const std::shared_ptr<CBSDSocket>& self, const Attempt& attempt, platform::ThreadPtr& replaced)
        VEM_REQUIRES(m_mutex);
    // A thread the connection needs did not start: the connection is undone
    // and the connect fails as a refused one. Gives -1.
    int FailStart(platform::Socket& socket) VEM_REQUIRES(m_mutex);
    // Connects, unless a stop or the end comes first; as long as a blocking
    // connect otherwise (the system's own time-out).
    platform::Result<> ConnectUnlessStopped(platform::Socket& socket, const platform::Ipv4Endpoint& to);
    void LogConnectFailure(const platform::SocketError& why);

    // A timer thread's start signal. The thread is started before the
    // "OnConnect" report, so that a connect whose timer cannot start fails
    // before anything is reported, and begins its work only after the report,
    // as it always did: the report comes first, then the time-out it is given.
    class TimerStart {
    public:
        // The time-out the timer works with; 0 ends it.
        void Give(int timeOut) VEM_EXCLUDES(m_mutex);
        // The given time-out, or 0 once the stop came first.
        int Await(const std::stop_token& stop) VEM_EXCLUDES(m_mutex);

    private:
        platform::Mutex m_mutex;
        platform::CondVar m_changed;
        bool m_given VEM_GUARDED_BY(m_mutex) = false;
        int m_timeOut VEM_GUARDED_BY(m_mutex) = 0;
    };

    void RecvThreadProc(const std::stop_token& stop, const platform::SocketPtr& socket);
    void TimerThreadProc(const std::stop_token& stop, int timeOut);
    // wait: the send whose wait the timer pass found due; every step on it is
    // made only while it is still that send's.
    int OnTimer(const std::stop_token& stop, AnswerWait::Wait wait, int timeOut);
    int JProcSendBackupData(const std::stop_token& stop, AnswerWait::Wait wait, int timeOut);

    void LogDisconnect(const char* step);
    // Why the receive thread ended, when the scale's side ended it.
    void LogReceiveEnd(const platform::Result<int>& received);
    // The same end as the connection's state, and reported where the host opted in.
    void EndReceiving(const std::stop_token& stop, const platform::Result<int>& received) VEM_EXCLUDES(m_mutex);

    // Every pair ever held together, in its order; the record's lock and the
    // answer wait's are taken under any of these, never the other way round.
    // (TimerStart's lock, taken under m_mutex by the stop callback, belongs
    // to an object of its own that no declaration here can name.)
    platform::Mutex m_connectionMutex VEM_ACQUIRED_BEFORE(m_wait.m_mutex, m_record.m_mutex);
    platform::Mutex m_sendMutex VEM_ACQUIRED_AFTER(m_connectionMutex)
        VEM_ACQUIRED_BEFORE(m_wait.m_mutex, m_record.m_mutex);
    platform::Mutex m_mutex VEM_ACQUIRED_AFTER(m_connectionMutex, m_sendMutex)
        VEM_ACQUIRED_BEFORE(m_wait.m_mutex, m_record.m_mutex);

    // The kept copy's bytes (m_iBackupLen of them) for a re-send.
    const uint8_t* BackupBytes() const VEM_REQUIRES(m_sendMutex) {
        return m_pBackupData ? m_pBackupData.get() : m_smallBackup;
    }

    // Kept copy of the last data sent, with its length; replaced as one. A
    // small block is kept in m_smallBackup, copied under the lock, so that
    // the usual short command costs no allocation; a larger one in
    // m_pBackupData, copied before the lock.
    static constexpr std::size_t kSmallBackup = 256;
    int m_iBackupLen VEM_GUARDED_BY(m_sendMutex) = 0;
    Backup m_pBackupData VEM_GUARDED_BY(m_sendMutex);
    uint8_t m_smallBackup[kSmallBackup] VEM_GUARDED_BY(m_sendMutex){};

    // The socket sends use: the same as m_hSocket, replaced with it under
    // both locks, so that a send reads it under the lock it already holds.
    platform::SocketPtr m_sendSocket VEM_GUARDED_BY(m_sendMutex);
    // The record as the last send's report saw it.
    EndpointRecord::KeptView m_sendView VEM_GUARDED_BY(m_sendMutex);

    AnswerWait m_wait;

    // Read by every operation and both threads without a lock; written under
    // m_connectionMutex (or by a retirement under m_mutex).
    std::atomic<int32_t> m_iConnected{0};
    // Set once, under m_mutex, as the endpoint is retired: it is never
    // connected again, whoever asks (a host thread or its own timer).
    std::atomic<bool> m_retired{false};
    // How the current connection's receive thread ended: 0 it still reads,
    // else VEM_CONNECTION_SCALE_CLOSED or VEM_CONNECTION_RECEIVE_FAILED.
    // Cleared under m_mutex as a receive thread starts, and set under it only
    // while the thread's stop was not requested, so that a thread of an
    // earlier connection that ends late never marks the next one.
    std::atomic<int32_t> m_receiveEnd{0};
    // The host's opt-in to a state report of that end; kept across connections.
    std::atomic<bool> m_reportClose{false};

    platform::SocketPtr m_hSocket VEM_GUARDED_BY(m_mutex);
    platform::Ipv4Endpoint m_addrScale VEM_GUARDED_BY(m_mutex);
    platform::ThreadPtr m_pTimerThread VEM_GUARDED_BY(m_mutex);
    platform::ThreadPtr m_pRecvThread VEM_GUARDED_BY(m_mutex);
    // The current connection's threads stop through it; each connect a host
    // makes has a new one.
    std::stop_source m_stop VEM_GUARDED_BY(m_mutex);
    // Between a retirement's steps, touched by that retirement alone: the
    // threads its disconnect waits for, and whether it has one to make.
    Workers m_retiring;
    bool m_retiringDisconnects = false;
};

}  // namespace vem
