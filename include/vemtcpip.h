/*
 * vemtcpip: TCP/IP communication between a host application and weighing and
 * label scales on a local network.
 *
 * The whole interface is 23 functions with C linkage and three fixed-layout
 * records, and a small extension (functions prefixed Vem). On 32-bit Windows
 * the records have the exact byte layout that existing hosts were built
 * against; elsewhere (64-bit Linux and 64-bit Windows) they keep the field
 * order with natural alignment (the checks at the end of this header pin
 * both, in C89 and C99 too, so that a host compiled with another packing
 * fails to compile).
 */
#ifndef VEMTCPIP_H
#define VEMTCPIP_H

#include <stdint.h>

#include "vemtcpip_version.h"

#if defined(_WIN32)
#define VEMTCPIP_CALL __cdecl
#if defined(VEMTCPIP_BUILDING)
#define VEMTCPIP_API
#else
#define VEMTCPIP_API __declspec(dllimport)
#endif
#else
#define VEMTCPIP_CALL
#if defined(VEMTCPIP_BUILDING)
#define VEMTCPIP_API __attribute__((visibility("default")))
#else
#define VEMTCPIP_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Communication types (btCommType). */
#define VEM_COMM_CLIENT 1 /* the library connects to a scale */
#define VEM_COMM_SERVER 5 /* the library listens for scales */
#define VEM_COMM_PEER 7   /* one scale accepted by a server endpoint */

/* Notify modes (btNotifyMode). */
#define VEM_NOTIFY_CALLBACK 0 /* reports go to RecvProc and StateProc */
#define VEM_NOTIFY_TARGET 1   /* no report is delivered; targets are only kept */

/* Socket types (btSocketType). */
#define VEM_SOCKET_STREAM 1   /* TCP */
#define VEM_SOCKET_DATAGRAM 2 /* UDP */

/* btCommand values that change how a client sends. */
#define VEM_COMMAND_LONG 0x4C     /* 'L': the length comes from dwLength */
#define VEM_COMMAND_NO_ANSWER_E 0x45 /* 'E': no answer is awaited */
#define VEM_COMMAND_NO_ANSWER_H 0x48 /* 'H': no answer is awaited */

/* State reports: wStateCode and pszStateText. */
#define VEM_STATE_ON_CONNECT 1
#define VEM_STATE_SEND_DATA 5
#define VEM_STATE_RETRY 7
#define VEM_STATE_RETRY_OVER 8
#define VEM_STATE_ON_LISTEN 11
#define VEM_STATE_ACCEPTED 12 /* text: "address:port" of the accepted scale */

#define VEM_TEXT_ON_CONNECT "OnConnect"
#define VEM_TEXT_SEND_DATA "SendData"
#define VEM_TEXT_RETRY "Retry"
#define VEM_TEXT_RETRY_OVER "Retry Over"
#define VEM_TEXT_ON_LISTEN "OnListen"

/* Fixed values of reports. */
#define VEM_STATE_REPORT_COMMAND 4   /* btCommand of every state report */
#define VEM_DEFAULT_RECV_PARAM 25    /* wParam of a receive report before any wParam was sent */
#define VEM_MAX_RECV_BLOCK 8193      /* most bytes in one receive report */

/* Results of the wait on a worker thread, as Disconnect passes them on. */
#define VEM_WAIT_ENDED 0
#define VEM_WAIT_TIMEOUT 258
#define VEM_WAIT_FAILED (-1)

/* One record with three uses: data to send, a receive report, a state report. */
typedef struct DATA_INFO {
    uint16_t wID;
    char *szIP;
    uint8_t btCommType;
    uint8_t btFlag;
    uint8_t btCommand;
    uint16_t wTag1;
    uint16_t wTag2;
    uint16_t wParam;
    uint16_t wLength;
    void *pData;
    uint32_t dwTag1;
    uint32_t dwTag2;
    uint32_t dwTag3;
    uint32_t dwTag4;
    uint32_t dwLength;
    uint8_t btUnused[4];
} DATA_INFO;

/* What pData of a state report points to. */
typedef struct STATE_DATA {
    uint16_t wStateCode;
    const char *pszStateText;
} STATE_DATA;

/* The callbacks: every block received, every state report; on the library's
 * threads. A callback may call any function. See vemtcpip-callbacks(3). */
typedef int(VEMTCPIP_CALL *RECV_PROC)(DATA_INFO info);
typedef int(VEMTCPIP_CALL *STATE_PROC)(DATA_INFO info);

