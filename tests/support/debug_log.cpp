#include "support/debug_log.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

namespace vemtest {

DebugLog::DebugLog() {
    static std::atomic<int> serial{0};
    path_ = "/tmp/vemtcpip-debug-" + std::to_string(getpid()) + "-" + std::to_string(serial++) + ".log";
    std::ofstream(path_, std::ios::trunc).close();
    setenv("VEMTCPIP_DEBUG_OUTPUT", path_.c_str(), 1);
}

DebugLog::~DebugLog() {
    unsetenv("VEMTCPIP_DEBUG_OUTPUT");
    unlink(path_.c_str());
}

std::string DebugLog::Text() const {
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> DebugLog::Lines() const {
    std::vector<std::string> lines;
    std::stringstream text(Text());
    std::string line;
    while (std::getline(text, line))
        if (!line.empty()) lines.push_back(line);
    return lines;
}

}  // namespace vemtest
