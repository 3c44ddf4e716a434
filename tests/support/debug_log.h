// The library's diagnostic lines, caught in a file of the test's own.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vemtest {

class DebugLog {
public:
    // The lines written from now on, until this object goes. The library reads
    // VEMTCPIP_DEBUG_OUTPUT once, at its first line, so every DebugLog of a
    // process shares one file, named at the first of them, and each reads
    // from where that file ended when it was made.
    DebugLog();
    DebugLog(const DebugLog&) = delete;
    DebugLog& operator=(const DebugLog&) = delete;

    std::string Text() const;
    // The lines, without the newline that starts each of them.
    std::vector<std::string> Lines() const;

private:
    std::size_t start_ = 0;
};

}  // namespace vemtest
