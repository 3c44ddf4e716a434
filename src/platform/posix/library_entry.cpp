// Load and unload of the shared library: a static object of the library.
#include "platform/library_hooks.h"

namespace {

struct LibraryEntry {
    // The socket layer cannot fail to start on POSIX, so the load never fails.
    LibraryEntry() { vem::OnLibraryLoad(); }
    ~LibraryEntry() { vem::OnLibraryUnload(); }
};

const LibraryEntry entry;

}  // namespace
