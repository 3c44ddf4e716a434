// The client endpoint's connection: connect, the receive thread, disconnect.
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "client/bsd_socket.h"
#include "endpoint/host_calls.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/failure.h"

namespace vem {

namespace {

constexpr int kDisconnectPauseMs = 200;
constexpr int kThreadEndWaitMs = 1000;
// How often a connect under way looks whether it was stopped.
constexpr int kConnectStopCheckMs = 100;
constexpr std::size_t kRecvBufferSize = VEM_MAX_RECV_BLOCK + 1;  // room for the NUL after the data

}  // namespace

int CBSDSocket::JProcConnect() {
    const RecordView record = ViewRecord();
    if (record.ip->empty() || record.port <= 0) return 0;
    // One connect, disconnect or end of this endpoint at a time; released
    // before the report, so that the host may call back in from it.
    platform::MutexLock story(m_connectionMutex);
    const std::optional<platform::Ipv4Endpoint> scale = BeginConnect(record);
    if (!scale) return 0;

    if (m_iConnected.load() == 1) {
        LogDisconnect("begin");
        const Workers previous = StopWorkers();
        EndConnection();
        FinishDisconnect(previous, *this);
    }

    // A host's connect is a connection with threads of its own.
    const Attempt attempt = OpenAndConnect(*scale, true);
    auto self = weak_from_this().lock();
    platform::ThreadPtr replaced;
    platform::ThreadPtr replacedTimer;
    std::shared_ptr<TimerStart> timerStart;
    {
        platform::MutexLock lock(m_mutex);
        if (const int settled = Settle(attempt); settled != 1) return settled;
        if (!self) return 1;  // not owned by a shared_ptr: no thread may hold it
        // Without either thread the connection would be deaf or silent: a
        // start that fails undoes it, and the connect fails as a refused one.
        // The timer goes first, so that a receive thread never reports data
        // for a connect that then fails.
        const SOCKET_INFO info = ViewRecord().info;
        if (info.wRetryCount != 0 && info.wTimeOut != 0) {
            timerStart = std::make_shared<TimerStart>();
            auto thread = platform::WorkerThread::Start(
                [self, stop = attempt.stop, timerStart] { self->TimerThreadProc(stop, timerStart->Await(stop)); },
                platform::kPriorityNormal);
            if (!thread) return FailStart(*attempt.socket);
            // The references replaced go after the lock: a release may join an ended thread.
            replacedTimer = std::exchange(m_pTimerThread, std::move(thread));
        }
        if (!StartReceiving(self, attempt, replaced)) {
            // A timer started here ends at the stop, before it began.
            if (timerStart) m_stop.request_stop();
            return FailStart(*attempt.socket);
        }
    }
    replaced.reset();
    replacedTimer.reset();
    story.Unlock();
    CallStateProc(VEM_STATE_ON_CONNECT, VEM_TEXT_ON_CONNECT);

    // The timer begins after the report, with the time-out the record has
    // now: a SetTimeOut right after Connect serves the next connection. A
    // connect, disconnect or end that came meanwhile has stopped it.
    if (timerStart) {
        const SOCKET_INFO info = ViewRecord().info;
        timerStart->Give(info.wRetryCount != 0 ? info.wTimeOut : 0);
    }
    return 1;
}

int CBSDSocket::Reconnect() {
    const RecordView record = ViewRecord();
    if (record.ip->empty() || record.port <= 0) return 0;
    platform::MutexLock story(m_connectionMutex);
    // A connection a host thread has made meanwhile is left alone.
    if (m_iConnected.load() == 1) return 0;
    const std::optional<platform::Ipv4Endpoint> scale = BeginConnect(record);
    if (!scale) return 0;

    // The reconnect stays on the connection the timer belongs to, and the
    // timer is the caller.
    const Attempt attempt = OpenAndConnect(*scale, false);
    auto self = weak_from_this().lock();
    platform::ThreadPtr replaced;
    bool reported = false;
    {
        platform::MutexLock lock(m_mutex);
        if (const int settled = Settle(attempt); settled != 1) return settled;
        if (!self) return 1;
        // A receive thread of its connection that still runs is left to read.
        if (!m_pRecvThread || m_pRecvThread->HasEnded()) {
            if (!StartReceiving(self, attempt, replaced)) return FailStart(*attempt.socket);
            reported = true;
        }
    }
    replaced.reset();
    story.Unlock();
    if (reported) CallStateProc(VEM_STATE_ON_CONNECT, VEM_TEXT_ON_CONNECT);
    return 1;
}

std::optional<platform::Ipv4Endpoint> CBSDSocket::BeginConnect(const RecordView& record) {
    if (m_retired.load()) return std::nullopt;  // deleted meanwhile: there is no such endpoint any more
    if (!platform::StartSocketLayer()) return std::nullopt;
    return platform::Ipv4Endpoint{platform::ParseIpv4(*record.ip), static_cast<uint16_t>(record.port)};
}

CBSDSocket::Attempt CBSDSocket::OpenAndConnect(const platform::Ipv4Endpoint& scale, bool newConnection) {
    Attempt attempt;
    // A type that is neither stream nor datagram fails as a socket the system refuses.
    platform::Result<platform::SocketPtr> opened = platform::Socket::OpenFor(ViewRecord().info.btSocketType);
    attempt.failure = opened.error();
    if (!opened) LogConnectFailure(attempt.failure);
    attempt.socket = opened.value_or(nullptr);
    platform::SocketPtr replacedSocket;  // goes after the locks
    {
        // Stored before the connect, so that a forced end can shut a hanging
        // attempt down. Whatever socket a send is still on is shut down or
        // never connected, so the send lock is not held for long.
        platform::MutexLock sending(m_sendMutex);
        platform::MutexLock lock(m_mutex);
        m_addrScale = scale;
        m_hSocket = attempt.socket;
        replacedSocket = std::exchange(m_sendSocket, attempt.socket);
        if (newConnection) {
            m_stop.request_stop();
            m_stop = std::stop_source();
        }
        attempt.stop = m_stop.get_token();
    }
    if (attempt.socket) {
        const platform::Result<> connected = ConnectUnlessStopped(*attempt.socket, scale);
        if (!connected) {
            attempt.failure = connected.error();
            LogConnectFailure(attempt.failure);
        }
        attempt.connected = connected.ok();
    }
    return attempt;
}

int CBSDSocket::Settle(const Attempt& attempt) {
    // Retired while it connected: the retirement has shut the socket down
    // and finds nothing started here, and the endpoint is no more.
    if (m_retired.load()) {
        if (attempt.socket) attempt.socket->Shutdown();
        m_iConnected.store(0);
        return 0;
    }
    if (attempt.connected && attempt.socket->IsShutDown()) {
        m_iConnected.store(0);
        platform::KeepFailure(platform::SocketError{platform::SocketErrc::ShutDown, 0});
        return -1;
    }
    m_iConnected.store(attempt.connected ? 1 : 0);
    if (!attempt.connected) {
        platform::KeepFailure(attempt.failure);
        return -1;
    }
    return 1;
}

bool CBSDSocket::StartReceiving(const std::shared_ptr<CBSDSocket>& self, const Attempt& attempt,
                                platform::ThreadPtr& replaced) {
    m_receiveEnd.store(0);
    auto thread = platform::WorkerThread::Start(
        [self, stop = attempt.stop, socket = attempt.socket] { self->RecvThreadProc(stop, socket); },
        platform::kPriorityHighest);
    if (!thread) return false;
    replaced = std::exchange(m_pRecvThread, std::move(thread));
    return true;
}

int CBSDSocket::FailStart(platform::Socket& socket) {
    socket.Shutdown();
    m_iConnected.store(0);
    platform::KeepFailure(platform::SocketError{platform::SocketErrc::NoResources, 0});
    return -1;
}

void CBSDSocket::TimerStart::Give(int timeOut) {
    platform::MutexLock lock(m_mutex);
    m_given = true;
    m_timeOut = timeOut;
    m_changed.NotifyAll();
}

int CBSDSocket::TimerStart::Await(const std::stop_token& stop) {
    // Notified under the lock: a stop is never missed between the look and the wait.
    const std::stop_callback wake(stop, [this] {
        platform::MutexLock lock(m_mutex);
        m_changed.NotifyAll();
    });
    platform::MutexLock lock(m_mutex);
    while (!m_given && !stop.stop_requested()) m_changed.Wait(m_mutex);
    return stop.stop_requested() ? 0 : m_timeOut;
}

platform::Result<> CBSDSocket::ConnectUnlessStopped(platform::Socket& socket, const platform::Ipv4Endpoint& to) {
    // Not a blocking connect: a shut-down socket does not wake one on every
    // platform, and a connect that began just after the shut-down would wait
    // for the system's time-out. So the attempt looks at the stop between waits.
    platform::Result<> connected = socket.StartConnect(to);
    if (!connected && connected.error().code == platform::SocketErrc::InProgress) {
        // Stopped before it was decided: the socket was shut down.
        connected = platform::SocketError{platform::SocketErrc::ShutDown, 0};
        std::vector<platform::ConnectState> states;
        std::vector<platform::SocketError> failures;
        platform::Socket* const one[] = {&socket};
        while (!m_retired.load() && !socket.IsShutDown()) {
            const platform::Result<int> waited =
                platform::Socket::WaitConnectStates(one, kConnectStopCheckMs, states, &failures);
            if (!waited) {
                connected = waited.error();
                break;
            }
            if (states[0] == platform::ConnectState::Pending) continue;
            connected = states[0] == platform::ConnectState::Established ? platform::Result<>(platform::Done{})
                                                                          : platform::Result<>(failures[0]);
            break;
        }
    }
    const platform::Result<> blocking = socket.SetBlocking(true);
    return connected ? blocking : connected;
}

void CBSDSocket::LogConnectFailure(const platform::SocketError& why) {
    // Only the result -1 reaches the host; its developer learns the reason here.
    const std::string reason =
        why.code == platform::SocketErrc::Other && why.system == 0 ? "not established" : platform::Describe(why);
    platform::DebugOutput(("\nCBSDSocket::JProcConnect failed: " + reason).c_str());
}

void CBSDSocket::RecvThreadProc(const std::stop_token& stop, const platform::SocketPtr& socket) {
    // Both live with the thread: nothing is allocated per receipt. The buffer
    // is not cleared per pass: the host is handed the bytes received and the
    // NUL after them, nothing beyond.
    std::vector<char> buffer(kRecvBufferSize);
    DATA_INFO report{};
    // The record as the reports last saw it: a receipt copies no record. It
    // keeps the text report.szIP points at alive.
    EndpointRecord::KeptView kept;

    while (!stop.stop_requested()) {
        platform::SleepMs(1);
        if (m_iConnected.load() != 1) return;
        const platform::Result<int> received = socket->Recv(buffer.data(), VEM_MAX_RECV_BLOCK);
        // End of stream or an error: this thread stops; the endpoint still counts as connected.
        if (!received || received.value() <= 0) {
            if (!stop.stop_requested()) {
                LogReceiveEnd(received);
                EndReceiving(stop, received);
            }
            return;
        }
        const int count = received.value();
        buffer[static_cast<std::size_t>(count)] = '\0';
        const AnswerWait::LastSent last = m_wait.Answered();  // any bytes are the answer

        if (kept.Changed(m_record)) {
            const EndpointRecord::AddressText last = kept.Get().ip;
            kept.Take(m_record);
            // An empty address text leaves the report's last one (none at first).
            if (kept.Get().ip->empty() && last) kept.Get().ip = last;
        }
        const RecordView& view = kept.Get();
        const SOCKET_INFO& info = view.info;
        if (view.ip && !view.ip->empty()) report.szIP = const_cast<char*>(view.ip->c_str());
        report.btCommType = VEM_COMM_CLIENT;
        report.wID = info.wID;
        report.btFlag = 1;
        report.btCommand = last.command != 0 ? last.command : info.btCommand;
        report.wTag1 = info.wTag1;
        report.wTag2 = info.wTag2;
        report.wParam = last.param != 0 ? last.param : VEM_DEFAULT_RECV_PARAM;
        report.wLength = static_cast<uint16_t>(count);
        report.pData = buffer.data();
        report.dwTag1 = info.dwTag1;
        report.dwTag2 = info.dwTag2;
        report.dwTag3 = info.dwTag3;
        report.dwTag4 = info.dwTag4;
        if (info.btNotifyMode == VEM_NOTIFY_CALLBACK && info.RecvProc != nullptr)
            host::Call("RecvProc", info.RecvProc, report);
        m_wait.LetTimerSleep();
    }
}

int CBSDSocket::JProcDisconnect(int) {
    LogDisconnect("begin");
    if (m_iConnected.load() == 0) return 0;
    Workers workers;
    {
        platform::MutexLock story(m_connectionMutex);
        if (m_iConnected.load() == 0) return 0;  // another disconnect came first
        workers = StopWorkers();
        EndConnection();
    }
    // The pauses and waits change nothing: they go without the lock.
    return FinishDisconnect(workers, *this);
}

int CBSDSocket::FinishDisconnect(const Workers& workers, CBSDSocket& client) {
    // A thread never waits for itself: called from a callback on one of the
    // endpoint's own threads, that wait answers "still running" at once.
    platform::SleepMs(kDisconnectPauseMs);
    if (workers.timer) workers.timer->Wait(kThreadEndWaitMs);
    client.LogDisconnect("step1");
    platform::SleepMs(kDisconnectPauseMs);
    const int result = workers.recv ? workers.recv->Wait(kThreadEndWaitMs) : platform::kWaitEnded;
    client.LogDisconnect("step2");
    platform::CleanupSocketLayer();
    return result;
}

void CBSDSocket::LogReceiveEnd(const platform::Result<int>& received) {
    // The host hears nothing of it (the endpoint stays connected); its
    // developer, and the technician's tool, learn here that the scale went.
    if (!received && received.error().code == platform::SocketErrc::ShutDown) return;
    const RecordView record = ViewRecord();
    const std::string line = "\nCBSDSocket::RecvThreadProc " + *record.ip + ":" + std::to_string(record.port) + ": " +
                             (received ? std::string("closed by the scale")
                                       : "receive failed: " + platform::Describe(received.error()));
    platform::DebugOutput(line.c_str());
}

void CBSDSocket::EndReceiving(const std::stop_token& stop, const platform::Result<int>& received) {
    // A socket shut down here is this side's doing (a disconnect, the end), not the scale's.
    if (!received && received.error().code == platform::SocketErrc::ShutDown) return;
    const bool closed = received.ok();
    {
        platform::MutexLock lock(m_mutex);
        if (stop.stop_requested()) return;
        m_receiveEnd.store(closed ? VEM_CONNECTION_SCALE_CLOSED : VEM_CONNECTION_RECEIVE_FAILED);
    }
    if (m_reportClose.load())
        CallStateProc(VEM_STATE_CLOSED, closed ? VEM_TEXT_SCALE_CLOSED : VEM_TEXT_RECEIVE_FAILED);
}

void CBSDSocket::LogDisconnect(const char* step) {
    const platform::LocalSecondAndMillisecond now = platform::LocalTimeNow();
    char line[96];
    std::snprintf(line, sizeof line, "\n%02d:%d CBSDSocket::JProcDisconnect %s", now.second, now.millisecond, step);
    platform::DebugOutput(line);
}

}  // namespace vem
