// Diagnostic lines for a debugger: OutputDebugStringA on Win32; on POSIX
// appended to the file that VEMTCPIP_DEBUG_OUTPUT names ("-" for standard
// error), and dropped when it is unset.
#pragma once

namespace vem::platform {

void DebugOutput(const char* text);

}  // namespace vem::platform
