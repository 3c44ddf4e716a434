// Load and unload of VEMTCPIP.dll.
#include <cstdio>
#include <string>

#include "platform/library_hooks.h"
#include "platform/win32/resource.h"
#include "platform/win32/runtime_end.h"
#include "platform/win32/socket_layer.h"
#include "platform/win32/timer_period.h"
#include "platform/win32/winsock.h"

namespace {

bool started = false;

// String 101's own text, for when the string table cannot be read.
const wchar_t* const kSocketStartFailedText = L"Windows 소켓 초기화에 실패하였습니다.";

// The text comes from the DLL's own string table, as hosts have always seen
// it; the built-in copy stands in only if the resource cannot be read.
void ShowSocketStartFailure(HINSTANCE module) {
    wchar_t text[128] = {};
    const wchar_t* shown = kSocketStartFailedText;
    if (::LoadStringW(module, IDS_SOCKET_START_FAILED, text, static_cast<int>(sizeof text / sizeof text[0])) > 0)
        shown = text;
    ::MessageBoxW(nullptr, shown, L"VEMTCPIP", MB_OK);
#if defined(VEMTCPIP_FAIL_SOCKET_START)
    // The test build also says what it showed: without a display, Wine's box
    // leaves no trace of its own. The text goes as UTF-16 code units in hex.
    std::string line = "\nVEMTCPIP test build: message box shown:";
    for (const wchar_t* unit = shown; *unit != 0; ++unit) {
        char code[8];
        std::snprintf(code, sizeof code, " %04x", static_cast<unsigned>(*unit));
        line += code;
    }
    ::OutputDebugStringA(line.c_str());
#endif
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
#if defined(VEMTCPIP_FAIL_SOCKET_START)
        vem::platform::win32::FailSocketLayerStartForTesting();
#endif
        if (!vem::OnLibraryLoad()) {
            ShowSocketStartFailure(module);
            return FALSE;  // the loader then calls again for the detach: nothing is left to end
        }
        started = true;
        return TRUE;
    case DLL_PROCESS_DETACH:
        if (started) {
            started = false;
            // Not null: the process is ending and its other threads are gone.
            if (reserved != nullptr)
                vem::OnProcessExit();
            else {
                vem::OnLibraryUnload();
                vem::platform::win32::EndFinePeriods();
                vem::platform::win32::FreeRuntimeReserve();
            }
        }
        return TRUE;
    default:
        return TRUE;
    }
}
