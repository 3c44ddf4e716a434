// VEMTCPIP.dll loaded as a host loads it: LoadLibraryA and GetProcAddress.
#pragma once

#include <windows.h>

#include <cstdint>

#include "records.h"

struct Library {
    using SocketCall = int(__cdecl*)(SocketRecord);

    HMODULE module = nullptr;
    SocketCall AddSocketInfo = nullptr;
    int(__cdecl* AddSocketInfo_Multi)(int, SocketRecord*, uint16_t*) = nullptr;
    int(__cdecl* CheckIp)(uint32_t, const char*, int) = nullptr;
    SocketCall Connect = nullptr;
    SocketCall DeleteSocketInfo = nullptr;
    SocketCall Disconnect = nullptr;
    SocketCall GetConnected = nullptr;
    int(__cdecl* GetLibraryInfo)(unsigned char*) = nullptr;
    SocketCall GetRetryCount = nullptr;
    int(__cdecl* GetSocketCount)() = nullptr;
    int(__cdecl* GetSocketInfo)(const char*, uint32_t, SocketRecord*) = nullptr;
    SocketCall GetTimeOut = nullptr;
    int(__cdecl* Initialize)(int) = nullptr;
    int(__cdecl* RunCommand)(uint32_t, uint32_t) = nullptr;
    int(__cdecl* ScanScale)() = nullptr;
    int(__cdecl* SendData)(DataRecord) = nullptr;
    int(__cdecl* SetCommand)(uint32_t) = nullptr;
    SocketCall SetRecvProc = nullptr;
    SocketCall SetRetryCount = nullptr;
    int(__cdecl* SetSocketInfo)(const char*, uint32_t, SocketRecord) = nullptr;
    int(__cdecl* SetSocketList)(uint32_t, uint32_t) = nullptr;
    SocketCall SetStateProc = nullptr;
    SocketCall SetTimeOut = nullptr;
    // The extension, from ordinal 24.
    int(__cdecl* VemGetConnectionState)(const char*, int) = nullptr;
    int(__cdecl* VemSetCloseReport)(const char*, int, int) = nullptr;

    // False when the DLL does not load or lacks one of the names.
    bool Load(const char* path);
};

// The 23 names in alphabetical order, then the extension's: the ordinal of
// each is its place, from 1.
constexpr int kExportCount = 25;
extern const char* const kExportNames[kExportCount];
