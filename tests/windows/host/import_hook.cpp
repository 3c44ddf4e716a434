#include "import_hook.h"

#include <cstring>

namespace {

void** ImportSlot(HMODULE module, const char* from, const char* wanted, int ordinal) {
    auto* const base = reinterpret_cast<unsigned char*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) return nullptr;
    for (auto* dll = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); dll->Name != 0; ++dll) {
        if (_stricmp(reinterpret_cast<const char*>(base + dll->Name), from) != 0) continue;
        const DWORD names = dll->OriginalFirstThunk != 0 ? dll->OriginalFirstThunk : dll->FirstThunk;
        auto* name = reinterpret_cast<IMAGE_THUNK_DATA*>(base + names);
        auto* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + dll->FirstThunk);
        for (int i = 0; i < 2000 && name->u1.AddressOfData != 0; ++i, ++name, ++slot) {
            const bool found =
                IMAGE_SNAP_BY_ORDINAL(name->u1.Ordinal)
                    ? static_cast<int>(IMAGE_ORDINAL(name->u1.Ordinal)) == ordinal
                    : std::strcmp(reinterpret_cast<const char*>(
                                      reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + name->u1.AddressOfData)->Name),
                                  wanted) == 0;
            if (found) return reinterpret_cast<void**>(&slot->u1.Function);
        }
    }
    return nullptr;
}

bool Replace(void** slot, void* with) {
    DWORD protection = 0;
    if (!::VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &protection)) return false;
    *slot = with;
    ::VirtualProtect(slot, sizeof *slot, protection, &protection);
    return true;
}

}  // namespace

ImportHook::ImportHook(HMODULE dll, const char* from, const char* name, int ordinal, void* with)
    : slot_(ImportSlot(dll, from, name, ordinal)) {
    if (slot_ == nullptr) return;
    original_ = *slot_;
    active_ = Replace(slot_, with);
}

ImportHook::~ImportHook() {
    if (active_) Replace(slot_, original_);
}
