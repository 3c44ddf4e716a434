// CBSDSocket: the client endpoint, one connection to one scale.
//
// Three kinds of thread meet here: host threads (through the manager), the
// receive thread and the answer timer thread. Flags and counters are atomics;
// the record copy keeps its own lock, the socket and the thread references are
// guarded by m_mutex. m_sendMutex puts one send on the wire at a time and
// guards the kept copy and the identity of the wait with it: it is held across
// a socket send (a send may block), never while the host is called. It is
// taken before m_mutex, never after it. Connect, disconnect, the timer's
// reconnect and the end are serialised by m_connectionMutex, which a connect
// holds while it waits for the scale, but never across a host callback.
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
    // One allocation per copy: the bytes and their count beside m_iBackupLen.
    using Backup = std::shared_ptr<const uint8_t[]>;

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
    // wait: the send count the timer pass read before deciding; every step
    // that touches the wait is made only while it is still that send's.
    int OnTimer(int32_t token, uint32_t wait, int timeOut);
    int JProcSendBackupData(int32_t token, uint32_t wait, int timeOut);

    // Under m_sendMutex: whether the wait the timer decided on is still the
    // current one, its thread still the current timer, and (due) its time-out passed.
    bool IsStillWait(int32_t token, uint32_t wait) const;
    bool IsStillDue(int32_t token, uint32_t wait, int timeOut) const;
    // Under m_sendMutex: one more retry counted against the wait, if it is still it.
    bool CountRetry(int32_t token, uint32_t wait);

    // How long the timer thread may wait before its next decision, or
    // kUntilSignalled when only a signalled change can give it one; now is the
    // clock it was measured against.
    int MsToNextDecision(int timeOut, int& now);
    // Wakes the timer thread for a change it must decide on.
    void SignalTimer();
    // After a send stamped at sentAt: wakes the timer only when it plans to
    // sleep past the send's deadline.
    void WakeTimerFor(int32_t sentAt);
    static constexpr int64_t TimerPlan(int32_t token, int32_t wakeLessTimeOut) {
        return static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(token)) << 32 |
                                    static_cast<uint32_t>(wakeLessTimeOut));
    }

    // The socket sends use now (connect and disconnect replace it).
    platform::SocketPtr CurrentSocket();

    int32_t NewRunToken();
    bool IsCurrent(const std::atomic<int32_t>& run, int32_t token) const { return run.load() == token; }
    static void ClearIfCurrent(std::atomic<int32_t>& run, int32_t token);
    void LogDisconnect(const char* step);

    // Kept copy of the last data sent, with its length; replaced as one under
    // m_sendMutex.
    int m_iBackupLen = 0;
    Backup m_pBackupData;

    std::mutex m_sendMutex;
    // Sends made, wrapping: a wait belongs to the send that armed it, so a
    // timer step decided for an earlier send never lands on a later one.
    std::atomic<uint32_t> m_iSendCount{0};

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

    // What the timer thread plans, so that a send wakes it only when needed:
    // its token in the high half, in the low half the moment it next wakes by
    // itself (UTC milliseconds within the hour) less its time-out, INT32_MAX
    // while it waits for a signal alone. A send stamped before that moment
    // has a deadline before the wake, and wakes it.
    std::atomic<int64_t> m_timerPlan{TimerPlan(0, INT32_MAX)};

    // The timer thread's wake-up: a count of signalled changes.
    std::mutex m_timerMutex;
    std::condition_variable m_timerChanged;
    uint64_t m_timerChanges = 0;
};

}  // namespace vem
