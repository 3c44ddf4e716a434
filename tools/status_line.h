// The status line of a wait: what is awaited and for how long so far, on the
// terminal's last line, rewritten in place. Only where standard output and
// standard error are both a terminal that takes escapes: output that goes
// elsewhere (a pipe to jq, whose lines come back to the same terminal) would
// run into it. Always shorter than the width: a wrapped line leaves its first
// part behind at every rewrite. Erased before any other line is written.
// One for the process: the printer and the library's diagnostic lines passed
// on to standard error both write around it.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

namespace vemtcp {

class StatusLine {
public:
    static StatusLine& Instance();

    // Empty: none.
    void Show(const std::string& text);
    // Runs write with the status erased, then shows it again.
    void Aside(const std::function<void()>& write);
    // Ctrl-Z: erased for the shell's prompt, and not drawn until the shell
    // continues the process.
    void Suspend();
    void Resume();

    // text for a line of columns: shorter than that, never wrapped. Its
    // parts (", " between them) are left out from the last while it is too
    // long; what still is, is cut ("...").
    static std::string Fitted(const std::string& text, std::size_t columns);

private:
    StatusLine();
    void Erase();  // under mutex_
    void Draw();   // under mutex_

    const bool enabled_;
    std::mutex mutex_;
    std::string text_;
    bool shown_ = false;
    bool suspended_ = false;
};

}  // namespace vemtcp
