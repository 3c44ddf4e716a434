// A mutex, its scoped lock and a condition variable that Clang's
// thread-safety analysis can follow (-Wthread-safety -Wthread-safety-beta):
// a field marked VEM_GUARDED_BY(m) is touched only with m held, a function
// marked VEM_REQUIRES(m) is called only with it held, VEM_EXCLUDES(m) only
// without it, and VEM_ACQUIRED_AFTER states the order in which two locks are
// taken. Other compilers see no attributes.
//
// Underneath: the library's own lock word, taken and left without a call
// (every send and report passes several locks); a contended lock's waiters
// sleep on the kernel's futex on Linux, and on the system's slim
// reader/writer lock and condition variable (Vista's) on Win32. Not the C++
// runtime's: on Win32 the linked-in thread runtime's mutex allocates on first
// use and makes an event on first contention, and std::mutex never gives
// either back (its destructor does nothing where a static initializer
// exists), nor does anything in an object that is never destroyed; so every
// load and unload, and every endpoint that came and went, left memory and
// handles behind. These need neither: nothing to make, nothing to free.
//
// ThreadSanitizer cannot see a lock made of an atomic word and futexes: it is
// told of every lock and unlock (as Abseil's Mutex tells it), and so checks
// what the locks guard and reports two locks taken in opposite orders, as it
// does for the system's mutexes.
//
// docs/concurrency.md lists every lock of the library and their order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#if defined(__SANITIZE_THREAD__)
#define VEM_TSAN_MUTEX 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VEM_TSAN_MUTEX 1
#endif
#endif
#if defined(VEM_TSAN_MUTEX)
#include <sanitizer/tsan_interface.h>
#define VEM_TSAN_MUTEX_TELL(call) call
#else
#define VEM_TSAN_MUTEX_TELL(call)
#endif

#if defined(__clang__)
#define VEM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VEM_THREAD_ANNOTATION(x)
#endif

#define VEM_CAPABILITY(x) VEM_THREAD_ANNOTATION(capability(x))
#define VEM_SCOPED_CAPABILITY VEM_THREAD_ANNOTATION(scoped_lockable)
#define VEM_GUARDED_BY(x) VEM_THREAD_ANNOTATION(guarded_by(x))
#define VEM_PT_GUARDED_BY(x) VEM_THREAD_ANNOTATION(pt_guarded_by(x))
#define VEM_ACQUIRED_BEFORE(...) VEM_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define VEM_ACQUIRED_AFTER(...) VEM_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define VEM_REQUIRES(...) VEM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VEM_EXCLUDES(...) VEM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VEM_ACQUIRE(...) VEM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VEM_RELEASE(...) VEM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VEM_TRY_ACQUIRE(...) VEM_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VEM_RETURN_CAPABILITY(x) VEM_THREAD_ANNOTATION(lock_returned(x))
#define VEM_NO_THREAD_SAFETY_ANALYSIS VEM_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace vem::platform {

#if defined(_WIN32)
namespace win32 {

// The system's slim lock and condition variable, by their size (a pointer,
// zero when free), so that no system header is needed here; win32/mutex.cpp
// hands them to the system.
struct SlimLock {
    void* word = nullptr;
};
struct SlimCondition {
    void* word = nullptr;
};

}  // namespace win32
#endif

class VEM_CAPABILITY("mutex") Mutex {
public:
#if defined(VEM_TSAN_MUTEX)
    Mutex() { __tsan_mutex_create(this, 0); }
    ~Mutex() { __tsan_mutex_destroy(this, 0); }
#else
    Mutex() = default;
#endif
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // 0 free, 1 held, 2 held and perhaps waited for. Only a contended lock
    // reaches the platform's half (posix/mutex.cpp, win32/mutex.cpp), where
    // waiters sleep. An unlock touches nothing of the mutex once it is free (a wake
    // names only its address), so the mutex may go the moment another thread
    // has taken and left it.
    void lock() VEM_ACQUIRE() {
        VEM_TSAN_MUTEX_TELL(__tsan_mutex_pre_lock(this, 0));
        int32_t expected = 0;
        if (!m_state.compare_exchange_strong(expected, 1, std::memory_order_acquire)) LockContended();
        VEM_TSAN_MUTEX_TELL(__tsan_mutex_post_lock(this, 0, 0));
    }
    void unlock() VEM_RELEASE() {
        VEM_TSAN_MUTEX_TELL(__tsan_mutex_pre_unlock(this, 0));
        if (m_state.exchange(0, std::memory_order_release) == 2) WakeWaiter();
        // Names the address only, as the wake does.
        VEM_TSAN_MUTEX_TELL(__tsan_mutex_post_unlock(this, 0));
    }
    // A plain compare-and-swap (the slim lock's own try needs Windows 7).
    bool try_lock() VEM_TRY_ACQUIRE(true) {
        VEM_TSAN_MUTEX_TELL(__tsan_mutex_pre_lock(this, __tsan_mutex_try_lock));
        int32_t expected = 0;
        const bool taken = m_state.compare_exchange_strong(expected, 1, std::memory_order_acquire);
        VEM_TSAN_MUTEX_TELL(__tsan_mutex_post_lock(
            this, __tsan_mutex_try_lock | (taken ? 0u : __tsan_mutex_try_lock_failed), 0));
        return taken;
    }

private:
    void LockContended();
    void WakeWaiter();
    // 32 bits: the word the Linux kernel's futex sleeps on.
    std::atomic<int32_t> m_state{0};
};

