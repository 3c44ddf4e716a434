// The Linux halves of platform::Mutex and platform::CondVar (mutex.h): their
// sleepers wait on the kernel's futex, private to the process.
#include "platform/mutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

namespace vem::platform {

namespace {

static_assert(sizeof(std::atomic<int32_t>) == 4 && sizeof(std::atomic<uint32_t>) == 4);

// Sleeps while the word still reads expected, up to ns (for ever when
// negative); a wake, a change of the word, a signal or the time end it.
template <typename Word>
void FutexWait(std::atomic<Word>& word, Word expected, int64_t ns) {
    timespec left{};
    if (ns >= 0) {
        left.tv_sec = static_cast<time_t>(ns / 1000000000);
        left.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    (void)::syscall(SYS_futex, reinterpret_cast<Word*>(&word), FUTEX_WAIT_PRIVATE, expected,
                    ns >= 0 ? &left : nullptr, nullptr, 0);
}

// Only the word's address is named: the word may be gone already.
template <typename Word>
void FutexWake(std::atomic<Word>& word, int count) {
    (void)::syscall(SYS_futex, reinterpret_cast<Word*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

}  // namespace

void Mutex::LockContended() {
    // Marked as waited for before each sleep, so that the unlock that frees
    // it wakes a sleeper; taken when the mark found it free.
    while (m_state.exchange(2, std::memory_order_acquire) != 0) FutexWait<int32_t>(m_state, 2, -1);
}

void Mutex::WakeWaiter() { FutexWake(m_state, 1); }

void CondVar::WaitNs(Mutex& mutex, int64_t ns) {
    // Read while the mutex is held: a notification that follows a change made
    // under it comes after this read, and the sleep below sees the new
    // generation or is woken by it.
    const uint32_t seen = m_generation.load(std::memory_order_acquire);
    mutex.unlock();
    // One sleep: a wake for no reason is a condition variable's right, and
    // every caller checks what it waits for.
    FutexWait(m_generation, seen, ns);
    mutex.lock();
}

void CondVar::Notify(bool all) {
    m_generation.fetch_add(1, std::memory_order_acq_rel);
    FutexWake(m_generation, all ? INT_MAX : 1);
}

}  // namespace vem::platform
