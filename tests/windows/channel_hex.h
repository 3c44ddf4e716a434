// How the Windows test host and its Linux driver put bytes on their line
// channel: lower-case hex, "-" for none, so that every word is one token.
#pragma once

#include <cstdint>
#include <string>

#include "../../kit/hex.h"

namespace channel {

inline std::string ToHex(const std::string& bytes) { return bytes.empty() ? "-" : vemkit::ToHex(bytes); }

// A word that is not hex reads as no bytes: the other side never writes one.
inline std::string FromHex(const std::string& hex) {
    if (hex == "-") return {};
    return vemkit::FromHex(hex).value_or(std::string());
}

// A digest of bytes too many to carry on the channel (FNV-1a, 64 bits), in hex.
inline std::string Digest(const std::string& bytes) {
    uint64_t hash = 14695981039346656037ull;
    for (const char byte : bytes) {
        hash ^= static_cast<unsigned char>(byte);
        hash *= 1099511628211ull;
    }
    std::string hex(16, '0');
    for (int i = 15; i >= 0; --i, hash >>= 4) hex[static_cast<std::size_t>(i)] = "0123456789abcdef"[hash & 15];
    return hex;
}

}  // namespace channel
