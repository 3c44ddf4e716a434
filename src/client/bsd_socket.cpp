// The client endpoint's record copy, its state reports and its forced end.
#include "client/bsd_socket.h"

namespace vem {

namespace {

// Long enough for a thread woken by its shut-down socket or its signalled
// timer to leave; one still inside a host callback or a connect is let go.
constexpr int kForcedEndWaitMs = 500;

}  // namespace

CBSDSocket::CBSDSocket() = default;

CBSDSocket::~CBSDSocket() {
    TerminateThreads();
    std::lock_guard lock(m_backupMutex);
    m_pBackupData.reset();
    m_iBackupLen = 0;
}

int CBSDSocket::SetSocketInfo(const SOCKET_INFO& info) { return m_record.Store(info); }

int CBSDSocket::GetSocketInfo(SOCKET_INFO* out) {
    if (out != nullptr) m_record.CopyTo(*out, EndpointRecord::Tags::Copied);
    return 0;
}

int CBSDSocket::SetRecvProc(const SOCKET_INFO& info) { return m_record.SetRecvProc(info); }
int CBSDSocket::SetStateProc(const SOCKET_INFO& info) { return m_record.SetStateProc(info); }
int CBSDSocket::GetTimeOut() { return m_record.GetTimeOut(); }
int CBSDSocket::SetTimeOut(int timeOut) { return m_record.SetTimeOut(timeOut); }
int CBSDSocket::GetRetryCount() { return m_record.GetRetryCount(); }
int CBSDSocket::SetRetryCount(int retryCount) { return m_record.SetRetryCount(retryCount); }
int CBSDSocket::GetConnected() { return m_iConnected.load(); }
std::string CBSDSocket::GetIP() { return m_record.Address(); }

int CBSDSocket::CallStateProc(uint16_t code, const char* text) { return ReportState(m_record.Get(), code, text); }

int CBSDSocket::TerminateThreads() {
    // No thread is killed: each is told to stop, woken, given a bounded time,
    // and let go if it is still inside the host or a connect. It holds the
    // endpoint, so it touches nothing freed, and leaves at its next flag check.
    m_iTimerThreadRun.store(0);
    m_iRecvThreadRun.store(0);
    platform::SocketPtr socket;
    platform::ThreadPtr timer;
    platform::ThreadPtr recv;
    {
        std::lock_guard lock(m_mutex);
        socket = m_hSocket;
        timer = m_pTimerThread;
        recv = m_pRecvThread;
    }
    if (socket) socket->Shutdown();
    SignalTimer();
    // Wait never waits for the calling thread itself.
    if (timer) timer->Wait(kForcedEndWaitMs);
    if (recv) recv->Wait(kForcedEndWaitMs);
    return 1;
}

int CBSDSocket::Close() {
    JProcDisconnect(0);
    return 0;
}

int32_t CBSDSocket::NewRunToken() {
    int32_t token;
    do {
        token = m_iNextToken.fetch_add(1) + 1;
    } while (token == 0);
    return token;
}

void CBSDSocket::ClearIfCurrent(std::atomic<int32_t>& run, int32_t token) {
    int32_t expected = token;
    run.compare_exchange_strong(expected, 0);
}

}  // namespace vem