/* One endpoint's description; every endpoint keeps a copy of it. */
typedef struct SOCKET_INFO {
    uint16_t wID;
    char *szIP;
    uint16_t wPort;
    uint16_t wTag1;
    uint16_t wTag2;
    uint16_t wTimeOut;
    uint16_t wRetryCount;
    uint8_t btCommType;
    uint8_t btNotifyMode;
    uint8_t btSocketType;
    uint8_t btCommand;
    uint32_t dwRecvTarget;
    uint32_t dwStateTarget;
    uint8_t btTag;
    char *szUserText;
    RECV_PROC RecvProc;
    STATE_PROC StateProc;
    uint32_t dwTag1;
    uint32_t dwTag2;
    uint32_t dwTag3;
    uint32_t dwTag4;
    uint8_t btUnused[8];
} SOCKET_INFO;

/* Registers a client (type 1, only when its scale answers a probe of up to 1 s,
 * or 3 s by ICMP with port 0) or a server (type 5, no probe); a registered
 * address is updated in place. 1 registered or updated, 0 not. See AddSocketInfo(3). */
VEMTCPIP_API int VEMTCPIP_CALL AddSocketInfo(SOCKET_INFO info);
/* Probes count records at once by TCP (100 ms, then one wait of at most 3 s),
 * sets flags[i] to 1 for each reachable one, and registers as clients those
 * with a non-zero flag. The number registered or updated; 0 on failure. */
VEMTCPIP_API int VEMTCPIP_CALL AddSocketInfo_Multi(int count, SOCKET_INFO *infos, uint16_t *flags);
/* With a port: one TCP connection attempt to dotted text, up to 1 s. With port 0:
 * count ICMP echo requests, each with a wait of up to 1 s. 1 reachable, 0 not,
 * -1 the ICMP wait failed. Nothing is registered. See CheckIp(3). */
VEMTCPIP_API int VEMTCPIP_CALL CheckIp(uint32_t count, const char *address, int port);
/* Connects the client (type 1) under info.szIP, or makes the server (type 5)
 * under it listen; reports "OnConnect" or "OnListen" on this thread.
 * 1 done, -1 the connect or bind failed, 0 nothing to do. See Connect(3). */
VEMTCPIP_API int VEMTCPIP_CALL Connect(SOCKET_INFO info);
/* Stops and removes a client, the current server, one accepted scale (type 7),
 * or everything for szIP "ALL". 1 removed, 0 nothing found. See DeleteSocketInfo(3). */
VEMTCPIP_API int VEMTCPIP_CALL DeleteSocketInfo(SOCKET_INFO info);
/* Closes a client's connection (at least 400 ms), stops the current server, or
 * closes one accepted scale (type 7); the endpoint stays registered. Client:
 * VEM_WAIT_ENDED, VEM_WAIT_TIMEOUT or VEM_WAIT_FAILED; else 1 or 0. See Disconnect(3). */
VEMTCPIP_API int VEMTCPIP_CALL Disconnect(SOCKET_INFO info);
/* 1 while a client is connected or the current server listens, else 0;
 * -1 for type 7 under a server's address. See GetConnected(3). */
VEMTCPIP_API int VEMTCPIP_CALL GetConnected(SOCKET_INFO info);
/* Writes 2, 1, 6, 8, 9 into buffer[2..6] (7 bytes needed); returns the old
 * buffer[1], or 0 for a null buffer. See GetLibraryInfo(3). */
VEMTCPIP_API int VEMTCPIP_CALL GetLibraryInfo(unsigned char *buffer);
/* The endpoint's wRetryCount; 0 when nothing is registered there. See GetRetryCount(3). */
VEMTCPIP_API int VEMTCPIP_CALL GetRetryCount(SOCKET_INFO info);
/* The number of registered clients and servers (accepted scales not counted). */
VEMTCPIP_API int VEMTCPIP_CALL GetSocketCount(void);
/* Copies the record of the endpoint under address (of type info->btCommType)
 * into *info; its texts go into the buffers info->szIP and info->szUserText
 * point to, which must be large enough. Always 0. See GetSocketInfo(3). */
VEMTCPIP_API int VEMTCPIP_CALL GetSocketInfo(const char *address, uint32_t unused, SOCKET_INFO *info);
/* The endpoint's wTimeOut in ms; 0 when nothing is registered there. See GetTimeOut(3). */
VEMTCPIP_API int VEMTCPIP_CALL GetTimeOut(SOCKET_INFO info);
/* Does nothing (the library starts when loaded): 1 for 1 or 6, else 0. */
VEMTCPIP_API int VEMTCPIP_CALL Initialize(int value);
/* Kept for existing hosts: does nothing, returns 0. */
VEMTCPIP_API int VEMTCPIP_CALL RunCommand(uint32_t first, uint32_t second);
/* Kept for existing hosts: does nothing, returns 0. */
VEMTCPIP_API int VEMTCPIP_CALL ScanScale(void);
/* Sends pData to a client's scale (type 1) or to one scale of the current
 * server (type 5, szIP the scale's address) and reports "SendData". Bytes
 * sent, -1 the send failed, 0 nothing sent. See SendData(3). */
