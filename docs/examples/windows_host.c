/* windows_host.c: asks a scale for its weight and prints the answer: the
 * README's host.c for Windows, which needs nothing but the SDK zip (its
 * include/ and lib/) and a C compiler. From the unpacked zip's folder, for
 * 32-bit Windows (x64: x86_64-w64-mingw32-gcc and lib/x64, or cl for x64):
 *   i686-w64-mingw32-gcc windows_host.c -Iinclude -Llib/x86 -lVEMTCPIP -o host.exe   (mingw's import library)
 *   i686-w64-mingw32-gcc windows_host.c -Iinclude lib/x86/VEMTCPIP.lib -o host.exe    (MSVC's)
 *   cl /W4 windows_host.c /Iinclude lib\x86\VEMTCPIP.lib                              (MSVC)
 * Run with bin\x86\VEMTCPIP.dll (or bin\x64\) beside host.exe:
 *   host.exe [ADDRESS [PORT]]          (default: 127.0.0.1 4001) */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include "vemtcpip.h"

#if !VEMTCPIP_VERSION_CHECK(1, 0, 0)
#error "windows_host.c needs vemtcpip 1.0.0 or newer"
#endif

static HANDLE changed;                          /* set once the outcome is known */
static volatile LONG outcome;                   /* 1: answered, 2: "Retry Over" */

static void finish(LONG how) {
    InterlockedCompareExchange(&outcome, how, 0);
    SetEvent(changed);
}

/* Callbacks are cdecl (VEMTCPIP_CALL), whatever the compiler's default. */
static int VEMTCPIP_CALL on_recv(DATA_INFO info) {   /* on the library's receive thread */
    printf("%s sent %u bytes: %.*s\n", info.szIP, (unsigned)info.wLength,
           (int)info.wLength, (const char *)info.pData);
    fflush(stdout);
    finish(1);
    return 0;
}

static int VEMTCPIP_CALL on_state(DATA_INFO info) {  /* on the thread that made the report */
    const STATE_DATA *state = (const STATE_DATA *)info.pData;
    printf("%s: %s\n", info.szIP, state->pszStateText);
    fflush(stdout);
    if (state->wStateCode == VEM_STATE_RETRY_OVER) finish(2);
    return 1;                                   /* 1: "Retry Over" is acknowledged */
}

int main(int argc, char **argv) {
    SOCKET_INFO scale = {0};
    DATA_INFO data = {0};
    int result;

    printf("vemtcpip %s\n", VEMTCPIP_VERSION_STRING);
    changed = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (changed == NULL) return 1;

    scale.szIP = argc > 1 ? argv[1] : "127.0.0.1"; /* dotted IPv4 text: the endpoint's key */
    scale.wPort = (uint16_t)(argc > 2 ? atoi(argv[2]) : 4001);
    scale.btCommType = VEM_COMM_CLIENT;
    scale.btSocketType = VEM_SOCKET_STREAM;
    scale.wTimeOut = 1000;                      /* ms to wait for an answer */
    scale.wRetryCount = 3;                      /* re-sends before "Retry Over" */
    scale.RecvProc = on_recv;
    scale.StateProc = on_state;

    if (AddSocketInfo(scale) != 1) {            /* probes the scale first */
        fprintf(stderr, "AddSocketInfo: no scale accepts a connection at %s:%u\n",
                scale.szIP, (unsigned)scale.wPort);
        return 1;
    }
    result = Connect(scale);                    /* "OnConnect" */
    if (result != 1) {
        fprintf(stderr, "Connect: %s\n", result == -1 ? "the connection failed" : "not registered");
        DeleteSocketInfo(scale);
        return 1;
    }

    data.szIP = scale.szIP;
    data.btCommType = VEM_COMM_CLIENT;
    data.pData = "W\r\n";
    data.wLength = 3;
    if (SendData(data) != (int)data.wLength)    /* "SendData"; the answer reaches on_recv */
        fprintf(stderr, "SendData: the send failed\n");

    WaitForSingleObject(changed, 5000);
    result = (int)InterlockedCompareExchange(&outcome, 0, 0);
    if (result == 0) fprintf(stderr, "no answer within 5 s\n");
    if (result == 2) fprintf(stderr, "no answer: \"Retry Over\"\n");

    Disconnect(scale);
    DeleteSocketInfo(scale);
    CloseHandle(changed);
    return result == 1 ? 0 : 1;
}
