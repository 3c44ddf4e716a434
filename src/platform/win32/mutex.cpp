// The Win32 halves of platform::Mutex and platform::CondVar (mutex.h).
#include "platform/mutex.h"

#include <cstdint>

#include "platform/win32/winsock.h"

namespace vem::platform {

namespace {

static_assert(sizeof(win32::SlimLock) == sizeof(SRWLOCK) && sizeof(win32::SlimCondition) == sizeof(CONDITION_VARIABLE));

PSRWLOCK System(win32::SlimLock& lock) { return reinterpret_cast<PSRWLOCK>(&lock.word); }
PCONDITION_VARIABLE System(win32::SlimCondition& condition) {
    return reinterpret_cast<PCONDITION_VARIABLE>(&condition.word);
}

// Where a contended mutex's waiters sleep, shared by the mutexes whose
// addresses fall on it: all zero, so nothing is made at load nor freed at the
// end. A mutex's unlock wakes every sleeper of its place (some may wait for
// another mutex: they find theirs still held and sleep again).
struct Sleepers {
    win32::SlimLock lock;
    win32::SlimCondition freed;
};
constexpr std::size_t kPlaces = 64;
Sleepers places[kPlaces];

Sleepers& PlaceOf(const void* mutex) {
    const auto address = reinterpret_cast<std::uintptr_t>(mutex);
    return places[(address >> 4 ^ address >> 10) % kPlaces];
}

}  // namespace

void Mutex::LockContended() {
    Sleepers& place = PlaceOf(this);
    ::AcquireSRWLockExclusive(System(place.lock));
    // Marked as waited for under the place's lock: an unlock in between takes
    // that lock before it wakes, so its wake finds this thread asleep.
    while (m_state.exchange(2, std::memory_order_acquire) != 0)
        (void)::SleepConditionVariableSRW(System(place.freed), System(place.lock), INFINITE, 0);
    ::ReleaseSRWLockExclusive(System(place.lock));
}

void Mutex::WakeWaiter() {
    // The mutex is free and may be gone already: only its address is used.
    Sleepers& place = PlaceOf(this);
    ::AcquireSRWLockExclusive(System(place.lock));
    ::ReleaseSRWLockExclusive(System(place.lock));
    ::WakeAllConditionVariable(System(place.freed));
}

bool CondVar::WaitMs(Mutex& mutex, unsigned long ms) {
    ::AcquireSRWLockExclusive(System(m_lock));
    const unsigned long seen = m_generation;
    // Let go only once the generation is read under m_lock: a notification
    // that follows a change made under the mutex comes after this, and finds
    // this thread asleep or the generation changed.
    mutex.unlock();
    bool notified = true;
    // One sleep: a wake for no reason is a condition variable's right, and
    // every caller checks what it waits for.
    if (!::SleepConditionVariableSRW(System(m_changed), System(m_lock), ms == kForeverMs ? INFINITE : ms, 0) &&
        ::GetLastError() == ERROR_TIMEOUT)
        notified = m_generation != seen;
    ::ReleaseSRWLockExclusive(System(m_lock));
    mutex.lock();
    return notified;
}

void CondVar::Notify(bool all) {
    ::AcquireSRWLockExclusive(System(m_lock));
    ++m_generation;
    // Woken under the lock: a waiter that returns and lets this CondVar go
    // can do so only once the lock is given back, the last touch here.
    if (all)
        ::WakeAllConditionVariable(System(m_changed));
    else
        ::WakeConditionVariable(System(m_changed));
    ::ReleaseSRWLockExclusive(System(m_lock));
}

}  // namespace vem::platform
