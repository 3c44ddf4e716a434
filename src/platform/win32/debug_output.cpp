#include "platform/debug_output.h"

#include "platform/win32/winsock.h"

namespace vem::platform {

void DebugOutput(const char* text) {
    if (text != nullptr) ::OutputDebugStringA(text);
}

}  // namespace vem::platform
