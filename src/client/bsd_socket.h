// CBSDSocket: the client endpoint, one connection to one scale.
//
// Three kinds of thread meet here: host threads (through the manager), the
// receive thread and the answer timer thread. Flags and counters are atomics;
// the record copy keeps its own lock, the socket and the thread references are
// guarded by m_mutex, the kept copy by m_backupMutex. None is held while the
// host is called or while a socket call blocks. Connect, disconnect, the
// timer's reconnect and the end are serialised by m_connectionMutex, which a
// connect holds while it waits for the scale, but never across a host callback.
//
// The object must be owned by a std::shared_ptr (the manager makes it with
// std::make_shared): each worker thread holds one, so an endpoint whose thread
// outlives a bounded wait is freed only when that thread ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "endpoint/bsd_socket_base.h"
#include "endpoint/endpoint_record.h"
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

    int JProcConnect(int unused);
    int JProcDisconnect(int unused);
    int JProcSendData(DATA_INFO data);

    void BeginRetire(Leaving why) override;
    void FinishRetire(Leaving why) override;
    // Retires many clients together: the forced ends' waits and the
    // disconnects' pauses are taken once for all of them, not once each.
    static void RetireTogether(const std::vector<std::shared_ptr<CBSDSocket>>& clients, Leaving why);

private:
    using Backup = std::shared_ptr<const std::vector<uint8_t>>;

    // The threads that a stop waits for, taken after they were told to stop.
    struct Workers {
        platform::ThreadPtr timer;
        platform::ThreadPtr recv;
    };
    // Whether a stop ends the connection or only the threads on it.
    enum class Connection { Kept, Ended };
    // The start of every stop, a disconnect's and a forced end's: both run
    // flags cleared, the socket shut down (which wakes a receive thread
    // blocked in recv), the timer woken.
    Workers StopWorkers(Connection connection);

    // A disconnect in two steps, so that many can share their pauses: the
    // first (under m_connectionMutex) ends the connection, the second pauses,
    // waits and logs for each, and gives each its result.
    struct Disconnecting {
        CBSDSocket* client;
        Workers workers;
        int result = 0;
    };
    Workers BeginDisconnect();
    static void FinishDisconnects(std::span<Disconnecting> going);
    // Connects, unless a stop or the end comes first; as long as a blocking
    // connect otherwise (the system's own time-out).
    bool ConnectUnlessStopped(platform::Socket& socket, const platform::Ipv4Endpoint& to);

    void RecvThreadProc(int32_t token, const platform::SocketPtr& socket);
    void TimerThreadProc(int32_t token, int timeOut);
    int OnTimer(int32_t token);
    int JProcSendBackupData();

    // How long the timer thread may wait before its next decision, or
    // kUntilSignalled when only a signalled change can give it one.
    int MsToNextDecision(int timeOut);
    // Wakes the timer thread for a change it must decide on.
    void SignalTimer();

    int32_t NewRunToken();
    bool IsCurrent(const std::atomic<int32_t>& run, int32_t token) const { return run.load() == token; }
    static void ClearIfCurrent(std::atomic<int32_t>& run, int32_t token);
    void LogDisconnect(const char* step);

    // Kept copy of the last data sent, with its length; replaced as one.
    std::mutex m_backupMutex;
    int m_iBackupLen = 0;
    Backup m_pBackupData;

    std::atomic<int32_t> m_iLastSendParam{0};
    std::atomic<uint8_t> m_btLastCommand{0};
    std::atomic<int32_t> m_iRecvFlag{0};
    std::atomic<int32_t> m_stLastTime{0};  // UTC milliseconds within the hour
    std::atomic<int32_t> m_iRetry{0};
    std::atomic<int32_t> m_iRetryOver{0};
    // Run flags hold the token of the thread that may run, 0 for none: a
    // thread from an earlier connection that ends late clears only its own
    // token, never the flag of the thread that replaced it.
    std::atomic<int32_t> m_iRecvThreadRun{0};
    std::atomic<int32_t> m_iTimerThreadRun{0};
    std::atomic<int32_t> m_iConnected{0};
    std::atomic<int32_t> m_iNextToken{0};

    // Set once, under m_mutex, as the endpoint is retired: it is never
    // connected again, whoever asks (a host thread or its own timer).
    std::atomic<bool> m_retired{false};
    std::mutex m_connectionMutex;

    std::mutex m_mutex;
    platform::SocketPtr m_hSocket;
    platform::Ipv4Endpoint m_addrScale;
    platform::ThreadPtr m_pTimerThread;
    platform::ThreadPtr m_pRecvThread;

    // The timer thread's wake-up: a count of signalled changes.
    std::mutex m_timerMutex;
    std::condition_variable m_timerChanged;
    uint64_t m_timerChanges = 0;
};

}  // namespace vem