VEMTCPIP_API int VEMTCPIP_CALL SendData(DATA_INFO data);
/* Kept for existing hosts: does nothing, returns 0. */
VEMTCPIP_API int VEMTCPIP_CALL SetCommand(uint32_t command);
/* Stores info.RecvProc (notify mode 0) or info.dwRecvTarget (mode 1) and the
 * mode. 1 stored, 0 unknown endpoint or mode. See SetRecvProc(3). */
VEMTCPIP_API int VEMTCPIP_CALL SetRecvProc(SOCKET_INFO info);
/* Stores info.wRetryCount, the re-sends before "Retry Over". 1 stored, 0 not. */
VEMTCPIP_API int VEMTCPIP_CALL SetRetryCount(SOCKET_INFO info);
/* Gives the endpoint under address the whole record info; for type 5 info.szIP
 * also becomes the current server's address. 1 taken, 0 not found. See SetSocketInfo(3). */
VEMTCPIP_API int VEMTCPIP_CALL SetSocketInfo(const char *address, uint32_t unused, SOCKET_INFO info);
/* Kept for existing hosts: does nothing, returns 0. */
VEMTCPIP_API int VEMTCPIP_CALL SetSocketList(uint32_t first, uint32_t second);
/* Stores info.StateProc (notify mode 0) or info.dwStateTarget (mode 1) and the
 * mode. 1 stored, 0 unknown endpoint or mode. See SetStateProc(3). */
VEMTCPIP_API int VEMTCPIP_CALL SetStateProc(SOCKET_INFO info);
/* Stores info.wTimeOut (ms); a running answer timer keeps its own until the
 * next Connect. 1 stored, 0 not. See SetTimeOut(3). */
VEMTCPIP_API int VEMTCPIP_CALL SetTimeOut(SOCKET_INFO info);

/* The extension: beyond the 23, for hosts (and the C++, Python and .NET
 * layers) that want to know at once when a scale has dropped. Until a host
 * calls VemSetCloseReport on an endpoint, nothing the 23 functions do,
 * return or report changes for it. See VemGetConnectionState(3). */

/* Results of VemGetConnectionState. */
#define VEM_CONNECTION_NONE 0           /* not connected (or not listening, or no such endpoint) */
#define VEM_CONNECTION_RECEIVING 1      /* connected, its receive thread reads (a server: listening) */
#define VEM_CONNECTION_SCALE_CLOSED 2   /* connected, but the scale closed the connection */
#define VEM_CONNECTION_RECEIVE_FAILED 3 /* connected, but a receive failed (reset, timed out) */

/* The state report of an endpoint opted in with VemSetCloseReport, made on
 * its receive thread as the connection ends from the scale's side. */
#define VEM_STATE_CLOSED 20
#define VEM_TEXT_SCALE_CLOSED "Scale Closed"
#define VEM_TEXT_RECEIVE_FAILED "Receive Failed"

/* The state of the endpoint of type commType (1 or 5) under address, as a
 * VEM_CONNECTION_ value; GetConnected goes on saying 1 in states 2 and 3. */
VEMTCPIP_API int VEMTCPIP_CALL VemGetConnectionState(const char *address, int commType);
/* on non-zero: the client (type 1) under address reports VEM_STATE_CLOSED
 * through its StateProc when its scale closes the connection or a receive
 * fails; 0 ends that. 1 stored, 0 no client there. */
VEMTCPIP_API int VEMTCPIP_CALL VemSetCloseReport(const char *address, int commType, int on);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* The layout is the contract: pin every offset. */
#if defined(__cplusplus) && (__cplusplus >= 201103L || (defined(_MSC_VER) && _MSC_VER >= 1600))
#include <cstddef>
#define VEM_LAYOUT_ASSERT(cond) static_assert(cond, #cond)
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#include <stddef.h>
#define VEM_LAYOUT_ASSERT(cond) _Static_assert(cond, #cond)
#else
/* C89, C99 and C++98: an array of negative size stops the compile; one name per line. */
#include <stddef.h>
#define VEM_LAYOUT_ASSERT(cond) VEM_LAYOUT_ASSERT_AT(cond, __LINE__)
#define VEM_LAYOUT_ASSERT_AT(cond, line) VEM_LAYOUT_ASSERT_NAMED(cond, line)
#define VEM_LAYOUT_ASSERT_NAMED(cond, line) typedef char vem_layout_check_##line[(cond) ? 1 : -1]
#endif

