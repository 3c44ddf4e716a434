// Diagnostic lines for a debugger: OutputDebugStringA on Win32; on POSIX
// appended to the file that VEMTCPIP_DEBUG_OUTPUT names ("-" for standard
// error), and dropped when it is unset. The variable is read once, at the
// first line after the library is loaded; the file stays open until the
// library is unloaded, and each line is one write, whole among other threads'.
#pragma once

namespace vem::platform {

void DebugOutput(const char* text);

}  // namespace vem::platform