// Holds a Mutex for its scope; Unlock and Lock let it go and take it back
// inside that scope (to call the host, or to wait, without it).
class VEM_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) VEM_ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
    ~MutexLock() VEM_RELEASE() {
        if (m_held) m_mutex.unlock();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void Unlock() VEM_RELEASE() {
        m_mutex.unlock();
        m_held = false;
    }
    void Lock() VEM_ACQUIRE() {
        m_mutex.lock();
        m_held = true;
    }

private:
    Mutex& m_mutex;
    bool m_held = true;
};

// A condition variable over Mutex. The analysis sees the mutex held across
// the wait, as it is on return.
#if defined(_WIN32)
class CondVar {
public:
    void Wait(Mutex& mutex) VEM_REQUIRES(mutex) { (void)WaitMs(mutex, kForeverMs); }
    // False when the deadline passed first (the mutex is held either way).
    template <typename Clock, typename Duration>
    bool WaitUntil(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline)
        VEM_REQUIRES(mutex) {
        const auto now = Clock::now();
        if (now >= deadline) return false;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        (void)WaitMs(mutex, left >= kForeverMs ? kForeverMs - 1 : static_cast<unsigned long>(left));
        // As std::condition_variable says it: woken before the deadline or not.
        return Clock::now() < deadline;
    }
    template <typename Rep, typename Period>
    bool WaitFor(Mutex& mutex, const std::chrono::duration<Rep, Period>& timeout) VEM_REQUIRES(mutex) {
        return WaitUntil(mutex, std::chrono::steady_clock::now() + timeout);
    }
    void NotifyOne() { Notify(false); }
    void NotifyAll() { Notify(true); }

private:
    static constexpr unsigned long kForeverMs = 0xFFFFFFFFul;  // INFINITE
    // Lets the mutex go, sleeps until notified (or ms passed, or for no
    // reason, as condition variables may), takes the mutex back.
    bool WaitMs(Mutex& mutex, unsigned long ms) VEM_REQUIRES(mutex);
    void Notify(bool all);
    // A notification is a new generation: a waiter that saw the old one
    // before it let the mutex go sleeps until it changes.
    unsigned long m_generation = 0;
    win32::SlimLock m_lock;  // guards m_generation
    win32::SlimCondition m_changed;
};
#else
class CondVar {
public:
    void Wait(Mutex& mutex) VEM_REQUIRES(mutex) { (void)WaitNs(mutex, kForeverNs); }
    // False when the deadline passed first (the mutex is held either way).
    template <typename Clock, typename Duration>
    bool WaitUntil(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline)
        VEM_REQUIRES(mutex) {
        const auto now = Clock::now();
        if (now >= deadline) return false;
        const auto left = std::chrono::ceil<std::chrono::nanoseconds>(deadline - now).count();
        (void)WaitNs(mutex, left);
        // As std::condition_variable says it: woken before the deadline or not.
        return Clock::now() < deadline;
    }
    template <typename Rep, typename Period>
    bool WaitFor(Mutex& mutex, const std::chrono::duration<Rep, Period>& timeout) VEM_REQUIRES(mutex) {
        return WaitUntil(mutex, std::chrono::steady_clock::now() + timeout);
    }
    void NotifyOne() { Notify(false); }
    void NotifyAll() { Notify(true); }

private:
    static constexpr int64_t kForeverNs = -1;
    // Lets the mutex go, sleeps until notified (or ns passed, or for no
    // reason, as condition variables may), takes the mutex back.
    void WaitNs(Mutex& mutex, int64_t ns) VEM_REQUIRES(mutex);
    void Notify(bool all);
    // A notification is a new generation: a waiter that read the old one
    // before it let the mutex go sleeps only while it is still the same.
    std::atomic<uint32_t> m_generation{0};
};
#endif

}  // namespace vem::platform
