// AnswerWait: a client's wait for the answer to the last data it sent, and
// the answer timer's sleep on it.
//
// Everything a wait is lives here under one lock: the sends made (each send's
// wait is its own, known by that count), whether an answer is awaited, when the
// last send, re-send or receipt was, the retries made, whether the host took
// "Retry Over", the last command and parameter, and when the timer plans to
// wake. The lock is a leaf: nothing is called with it held, no socket call and
// no host call, and no other lock is taken under it. So a step the timer
// decided for one send is made only while that send's wait is still the
// current one, and a send never lands between the timer's look and its sleep.
//
// Times are UTC milliseconds within the hour: a send's time-out is measured
// on that clock, and a span that goes negative (the hour has turned) counts as
// the whole time-out. The timer sleeps to the real deadline, not in slices:
// its sleep ends early when the system clock is set.
#pragma once

#include <cstdint>
#include <stop_token>

#include "platform/clock_wait.h"
#include "platform/mutex.h"

namespace vem {

class AnswerWait {
public:
    // The number a send's wait is known by.
    using Wait = uint32_t;

    // What a receive report carries of the last data sent.
    struct LastSent {
        uint8_t command = 0;
        uint16_t param = 0;
    };

    // The host's new data: a wait of its own, armed before its bytes go out
    // (a scale that answers at once would otherwise answer before anyone
    // waits), with its retries and over-flag from 0. Its time-out counts
    // from now: a send that finds room for its bytes at once needs no Sent.
    Wait Arm(uint8_t command, uint16_t param) VEM_EXCLUDES(m_mutex);
    // The bytes of a send or re-send that had to wait for room have gone:
    // its time-out counts from now, so that a block the scale takes long to
    // read is not due at once.
    void Sent() VEM_EXCLUDES(m_mutex);
    // Any bytes from the scale are the answer. Gives what the report carries.
    LastSent Answered() VEM_EXCLUDES(m_mutex);
    // After the answer's report: a timer that sleeps to a deadline nothing
    // awaits any more sleeps on until a change needs it, so that an answered
    // send costs the timer no wake. (Not in Answered: the host has its data
    // first.)
    void LetTimerSleep() VEM_EXCLUDES(m_mutex);
    // A disconnect: the next connection counts its retries from 0 again. The
    // wait itself stays, and is awaited again after the next connect.
    void ResetRetries() VEM_EXCLUDES(m_mutex);

    // The timer's side. timeOut is the timer thread's own, read as it started.

    // One pass of the timer: true when wait (set) is due for OnTimer. Data
    // that awaits no answer has its wait ended here, silently.
    bool Decide(int timeOut, Wait& wait) VEM_EXCLUDES(m_mutex);
    // Sleeps on sleep (the timer thread's own) until the next moment that can
    // change a decision (a deadline, the turn of the hour, a step of the
    // system clock), a change of the wait that needs one, or the stop.
    void SleepUntilNextDecision(int timeOut, const std::stop_token& stop, platform::ClockWait& sleep)
        VEM_EXCLUDES(m_mutex);
    // Wakes the sleeping timer (a stop).
    void Wake() VEM_EXCLUDES(m_mutex);
    // Wakes that very sleeper: a timer thread's stop must reach its own sleep
    // even where a newer timer thread of the endpoint sleeps meanwhile.
    void Wake(platform::ClockWait& sleeper) VEM_EXCLUDES(m_mutex);

    int RetriesMade() const VEM_EXCLUDES(m_mutex);
    // A re-send of wait, if it is still due: armed again before its bytes go
    // out, as a new send is. False when an answer or new data made it needless.
    bool RearmIfStillDue(Wait wait, int timeOut, const std::stop_token& stop) VEM_EXCLUDES(m_mutex);
    // One more retry counted against wait, if it is still the current one and
    // its timer not stopped (a disconnect resets the count for the next connection).
    bool CountRetry(Wait wait, const std::stop_token& stop) VEM_EXCLUDES(m_mutex);
    // The host took "Retry Over" for wait: it is over, unless new data came
    // during the report, or a disconnect began (which reset it for the next).
    void MarkOver(Wait wait, const std::stop_token& stop) VEM_EXCLUDES(m_mutex);

private:
    bool IsDueLocked(int now, int timeOut) const VEM_REQUIRES(m_mutex);
    // The timer's next sleep from now: milliseconds until the next moment
    // that can change its decision, or kForever.
    int PlanLocked(int now, int timeOut) const VEM_REQUIRES(m_mutex);
    // A sleeping timer whose planned wake is later than the deadline of a
    // send stamped at m_stLastTime wakes at that deadline instead.
    void WakeForDeadlineLocked() VEM_REQUIRES(m_mutex);

    // The client names it in the order of its locks, all taken before it.
    friend class CBSDSocket;
    // Before only the clock waits' lock (platform/posix/clock_wait.cpp), which
    // no declaration here can name.
    mutable platform::Mutex m_mutex;
    // The sleeping timer's wait, while it sleeps; woken under m_mutex, so
    // that it is never woken after it went.
    platform::ClockWait* m_sleeper VEM_GUARDED_BY(m_mutex) = nullptr;
    int m_sleeperTimeOut VEM_GUARDED_BY(m_mutex) = 0;  // the sleeping timer's
    Wait m_iSendCount VEM_GUARDED_BY(m_mutex) = 0;
    bool m_iRecvFlag VEM_GUARDED_BY(m_mutex) = false;
    int32_t m_stLastTime VEM_GUARDED_BY(m_mutex) = 0;
    int32_t m_iRetry VEM_GUARDED_BY(m_mutex) = 0;
    bool m_iRetryOver VEM_GUARDED_BY(m_mutex) = false;
    uint8_t m_btLastCommand VEM_GUARDED_BY(m_mutex) = 0;
    uint16_t m_iLastSendParam VEM_GUARDED_BY(m_mutex) = 0;
    // The sleeping timer's planned wake less its time-out: a send stamped
    // before it has a deadline before the wake. INT32_MAX while the timer
    // sleeps for a change alone, or does not sleep.
    int32_t m_wakeLessTimeOut VEM_GUARDED_BY(m_mutex) = INT32_MAX;
};

}  // namespace vem
