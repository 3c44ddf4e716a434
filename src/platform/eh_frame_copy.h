// The DWARF unwind information of a routine copied elsewhere (the
// trampoline's page, host_trampoline.cpp): the assembler's own entries for
// it, found in the library's image, copied next to the code and rebased
// onto the copy, and handed to the unwinder of the linked-in runtime
// (libgcc's). For Linux and 32-bit Windows; 64-bit Windows keeps its unwind
// information in the system's function tables instead.
#pragma once

#include <cstddef>

namespace vem::platform {

// The entries that describe [original, original + bytes), copied into room
// as they describe copy instead, and registered; what DeregisterFrameCopy
// takes, or null where the entries were not found, not of the form
// expected, or do not fit.
void* RegisterFrameCopy(const void* original, std::size_t bytes, const void* copy, unsigned char* room,
                        std::size_t roomBytes);
void DeregisterFrameCopy(void* registration);

}  // namespace vem::platform
