/* A C host whose callback ends its own thread with pthread_exit, once: in
 * RecvProc (the receive thread) or in StateProc's "Retry" (the timer thread).
 * The library's thread ends as if the callback had returned: Disconnect
 * finds it ended, and the client connects and exchanges again afterwards.
 *
 *   thread_exit_host recv|state ADDRESS PORT
 *
 * The scale greets every connection and answers nothing.
 * Prints "disconnect <result>" and "again"; exit codes: 0 fine, 5 the scene
 * did not come about in time, 6 Disconnect did not find the thread ended,
 * 7 no exchange after the reconnect, 2 bad use. */
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "vemtcpip.h"

static const char* g_where;
static atomic_int g_ended;    /* a callback has called pthread_exit */
static atomic_int g_received; /* receipts returned from normally */

static void Pause(void) {
    const struct timespec pause = {0, 5 * 1000 * 1000};
    nanosleep(&pause, NULL);
}

/* Bounded: about 20 s. */
static int AwaitAtLeast(atomic_int* value, int wanted) {
    for (int i = 0; i < 4000; ++i) {
        if (atomic_load(value) >= wanted) return 1;
        Pause();
    }
    return 0;
}

static int VEMTCPIP_CALL OnReceived(DATA_INFO report) {
    (void)report;
    if (strcmp(g_where, "recv") == 0 && atomic_exchange(&g_ended, 1) == 0) pthread_exit(NULL);
    atomic_fetch_add(&g_received, 1);
    return 1;
}

static int VEMTCPIP_CALL OnState(DATA_INFO report) {
    const STATE_DATA* state = (const STATE_DATA*)report.pData;
    if (strcmp(g_where, "state") == 0 && state->wStateCode == VEM_STATE_RETRY && atomic_exchange(&g_ended, 1) == 0)
        pthread_exit(NULL);
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    g_where = argv[1];
    const int timed = strcmp(g_where, "state") == 0;
    SOCKET_INFO info;
    memset(&info, 0, sizeof info);
    info.szIP = argv[2];
    info.wPort = (uint16_t)atoi(argv[3]);
    info.btCommType = VEM_COMM_CLIENT;
    info.btNotifyMode = VEM_NOTIFY_CALLBACK;
    info.btSocketType = VEM_SOCKET_STREAM;
    info.wTimeOut = timed ? 100 : 0;
    info.wRetryCount = timed ? 50 : 0;
    info.RecvProc = OnReceived;
    info.StateProc = OnState;
    if (AddSocketInfo(info) != 1 || Connect(info) != 1) return 5;

    char text[] = "ping";
    DATA_INFO data;
    memset(&data, 0, sizeof data);
    data.szIP = argv[2];
    data.btCommType = VEM_COMM_CLIENT;
    data.wLength = 4;
    data.pData = text;
    /* The scale greets the connection, and answers nothing: once the greeting
     * is in, nothing answers the block and "Retry" comes. */
    if (timed && !AwaitAtLeast(&g_received, 1)) return 5;
    if (SendData(data) <= 0 || !AwaitAtLeast(&g_ended, 1)) return 5;

    const int disconnected = Disconnect(info);
    printf("disconnect %d\n", disconnected);
    fflush(stdout);
    if (disconnected != 0) return 6;

    /* The scale greets every connection. */
    const int before = atomic_load(&g_received);
    info.wTimeOut = 0;
    if (SetTimeOut(info) != 1 || Connect(info) != 1 || !AwaitAtLeast(&g_received, before + 1)) return 7;
    printf("again\n");
    fflush(stdout);
    return 0; /* the library's end closes the connection */
}
