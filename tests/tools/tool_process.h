// The tool as a child process: its standard output and error captured as they
// come, signals sent to it, and every wait bounded by a deadline after which
// the child is killed.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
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
    // Standard error on a pseudo-terminal of its own instead of a pipe.
    bool errTerminal = false;
    // Standard error on the standard output's terminal (with terminal), as in
    // a terminal window: Out() holds both as the screen got them.
    bool errOnTerminal = false;
    // The size of those terminals (0: the system's default, 0 x 0).
    unsigned short columns = 0;
    unsigned short rows = 0;
    // Standard input on the standard output's terminal (with terminal), for
    // Type, and that terminal the controlling one of a session of the tool's
    // own, as a shell runs it in the foreground: a typed Ctrl-C or Ctrl-Z
    // signals it. Otherwise input's bytes, then its end (no input: /dev/null).
    bool keyboard = false;
    // Applied to the standard output's terminal before the tool starts.
    std::function<void(termios&)> setUp{};
    std::optional<std::string> input{};
    // Run as the user "nobody" (65534), without any privilege, when the test
    // runs as root; otherwise as the test's own user.
    bool unprivileged = false;
    // Another program than the tool, run the same way (a shell, to see what
    // it makes of the tool's completion).
    std::string program{};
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
    // Waits until pred holds for the standard output (error) so far.
    bool WaitForOut(const std::function<bool(const std::string&)>& pred, Ms timeout) const;
    bool WaitForErr(const std::function<bool(const std::string&)>& pred, Ms timeout) const;
    // Waits for the first JSON line whose fields include all of `fields`.
    std::optional<nlohmann::json> WaitForJson(const nlohmann::json& fields, Ms timeout) const;

    void Signal(int signal) const;
    // Keys typed at the terminal (ToolOptions::keyboard).
    void Type(const std::string& keys) const;
    // The standard output's terminal settings (ToolOptions::terminal): as the
    // tool found them, and now (after the end: as the tool left them).
    std::optional<termios> FoundSettings() const { return found_; }
    std::optional<termios> Settings() const;
    // Waits until the child is stopped (Ctrl-Z), within the deadline.
    bool WaitStopped(Ms timeout) const;
    // The shell's fg: SIGCONT to the child's process group (ToolOptions::keyboard).
    void Continue() const;
    // The exit code (128 + the signal when one ended it), or -1 when the
    // child was still running at the deadline and had to be killed.
    int Wait(Ms timeout);

private:
    ToolProcess() = default;
    void ReadInto(int fd, std::string& sink);

    pid_t pid_ = -1;
    int keyboard_ = -1;
    // The terminal's side of the child kept open, for its settings; closed
    // at the end (the reader of the other side sees the end only then).
    int terminal_ = -1;
    std::optional<termios> found_;
    std::optional<termios> left_;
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

// Two terminal settings alike in every flag, control character and speed;
// else what differs, for the failure.
std::string SettingsDiffer(const termios& want, const termios& got);

// Every line of the output parsed as JSON; a line that does not parse fails the test.
std::vector<nlohmann::json> JsonLines(const std::string& out);

// How many of the lines hold every one of `fields`.
int CountMatching(const std::vector<nlohmann::json>& lines, const nlohmann::json& fields);

// "address:port", as the tool takes a target.
inline std::string At(const std::string& address, uint16_t port) { return address + ":" + std::to_string(port); }

inline bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Whether a sanitizer of the child's build reported anything.
bool SanitizerReported(const std::string& err);

}  // namespace vemtest
