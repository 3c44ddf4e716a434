#include "endpoint/endpoint_record.h"

#include <cstring>

#include "endpoint/host_calls.h"
#include "endpoint/record_text.h"

namespace vem {

namespace {

// The notify mode decides for both callbacks; a mode other than 0 and 1 stores nothing.
template <typename Callback>
int SetCallback(SOCKET_INFO& stored, const SOCKET_INFO& given, Callback SOCKET_INFO::*callback,
                uint32_t SOCKET_INFO::*target) {
    switch (given.btNotifyMode) {
    case VEM_NOTIFY_CALLBACK:
        stored.btNotifyMode = given.btNotifyMode;
        stored.*callback = given.*callback;
        return 1;
    case VEM_NOTIFY_TARGET:
        stored.btNotifyMode = given.btNotifyMode;
        stored.*target = given.*target;
        return 1;
    default:
        return 0;
    }
}

}  // namespace

EndpointRecord::EndpointRecord() : m_csIP(std::make_shared<const std::string>()) {}

int EndpointRecord::Store(const SOCKET_INFO& info) {
    std::string ip = TextOf(info.szIP);
    platform::MutexLock lock(m_mutex);
    m_SocketInfo = info;
    m_version.fetch_add(1);
    // The same text keeps its block, so that pointers handed out in reports stay valid.
    if (*m_csIP != ip) m_csIP = std::make_shared<const std::string>(std::move(ip));
    m_iPort = info.wPort;
    return 1;
}

void EndpointRecord::CopyTo(SOCKET_INFO& out, Tags tags) const {
    platform::MutexLock lock(m_mutex);
    const SOCKET_INFO& in = m_SocketInfo;
    out.wID = in.wID;
    out.wPort = in.wPort;
    out.wTag1 = in.wTag1;
    out.wTag2 = in.wTag2;
    out.wTimeOut = in.wTimeOut;
    out.wRetryCount = in.wRetryCount;
    out.btCommType = in.btCommType;
    out.btNotifyMode = in.btNotifyMode;
    out.btSocketType = in.btSocketType;
    out.btCommand = in.btCommand;
    out.btTag = in.btTag;
    out.dwRecvTarget = in.dwRecvTarget;
    out.dwStateTarget = in.dwStateTarget;
    out.RecvProc = in.RecvProc;
    out.StateProc = in.StateProc;
    if (tags == Tags::Copied) {
        out.dwTag1 = in.dwTag1;
        out.dwTag2 = in.dwTag2;
        out.dwTag3 = in.dwTag3;
        out.dwTag4 = in.dwTag4;
    }
    // The caller supplies both buffers; a null one cannot be one and is skipped.
    if (out.szIP != nullptr) std::memcpy(out.szIP, m_csIP->c_str(), m_csIP->size() + 1);
    if (out.szUserText != nullptr) {
        const std::string text = TextOf(in.szUserText);
        std::memcpy(out.szUserText, text.c_str(), text.size() + 1);
    }
}

int EndpointRecord::SetRecvProc(const SOCKET_INFO& info) {
    platform::MutexLock lock(m_mutex);
    m_version.fetch_add(1);
    return SetCallback(m_SocketInfo, info, &SOCKET_INFO::RecvProc, &SOCKET_INFO::dwRecvTarget);
}

int EndpointRecord::SetStateProc(const SOCKET_INFO& info) {
    platform::MutexLock lock(m_mutex);
    m_version.fetch_add(1);
    return SetCallback(m_SocketInfo, info, &SOCKET_INFO::StateProc, &SOCKET_INFO::dwStateTarget);
}

int EndpointRecord::GetTimeOut() const {
    platform::MutexLock lock(m_mutex);
    return m_SocketInfo.wTimeOut;
}

int EndpointRecord::SetTimeOut(int timeOut) {
    platform::MutexLock lock(m_mutex);
    m_SocketInfo.wTimeOut = static_cast<uint16_t>(timeOut);
    m_version.fetch_add(1);
    return 1;
}

int EndpointRecord::GetRetryCount() const {
    platform::MutexLock lock(m_mutex);
    return m_SocketInfo.wRetryCount;
}

int EndpointRecord::SetRetryCount(int retryCount) {
    platform::MutexLock lock(m_mutex);
    m_SocketInfo.wRetryCount = static_cast<uint16_t>(retryCount);
    m_version.fetch_add(1);
    return 1;
}

std::string EndpointRecord::Address() const {
    platform::MutexLock lock(m_mutex);
    return *m_csIP;
}

EndpointRecord::View EndpointRecord::Get() const {
    platform::MutexLock lock(m_mutex);
    return View{m_SocketInfo, m_csIP, m_iPort};
}

RECV_PROC EndpointRecord::ActiveRecvProc() const {
    platform::MutexLock lock(m_mutex);
    return m_SocketInfo.btNotifyMode == VEM_NOTIFY_CALLBACK ? m_SocketInfo.RecvProc : nullptr;
}

int ReportState(const EndpointRecord::View& record, uint16_t code, const char* text) {
    if (record.info.btNotifyMode != VEM_NOTIFY_CALLBACK || record.info.StateProc == nullptr) return 0;
    STATE_DATA state{};
    state.wStateCode = code;
    state.pszStateText = text;
    DATA_INFO report{};
    report.wID = record.info.wID;
    report.szIP = const_cast<char*>(record.ip->c_str());
    report.btCommType = record.info.btSocketType == VEM_SOCKET_STREAM ? 1 : 2;
    report.btCommand = VEM_STATE_REPORT_COMMAND;
    report.wTag1 = record.info.wTag1;
    report.wTag2 = record.info.wTag2;
    report.wLength = sizeof(STATE_DATA);
    report.pData = &state;
    return host::Call("StateProc", record.info.StateProc, report);
}

}  // namespace vem
