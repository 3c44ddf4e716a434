// The 23 exported functions, and the extension's. Each hands its arguments to
// the one manager unchanged; no exception ever leaves one. The library keeps no per-call
// framework state on any platform, so a call opens no guard.
#include "endpoint/record_text.h"
#include "lifetime/export_guard.h"
#include "platform/hot_path.h"
#include "vemtcpip.h"

using vem::Guarded;

extern "C" {

VEMTCPIP_API int VEMTCPIP_CALL AddSocketInfo(SOCKET_INFO info) {
    return Guarded([&](auto& m) { return m.AddSocketInfo(info); });
}

VEMTCPIP_API int VEMTCPIP_CALL AddSocketInfo_Multi(int count, SOCKET_INFO* infos, uint16_t* flags) {
    return Guarded([&](auto& m) { return m.AddSocketInfo_Multi(count, infos, flags); });
}

VEMTCPIP_API int VEMTCPIP_CALL CheckIp(uint32_t count, const char* address, int port) {
    return Guarded([&](auto& m) { return m.JProcCheckIp(count, vem::TextOf(address), port); });
}

VEMTCPIP_API int VEMTCPIP_CALL Connect(SOCKET_INFO info) {
    return Guarded([&](auto& m) { return m.Connect(info); });
}

VEMTCPIP_API int VEMTCPIP_CALL DeleteSocketInfo(SOCKET_INFO info) {
    return Guarded([&](auto& m) { return m.DeleteSocketInfo(info); });
}

VEMTCPIP_API int VEMTCPIP_CALL Disconnect(SOCKET_INFO info) {
    return Guarded([&](auto& m) { return m.JProcDisconnect(info); });
}

VEMTCPIP_API int VEMTCPIP_CALL GetConnected(SOCKET_INFO info) {
    return Guarded([&](auto& m) { return m.GetConnected(info); });
}

VEMTCPIP_API int VEMTCPIP_CALL GetLibraryInfo(unsigned char* buffer) {
    if (buffer == nullptr) return 0;
    // Byte 1 is read before anything is written; bytes 0 and 1 stay as they are.
    const int result = buffer[1];
    static const unsigned char kInfo[] = {2, 1, 6, 8, 9};
    for (unsigned i = 0; i < sizeof kInfo; ++i) buffer[2 + i] = kInfo[i];
    return result;
}

VEMTCPIP_API int VEMTCPIP_CALL GetRetryCount(SOCKET_INFO info) {
    return Guarded([&](auto& m) { return m.GetRetryCount(info); });
}

VEMTCPIP_API int VEMTCPIP_CALL GetSocketCount(void) {
    return Guarded([&](auto& m) { return m.GetSocketCount(); });
}

VEMTCPIP_API int VEMTCPIP_CALL GetSocketInfo(const char* address, uint32_t unused, SOCKET_INFO* info) {
    return Guarded([&](auto& m) { return m.GetSocketInfo(address, unused, info); });
}

VEMTCPIP_API int VEMTCPIP_CALL GetTimeOut(SOCKET_INFO info) {
    return Guarded([&](auto& m) { return m.GetTimeOut(info); });
}

VEMTCPIP_API int VEMTCPIP_CALL Initialize(int value) {
    return Guarded([&](auto& m) { return m.Initialize(value); });
}

VEMTCPIP_API int VEMTCPIP_CALL RunCommand(uint32_t first, uint32_t second) {
    return Guarded([&](auto& m) { return m.RunCommand(first, second); });
}

VEMTCPIP_API int VEMTCPIP_CALL ScanScale(void) {
    return Guarded([&](auto& m) { return m.ScanScale(); });
}

VEMTCPIP_API VEM_HOT_PATH int VEMTCPIP_CALL SendData(DATA_INFO data) {
    return Guarded([&](auto& m) { return m.SendData(data); });
}

VEMTCPIP_API int VEMTCPIP_CALL SetCommand(uint32_t command) {
    return Guarded([&](auto& m) { return m.SetCommand(command); });
}

VEMTCPIP_API int VEMTCPIP_CALL SetRecvProc(SOCKET_INFO info) {
    return Guarded([&](auto& m) { return m.SetRecvProc(info); });
}

VEMTCPIP_API int VEMTCPIP_CALL SetRetryCount(SOCKET_INFO info) {
    return Guarded([&](auto& m) { return m.SetRetryCount(info); });
}

VEMTCPIP_API int VEMTCPIP_CALL SetSocketInfo(const char* address, uint32_t unused, SOCKET_INFO info) {
    return Guarded([&](auto& m) { return m.SetSocketInfo(address, unused, info); });
}

VEMTCPIP_API int VEMTCPIP_CALL SetSocketList(uint32_t first, uint32_t second) {
    return Guarded([&](auto& m) { return m.SetSocketList(first, second); });
}

VEMTCPIP_API int VEMTCPIP_CALL SetStateProc(SOCKET_INFO info) {
    return Guarded([&](auto& m) { return m.SetStateProc(info); });
}

VEMTCPIP_API int VEMTCPIP_CALL SetTimeOut(SOCKET_INFO info) {
    return Guarded([&](auto& m) { return m.SetTimeOut(info); });
}

// The extension (vemtcpip-ext(3)), from ordinal 24 on.

VEMTCPIP_API int VEMTCPIP_CALL VemGetConnectionState(const char* address, int commType) {
    return Guarded([&](auto& m) { return m.VemGetConnectionState(address, commType); });
}

VEMTCPIP_API int VEMTCPIP_CALL VemSetCloseReport(const char* address, int commType, int on) {
    return Guarded([&](auto& m) { return m.VemSetCloseReport(address, commType, on); });
}

}  // extern "C"
