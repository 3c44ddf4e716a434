// The texts of the host's records: a null text pointer reads as an empty text.
#pragma once

#include <string>

namespace vem {

inline std::string TextOf(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

}  // namespace vem
