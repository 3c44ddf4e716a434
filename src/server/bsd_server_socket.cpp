// The server endpoint's record copy and its state reports.
#include "server/bsd_server_socket.h"

#include <cstring>

namespace vem {

CBSDServerSocket::CBSDServerSocket() : m_csIP(std::make_shared<const std::string>()) {}

CBSDServerSocket::~CBSDServerSocket() {
    // Every worker thread holds the server, so the accept thread has left its
    // body by now (or this is that thread, whose wait answers at once).
    if (m_pAcceptThread) {
        m_pAcceptThread->Wait(platform::kWaitForever);
        m_pAcceptThread.reset();
    }
    // Deleted without a stop (after TerminateThreads): the listener goes here.
    if (m_iListening.load() > 0) {
        if (m_hSocket) m_hSocket->Shutdown();
        platform::CleanupSocketLayer();
    }
}

int CBSDServerSocket::SetSocketInfo(const SOCKET_INFO& info) {
    std::string ip = info.szIP != nullptr ? info.szIP : "";
    std::lock_guard lock(m_infoMutex);
    m_SocketInfo = info;
    // The same text keeps its block, so that pointers handed out in reports stay valid.
    if (*m_csIP != ip) m_csIP = std::make_shared<const std::string>(std::move(ip));
    m_iPort = info.wPort;
    return 1;
}

int CBSDServerSocket::GetSocketInfo(SOCKET_INFO* out) {
    if (out == nullptr) return 0;
    std::lock_guard lock(m_infoMutex);
    const SOCKET_INFO& in = m_SocketInfo;
    // Field by field: the caller's gaps, its two text pointers and its four
    // dwTags stay as they were.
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
    // The caller supplies both buffers; a null one cannot be one and is skipped.
    if (out->szIP != nullptr) std::memcpy(out->szIP, m_csIP->c_str(), m_csIP->size() + 1);
    if (out->szUserText != nullptr) {
        const char* text = in.szUserText != nullptr ? in.szUserText : "";
        std::memcpy(out->szUserText, text, std::strlen(text) + 1);
    }
    return 0;
}

int CBSDServerSocket::SetRecvProc(const SOCKET_INFO& info) {
    std::lock_guard lock(m_infoMutex);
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

int CBSDServerSocket::SetStateProc(const SOCKET_INFO& info) {
    std::lock_guard lock(m_infoMutex);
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

int CBSDServerSocket::GetTimeOut() {
    std::lock_guard lock(m_infoMutex);
    return m_SocketInfo.wTimeOut;
}

int CBSDServerSocket::SetTimeOut(int timeOut) {
    std::lock_guard lock(m_infoMutex);
    m_SocketInfo.wTimeOut = static_cast<uint16_t>(timeOut);
    return 1;
}

int CBSDServerSocket::GetRetryCount() {
    std::lock_guard lock(m_infoMutex);
    return m_SocketInfo.wRetryCount;
}

int CBSDServerSocket::SetRetryCount(int retryCount) {
    std::lock_guard lock(m_infoMutex);
    m_SocketInfo.wRetryCount = static_cast<uint16_t>(retryCount);
    return 1;
}

int CBSDServerSocket::GetConnected(int, const std::string&, int commType) {
    return commType == VEM_COMM_SERVER ? m_iListening.load() : -1;
}

std::string CBSDServerSocket::GetIP() {
    std::lock_guard lock(m_infoMutex);
    return *m_csIP;
}

CBSDServerSocket::RecordView CBSDServerSocket::ViewRecord() {
    std::lock_guard lock(m_infoMutex);
    return RecordView{m_SocketInfo, m_csIP, m_iPort};
}

void CBSDServerSocket::CallStateProc(uint16_t code, const std::string& text) {
    const RecordView record = ViewRecord();
    if (record.info.btNotifyMode != VEM_NOTIFY_CALLBACK || record.info.StateProc == nullptr) return;
    STATE_DATA state{};
    state.wStateCode = code;
    state.pszStateText = text.c_str();
    DATA_INFO report{};
    report.wID = record.info.wID;
    report.szIP = const_cast<char*>(record.ip->c_str());
    report.btCommType = record.info.btSocketType == VEM_SOCKET_STREAM ? 1 : 2;
    report.btCommand = VEM_STATE_REPORT_COMMAND;
    report.wTag1 = record.info.wTag1;
    report.wTag2 = record.info.wTag2;
    report.wLength = sizeof(STATE_DATA);
    report.pData = &state;
    record.info.StateProc(report);
}

}  // namespace vem
