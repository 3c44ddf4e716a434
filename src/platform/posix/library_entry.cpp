// Load and unload of the shared library: a static object of the library.
#include <pthread.h>

#include "platform/library_hooks.h"

namespace {

void BeforeFork() { vem::OnBeforeFork(); }
void AfterForkInParent() { vem::OnAfterFork(false); }
void AfterForkInChild() { vem::OnAfterFork(true); }

struct LibraryEntry {
    // The socket layer cannot fail to start on POSIX, so the load never fails.
    // The fork handlers go with the library: glibc drops them at its dlclose.
    LibraryEntry() {
        vem::OnLibraryLoad();
        (void)::pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild);
    }
    ~LibraryEntry() { vem::OnLibraryUnload(); }
};

const LibraryEntry entry;

}  // namespace
