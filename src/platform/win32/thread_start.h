// How a library thread begins outside the library's image (host_trampoline.cpp).
//
// A thread started just before the end may not have begun: it waits in the
// loader for the loader lock, which the end holds, and would begin once the
// image has gone. So a thread begins at a few instructions in the
// trampoline's page that decide by its ticket: on into the library, or,
// where the end has marked the ticket, free it and ExitThread, so that such
// a thread ends as any other, its stack freed.
#pragma once

#include "platform/win32/winsock.h"

namespace vem::platform::win32 {

// Made for each thread on the process heap, so that it outlives the image.
struct ThreadTicket {
    // 0 not begun, 1 begun (the start code's), 2 never to begin (the end's).
    // The addresses follow at pointer-wide offsets.
    volatile LONG state = 0;
    LPTHREAD_START_ROUTINE entry = nullptr;  // the library's, given the ticket
    HANDLE heap = nullptr;
    void* heapFree = nullptr;    // HeapFree
    void* exitThread = nullptr;  // ExitThread
    void* parameter = nullptr;   // the entry's own
};

// The start code, and the ticket's system addresses filled in; null where
// the platform has no trampoline page (the thread then begins in the
// library, and one that had not begun at the end is suspended for good).
LPTHREAD_START_ROUTINE ThreadStartCode(ThreadTicket& ticket);
// The end marked a ticket: the page stays for good, for that thread to run.
void KeepThreadStartCode();

}  // namespace vem::platform::win32
