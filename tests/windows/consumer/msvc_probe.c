/*
 * Linked as an MSVC toolchain links (clang for i686-pc-windows-msvc, lld-link)
 * against VEMTCPIP.lib alone: no C runtime, no other import library. The
 * loader must resolve its imports from VEMTCPIP.dll by name; the exit code
 * tells that the calls reached the library.
 */
#include "vemtcpip.h"

int __cdecl probe_entry(void) {
    unsigned char info[8] = {0, 42, 0, 0, 0, 0, 0, 0};
    /* Byte 1 comes back as the result; the library's bytes follow from byte 2. */
    const int result = GetLibraryInfo(info);
    return result == 42 && info[2] != 0 && GetSocketCount() == 0 ? 0 : 1;
}
