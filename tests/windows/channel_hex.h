// How the Windows test host and its Linux driver put bytes on their line
// channel: lower-case hex, "-" for none, so that every word is one token.
#pragma once

#include <string>

#include "../../kit/hex.h"

namespace channel {

inline std::string ToHex(const std::string& bytes) { return bytes.empty() ? "-" : vemkit::ToHex(bytes); }

// A word that is not hex reads as no bytes: the other side never writes one.
inline std::string FromHex(const std::string& hex) {
    if (hex == "-") return {};
    return vemkit::FromHex(hex).value_or(std::string());
}

}  // namespace channel
