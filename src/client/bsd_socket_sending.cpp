// The client endpoint's sending: the kept copy, the answer timer, the re-sends.
#include <algorithm>
#include <chrono>
#include <new>

#include "client/bsd_socket.h"
#include "platform/clock.h"
#include "platform/debug_output.h"

namespace vem {

namespace {

constexpr int kHourMs = 3600000;
constexpr int kPollMs = 1;
constexpr int kUntilSignalled = -1;
// A wait for a deadline is cut into pieces this long, so that a step of the
// system clock (the deadlines are on it) is noticed soon.
constexpr int kLongestDeadlineWaitMs = 1000;

bool AwaitsNoAnswer(uint8_t command) {
    return command == VEM_COMMAND_NO_ANSWER_E || command == VEM_COMMAND_NO_ANSWER_H;
}

}  // namespace

int CBSDSocket::JProcSendData(DATA_INFO data) {
    platform::DebugOutput("\nCBSDSocket JProcSendData");
    if (m_iConnected.load() == 0) return 0;

    const uint8_t command = data.btCommand;
    const std::size_t length = command == VEM_COMMAND_LONG ? data.dwLength : data.wLength;
    const auto* bytes = static_cast<const uint8_t*>(data.pData);
    m_btLastCommand.store(command);
    m_iLastSendParam.store(data.wParam);

    platform::SocketPtr socket;
    {
        std::lock_guard lock(m_mutex);
        socket = m_hSocket;
    }
    // No data at a null pointer: nothing can be read from it, so nothing is sent or kept.
    const bool readable = bytes != nullptr || length == 0;
    Backup copy;
    try {
        copy = readable ? std::make_shared<const std::vector<uint8_t>>(bytes, bytes + length)
                        : std::make_shared<const std::vector<uint8_t>>();
    } catch (const std::bad_alloc&) {
        copy.reset();
    }
    {
        // Copy and length replaced together: a re-send sees the old pair or the new one.
        std::lock_guard lock(m_backupMutex);
        m_pBackupData = copy;
        m_iBackupLen = copy ? static_cast<int>(copy->size()) : 0;
    }
    // The wait is armed before the bytes go out: a scale that answers at once
    // would otherwise answer before anyone waits, and its answer would count
    // for nothing (a needless re-send, then "Retry Over").
    m_iRetry.store(0);
    m_iRetryOver.store(0);
    m_stLastTime.store(platform::UtcMillisecondsWithinHour());
    m_iRecvFlag.store(1);

    // The whole block in one send.
    const int result = socket && readable ? socket->Send(bytes, length).value_or(-1) : -1;
    SignalTimer();
    CallStateProc(VEM_STATE_SEND_DATA, VEM_TEXT_SEND_DATA);
    return result;
}

void CBSDSocket::TimerThreadProc(int32_t token, int timeOut) {
    // timeOut was read once as the thread started: a later SetTimeOut serves the next timer thread.
    if (timeOut == 0 || !IsCurrent(m_iTimerThreadRun, token)) return;
    do {
        uint64_t seen;
        {
            std::lock_guard lock(m_timerMutex);
            seen = m_timerChanges;
        }
        // The flag, then the send's time, then the clock: a send stores its time
        // before its flag, so a flag it set comes with its time, never an older
        // one, and the clock read last is never before it. Read the other way
        // round, a send arming the wait meanwhile made the time negative, which
        // counts as the hour's turn, and its bytes went out a second time at once.
        const int recvFlag = m_iRecvFlag.load();
        const int sentAt = m_stLastTime.load();
        int elapsed = platform::UtcMillisecondsWithinHour() - sentAt;
        if (elapsed < 0) elapsed = timeOut;  // the hour has turned since the send
        if (elapsed >= timeOut && IsCurrent(m_iTimerThreadRun, token) && recvFlag == 1) {
            if (AwaitsNoAnswer(m_btLastCommand.load()))
                m_iRecvFlag.store(0);
            else if (m_iRetryOver.load() == 0)
                OnTimer(token);
        }
        if (m_iConnected.load() == 0) ClearIfCurrent(m_iTimerThreadRun, token);
        if (!IsCurrent(m_iTimerThreadRun, token)) break;

        // Instead of a pass every millisecond: sleep until the next moment that
        // can change a decision, or until a send or a disconnect signals one.
        const int waitMs = MsToNextDecision(timeOut);
        std::unique_lock lock(m_timerMutex);
        const auto changed = [&] { return m_timerChanges != seen; };
        if (waitMs == kUntilSignalled)
            m_timerChanged.wait(lock, changed);
        else
            m_timerChanged.wait_for(lock, std::chrono::milliseconds(waitMs), changed);
    } while (IsCurrent(m_iTimerThreadRun, token));
}

int CBSDSocket::MsToNextDecision(int timeOut) {
    if (m_iRecvFlag.load() != 1) return kUntilSignalled;
    if (!AwaitsNoAnswer(m_btLastCommand.load()) && m_iRetryOver.load() != 0) return kUntilSignalled;
    const int now = platform::UtcMillisecondsWithinHour();
    const int elapsed = now - m_stLastTime.load();
    // Still due after this pass (the host answered 0 to "Retry Over", or there
    // are no retries to make): decide again on every millisecond, as a poll would.
    if (elapsed < 0 || elapsed >= timeOut) return kPollMs;
    // The wait also ends at the turn of the hour, where the elapsed time goes
    // negative and counts as the whole time-out.
    return std::min({timeOut - elapsed, kHourMs - now, kLongestDeadlineWaitMs});
}

void CBSDSocket::SignalTimer() {
    {
        std::lock_guard lock(m_timerMutex);
        ++m_timerChanges;
    }
    m_timerChanged.notify_all();
}

int CBSDSocket::OnTimer(int32_t token) {
    const int retryCount = GetRetryCount();
    if (retryCount == 0) return 0;
    // Reconnect only for the endpoint's current timer: a disconnect that has
    // already stopped this thread must not be undone behind the host's back.
    if (m_iConnected.load() == 0 && IsCurrent(m_iTimerThreadRun, token)) JProcConnect(0);
    if (m_iRetry.load() < retryCount) {
        if (m_iConnected.load() == 1) JProcSendBackupData();
        m_iRetry.fetch_add(1);
        return 0;
    }
    m_iRetry.fetch_add(1);
    const int result = CallStateProc(VEM_STATE_RETRY_OVER, VEM_TEXT_RETRY_OVER);
    // A host that disconnected from inside the report has reset the wait for
    // the next connection; marking it over now would stop that one's re-sends.
    if (result != 0 && IsCurrent(m_iTimerThreadRun, token)) m_iRetryOver.store(1);
    return result;
}

int CBSDSocket::JProcSendBackupData() {
    if (m_iConnected.load() == 0) return 0;
    int result = 0;
    // Armed before the re-send, for the same reason as in JProcSendData.
    m_stLastTime.store(platform::UtcMillisecondsWithinHour());
    m_iRecvFlag.store(1);
    if (ViewRecord().info.btSocketType == VEM_SOCKET_STREAM) {
        Backup copy;
        int length;
        platform::SocketPtr socket;
        {
            std::lock_guard lock(m_backupMutex);
            copy = m_pBackupData;
            length = m_iBackupLen;
        }
        {
            std::lock_guard lock(m_mutex);
            socket = m_hSocket;
        }
        // Sent from this thread's own reference to the copy: a new send may
        // replace the endpoint's copy meanwhile without touching this one.
        const int sent =
            socket ? socket->Send(copy ? copy->data() : nullptr, static_cast<std::size_t>(length)).value_or(-1) : -1;
        result = sent != -1 ? CallStateProc(VEM_STATE_RETRY, VEM_TEXT_RETRY) : -1;
    }
    return result;
}

}  // namespace vem