/* Chosen by sizeof, not by the preprocessor: the limit macros of <stdint.h>
 * are missing from some C++98 compilers, and a check that silently vanished
 * would let a wrong packing through. */
#define VEM_LAYOUT_32(cond) VEM_LAYOUT_ASSERT(sizeof(void *) != 4 || (cond))
#define VEM_LAYOUT_64(cond) VEM_LAYOUT_ASSERT(sizeof(void *) != 8 || (cond))
VEM_LAYOUT_ASSERT(sizeof(void *) == 4 || sizeof(void *) == 8);

VEM_LAYOUT_32(sizeof(SOCKET_INFO) == 72);
VEM_LAYOUT_32(offsetof(SOCKET_INFO, wID) == 0);
VEM_LAYOUT_32(offsetof(SOCKET_INFO, szIP) == 4);
VEM_LAYOUT_32(offsetof(SOCKET_INFO, wPort) == 8);
VEM_LAYOUT_32(offsetof(SOCKET_INFO, wTag1) == 10);
VEM_LAYOUT_32(offsetof(SOCKET_INFO, wTag2) == 12);
VEM_LAYOUT_32(offsetof(SOCKET_INFO, wTimeOut) == 14);
VEM_LAYOUT_32(offsetof(SOCKET_INFO, wRetryCount) == 16);
VEM_LAYOUT_32(offsetof(SOCKET_INFO, btCommType) == 18);
VEM_LAYOUT_32(offsetof(SOCKET_INFO, btNotifyMode) == 19);
VEM_LAYOUT_32(offsetof(SOCKET_INFO, btSocketType) == 20);
VEM_LAYOUT_32(offsetof(SOCKET_INFO, btCommand) == 21);
VEM_LAYOUT_32(offsetof(SOCKET_INFO, dwRecvTarget) == 24);
VEM_LAYOUT_32(offsetof(SOCKET_INFO, dwStateTarget) == 28);
VEM_LAYOUT_32(offsetof(SOCKET_INFO, btTag) == 32);
VEM_LAYOUT_32(offsetof(SOCKET_INFO, szUserText) == 36);
VEM_LAYOUT_32(offsetof(SOCKET_INFO, RecvProc) == 40);
VEM_LAYOUT_32(offsetof(SOCKET_INFO, StateProc) == 44);
VEM_LAYOUT_32(offsetof(SOCKET_INFO, dwTag1) == 48);
VEM_LAYOUT_32(offsetof(SOCKET_INFO, dwTag2) == 52);
VEM_LAYOUT_32(offsetof(SOCKET_INFO, dwTag3) == 56);
VEM_LAYOUT_32(offsetof(SOCKET_INFO, dwTag4) == 60);
VEM_LAYOUT_32(offsetof(SOCKET_INFO, btUnused) == 64);

VEM_LAYOUT_32(sizeof(DATA_INFO) == 48);
VEM_LAYOUT_32(offsetof(DATA_INFO, wID) == 0);
VEM_LAYOUT_32(offsetof(DATA_INFO, szIP) == 4);
VEM_LAYOUT_32(offsetof(DATA_INFO, btCommType) == 8);
VEM_LAYOUT_32(offsetof(DATA_INFO, btFlag) == 9);
VEM_LAYOUT_32(offsetof(DATA_INFO, btCommand) == 10);
VEM_LAYOUT_32(offsetof(DATA_INFO, wTag1) == 12);
VEM_LAYOUT_32(offsetof(DATA_INFO, wTag2) == 14);
VEM_LAYOUT_32(offsetof(DATA_INFO, wParam) == 16);
VEM_LAYOUT_32(offsetof(DATA_INFO, wLength) == 18);
VEM_LAYOUT_32(offsetof(DATA_INFO, pData) == 20);
VEM_LAYOUT_32(offsetof(DATA_INFO, dwTag1) == 24);
VEM_LAYOUT_32(offsetof(DATA_INFO, dwTag2) == 28);
VEM_LAYOUT_32(offsetof(DATA_INFO, dwTag3) == 32);
VEM_LAYOUT_32(offsetof(DATA_INFO, dwTag4) == 36);
VEM_LAYOUT_32(offsetof(DATA_INFO, dwLength) == 40);
VEM_LAYOUT_32(offsetof(DATA_INFO, btUnused) == 44);

