// The library's start and end: the platform's load and unload entry
// (posix/library_entry.cpp, win32/dll_main.cpp) calls them; the lifetime
// room (lifetime/library.cpp) implements them, so that the platform needs
// nothing of the layers above it.
#pragma once

namespace vem {

// At load, before any export can be called. False refuses the load: the
// socket layer did not start.
bool OnLibraryLoad();
// At unload; only after an OnLibraryLoad that answered true. Other threads
// may still run: it releases and waits for them, so that none is left in
// library code once it returns.
void OnLibraryUnload();
// Instead of OnLibraryUnload where the process ends with every other thread
// already gone (Win32: DllMain's reserved argument is not null).
void OnProcessExit();

// Around fork() where the platform has it (pthread_atfork): OnBeforeFork in
// the forking thread just before, OnAfterFork in the parent and in the child
// just after. The child's library starts afresh: the parent's endpoints,
// connections and threads are the parent's, and nothing in the child touches
// them (no shutdown, no join, no wait, no callback for them).
void OnBeforeFork();
void OnAfterFork(bool inChild);

}  // namespace vem
