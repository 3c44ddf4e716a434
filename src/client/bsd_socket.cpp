// The client endpoint's record copy, its state reports and its forced end.
#include "client/bsd_socket.h"

#include <cstring>

namespace vem {

namespace {

// Long enough for a thread woken by its shut-down socket or its signalled
// timer to leave; one still inside a host callback or a connect is let go.
constexpr int kForcedEndWaitMs = 500;

}  // namespace

CBSDSocket::CBSDSocket() : m_csIP(std::make_shared<const std::string>()) {}

CBSDSocket::~CBSDSocket() {
    TerminateThreads();
    std::lock_guard lock(m_backupMutex);
    m_pBackupData.reset();
    m_iBackupLen = 0;
}

int CBSDSocket::SetSocketInfo(const SOCKET_INFO& info) {
    std::string ip = info.szIP != nullptr ? info.szIP : "";
    std::lock_guard lock(m_mutex);
    m_SocketInfo = info;
    // The same text keeps its block, so that pointers handed out in reports stay valid.
    if (*m_csIP != ip) m_csIP = std::make_shared<const std::string>(std::move(ip));
    m_iPort = info.wPort;
    return 1;
}

int CBSDSocket::GetSocketInfo(SOCKET_INFO* out) {
    if (out == nullptr) return 0;
    std::lock_guard lock(m_mutex);
    const SOCKET_INFO& in = m_SocketInfo;
    // Field by field: the caller's unused gaps and its two text pointers stay as they were.
    out->wID = in.wID;
    out->wPort = in.wPort;
    out->wTag1 = in.wTag1;
    out->wTag2 = in.wTag2;
    out->wTimeOut = in.wTimeOut;
    out->wRetryCount = in.wRetryCount;
    out->btCommType = in.btCommType;
    out->btNotifyMode = in.btNotifyMode;
    out->btSocketType = in.btSocketType;
    out->btCommand = in.btCommand;
    out->btTag = in.btTag;
    out->dwRecvTarget = in.dwRecvTarget;
    out->dwStateTarget = in.dwStateTarget;
    out->RecvProc = in.RecvProc;
    out->StateProc = in.StateProc;
    out->dwTag1 = in.dwTag1;
    out->dwTag2 = in.dwTag2;
    out->dwTag3 = in.dwTag3;
    out->dwTag4 = in.dwTag4;
    // The caller supplies both buffers; a null one cannot be one and is skipped.
    if (out->szIP != nullptr) std::memcpy(out->szIP, m_csIP->c_str(), m_csIP->size() + 1);
    if (out->szUserText != nullptr) {
        const char* text = in.szUserText != nullptr ? in.szUserText : "";
        std::memcpy(out->szUserText, text, std::strlen(text) + 1);
    }
    return 0;
}

int CBSDSocket::SetRecvProc(const SOCKET_INFO& info) {
    std::lock_guard lock(m_mutex);
    switch (info.btNotifyMode) {
    case VEM_NOTIFY_CALLBACK:
        m_SocketInfo.btNotifyMode = info.btNotifyMode;
        m_SocketInfo.RecvProc = info.RecvProc;
        return 1;
    case VEM_NOTIFY_TARGET:
        m_SocketInfo.btNotifyMode = info.btNotifyMode;
        m_SocketInfo.dwRecvTarget = info.dwRecvTarget;
        return 1;
    default:
        return 0;
    }
}

int CBSDSocket::SetStateProc(const SOCKET_INFO& info) {
    std::lock_guard lock(m_mutex);
    switch (info.btNotifyMode) {
    case VEM_NOTIFY_CALLBACK:
        m_SocketInfo.btNotifyMode = info.btNotifyMode;
        m_SocketInfo.StateProc = info.StateProc;
        return 1;
    case VEM_NOTIFY_TARGET:
        m_SocketInfo.btNotifyMode = info.btNotifyMode;
        m_SocketInfo.dwStateTarget = info.dwStateTarget;
        return 1;
    default:
        return 0;
    }
}

int CBSDSocket::GetTimeOut() {
    std::lock_guard lock(m_mutex);
    return m_SocketInfo.wTimeOut;
}

int CBSDSocket::SetTimeOut(int timeOut) {
    std::lock_guard lock(m_mutex);
    m_SocketInfo.wTimeOut = static_cast<uint16_t>(timeOut);
    return 1;
}

int CBSDSocket::GetRetryCount() {
    std::lock_guard lock(m_mutex);
    return m_SocketInfo.wRetryCount;
}

int CBSDSocket::SetRetryCount(int retryCount) {
    std::lock_guard lock(m_mutex);
    m_SocketInfo.wRetryCount = static_cast<uint16_t>(retryCount);
    return 1;
}

int CBSDSocket::GetConnected() { return m_iConnected.load(); }

std::string CBSDSocket::GetIP() {
    std::lock_guard lock(m_mutex);
    return *m_csIP;
}

CBSDSocket::RecordView CBSDSocket::ViewRecord() {
    std::lock_guard lock(m_mutex);
    return RecordView{m_SocketInfo, m_csIP};
}

int CBSDSocket::CallStateProc(uint16_t code, const char* text) {
    const RecordView view = ViewRecord();
    if (view.info.btNotifyMode != VEM_NOTIFY_CALLBACK || view.info.StateProc == nullptr) return 0;

    STATE_DATA state{};
    state.wStateCode = code;
    state.pszStateText = text;

    DATA_INFO report{};
    report.wID = view.info.wID;
    report.szIP = const_cast<char*>(view.ip->c_str());
    report.btCommType = view.info.btSocketType == VEM_SOCKET_STREAM ? 1 : 2;
    report.btCommand = VEM_STATE_REPORT_COMMAND;
    report.wTag1 = view.info.wTag1;
    report.wTag2 = view.info.wTag2;
    report.wLength = sizeof(STATE_DATA);
    report.pData = &state;
    return view.info.StateProc(report);
}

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