VEM_LAYOUT_32(sizeof(STATE_DATA) == 8);
VEM_LAYOUT_32(offsetof(STATE_DATA, wStateCode) == 0);
VEM_LAYOUT_32(offsetof(STATE_DATA, pszStateText) == 4);

/* 8-byte pointers: 64-bit Linux (LP64, on x86-64 and AArch64) and 64-bit
 * Windows (LLP64) alike, for no field is a long; x64 Windows has one calling
 * convention, so the callbacks' __cdecl changes nothing there. */
VEM_LAYOUT_64(sizeof(SOCKET_INFO) == 96);
VEM_LAYOUT_64(offsetof(SOCKET_INFO, wID) == 0);
VEM_LAYOUT_64(offsetof(SOCKET_INFO, szIP) == 8);
VEM_LAYOUT_64(offsetof(SOCKET_INFO, wPort) == 16);
VEM_LAYOUT_64(offsetof(SOCKET_INFO, wTag1) == 18);
VEM_LAYOUT_64(offsetof(SOCKET_INFO, wTag2) == 20);
VEM_LAYOUT_64(offsetof(SOCKET_INFO, wTimeOut) == 22);
VEM_LAYOUT_64(offsetof(SOCKET_INFO, wRetryCount) == 24);
VEM_LAYOUT_64(offsetof(SOCKET_INFO, btCommType) == 26);
VEM_LAYOUT_64(offsetof(SOCKET_INFO, btNotifyMode) == 27);
VEM_LAYOUT_64(offsetof(SOCKET_INFO, btSocketType) == 28);
VEM_LAYOUT_64(offsetof(SOCKET_INFO, btCommand) == 29);
VEM_LAYOUT_64(offsetof(SOCKET_INFO, dwRecvTarget) == 32);
VEM_LAYOUT_64(offsetof(SOCKET_INFO, dwStateTarget) == 36);
VEM_LAYOUT_64(offsetof(SOCKET_INFO, btTag) == 40);
VEM_LAYOUT_64(offsetof(SOCKET_INFO, szUserText) == 48);
VEM_LAYOUT_64(offsetof(SOCKET_INFO, RecvProc) == 56);
VEM_LAYOUT_64(offsetof(SOCKET_INFO, StateProc) == 64);
VEM_LAYOUT_64(offsetof(SOCKET_INFO, dwTag1) == 72);
VEM_LAYOUT_64(offsetof(SOCKET_INFO, dwTag2) == 76);
VEM_LAYOUT_64(offsetof(SOCKET_INFO, dwTag3) == 80);
VEM_LAYOUT_64(offsetof(SOCKET_INFO, dwTag4) == 84);
VEM_LAYOUT_64(offsetof(SOCKET_INFO, btUnused) == 88);

VEM_LAYOUT_64(sizeof(DATA_INFO) == 64);
VEM_LAYOUT_64(offsetof(DATA_INFO, wID) == 0);
VEM_LAYOUT_64(offsetof(DATA_INFO, szIP) == 8);
VEM_LAYOUT_64(offsetof(DATA_INFO, btCommType) == 16);
VEM_LAYOUT_64(offsetof(DATA_INFO, btFlag) == 17);
VEM_LAYOUT_64(offsetof(DATA_INFO, btCommand) == 18);
VEM_LAYOUT_64(offsetof(DATA_INFO, wTag1) == 20);
VEM_LAYOUT_64(offsetof(DATA_INFO, wTag2) == 22);
VEM_LAYOUT_64(offsetof(DATA_INFO, wParam) == 24);
VEM_LAYOUT_64(offsetof(DATA_INFO, wLength) == 26);
VEM_LAYOUT_64(offsetof(DATA_INFO, pData) == 32);
VEM_LAYOUT_64(offsetof(DATA_INFO, dwTag1) == 40);
VEM_LAYOUT_64(offsetof(DATA_INFO, dwTag2) == 44);
VEM_LAYOUT_64(offsetof(DATA_INFO, dwTag3) == 48);
VEM_LAYOUT_64(offsetof(DATA_INFO, dwTag4) == 52);
VEM_LAYOUT_64(offsetof(DATA_INFO, dwLength) == 56);
VEM_LAYOUT_64(offsetof(DATA_INFO, btUnused) == 60);

VEM_LAYOUT_64(sizeof(STATE_DATA) == 16);
VEM_LAYOUT_64(offsetof(STATE_DATA, wStateCode) == 0);
VEM_LAYOUT_64(offsetof(STATE_DATA, pszStateText) == 8);

#endif /* VEMTCPIP_H */
