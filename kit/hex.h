// Bytes as hex digits and back: the one codec of the tool's output and
// arguments and of the Windows test's line channel. Header-only and plain
// C++, so that the Windows test host, cross-built, shares it too.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vemkit {

struct HexStyle {
    bool upper = false;
    char separator = '\0';  // between pairs; '\0': none
};

inline std::string ToHex(std::string_view bytes, HexStyle style = {}) {
    const char* digits = style.upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (style.separator != '\0' && i > 0) hex += style.separator;
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

// Pairs of hex digits of either case; any of `separators` may stand between
// pairs, never inside one. Nothing when the text is anything else.
inline std::optional<std::string> FromHex(std::string_view text, std::string_view separators = {}) {
    const auto value = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string bytes;
    int high = -1;
    for (const char c : text) {
        if (separators.find(c) != std::string_view::npos) {
            if (high >= 0) return std::nullopt;  // a lone digit before a separator
            continue;
        }
        const int digit = value(c);
        if (digit < 0) return std::nullopt;
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<char>(high * 16 + digit));
            high = -1;
        }
    }
    if (high >= 0) return std::nullopt;
    return bytes;
}

}  // namespace vemkit
