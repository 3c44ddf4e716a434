// The system's reason for a failed export, as a host reads it: errno on
// POSIX, WSAGetLastError() on Win32, right after the export gave -1.
//
// Between the failure and the export's return the library still does much
// that sets them (a lock let go, a line logged, a socket closed, a state
// report to the host, whose callback may call in again). So the reason is
// kept aside, per thread, where the failure is decided (KeepFailure), and
// set again as the export's last act (FailureScope::Hand).
#pragma once

#include "platform/sockets.h"

namespace vem::platform {

// The system's code for error: its own where it gave one, else the code
// nearest to what the library decided (a shut-down socket, a time limit, a
// block at a null address). Each socket half translates both ways.
int SystemCodeOf(const SocketError& error);
// errno, or WSASetLastError.
void SetSystemError(int code);

// This thread's kept reason, 0 for none (platform/*/thread.cpp, beside the
// host-call depth, which is kept the same way).
int KeptFailure();
void SetKeptFailure(int code);

// Keeps error as the reason for the -1 the current export is about to give.
inline void KeepFailure(const SocketError& error) { SetKeptFailure(SystemCodeOf(error)); }

// One export's reasons. A callback the export makes may call another export,
// whose scope sets the outer one's reason aside and gives it back.
class FailureScope {
public:
    FailureScope() : m_outer(KeptFailure()) {
        if (m_outer != 0) SetKeptFailure(0);
    }
    ~FailureScope() {
        if (!m_handed) SetKeptFailure(m_outer);
    }
    FailureScope(const FailureScope&) = delete;
    FailureScope& operator=(const FailureScope&) = delete;

    // The export's last act: a -1 with a reason kept sets the system's error
    // to it; any other result leaves the error as it is.
    int Hand(int result) {
        const int reason = KeptFailure();
        if (reason != m_outer) SetKeptFailure(m_outer);
        m_handed = true;
        // Last: on Win32 reading a TLS slot clears the thread's last error.
        if (result == -1 && reason != 0) SetSystemError(reason);
        return result;
    }

private:
    const int m_outer;
    bool m_handed = false;
};

}  // namespace vem::platform
