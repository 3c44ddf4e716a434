// Load and unload of the shared library: a static object of the library.
#include "frame/library.h"

namespace {

struct LibraryEntry {
    // The socket layer cannot fail to start on POSIX, so the load never fails.
    LibraryEntry() { vem::LibraryStart(); }
    ~LibraryEntry() { vem::LibraryEnd(); }
};

const LibraryEntry entry;

}  // namespace
