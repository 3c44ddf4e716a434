// What the linked-in runtimes keep per load, given back at the unload.
#pragma once

namespace vem::platform::win32 {

// The last step of an unload (DllMain, once the library's end has run):
// frees the C++ runtime's reserve for exceptions, made at load and freed by
// nothing else. Done only when every library thread has left library code;
// no exception may be thrown after it.
void FreeRuntimeReserve();

}  // namespace vem::platform::win32
