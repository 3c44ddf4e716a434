#include "platform/thread.h"

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <new>

#include "platform/failure.h"
#include "platform/immortal.h"
#include "platform/mutex.h"
#include "platform/win32/pause.h"
#include "platform/win32/runtime_end.h"
#include "platform/win32/thread_start.h"
#include "platform/win32/timer_period.h"
#include "platform/win32/winsock.h"
// The linked-in thread runtime's own header: its slot is given back at the end.
#include <pthread.h>

// The linker's name for the first byte of this DLL's image, its headers.
extern "C" unsigned char __ImageBase[];

// The linked-in C++ runtime's own: gives back its reserve for exceptions
// thrown when memory has run out.
namespace __gnu_cxx {
void __freeres() noexcept;
}

namespace vem::platform {

// How a thread leaves, in the normal case and at the library's end.
//
// FreeLibrary runs the end under the loader lock, where no thread can end: a
// thread that exits blocks in ExitThread until the lock is free, and by then
// the library is unmapped. That is safe once the thread is out of library
// code, and fatal while it still returns through it. So every thread, ending
// or not, leaves the same way, without returning through library code: it
// queues ExitThread to itself as an APC, then SignalObjectAndWait(parked,
// itself, alertable) in one step says that it left library code for good and
// enters a kernel wait, which runs ExitThread at once. ExitThread is system
// code: it goes on after the image has gone, waits for the loader lock if the
// end holds it, and then ends the thread as any thread ends, its stack and
// the system's bookkeeping freed. Nothing is ever terminated: TerminateThread
// would leave the thread's stack (the system never frees a terminated
// thread's stack) and skip the runtime's per-thread clean-up.
struct WorkerThread::State {
    HANDLE handle = nullptr;
    // Manual reset: set once the thread runs no more library code; waits take
    // it for the thread's end, which under the loader lock comes only later.
    HANDLE parked = nullptr;
    DWORD id = 0;
    // Set by the thread's first instruction of library code. A thread made
    // just before the end may not have begun: it waits in the loader for the
    // loader lock, and would begin in an unmapped library once the end returns.
    std::atomic<bool> started{false};
    std::function<void()> body;
    // The thread's high-resolution timer for its short pauses (pause.cpp),
    // made on its first pause; closed by the thread itself before it leaves.
    win32::PauseTimer pause;
    // How the thread begins (thread_start.h); null where it begins in the
    // library. Handed to the start code when the end marks it.
    win32::ThreadTicket* ticket = nullptr;
    // The handles go with the last holder: the end may wait on a thread
    // whose WorkerThread has gone.
    ~State() {
        if (handle != nullptr) ::CloseHandle(handle);
        if (parked != nullptr) ::CloseHandle(parked);
        if (ticket != nullptr) ::HeapFree(::GetProcessHeap(), 0, ticket);
    }
};

namespace {

// The stack every library thread reserves, whatever the host's executable
// asks for its own threads (CreateThread with size 0 takes the executable's
// reserve, 2 MiB with mingw's default, 1 MiB with MSVC's): the host then
// decides nothing about how many endpoints fit in a 32-bit address space.
// The library's deepest path, a receive thread in the host's RecvProc with
// its 8 KiB block on the stack, needs a small part of it; the rest is the
// host's callbacks' room. The same figure as the POSIX half.

// Never destroyed: the end may run after static destruction began.
struct Registry {
    Mutex mutex;
    bool ending VEM_GUARDED_BY(mutex) = false;
    // Every thread that may still run library code: a thread leaves the list
    // only once it has parked (the next Start or the end sweeps it out).
    std::list<std::shared_ptr<WorkerThread::State>> threads VEM_GUARDED_BY(mutex);
    // Where a library thread finds its pause timer; TLS_OUT_OF_INDEXES on a
    // system that has no slot left, and the pauses are then plain Sleeps.
    DWORD slot = ::TlsAlloc();
    // Where a thread keeps its count of host calls under way (HostCallDepth),
    // the number itself as the slot's value. TLS_OUT_OF_INDEXES where the
    // process has no slot left: every count reads 0 then, and an unload from
    // inside a callback waits for that callback as for any other.
    DWORD depthSlot = ::TlsAlloc();
    // Where a host's thread keeps the reason of a failed export (KeptFailure),
    // likewise; where there is none, the reason is lost as the export ends.
    DWORD failureSlot = ::TlsAlloc();
    // What a leaving thread waits on while its ExitThread APC runs: never set.
    HANDLE never = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Set by the end: every thread left library code within the bound.
    bool allLeft VEM_GUARDED_BY(mutex) = false;
};

Registry& TheRegistry() { return Immortal<Registry>(); }

bool HasParked(const WorkerThread::State& state) { return ::WaitForSingleObject(state.parked, 0) == WAIT_OBJECT_0; }

// Parked threads are out of library code for good: their entries go, and the
// handles with the last holder.
void SweepParked(Registry& registry) VEM_REQUIRES(registry.mutex) {
    registry.threads.remove_if([](const std::shared_ptr<WorkerThread::State>& state) {
        return state->started.load() && HasParked(*state);
    });
}

// The thread's last call into the system: ExitThread runs as an APC in the
// wait, so the wait never returns and neither does this function. The wait
// is on an event that nothing sets.
// ExitThread takes a DWORD where an APC takes a ULONG_PTR: the same register
// or stack word either way, and 0 either way (through void (*)(), the cast
// that says the types differ on purpose).
[[noreturn]] void LeaveForGood(HANDLE parked, HANDLE never) {
    const auto exitThread = reinterpret_cast<PAPCFUNC>(reinterpret_cast<void (*)()>(&::ExitThread));
    (void)::QueueUserAPC(exitThread, ::GetCurrentThread(), 0);
    (void)::SignalObjectAndWait(parked, never, INFINITE, TRUE);
    // Only if the system ran no APC: parked is set, so straight out.
    ::ExitThread(0);
}

// What the loader would run for this thread and this DLL at the thread's
// exit: the DLL's TLS callbacks with DLL_THREAD_DETACH (the linked-in thread
// runtime frees there what it made for the thread: a duplicate of the
// thread's handle, an event, its records). A thread that leaves while the
// library ends exits only once the DLL has gone, and then nothing would run
// them; so every thread runs them itself as it leaves library code for good.
// They are made to run again (each finds nothing left to free) when the
// thread exits while the DLL is still loaded.
//
// Nothing here may ask the loader (GetModuleHandleEx and the like take the
// loader lock, which the end holds while it waits for this thread): the
// image is found by the linker's own symbol for it.
void RunThreadDetachCallbacks() {
    const unsigned char* const base = __ImageBase;
    const auto module = reinterpret_cast<HMODULE>(const_cast<unsigned char*>(base));
    const auto* const nt =
        reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY& entry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_TLS];
    if (entry.VirtualAddress == 0) return;
    const auto* const tls = reinterpret_cast<const IMAGE_TLS_DIRECTORY*>(base + entry.VirtualAddress);
    // AddressOfCallBacks holds an address, relocated with the image.
    for (auto* callback = reinterpret_cast<PIMAGE_TLS_CALLBACK*>(tls->AddressOfCallBacks);
         callback != nullptr && *callback != nullptr; ++callback)
        (*callback)(module, DLL_THREAD_DETACH, nullptr);
}

// The linked-in thread runtime takes one TLS slot of the process per load
// and never gives it back: about a thousand loads would use up the process's
// slots. It keeps its record of the calling thread there, a record that
// holds, after four words, the thread's handle as pthread_gethandle gives it
// and then the handle of an event: the slot whose value is that record is
// the runtime's. Found on the unloading thread, freed after the runtime's
// records of it went.
DWORD FindRuntimeSlot() {
    struct RecordStart {  // the runtime's record of a thread, as far as needed
        unsigned int valid;
        void* retArg;
        void* func;
        void* clean;
        int nobreak;
        HANDLE handle;
        HANDLE startEvent;
    };
    const auto handle = static_cast<HANDLE>(pthread_gethandle(pthread_self()));
    if (handle == nullptr) return TLS_OUT_OF_INDEXES;
    // TLS_MINIMUM_AVAILABLE and the 1024 expansion slots.
    for (DWORD slot = 0; slot < 64 + 1024; ++slot) {
        void* const value = ::TlsGetValue(slot);
        if (value == nullptr) continue;
        MEMORY_BASIC_INFORMATION region;
        if (::VirtualQuery(value, &region, sizeof region) != sizeof region || region.State != MEM_COMMIT ||
            (region.Protect & (PAGE_READWRITE | PAGE_EXECUTE_READWRITE)) == 0 ||
            static_cast<const char*>(value) + sizeof(RecordStart) >
                static_cast<const char*>(region.BaseAddress) + region.RegionSize)
            continue;
        const auto* const record = static_cast<const RecordStart*>(value);
        if (record->handle == handle && record->startEvent != nullptr) return slot;
    }
    return TLS_OUT_OF_INDEXES;
}

// The thread owns its body: everything the body holds is released before the
// thread parks, so a wait that gives kWaitEnded means all of it has gone.
DWORD WINAPI ThreadMain(void* parameter) {
    (*static_cast<std::shared_ptr<WorkerThread::State>*>(parameter))->started.store(true);
    std::shared_ptr<WorkerThread::State> state(std::move(*static_cast<std::shared_ptr<WorkerThread::State>*>(parameter)));
    delete static_cast<std::shared_ptr<WorkerThread::State>*>(parameter);
    Registry& registry = TheRegistry();
    if (registry.slot != TLS_OUT_OF_INDEXES) (void)::TlsSetValue(registry.slot, &state->pause);
    state->body();
    state->body = nullptr;
    if (registry.slot != TLS_OUT_OF_INDEXES) (void)::TlsSetValue(registry.slot, nullptr);
    state->pause.Close();
    // The registry holds the state until the thread has parked, so parked
    // stays valid after this thread's own reference has gone.
    const HANDLE parked = state->parked;
    state.reset();
    RunThreadDetachCallbacks();
    LeaveForGood(parked, registry.never);
}

// The library's entry from the start code: the ticket carries ThreadMain's parameter.
DWORD WINAPI TicketMain(void* ticket) { return ThreadMain(static_cast<win32::ThreadTicket*>(ticket)->parameter); }

}  // namespace

