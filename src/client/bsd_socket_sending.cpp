// The client endpoint's sending: the kept copy, the answer timer, the re-sends.
//
// One send is on the wire at a time: a host's send and the timer's re-send of
// the kept copy each hold m_sendMutex across the socket send, so neither is
// mixed into the other on a scale that reads slowly, and they go out in the
// order they were made. The reports ("SendData", "Retry", "Retry Over") are
// made after the lock is let go.
//
// Each send's wait is its own: the timer reads the send count before it
// decides, and every step it takes on the wait (a re-send, a retry counted,
// the over-flag, the silent end) is made under m_sendMutex and only while the
// count is unchanged. Data sent while "Retry Over" is being reported for
// earlier data is therefore re-sent and reported over in its own time.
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

// The time since sentAt on the clock within the hour; a negative span means
// the hour has turned since, which counts as the whole time-out.
int ElapsedSince(int sentAt, int now, int timeOut) {
    const int elapsed = now - sentAt;
    return elapsed < 0 ? timeOut : elapsed;
}

// The kept copy in one allocation; null for no bytes, or when the memory is
// not there (the data is still sent, and a re-send then sends nothing).
std::shared_ptr<const uint8_t[]> CopyOf(const uint8_t* bytes, std::size_t length) {
    if (length == 0) return nullptr;
    try {
        auto copy = std::make_shared_for_overwrite<uint8_t[]>(length);
        std::copy_n(bytes, length, copy.get());
        return copy;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

int CBSDSocket::JProcSendData(DATA_INFO data) {
    platform::DebugOutput("\nCBSDSocket JProcSendData");
    if (m_iConnected.load() == 0) return 0;

    const uint8_t command = data.btCommand;
    const std::size_t length = command == VEM_COMMAND_LONG ? data.dwLength : data.wLength;
    const auto* bytes = static_cast<const uint8_t*>(data.pData);
    // No data at a null pointer: nothing can be read from it, so nothing is sent or kept.
    const bool readable = bytes != nullptr || length == 0;
    // Copied before the lock is taken, so that copying a large block holds up no re-send.
    Backup copy = readable ? CopyOf(bytes, length) : nullptr;

    int result;
    int32_t sentAt;
    {
        std::lock_guard lock(m_sendMutex);
        m_btLastCommand.store(command);
        m_iLastSendParam.store(data.wParam);
        m_iBackupLen = copy ? static_cast<int>(length) : 0;
        copy.swap(m_pBackupData);  // the old copy goes after the lock
        // The wait is armed before the bytes go out: a scale that answers at
        // once would otherwise answer before anyone waits, and its answer
        // would count for nothing (a needless re-send, then "Retry Over").
        m_iRetry.store(0);
        m_iRetryOver.store(0);
        m_stLastTime.store(platform::UtcMillisecondsWithinHour());
        m_iRecvFlag.store(1);
        // Counted last: a timer pass that reads the new count reads the new wait with it.
        m_iSendCount.fetch_add(1);

        // The whole block in one send.
        const platform::SocketPtr socket = CurrentSocket();
        result = socket && readable ? socket->Send(bytes, length).value_or(-1) : -1;
        // The time-out counts from when the bytes have gone: a block that the
        // scale takes longer than the time-out to read is not due again the
        // moment it is out.
        sentAt = platform::UtcMillisecondsWithinHour();
        m_stLastTime.store(sentAt);
    }
    copy.reset();
    WakeTimerFor(sentAt);
    CallStateProc(VEM_STATE_SEND_DATA, VEM_TEXT_SEND_DATA);
    return result;
}

platform::SocketPtr CBSDSocket::CurrentSocket() {
    std::lock_guard lock(m_mutex);
    return m_hSocket;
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
        // The send count, then the flag, then the send's time, then the clock:
        // a send stores its time before its flag and counts itself last, so a
        // count comes with its wait, a flag with its time, never an older one,
        // and the clock read last is never before it. Read the other way
        // round, a send arming the wait meanwhile made the time negative, which
        // counts as the hour's turn, and its bytes went out a second time at once.
        const uint32_t wait = m_iSendCount.load();
        const int recvFlag = m_iRecvFlag.load();
        const int sentAt = m_stLastTime.load();
        const int elapsed = ElapsedSince(sentAt, platform::UtcMillisecondsWithinHour(), timeOut);
        if (elapsed >= timeOut && IsCurrent(m_iTimerThreadRun, token) && recvFlag == 1) {
            if (AwaitsNoAnswer(m_btLastCommand.load())) {
                std::lock_guard lock(m_sendMutex);
                if (IsStillDue(token, wait, timeOut)) m_iRecvFlag.store(0);
            } else if (m_iRetryOver.load() == 0) {
                OnTimer(token, wait, timeOut);
            }
        }
        if (m_iConnected.load() == 0) ClearIfCurrent(m_iTimerThreadRun, token);
        if (!IsCurrent(m_iTimerThreadRun, token)) break;

        // Instead of a pass every millisecond: sleep until the next moment that
        // can change a decision, or until a send or a disconnect signals one.
        int now = 0;
        const int waitMs = MsToNextDecision(timeOut, now);
        m_timerPlan.store(TimerPlan(token, waitMs == kUntilSignalled ? INT32_MAX : now + waitMs - timeOut));
        // A send counted while this pass planned may have read the plan before
        // it was stored, and not signalled: plan again for it.
        if (m_iSendCount.load() != wait) continue;
        std::unique_lock lock(m_timerMutex);
        const auto changed = [&] { return m_timerChanges != seen; };
        if (waitMs == kUntilSignalled)
            m_timerChanged.wait(lock, changed);
        else
            m_timerChanged.wait_for(lock, std::chrono::milliseconds(waitMs), changed);
    } while (IsCurrent(m_iTimerThreadRun, token));
}

int CBSDSocket::MsToNextDecision(int timeOut, int& now) {
    if (m_iRecvFlag.load() != 1) return kUntilSignalled;
    if (!AwaitsNoAnswer(m_btLastCommand.load()) && m_iRetryOver.load() != 0) return kUntilSignalled;
    now = platform::UtcMillisecondsWithinHour();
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

void CBSDSocket::WakeTimerFor(int32_t sentAt) {
    // With no timer thread there is none to wake; one that starts reads the wait itself.
    const int32_t run = m_iTimerThreadRun.load();
    if (run == 0) return;
    // Read after the send was counted, as the timer stores its plan before it
    // reads the count again: either this reads the plan the timer sleeps on,
    // or the timer sees this send and plans again.
    const int64_t plan = m_timerPlan.load();
    const auto planner = static_cast<int32_t>(static_cast<uint64_t>(plan) >> 32);
    const auto wakeLessTimeOut = static_cast<int32_t>(static_cast<uint32_t>(plan));
    // The deadline, sentAt plus the time-out, comes before the planned wake.
    // A plan of an earlier timer thread says nothing of the current one.
    if (planner != run || sentAt < wakeLessTimeOut) SignalTimer();
}

bool CBSDSocket::IsStillWait(int32_t token, uint32_t wait) const {
    return IsCurrent(m_iTimerThreadRun, token) && m_iSendCount.load() == wait;
}

bool CBSDSocket::IsStillDue(int32_t token, uint32_t wait, int timeOut) const {
    if (!IsStillWait(token, wait) || m_iRecvFlag.load() != 1) return false;
    const int sentAt = m_stLastTime.load();
    return ElapsedSince(sentAt, platform::UtcMillisecondsWithinHour(), timeOut) >= timeOut;
}

bool CBSDSocket::CountRetry(int32_t token, uint32_t wait) {
    if (!IsStillWait(token, wait)) return false;
    m_iRetry.fetch_add(1);
    // A disconnect that began meanwhile resets the count for the next
    // connection, perhaps before the count above: reset it here too.
    if (!IsCurrent(m_iTimerThreadRun, token)) m_iRetry.store(0);
    return true;
}

int CBSDSocket::OnTimer(int32_t token, uint32_t wait, int timeOut) {
    const int retryCount = GetRetryCount();
    if (retryCount == 0) return 0;
    // Reconnect only for the endpoint's current timer: a disconnect that has
    // already stopped this thread must not be undone behind the host's back.
    if (m_iConnected.load() == 0 && IsCurrent(m_iTimerThreadRun, token)) JProcConnect(0);
    if (m_iRetry.load() < retryCount) {
        if (m_iConnected.load() == 1) {
            JProcSendBackupData(token, wait, timeOut);  // counts the retry it makes
        } else {
            std::lock_guard lock(m_sendMutex);
            CountRetry(token, wait);
        }
        return 0;
    }
    {
        std::lock_guard lock(m_sendMutex);
        if (!CountRetry(token, wait)) return 0;  // new data has a wait of its own
    }
    const int result = CallStateProc(VEM_STATE_RETRY_OVER, VEM_TEXT_RETRY_OVER);
    if (result != 0) {
        // Only the wait it was reported for is over: data sent during the
        // report has its own, and a disconnect made meanwhile has reset the
        // wait for the next connection (perhaps before this store, so the
        // flag is reset here too when a disconnect began).
        std::lock_guard lock(m_sendMutex);
        if (IsStillWait(token, wait)) {
            m_iRetryOver.store(1);
            if (!IsCurrent(m_iTimerThreadRun, token)) m_iRetryOver.store(0);
        }
    }
    return result;
}

int CBSDSocket::JProcSendBackupData(int32_t token, uint32_t wait, int timeOut) {
    if (m_iConnected.load() == 0) return 0;
    const bool stream = ViewRecord().info.btSocketType == VEM_SOCKET_STREAM;
    int sent = 0;
    {
        std::lock_guard lock(m_sendMutex);
        // Decided before the lock was had: new data (whose large block may
        // have held the lock meanwhile) or an answer has made it needless.
        if (!IsStillDue(token, wait, timeOut)) return 0;
        // Armed before the re-send, for the same reason as in JProcSendData.
        m_stLastTime.store(platform::UtcMillisecondsWithinHour());
        m_iRecvFlag.store(1);
        if (stream) {
            const platform::SocketPtr socket = CurrentSocket();
            sent = socket ? socket->Send(m_pBackupData.get(), static_cast<std::size_t>(m_iBackupLen)).value_or(-1)
                          : -1;
            m_stLastTime.store(platform::UtcMillisecondsWithinHour());
        }
        CountRetry(token, wait);
    }
    if (!stream) return 0;
    return sent != -1 ? CallStateProc(VEM_STATE_RETRY, VEM_TEXT_RETRY) : -1;
}

}  // namespace vem
