// One of the DLL's imports replaced by the test host's own function while a
// hook lives, through the DLL's import address table: how the host refuses
// the DLL what an ordinary user, an older Windows or a hardened process would
// refuse it, and injects what the system would answer.
#pragma once

#include <windows.h>

class ImportHook {
public:
    // The import `name` of `from` (by name, or by `ordinal` where the DLL
    // imports it so); Active() false where the DLL has no such import.
    ImportHook(HMODULE dll, const char* from, const char* name, int ordinal, void* with);
    ~ImportHook();
    ImportHook(const ImportHook&) = delete;
    ImportHook& operator=(const ImportHook&) = delete;

    bool Active() const { return active_; }
    // The system's own function, for the replacement to pass calls on to.
    void* Original() const { return original_; }

private:
    void** slot_ = nullptr;
    void* original_ = nullptr;
    bool active_ = false;
};
