// Worker threads with a priority, a timed wait and a non-blocking release.
//
// There is no forced end: a thread that must stop is told so by its owner
// (run flag, socket shut down) and, if it does not end within the owner's
// bounded wait, is simply let go. Its body holds what it uses alive by itself.
//
// A thread whose body has returned is reaped by the platform, never by its
// owner: dropping the last WorkerThread of an ended or a running thread hands
// it over, and nothing but the library's end ever waits for a join.
//
// The library's end is the one moment that waits for every thread, let go or
// not (EndAllWorkerThreads): its code is about to be unmapped, and no thread
// may be left to return into it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>

#include "platform/clock.h"

namespace vem::platform {

// Windows' thread priorities, by value.
constexpr int kPriorityNormal = 0;
constexpr int kPriorityHighest = 2;

// Results of Wait, as WaitForSingleObject gives them.
constexpr int kWaitEnded = 0;
constexpr int kWaitTimedOut = 258;
constexpr int kWaitFailed = -1;
constexpr int kWaitForever = -1;

// The stack every library thread reserves, whatever the host's executable
// asks for its own threads: the host then decides nothing about how many
// endpoints fit in its address space. 1 MiB, the system's default on
// Windows, which hosts' callbacks were written for: a RecvProc or StateProc
// may keep as much on the stack on a library thread as on a thread of its
// own. The library's own deepest path (a receive thread in the host's
// RecvProc, with its 8 KiB block on the stack) takes 24 KiB of it,
// thread-local storage and guard page included. A reservation: Linux and
// Windows commit a stack's pages only as they are touched.
constexpr std::size_t kThreadStackBytes = 1024 * 1024;

class WorkerThread {
public:
    // Starts body at once; null when no thread can be started (the caller
    // then undoes what it began: nothing may stay half-started). A priority
    // the system refuses is not an error. Never waits for another thread, so
    // it may be called with any lock held.
    static std::shared_ptr<WorkerThread> Start(std::function<void()> body, int priority);

    // Waits up to timeoutMs (kWaitForever: no limit) for the body to return:
    // kWaitEnded, or kWaitTimedOut while it runs. A thread never waits for
    // itself: called on the thread itself it answers kWaitTimedOut at once.
    int Wait(int timeoutMs);
    bool HasEnded() const;
    // True when called on this thread.
    bool IsCurrent() const;

    // Never blocks: a thread that still runs is let go and ends by itself;
    // an ended one goes to the platform's reaper.
    ~WorkerThread();

    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    struct State;

private:
    explicit WorkerThread(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

using ThreadPtr = std::shared_ptr<WorkerThread>;

// One deadline for all, for threads that were told to stop together; null
// entries are skipped.
inline void WaitForAll(std::span<const ThreadPtr> threads, int timeoutMs) {
    const uint32_t start = TickCountMs();
    for (const auto& thread : threads) {
        if (!thread) continue;
        const int elapsed = static_cast<int>(TickCountMs() - start);
        thread->Wait(elapsed < timeoutMs ? timeoutMs - elapsed : 0);
    }
}

// The library's end begins, before any thread is released: from here on
// Start refuses, and on Win32 a thread that ends parks (see win32/thread.cpp).
void BeginWorkerThreadsEnd();
// The library's end, once its threads have been released (flags cleared,
// sockets shut down, no host callback running). From here on Start refuses.
// Returns once no worker thread but the calling one can run library code
// again: POSIX joins every thread; Win32, under the loader lock where no
// thread can end, waits up to boundMs for each thread to park for good in a
// kernel wait (see win32/thread.cpp) and ends the parked ones there.
void EndAllWorkerThreads(int boundMs);
// This thread's count of the host calls it is inside (the gate's, which
// nests: a callback may call an export that reports again). POSIX: a
// thread_local. Win32: a TLS slot of the library's own, for a thread_local
// there is the compiler's emulation, which makes a key of the linked-in
// thread runtime and with it system objects that no unload gives back.
int HostCallDepth();
void SetHostCallDepth(int depth);
// The depth before, and one more from now on.
int RaiseHostCallDepth();

// Around fork() (POSIX, from pthread_atfork). BeforeFork holds the thread
// registry, so that the child never inherits it half-changed; AfterFork lets
// it go and, in the child, first forgets every thread: none of them exists
// there, so none is ever joined or waited for in it (Wait answers "ended").
void BeforeFork();
void AfterFork(bool inChild);

}  // namespace vem::platform
