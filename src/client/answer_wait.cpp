#include "client/answer_wait.h"

#include <algorithm>

#include "platform/clock.h"
#include "vemtcpip.h"

namespace vem {

namespace {

constexpr int kHourMs = 3600000;
constexpr int kPollMs = 1;

bool AwaitsNoAnswer(uint8_t command) {
    return command == VEM_COMMAND_NO_ANSWER_E || command == VEM_COMMAND_NO_ANSWER_H;
}

}  // namespace

AnswerWait::Wait AnswerWait::Arm(uint8_t command, uint16_t param) {
    // Read before the lock: the timer's look at the wait waits no longer for it.
    const int32_t armedAt = platform::UtcMillisecondsWithinHour();
    platform::MutexLock lock(m_mutex);
    m_btLastCommand = command;
    m_iLastSendParam = param;
    m_iRetry = 0;
    m_iRetryOver = false;
    m_stLastTime = armedAt;
    m_iRecvFlag = true;
    WakeForDeadlineLocked();
    return ++m_iSendCount;
}

void AnswerWait::Sent() {
    platform::MutexLock lock(m_mutex);
    m_stLastTime = platform::UtcMillisecondsWithinHour();
    WakeForDeadlineLocked();
}

AnswerWait::LastSent AnswerWait::Answered() {
    platform::MutexLock lock(m_mutex);
    m_stLastTime = platform::UtcMillisecondsWithinHour();
    m_iRecvFlag = false;
    return LastSent{m_btLastCommand, m_iLastSendParam};
}

void AnswerWait::LetTimerSleep() {
    platform::MutexLock lock(m_mutex);
    if (m_sleeper == nullptr || m_wakeLessTimeOut == INT32_MAX) return;  // no planned wake
    if (PlanLocked(platform::UtcMillisecondsWithinHour(), m_sleeperTimeOut) != platform::ClockWait::kForever) return;
    m_wakeLessTimeOut = INT32_MAX;
    m_sleeper->MoveDeadline(platform::ClockWait::kForever);
}

void AnswerWait::ResetRetries() {
    platform::MutexLock lock(m_mutex);
    m_iRetry = 0;
    m_iRetryOver = false;
}

bool AnswerWait::IsDueLocked(int now, int timeOut) const {
    if (!m_iRecvFlag) return false;
    const int elapsed = now - m_stLastTime;
    return elapsed < 0 || elapsed >= timeOut;
}

bool AnswerWait::Decide(int timeOut, Wait& wait) {
    platform::MutexLock lock(m_mutex);
    if (!IsDueLocked(platform::UtcMillisecondsWithinHour(), timeOut)) return false;
    if (AwaitsNoAnswer(m_btLastCommand)) {
        m_iRecvFlag = false;  // the wait ends without re-send and without report
        return false;
    }
    if (m_iRetryOver) return false;
    wait = m_iSendCount;
    return true;
}

int AnswerWait::PlanLocked(int now, int timeOut) const {
    const bool decisionPending = m_iRecvFlag && (AwaitsNoAnswer(m_btLastCommand) || !m_iRetryOver);
    if (!decisionPending) return platform::ClockWait::kForever;
    const int elapsed = now - m_stLastTime;
    // Still due after this pass (the host answered 0 to "Retry Over", or
    // there are no retries to make): decide again on every millisecond, as
    // a poll would. Else the wait also ends at the turn of the hour, where
    // the elapsed time goes negative and counts as the whole time-out.
    return (elapsed < 0 || elapsed >= timeOut) ? kPollMs : std::min(timeOut - elapsed, kHourMs - now);
}

void AnswerWait::SleepUntilNextDecision(int timeOut, const std::stop_token& stop, platform::ClockWait& sleep) {
    platform::MutexLock lock(m_mutex);
    // Checked under the lock that Wake takes: a stop is never missed between
    // this look and the sleep (a wake after the lock is let go ends the sleep
    // at once).
    if (stop.stop_requested()) return;
    const int now = platform::UtcMillisecondsWithinHour();
    const int waitMs = PlanLocked(now, timeOut);
    if (waitMs != platform::ClockWait::kForever) m_wakeLessTimeOut = now + waitMs - timeOut;
    // Armed and named under the lock, so that a wake (made under it) never
    // comes before the deadline it is to cut short.
    sleep.Arm(waitMs);
    m_sleeper = &sleep;
    m_sleeperTimeOut = timeOut;
    lock.Unlock();
    sleep.Wait();
    lock.Lock();
    // A newer timer thread may sleep meanwhile: its plan stays.
    if (m_sleeper != &sleep) return;
    m_sleeper = nullptr;
    m_wakeLessTimeOut = INT32_MAX;
}

void AnswerWait::Wake() {
    platform::MutexLock lock(m_mutex);
    if (m_sleeper != nullptr) m_sleeper->Wake();
}

void AnswerWait::Wake(platform::ClockWait& sleeper) {
    platform::MutexLock lock(m_mutex);
    sleeper.Wake();
}

void AnswerWait::WakeForDeadlineLocked() {
    if (m_sleeper == nullptr || m_stLastTime >= m_wakeLessTimeOut) return;
    // Not woken to plan anew, which would take a processor from the send
    // under way for every send: the sleep is given the plan the timer would
    // make now, and wakes when that comes.
    const int now = platform::UtcMillisecondsWithinHour();
    const int waitMs = PlanLocked(now, m_sleeperTimeOut);
    if (waitMs == platform::ClockWait::kForever) return;  // nothing to decide: the plan stays
    m_wakeLessTimeOut = now + waitMs - m_sleeperTimeOut;
    m_sleeper->MoveDeadline(waitMs);
}

int AnswerWait::RetriesMade() const {
    platform::MutexLock lock(m_mutex);
    return m_iRetry;
}

bool AnswerWait::RearmIfStillDue(Wait wait, int timeOut, const std::stop_token& stop) {
    platform::MutexLock lock(m_mutex);
    if (stop.stop_requested() || m_iSendCount != wait) return false;
    if (!IsDueLocked(platform::UtcMillisecondsWithinHour(), timeOut)) return false;
    m_stLastTime = platform::UtcMillisecondsWithinHour();
    m_iRecvFlag = true;
    return true;
}

bool AnswerWait::CountRetry(Wait wait, const std::stop_token& stop) {
    platform::MutexLock lock(m_mutex);
    // A disconnect requests the stop before it resets the count, so a count
    // that sees no stop here is made before that reset, never after it.
    if (stop.stop_requested() || m_iSendCount != wait) return false;
    ++m_iRetry;
    return true;
}

void AnswerWait::MarkOver(Wait wait, const std::stop_token& stop) {
    platform::MutexLock lock(m_mutex);
    if (!stop.stop_requested() && m_iSendCount == wait) m_iRetryOver = true;
}

}  // namespace vem
