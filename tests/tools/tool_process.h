// The tool as a child process: its standard output and error captured as they
// come, signals sent to it, and every wait bounded by a deadline after which
// the child is killed.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_time.h"
#include "support/wait.h"

namespace vemtest {

struct ToolOptions {
    // Environment changes: "NAME=value" sets, "NAME" alone removes.
    std::vector<std::string> env;
    // Standard output on a pseudo-terminal instead of a pipe.
    bool terminal = false;
};

class ToolProcess {
public:
    // Starts the built vemtcp with args; null when it cannot be started.
    static std::unique_ptr<ToolProcess> Start(const std::vector<std::string>& args, const ToolOptions& options = {});
    ~ToolProcess();  // kills the child if it still runs

    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    std::string Out() const;
    std::string Err() const;
    // Waits until pred holds for the standard output so far.
    bool WaitForOut(const std::function<bool(const std::string&)>& pred, Ms timeout) const;
    // Waits for the first JSON line whose fields include all of `fields`.
    std::optional<nlohmann::json> WaitForJson(const nlohmann::json& fields, Ms timeout) const;

    void Signal(int signal) const;
    // The exit code (128 + the signal when one ended it), or -1 when the
    // child was still running at the deadline and had to be killed.
    int Wait(Ms timeout);

private:
    ToolProcess() = default;
    void ReadInto(int fd, std::string& sink);

    pid_t pid_ = -1;
    std::optional<int> status_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string out_;
    std::string err_;
    std::thread outReader_;
    std::thread errReader_;
};

struct ToolRun {
    int code = -1;
    std::string out;
    std::string err;
};

// Runs the tool to its end, within the deadline.
ToolRun RunTool(const std::vector<std::string>& args, Ms timeout = Deadline(60s), const ToolOptions& options = {});

// Every line of the output parsed as JSON; a line that does not parse fails the test.
std::vector<nlohmann::json> JsonLines(const std::string& out);

// Whether a sanitizer of the child's build reported anything.
bool SanitizerReported(const std::string& err);

}  // namespace vemtest
