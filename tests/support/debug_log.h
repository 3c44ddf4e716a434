// The library's diagnostic lines, caught in a file of the test's own.
#pragma once

#include <string>
#include <vector>

namespace vemtest {

class DebugLog {
public:
    // Points VEMTCPIP_DEBUG_OUTPUT at a new empty file for the life of this object.
    DebugLog();
    ~DebugLog();
    DebugLog(const DebugLog&) = delete;
    DebugLog& operator=(const DebugLog&) = delete;

    std::string Text() const;
    // The lines, without the newline that starts each of them.
    std::vector<std::string> Lines() const;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

}  // namespace vemtest
