// The texts of the host's records: a null text pointer reads as an empty text.
#pragma once

#include <string>
#include <string_view>

namespace vem {

inline std::string TextOf(const char* text) { return text != nullptr ? std::string(text) : std::string(); }
// The same text where it stands, for a lookup that keeps no copy.
inline std::string_view TextViewOf(const char* text) {
    return text != nullptr ? std::string_view(text) : std::string_view();
}

}  // namespace vem
