#include "platform/eh_frame_copy.h"

#include <cstdint>
#include <cstring>

// The unwinder's own (libgcc): the entry that covers an address, and the
// registration of entries it did not load itself.
extern "C" {
struct vem_dwarf_eh_bases {
    void* tbase;
    void* dbase;
    void* func;
};
const void* _Unwind_Find_FDE(void* pc, vem_dwarf_eh_bases* bases);
void __register_frame(void* begin);
void __deregister_frame(void* begin);
}

namespace vem::platform {

namespace {

// The pointer encodings (DW_EH_PE_*) that an assembler's "R" gives.
constexpr unsigned char kAbsolute = 0x00, kUnsigned4 = 0x03, kUnsigned8 = 0x04, kSigned4 = 0x0b,
                        kSigned8 = 0x0c, kPcRelative = 0x10;

uint32_t Read32(const unsigned char* at) {
    uint32_t value;
    std::memcpy(&value, at, 4);
    return value;
}

const unsigned char* SkipLeb128(const unsigned char* at) {
    while ((*at++ & 0x80) != 0) {
    }
    return at;
}

// The size of a pointer in this encoding; 0 for one this copy cannot rebase.
std::size_t EncodedBytes(unsigned char encoding) {
    switch (encoding & 0x0f) {
    case kAbsolute: return sizeof(void*);
    case kUnsigned4: case kSigned4: return 4;
    case kUnsigned8: case kSigned8: return 8;
    default: return 0;
    }
}

// The CIE's pointer encoding, from its augmentation: only "zR" (what the
// assembler writes for a routine without a personality) is taken.
bool PointerEncoding(const unsigned char* cie, unsigned char& encoding) {
    const unsigned char* at = cie + 8;  // length, CIE id
    const unsigned version = *at++;
    if (std::strcmp(reinterpret_cast<const char*>(at), "zR") != 0) return false;
    at += 3;
    at = SkipLeb128(at);  // code alignment
    at = SkipLeb128(at);  // data alignment
    at = version == 1 ? at + 1 : SkipLeb128(at);  // return address column
    at = SkipLeb128(at);  // augmentation length
    encoding = *at;
    const unsigned char application = encoding & 0xf0;
    return EncodedBytes(encoding) != 0 && (application == 0 || application == kPcRelative);
}

void WriteEncoded(unsigned char* at, unsigned char encoding, uintptr_t address) {
    const uintptr_t value = (encoding & kPcRelative) != 0 ? address - reinterpret_cast<uintptr_t>(at) : address;
    if (EncodedBytes(encoding) == 4) {
        const auto narrow = static_cast<uint32_t>(value);
        std::memcpy(at, &narrow, 4);
    } else {
        const auto wide = static_cast<uint64_t>(value);
        std::memcpy(at, &wide, 8);
    }
}

}  // namespace

void* RegisterFrameCopy(const void* original, std::size_t bytes, const void* copy, unsigned char* room,
                        std::size_t roomBytes) {
    // The assembler wrote one entry from the routine's first byte to its
    // last, in 32-bit DWARF; anything else is not this copy's to rebase.
    vem_dwarf_eh_bases bases{};
    const auto* fde = static_cast<const unsigned char*>(_Unwind_Find_FDE(const_cast<void*>(original), &bases));
    if (fde == nullptr || bases.func != original) return nullptr;
    const uint32_t fdeLength = Read32(fde);
    const unsigned char* cie = fde + 4 - Read32(fde + 4);
    const uint32_t cieLength = Read32(cie);
    unsigned char encoding = 0;
    if (fdeLength == 0xffffffffu || cieLength == 0xffffffffu || !PointerEncoding(cie, encoding)) return nullptr;
    const std::size_t pointerBytes = EncodedBytes(encoding);
    uint64_t range = 0;
    std::memcpy(&range, fde + 8 + pointerBytes, pointerBytes);  // little-endian, as every processor here
    if (range != bytes) return nullptr;
    // The CIE, the FDE and the list's end, one after the other as in the image.
    const std::size_t cieBytes = 4 + std::size_t{cieLength};
    const std::size_t fdeBytes = 4 + std::size_t{fdeLength};
    if (cieBytes + fdeBytes + 4 > roomBytes) return nullptr;
    std::memcpy(room, cie, cieBytes);
    unsigned char* const fdeCopy = room + cieBytes;
    std::memcpy(fdeCopy, fde, fdeBytes);
    const auto toCie = static_cast<uint32_t>(fdeCopy + 4 - room);
    std::memcpy(fdeCopy + 4, &toCie, 4);
    WriteEncoded(fdeCopy + 8, encoding, reinterpret_cast<uintptr_t>(copy));
    std::memset(fdeCopy + fdeBytes, 0, 4);
    __register_frame(room);
    return room;
}

void DeregisterFrameCopy(void* registration) { __deregister_frame(registration); }

}  // namespace vem::platform
