// The client endpoint's sending: the kept copy, the answer timer, the re-sends.
//
// One send is on the wire at a time: a host's send and the timer's re-send of
// the kept copy each hold m_sendMutex across the socket send, so neither is
// mixed into the other on a scale that reads slowly. A host's second send
// waits for the first, as a socket send does; the timer never waits: a
// re-send due while the wire is busy is skipped and counted as its retry. A
// send's time-out counts from when its bytes have gone, so a block that goes
// out whole within its time-out is re-sent as it always was. The reports
// ("SendData", "Retry", "Retry Over") are made after the lock is let go.
//
// Each send's wait is its own (AnswerWait): the timer learns which send's
// wait it found due, and every step it takes on it (a re-send, a retry
// counted, the over-flag) is made only while that is still the current one.
// Data sent while "Retry Over" is being reported for earlier data is
// therefore re-sent and reported over in its own time.
#include <algorithm>
#include <new>

#include "client/bsd_socket.h"
#include "platform/debug_output.h"
#include "platform/failure.h"
#include "platform/hot_path.h"

namespace vem {

namespace {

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

VEM_HOT_PATH int CBSDSocket::JProcSendData(DATA_INFO data) {
    platform::DebugOutput("\nCBSDSocket JProcSendData");
    const uint8_t command = data.btCommand;
    const std::size_t length = command == VEM_COMMAND_LONG ? data.dwLength : data.wLength;
    const auto* bytes = static_cast<const uint8_t*>(data.pData);
    // Bytes at a null pointer cannot be read: there is nothing to send, keep
    // or await an answer for, and no re-send of bytes that were never read.
    if (bytes == nullptr && length != 0) {
        platform::KeepFailure(platform::SocketError{platform::SocketErrc::Fault, 0});
        return -1;
    }
    if (m_iConnected.load() == 0) return 0;

    const bool small = length <= kSmallBackup;
    // A large block is copied before the lock is taken, so that copying it holds up no re-send.
    Backup copy = small ? nullptr : CopyOf(bytes, length);

    int result;
    RecordView report;
    {
        platform::MutexLock lock(m_sendMutex);
        // Armed first: a re-send that finds the wire busy from here on finds
        // this wait, not the one it replaces.
        m_wait.Arm(command, data.wParam);
        if (small && length != 0) std::copy_n(bytes, length, m_smallBackup);
        m_iBackupLen = small || copy ? static_cast<int>(length) : 0;
        copy.swap(m_pBackupData);  // the old copy goes after the lock
        // The whole block in one send. One that found room at once went out
        // within microseconds of its arm, whose time stands.
        bool waited = false;
        const platform::Result<int> sent =
            m_sendSocket ? m_sendSocket->Send(bytes, length, &waited)
                         : platform::Result<int>(platform::SocketError{platform::SocketErrc::NotConnected, 0});
        if (waited) m_wait.Sent();
        result = sent.value_or(-1);
        // Kept before the report, which the host's callback may follow with calls of its own.
        if (!sent) platform::KeepFailure(sent.error());
        // The record as it is at this send, copied only when it changed.
        m_sendView.Refresh(m_record);
        report = m_sendView.Get();
    }
    copy.reset();
    ReportState(report, VEM_STATE_SEND_DATA, VEM_TEXT_SEND_DATA);
    return result;
}

void CBSDSocket::TimerThreadProc(const std::stop_token& stop, int timeOut) {
    // timeOut was read once, as the timer was told to begin: a later SetTimeOut serves the next timer thread.
    if (timeOut == 0 || stop.stop_requested()) return;
    platform::ClockWait sleep;
    const std::stop_callback wake(stop, [this, &sleep] { m_wait.Wake(sleep); });
    do {
        AnswerWait::Wait wait = 0;
        if (m_wait.Decide(timeOut, wait) && !stop.stop_requested()) OnTimer(stop, wait, timeOut);
        // The timer thread ends when the endpoint is no longer connected.
        if (m_iConnected.load() == 0) return;
        // Instead of a pass every millisecond: sleep until the next moment that
        // can change a decision, or until a send or the stop needs one.
        m_wait.SleepUntilNextDecision(timeOut, stop, sleep);
    } while (!stop.stop_requested());
}

int CBSDSocket::OnTimer(const std::stop_token& stop, AnswerWait::Wait wait, int timeOut) {
    const int retryCount = GetRetryCount();
    if (retryCount == 0) return 0;
    // Reconnect only for the endpoint's current timer: a disconnect that has
    // already stopped this thread must not be undone behind the host's back.
    if (m_iConnected.load() == 0 && !stop.stop_requested()) Reconnect();
    if (m_wait.RetriesMade() < retryCount) {
        if (m_iConnected.load() == 1)
            JProcSendBackupData(stop, wait, timeOut);  // counts the retry it makes
        else
            m_wait.CountRetry(wait, stop);
        return 0;
    }
    if (!m_wait.CountRetry(wait, stop)) return 0;  // new data has a wait of its own
    const int result = CallStateProc(VEM_STATE_RETRY_OVER, VEM_TEXT_RETRY_OVER);
    // Only the wait it was reported for is over: data sent during the report
    // has its own, and a disconnect made meanwhile has reset the wait for the next connection.
    if (result != 0) m_wait.MarkOver(wait, stop);
    return result;
}

int CBSDSocket::JProcSendBackupData(const std::stop_token& stop, AnswerWait::Wait wait, int timeOut) {
    if (m_iConnected.load() == 0) return 0;
    const bool stream = ViewRecord().info.btSocketType == VEM_SOCKET_STREAM;
    if (!m_sendMutex.try_lock()) {
        // The wire is busy with a send that may never end (a scale that
        // stopped reading). Queued behind it, the re-send would keep the timer
        // from its schedule, and the host would hear nothing: it is skipped,
        // counted as its retry and reported, so that "Retry" and "Retry Over"
        // come on time and the host may Disconnect, which frees the sender.
        if (!m_wait.RearmIfStillDue(wait, timeOut, stop)) return 0;
        m_wait.CountRetry(wait, stop);
        return stream ? CallStateProc(VEM_STATE_RETRY, VEM_TEXT_RETRY) : 0;
    }
    // Decided before the lock was had: an answer, or new data, has made it
    // needless. Armed again before the re-send, for the same reason as a new send.
    if (!m_wait.RearmIfStillDue(wait, timeOut, stop)) {
        m_sendMutex.unlock();
        return 0;
    }
    int sent = 0;
    if (stream) {
        sent = m_sendSocket ? m_sendSocket->Send(BackupBytes(), static_cast<std::size_t>(m_iBackupLen)).value_or(-1)
                            : -1;
        m_wait.Sent();
    }
    m_wait.CountRetry(wait, stop);
    m_sendMutex.unlock();
    if (!stream) return 0;
    return sent != -1 ? CallStateProc(VEM_STATE_RETRY, VEM_TEXT_RETRY) : -1;
}

}  // namespace vem
