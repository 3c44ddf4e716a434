// The client endpoint's connection: connect, the receive thread, disconnect.
#include <cstdio>
#include <cstring>

#include "client/bsd_socket.h"
#include "endpoint/host_calls.h"
#include "platform/clock.h"
#include "platform/debug_output.h"

namespace vem {

namespace {

constexpr int kDisconnectPauseMs = 200;
constexpr int kThreadEndWaitMs = 1000;
// How often a connect under way looks whether it was stopped.
constexpr int kConnectStopCheckMs = 100;
constexpr std::size_t kRecvBufferSize = VEM_MAX_RECV_BLOCK + 1;  // room for the NUL after the data

}  // namespace

int CBSDSocket::JProcConnect(int) {
    const RecordView record = ViewRecord();
    const std::string& ip = *record.ip;
    const int port = record.port;
    if (ip.empty() || port <= 0) return 0;
    // One connect, disconnect or end of this endpoint at a time; released
    // before the report, so that the host may call back in from it.
    std::unique_lock story(m_connectionMutex);
    if (m_retired.load()) return 0;  // deleted meanwhile: there is no such endpoint any more
    {
        // The timer reconnects a connection that was lost; one a host
        // thread has made meanwhile is left alone.
        std::lock_guard lock(m_mutex);
        if (m_iConnected.load() == 1 && m_pTimerThread && m_pTimerThread->IsCurrent()) return 0;
    }
    if (!platform::StartSocketLayer()) return 0;
    const platform::Ipv4Endpoint scale{platform::ParseIpv4(ip), static_cast<uint16_t>(port)};

    if (m_iConnected.load() == 1) {
        LogDisconnect("begin");
        Disconnecting previous{this, BeginDisconnect()};
        FinishDisconnects({&previous, 1});
    }

    // A type that is neither stream nor datagram fails as a socket the system refuses.
    const platform::SocketPtr socket = platform::Socket::OpenFor(ViewRecord().info.btSocketType).value();
    {
        // Stored before the connect, so that a forced end can shut a hanging attempt down.
        std::lock_guard lock(m_mutex);
        m_addrScale = scale;
        m_hSocket = socket;
    }
    bool connected = socket && ConnectUnlessStopped(*socket, scale);

    auto self = weak_from_this().lock();
    platform::ThreadPtr replaced;
    bool reported = false;
    {
        std::lock_guard lock(m_mutex);
        // Retired while it connected: the retirement has shut the socket down
        // and finds nothing started here, and the endpoint is no more.
        if (m_retired.load()) {
            if (socket) socket->Shutdown();
            m_iConnected.store(0);
            return 0;
        }
        if (connected && socket->IsShutDown()) connected = false;
        m_iConnected.store(connected ? 1 : 0);
        if (!connected) return -1;
        if (!self) return 1;  // not owned by a shared_ptr: no thread may hold it
        if (m_iRecvThreadRun.load() == 0) {
            const int32_t token = NewRunToken();
            m_iRecvThreadRun.store(token);
            auto thread = platform::WorkerThread::Start(
                [self, token, socket] { self->RecvThreadProc(token, socket); }, platform::kPriorityHighest);
            if (thread) {
                // The reference it replaces goes after the lock: its release may join an ended thread.
                replaced = std::move(m_pRecvThread);
                m_pRecvThread = std::move(thread);
                reported = true;
            } else {
                ClearIfCurrent(m_iRecvThreadRun, token);
            }
        }
    }
    replaced.reset();
    story.unlock();
    if (reported) CallStateProc(VEM_STATE_ON_CONNECT, VEM_TEXT_ON_CONNECT);

    // The timer starts after the report, as it always has; only for the
    // connection made here, if no other connect, disconnect or end came meanwhile.
    story.lock();
    const SOCKET_INFO info = ViewRecord().info;
    std::lock_guard lock(m_mutex);
    if (m_retired.load() || m_hSocket != socket || m_iConnected.load() != 1) return 1;
    if (info.wRetryCount != 0 && info.wTimeOut != 0 && m_iTimerThreadRun.load() == 0) {
        const int32_t token = NewRunToken();
        m_iTimerThreadRun.store(token);
        // Read here, as the thread starts, rather than on the new thread some
        // moment later: a SetTimeOut right after Connect serves the next connection.
        const int timeOut = info.wTimeOut;
        auto thread = platform::WorkerThread::Start(
            [self, token, timeOut] { self->TimerThreadProc(token, timeOut); }, platform::kPriorityNormal);
        if (thread) {
            replaced = std::move(m_pTimerThread);
            m_pTimerThread = std::move(thread);
        } else {
            ClearIfCurrent(m_iTimerThreadRun, token);
        }
    }
    return 1;
}

bool CBSDSocket::ConnectUnlessStopped(platform::Socket& socket, const platform::Ipv4Endpoint& to) {
    // Not a blocking connect: a shut-down socket does not wake one on every
    // platform, and a connect that began just after the shut-down would wait
    // for the system's time-out. So the attempt looks at the stop between waits.
    platform::Result<> started = socket.StartConnect(to);
    bool connected = started.ok();
    if (!started && started.error().code == platform::SocketErrc::InProgress) {
        std::vector<platform::ConnectState> states;
        platform::Socket* const one[] = {&socket};
        while (!m_retired.load() && !socket.IsShutDown()) {
            if (!platform::Socket::WaitConnectStates(one, kConnectStopCheckMs, states)) break;
            if (states[0] == platform::ConnectState::Pending) continue;
            connected = states[0] == platform::ConnectState::Established;
            break;
        }
    }
    return socket.SetBlocking(true).ok() && connected;
}

void CBSDSocket::RecvThreadProc(int32_t token, const platform::SocketPtr& socket) {
    // Both live with the thread: nothing is allocated per receipt.
    std::vector<char> buffer(kRecvBufferSize);
    DATA_INFO report{};
    EndpointRecord::AddressText ip;  // keeps the text that report.szIP points at alive

    if (!IsCurrent(m_iRecvThreadRun, token)) return;
    do {
        platform::SleepMs(1);
        std::memset(buffer.data(), 0, buffer.size());
        const int count =
            m_iConnected.load() == 1 ? socket->Recv(buffer.data(), VEM_MAX_RECV_BLOCK).value_or(-1) : -1;
        report.btCommType = VEM_COMM_CLIENT;
        if (count <= 0) {
            // End of stream or an error: this thread stops; the endpoint still counts as connected.
            ClearIfCurrent(m_iRecvThreadRun, token);
            continue;
        }
        buffer[static_cast<std::size_t>(count)] = '\0';
        m_stLastTime.store(platform::UtcMillisecondsWithinHour());
        m_iRecvFlag.store(0);  // any bytes are the answer

        RecordView view = ViewRecord();
        if (!view.ip->empty()) {
            ip = std::move(view.ip);
            report.szIP = const_cast<char*>(ip->c_str());
        }
        const SOCKET_INFO& info = view.info;
        const uint8_t lastCommand = m_btLastCommand.load();
        const uint16_t lastParam = static_cast<uint16_t>(m_iLastSendParam.load());
        report.wID = info.wID;
        report.btFlag = 1;
        report.btCommand = lastCommand != 0 ? lastCommand : info.btCommand;
        report.wTag1 = info.wTag1;
        report.wTag2 = info.wTag2;
        report.wParam = lastParam != 0 ? lastParam : VEM_DEFAULT_RECV_PARAM;
        report.wLength = static_cast<uint16_t>(count);
        report.pData = buffer.data();
        report.dwTag1 = info.dwTag1;
        report.dwTag2 = info.dwTag2;
        report.dwTag3 = info.dwTag3;
        report.dwTag4 = info.dwTag4;
        if (info.btNotifyMode == VEM_NOTIFY_CALLBACK && info.RecvProc != nullptr)
            host::Call("RecvProc", info.RecvProc, report);
    } while (IsCurrent(m_iRecvThreadRun, token));
}

int CBSDSocket::JProcDisconnect(int) {
    LogDisconnect("begin");
    if (m_iConnected.load() == 0) return 0;
    Disconnecting going{this, {}};
    {
        std::lock_guard story(m_connectionMutex);
        if (m_iConnected.load() == 0) return 0;  // another disconnect came first
        going.workers = BeginDisconnect();
    }
    // The pauses and waits change nothing: they go without the lock.
    FinishDisconnects({&going, 1});
    return going.result;
}

CBSDSocket::Workers CBSDSocket::BeginDisconnect() { return StopWorkers(Connection::Ended); }

void CBSDSocket::FinishDisconnects(std::span<Disconnecting> going) {
    if (going.empty()) return;
    std::vector<platform::ThreadPtr> threads;
    // A thread never waits for itself: called from a callback on one of the
    // endpoint's own threads, that wait answers "still running" at once.
    platform::SleepMs(kDisconnectPauseMs);
    for (const auto& one : going) threads.push_back(one.workers.timer);
    platform::WaitForAll(threads, kThreadEndWaitMs);
    for (const auto& one : going) one.client->LogDisconnect("step1");
    platform::SleepMs(kDisconnectPauseMs);
    // The results are each receive thread's own wait; the first took the
    // deadline's time, the others find theirs ended or answer at once.
    const uint32_t start = platform::TickCountMs();
    for (auto& one : going) {
        const int elapsed = static_cast<int>(platform::TickCountMs() - start);
        const int left = elapsed < kThreadEndWaitMs ? kThreadEndWaitMs - elapsed : 0;
        one.result = one.workers.recv ? one.workers.recv->Wait(left) : platform::kWaitEnded;
    }
    for (const auto& one : going) {
        one.client->LogDisconnect("step2");
        platform::CleanupSocketLayer();
    }
}

void CBSDSocket::LogDisconnect(const char* step) {
    const platform::LocalSecondAndMillisecond now = platform::LocalTimeNow();
    char line[96];
    std::snprintf(line, sizeof line, "\n%02d:%d CBSDSocket::JProcDisconnect %s", now.second, now.millisecond, step);
    platform::DebugOutput(line);
}

}  // namespace vem
