// Dotted IPv4 text, read the one way a person means it: what every address
// text of the library (the records' szIP) names.
//
// Header-only and free of the system, so that the tool and the host kit read
// addresses exactly as the library does. The C library's inet_addr is not
// used: it reads "010" as octal 8, takes hex ("0x7f") and shortened forms
// ("127.1"), and stops at a blank, so a zero-padded address from a scale's
// menu would reach another scale.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vem::platform {

// Four decimal parts 0 to 255, one to three digits each, joined by dots,
// and nothing else: no blank before or after, no sign, no other base.
// Leading zeros are decimal ("192.168.001.010" is 192.168.1.10). The
// address in host byte order (127.0.0.1 is 0x7F000001), or nothing.
constexpr std::optional<uint32_t> ParseDottedIpv4(std::string_view text) {
    uint32_t address = 0;
    std::size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at == text.size() || text[at] != '.') return std::nullopt;
            ++at;
        }
        const std::size_t start = at;
        uint32_t value = 0;
        while (at < text.size() && at - start < 3 && text[at] >= '0' && text[at] <= '9')
            value = value * 10 + static_cast<uint32_t>(text[at++] - '0');
        if (at == start || value > 255) return std::nullopt;
        address = address << 8 | value;
    }
    if (at != text.size()) return std::nullopt;
    return address;
}

}  // namespace vem::platform
