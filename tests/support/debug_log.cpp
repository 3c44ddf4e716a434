#include "support/debug_log.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace vemtest {

namespace {

// The process's one file, made empty at the first DebugLog and removed when
// the process ends.
class ProcessLog {
public:
    ProcessLog() : path_("/tmp/vemtcpip-debug-" + std::to_string(getpid()) + ".log") {
        std::ofstream(path_, std::ios::trunc).close();
        setenv("VEMTCPIP_DEBUG_OUTPUT", path_.c_str(), 1);
    }
    ~ProcessLog() { unlink(path_.c_str()); }

    std::string Text() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    const std::string path_;
};

ProcessLog& TheLog() {
    static ProcessLog log;
    return log;
}

}  // namespace

DebugLog::DebugLog() : start_(TheLog().Text().size()) {}

std::string DebugLog::Text() const {
    const std::string text = TheLog().Text();
    return text.size() > start_ ? text.substr(start_) : std::string();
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