int HostCallDepth() {
    const DWORD slot = TheRegistry().depthSlot;
    return slot == TLS_OUT_OF_INDEXES ? 0 : static_cast<int>(reinterpret_cast<intptr_t>(::TlsGetValue(slot)));
}

void SetHostCallDepth(int depth) {
    const DWORD slot = TheRegistry().depthSlot;
    if (slot != TLS_OUT_OF_INDEXES) (void)::TlsSetValue(slot, reinterpret_cast<void*>(static_cast<intptr_t>(depth)));
}

int RaiseHostCallDepth() {
    const int depth = HostCallDepth();
    SetHostCallDepth(depth + 1);
    return depth;
}

int KeptFailure() {
    const DWORD slot = TheRegistry().failureSlot;
    return slot == TLS_OUT_OF_INDEXES ? 0 : static_cast<int>(reinterpret_cast<intptr_t>(::TlsGetValue(slot)));
}

void SetKeptFailure(int code) {
    const DWORD slot = TheRegistry().failureSlot;
    if (slot != TLS_OUT_OF_INDEXES) (void)::TlsSetValue(slot, reinterpret_cast<void*>(static_cast<intptr_t>(code)));
}

namespace win32 {

PauseTimer* CurrentThreadPauseTimer() {
    const DWORD slot = TheRegistry().slot;
    return slot == TLS_OUT_OF_INDEXES ? nullptr : static_cast<PauseTimer*>(::TlsGetValue(slot));
}

}  // namespace win32

