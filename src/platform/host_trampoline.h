// The way the library calls the host when it may be unloaded meanwhile.
//
// A host may unload the library while one of its callbacks runs and holds on
// to something the unloading thread has (a lock, an interpreter's lock, the
// loader's lock): the end cannot wait for such a callback without a bound,
// and once it stops waiting the library's image goes, with the callback's
// return address in it. So the host is called from a few instructions in a
// page of their own, outside the library's image, kept for as long as a call
// may come back to it (assembled with the library and copied there with
// their unwind information: trampoline_page.h). When the callback returns there, the trampoline
// either gives the thread back to the library (which is then still there and
// waits for it) or, if the end has let go of the callbacks still in the
// host, ends the thread on the spot (a bare thread exit) without a single
// instruction of the library.
//
// The word counts the calls in the host; its top bit says the end has let go
// of them. The library's gate increments it before a call; the trampoline
// takes its own call off again as it returns. Where the platform has no
// trampoline (Available false), CallHost calls directly and the gate takes
// the call off itself; the end then has to wait for every callback (Win32
// keeps the library loaded instead, so that FreeLibrary never runs the end).
#pragma once

#include <atomic>
#include <cstdint>

#include "vemtcpip.h"

namespace vem::platform {

constexpr uint32_t kCallsLetGo = 0x80000000u;

// The word of this library instance; in the trampoline's page where there is one.
std::atomic<uint32_t>& HostCallWord();
bool TrampolineAvailable();
// proc(record) through the trampoline where there is one. takenOff is set
// once it returned through the trampoline: the call is off the word then
// (without one, the caller takes it off); a thread let go by the end never
// returns from it. The host's exceptions and a forced unwind pass through
// (the trampoline has unwind information of its own) and leave the call on it.
int CallHost(int(VEMTCPIP_CALL* proc)(DATA_INFO), const DATA_INFO& record, bool& takenOff);
// At the very end of an unload, once every library thread has left: the page
// goes back to the system unless a call is still counted on it (a callback
// the end let go, or the unloading thread's own), so that loading and
// unloading again and again leaves nothing behind. No call may come after.
void ReleaseTrampolineIfIdle();

}  // namespace vem::platform
