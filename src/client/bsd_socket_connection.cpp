// The client endpoint's connection: connect, the receive thread, disconnect.
#include <cstdio>
#include <cstring>

#include "client/bsd_socket.h"
#include "platform/clock.h"
#include "platform/debug_output.h"

namespace vem {

namespace {

constexpr int kDisconnectPauseMs = 200;
constexpr int kThreadEndWaitMs = 1000;
constexpr std::size_t kRecvBufferSize = VEM_MAX_RECV_BLOCK + 1;  // room for the NUL after the data

}  // namespace

int CBSDSocket::JProcConnect(int) {
    const RecordView record = ViewRecord();
    const std::string& ip = *record.ip;
    const int port = record.port;
    if (ip.empty() || port <= 0) return 0;
    if (!platform::StartSocketLayer()) return 0;
    const platform::Ipv4Endpoint scale{platform::ParseIpv4(ip), static_cast<uint16_t>(port)};

    if (m_iConnected.load() == 1) JProcDisconnect(0);

    // A type that is neither stream nor datagram fails as a socket the system refuses.
    const platform::SocketPtr socket = platform::Socket::OpenFor(ViewRecord().info.btSocketType).value();
    {
        // Stored before the connect, so that a forced end can shut a hanging attempt down.
        std::lock_guard lock(m_mutex);
        m_addrScale = scale;
        m_hSocket = socket;
    }
    const int result = socket && socket->Connect(scale) ? 1 : -1;
    m_iConnected.store(result == 1 ? 1 : 0);
    if (result != 1) return result;

    auto self = weak_from_this().lock();
    if (!self) return result;  // not owned by a shared_ptr: no thread may hold it

    if (m_iRecvThreadRun.load() == 0) {
        const int32_t token = NewRunToken();
        m_iRecvThreadRun.store(token);
        auto thread = platform::WorkerThread::Start(
            [self, token, socket] { self->RecvThreadProc(token, socket); }, platform::kPriorityHighest);
        if (thread) {
            {
                // The reference it replaces goes after the lock: its release may join an ended thread.
                std::lock_guard lock(m_mutex);
                m_pRecvThread.swap(thread);
            }
            CallStateProc(VEM_STATE_ON_CONNECT, VEM_TEXT_ON_CONNECT);
        } else {
            ClearIfCurrent(m_iRecvThreadRun, token);
        }
    }

    const SOCKET_INFO info = ViewRecord().info;
    if (info.wRetryCount != 0 && info.wTimeOut != 0 && m_iTimerThreadRun.load() == 0) {
        const int32_t token = NewRunToken();
        m_iTimerThreadRun.store(token);
        // Read here, as the thread starts, rather than on the new thread some
        // moment later: a SetTimeOut right after Connect serves the next connection.
        const int timeOut = info.wTimeOut;
        auto thread = platform::WorkerThread::Start(
            [self, token, timeOut] { self->TimerThreadProc(token, timeOut); }, platform::kPriorityNormal);
        if (thread) {
            std::lock_guard lock(m_mutex);
            m_pTimerThread.swap(thread);
        } else {
            ClearIfCurrent(m_iTimerThreadRun, token);
        }
    }
    return result;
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
        if (info.btNotifyMode == VEM_NOTIFY_CALLBACK && info.RecvProc != nullptr) info.RecvProc(report);
    } while (IsCurrent(m_iRecvThreadRun, token));
}

int CBSDSocket::JProcDisconnect(int) {
    LogDisconnect("begin");
    if (m_iConnected.load() == 0) return 0;

    const Workers workers = StopWorkers(Connection::Ended);
    // A thread never waits for itself: called from a callback on one of the
    // endpoint's own threads, that wait answers "still running" at once.
    platform::SleepMs(kDisconnectPauseMs);
    if (workers.timer) workers.timer->Wait(kThreadEndWaitMs);
    LogDisconnect("step1");
    platform::SleepMs(kDisconnectPauseMs);
    const int result = workers.recv ? workers.recv->Wait(kThreadEndWaitMs) : platform::kWaitEnded;
    LogDisconnect("step2");
    platform::CleanupSocketLayer();
    return result;
}

void CBSDSocket::LogDisconnect(const char* step) {
    const platform::LocalSecondAndMillisecond now = platform::LocalTimeNow();
    char line[96];
    std::snprintf(line, sizeof line, "\n%02d:%d CBSDSocket::JProcDisconnect %s", now.second, now.millisecond, step);
    platform::DebugOutput(line);
}

}  // namespace vem