WorkerThread::WorkerThread(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::shared_ptr<WorkerThread> WorkerThread::Start(std::function<void()> body, int priority) {
    Registry& registry = TheRegistry();
    auto state = std::make_shared<State>();
    state->body = std::move(body);
    state->parked = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (state->parked == nullptr) return nullptr;
    // Before the registry's lock: the trampoline's page may be made here, and
    // making it asks the loader, whose lock the end holds while it takes the
    // registry's; so may the pauses' fallback (timer_period.h), which the
    // starting thread prepares so that the new one never has to.
    win32::PrepareFinePeriod();
    LPTHREAD_START_ROUTINE startCode = nullptr;
    if (void* memory = ::HeapAlloc(::GetProcessHeap(), 0, sizeof(win32::ThreadTicket))) {
        auto* ticket = new (memory) win32::ThreadTicket();
        startCode = win32::ThreadStartCode(*ticket);
        if (startCode != nullptr) {
            ticket->entry = TicketMain;
            state->ticket = ticket;
        } else {
            ::HeapFree(::GetProcessHeap(), 0, memory);
        }
    }
    MutexLock lock(registry.mutex);
    // Once the end has begun no thread is started.
    if (registry.ending) return nullptr;
    SweepParked(registry);
    auto* parameter = new std::shared_ptr<State>(state);
    LPTHREAD_START_ROUTINE start = ThreadMain;
    void* startParameter = parameter;
    if (startCode != nullptr) {
        state->ticket->parameter = parameter;
        start = startCode;
        startParameter = state->ticket;
    }
    // Suspended, so that the priority holds from the body's first instruction.
    // The library's own reserve, not the host executable's default.
    state->handle = ::CreateThread(nullptr, kThreadStackBytes, start, startParameter,
                                   CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION, &state->id);
    if (state->handle == nullptr) {
        delete parameter;
        return nullptr;
    }
    registry.threads.push_back(state);
    (void)::SetThreadPriority(state->handle, priority);
    ::ResumeThread(state->handle);
    lock.Unlock();
    // Start does not wait for the thread to begin: under Wine a begin takes a
    // round trip to the server and the loader lock, tens of milliseconds
    // under load, and the accept thread starts one per scale. A thread that
    // has not begun when the end comes begins in the start code, which ends
    // it there (thread_start.h).
    return std::shared_ptr<WorkerThread>(new WorkerThread(std::move(state)));
}

int WorkerThread::Wait(int timeoutMs) {
    if (IsCurrent()) return kWaitTimedOut;
    const DWORD limit = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
    // A parked thread has ended as far as the library is concerned.
    const HANDLE either[] = {state_->handle, state_->parked};
    switch (::WaitForMultipleObjects(2, either, FALSE, limit)) {
    case WAIT_OBJECT_0:
    case WAIT_OBJECT_0 + 1:
        return kWaitEnded;
    case WAIT_TIMEOUT:
        return kWaitTimedOut;
    default:
        return kWaitFailed;
    }
}

bool WorkerThread::HasEnded() const {
    const HANDLE either[] = {state_->handle, state_->parked};
    const DWORD outcome = ::WaitForMultipleObjects(2, either, FALSE, 0);
    return outcome == WAIT_OBJECT_0 || outcome == WAIT_OBJECT_0 + 1;
}

// A thread that has ended is current to no one, even where its id has been
// handed to a new thread since.
bool WorkerThread::IsCurrent() const { return ::GetCurrentThreadId() == state_->id && !HasEnded(); }

// Never waits: a thread that still runs goes on by itself.
WorkerThread::~WorkerThread() = default;

void BeginWorkerThreadsEnd() {
    Registry& registry = TheRegistry();
    MutexLock lock(registry.mutex);
    registry.ending = true;
}

void EndAllWorkerThreads(int boundMs) {
    Registry& registry = TheRegistry();
    std::list<std::shared_ptr<WorkerThread::State>> threads;
    {
        MutexLock lock(registry.mutex);
        registry.ending = true;
        threads.swap(registry.threads);
    }
    // One deadline for all: they were released together.
    const DWORD start = ::GetTickCount();
    const DWORD self = ::GetCurrentThreadId();
    bool allLeft = true;
    std::list<std::shared_ptr<WorkerThread::State>> kept;
    for (auto& state : threads) {
        if (state->id == self) continue;
        // Not begun yet, and it cannot begin while the loader lock is held:
        // it waits in the loader, and would begin in an unmapped library once
        // the end returns. Its ticket marked, it begins in the start code,
        // which ends it at once without library code, the page kept for it;
        // where it has no ticket, it is suspended for good (its stack
        // stays). Either way, as far as waits go it has left.
        if (!state->started.load()) {
            if (state->ticket == nullptr) {
                (void)::SuspendThread(state->handle);
                ::SetEvent(state->parked);
                continue;
            }
            if (::InterlockedCompareExchange(&state->ticket->state, 2, 0) == 0) {
                state->ticket = nullptr;  // the start code's now, freed there
                win32::KeepThreadStartCode();
                ::SetEvent(state->parked);
                continue;
            }
            // Begun meanwhile: on its way into the library, waited for below.
        }
        const DWORD elapsed = ::GetTickCount() - start;
        const DWORD left = elapsed < static_cast<DWORD>(boundMs) ? static_cast<DWORD>(boundMs) - elapsed : 0;
        const HANDLE either[] = {state->handle, state->parked};
        const DWORD outcome = ::WaitForMultipleObjects(2, either, FALSE, left);
        if (outcome != WAIT_OBJECT_0 && outcome != WAIT_OBJECT_0 + 1) {
            // Still in library code past the bound: what it uses must stay,
            // the start code too if it has not left it yet.
            allLeft = false;
            if (!state->started.load()) win32::KeepThreadStartCode();
            kept.push_back(std::move(state));
        }
    }
    // The parked threads end by themselves once the loader lock is free; what
    // the library kept for them goes now, so that a load after this one
    // starts from nothing.
    threads.clear();
    MutexLock lock(registry.mutex);
    registry.threads.swap(kept);
    // The unloading thread is the host's: what the runtime made for it (a
    // thread that called in) goes with this image, so it is freed now, as
    // the loader would at its exit. Should the end's last steps need any of
    // it again, the runtime makes it afresh.
    const DWORD runtimeSlot = FindRuntimeSlot();
    RunThreadDetachCallbacks();
    if (allLeft && runtimeSlot != TLS_OUT_OF_INDEXES) (void)::TlsFree(runtimeSlot);
    registry.allLeft = allLeft;
    if (allLeft) {
        if (registry.slot != TLS_OUT_OF_INDEXES) (void)::TlsFree(registry.slot);
        registry.slot = TLS_OUT_OF_INDEXES;
        if (registry.depthSlot != TLS_OUT_OF_INDEXES) (void)::TlsFree(registry.depthSlot);
        registry.depthSlot = TLS_OUT_OF_INDEXES;
        if (registry.failureSlot != TLS_OUT_OF_INDEXES) (void)::TlsFree(registry.failureSlot);
        registry.failureSlot = TLS_OUT_OF_INDEXES;
        // A thread still in the wait holds the event itself, not the handle.
        if (registry.never != nullptr) ::CloseHandle(registry.never);
        registry.never = nullptr;
    }
}

namespace win32 {

void FreeRuntimeReserve() {
    Registry& registry = TheRegistry();
    {
        MutexLock lock(registry.mutex);
        // A thread still in library code might yet throw with memory gone.
        if (!registry.allLeft) return;
    }
    // The C++ runtime sets aside about 72 KiB (64-bit; 19 KiB 32-bit) at
    // load for exceptions thrown when memory runs out, and frees it at no
    // unload: each load and unload left it in the heap.
    __gnu_cxx::__freeres();
}

}  // namespace win32

}  // namespace vem::platform
