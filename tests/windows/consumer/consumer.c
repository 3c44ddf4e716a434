/*
 * A host of the SDK: reads the DLL's version resource, then sends a weight
 * request to a scale of its own on loopback and waits for the answer.
 * Exit code 0 and "consumer: ok" when both behaved.
 */
#include <winsock2.h>
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "vemtcpip.h"

#if !VEMTCPIP_VERSION_CHECK(1, 0, 0)
#error "this host needs vemtcpip 1.0.0 or newer"
#endif

static const char kAnswer[] = "ST,+001.250kg\r\n";
static HANDLE answered;
static char received[64];
static int receivedLength;

static int VEMTCPIP_CALL on_recv(DATA_INFO info) {
    if (info.wLength < sizeof received) {
        memcpy(received, info.pData, info.wLength);
        receivedLength = info.wLength;
    }
    SetEvent(answered);
    return 0;
}

static int VEMTCPIP_CALL on_state(DATA_INFO info) {
    (void)info;
    return 1;
}

/* The scale: answers every block on every connection (the library's probe
 * connects and closes before the real connection comes). */
static DWORD WINAPI scale_thread(LPVOID param) {
    SOCKET listener = (SOCKET)(UINT_PTR)param;
    int connections;
    for (connections = 0; connections < 4; ++connections) {
        char block[64];
        SOCKET peer = accept(listener, NULL, NULL);
        if (peer == INVALID_SOCKET) break;
        while (recv(peer, block, sizeof block, 0) > 0) send(peer, kAnswer, (int)strlen(kAnswer), 0);
        closesocket(peer);
    }
    return 0;
}

static int fail(const char *what) {
    printf("consumer: FAILED: %s\n", what);
    return 1;
}

/* The file and product version of the loaded DLL must be this header's. */
static int check_version_resource(void) {
    char path[MAX_PATH];
    static char data[4096];
    VS_FIXEDFILEINFO *fixed = NULL;
    char *name = NULL;
    UINT size = 0;
    HMODULE dll = GetModuleHandleA("VEMTCPIP.dll");
    DWORD length;
    if (dll == NULL || GetModuleFileNameA(dll, path, sizeof path) == 0) return fail("VEMTCPIP.dll is not loaded");
    length = GetFileVersionInfoSizeA(path, NULL);
    if (length == 0 || length > sizeof data || !GetFileVersionInfoA(path, 0, sizeof data, data))
        return fail("no version resource");
    if (!VerQueryValueA(data, "\\", (void **)&fixed, &size) || size < sizeof *fixed) return fail("no fixed file info");
    if (fixed->dwFileVersionMS != (DWORD)((VEMTCPIP_VERSION_MAJOR << 16) | VEMTCPIP_VERSION_MINOR) ||
        fixed->dwFileVersionLS != (DWORD)(VEMTCPIP_VERSION_PATCH << 16) ||
        fixed->dwProductVersionMS != fixed->dwFileVersionMS || fixed->dwFileType != VFT_DLL)
        return fail("file version differs from the header's");
    if (!VerQueryValueA(data, "\\StringFileInfo\\040904B0\\ProductVersion", (void **)&name, &size) ||
        strcmp(name, VEMTCPIP_VERSION_STRING) != 0)
        return fail("product version text differs from the header's");
    if (!VerQueryValueA(data, "\\StringFileInfo\\040904B0\\OriginalFilename", (void **)&name, &size) ||
        strcmp(name, "VEMTCPIP.dll") != 0)
        return fail("original file name");
    printf("consumer: %s, version resource %s\n", path, VEMTCPIP_VERSION_STRING);
    return 0;
}

int main(void) {
    WSADATA wsa;
    struct sockaddr_in address;
    int addressLength = sizeof address;
    SOCKET listener;
    SOCKET_INFO scale;
    DATA_INFO data;
    char request[] = "W\r\n";
    int status = 0;

    if (check_version_resource() != 0) return 1;

    WSAStartup(MAKEWORD(2, 2), &wsa);
    listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (bind(listener, (struct sockaddr *)&address, sizeof address) != 0 || listen(listener, 4) != 0 ||
        getsockname(listener, (struct sockaddr *)&address, &addressLength) != 0)
        return fail("the scale cannot listen");
    answered = CreateEventA(NULL, TRUE, FALSE, NULL);
    CloseHandle(CreateThread(NULL, 0, scale_thread, (LPVOID)(UINT_PTR)listener, 0, NULL));

    memset(&scale, 0, sizeof scale);
    scale.szIP = "127.0.0.1";
    scale.wPort = ntohs(address.sin_port);
    scale.btCommType = VEM_COMM_CLIENT;
    scale.btSocketType = VEM_SOCKET_STREAM;
    scale.RecvProc = on_recv;
    scale.StateProc = on_state;
    if (AddSocketInfo(scale) != 1) return fail("AddSocketInfo");
    if (Connect(scale) != 1) return fail("Connect");

    memset(&data, 0, sizeof data);
    data.szIP = scale.szIP;
    data.btCommType = VEM_COMM_CLIENT;
    data.pData = request;
    data.wLength = 3;
    if (SendData(data) != 3) status = fail("SendData");
    else if (WaitForSingleObject(answered, 5000) != WAIT_OBJECT_0) status = fail("no answer within 5 s");
    else if (receivedLength != (int)strlen(kAnswer) || memcmp(received, kAnswer, strlen(kAnswer)) != 0)
        status = fail("the answer differs");

    Disconnect(scale);
    DeleteSocketInfo(scale);
    closesocket(listener);
    if (status == 0) printf("consumer: ok, the scale answered %d bytes\n", receivedLength);
    return status;
}
