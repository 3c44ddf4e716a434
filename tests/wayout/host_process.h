// A host program run as a child process, so that a crash or a hang fails one
// case rather than the suite: its output read as it comes, every wait
// bounded, the child killed if it outlives the last one.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/wait.h"

extern char** environ;

namespace vemtest {

// Where the tests run under an emulator (a cross build), the emulator's
// command, as VEMTCPIP_TEST_EMULATOR gives it in words, runs the hosts too.
inline std::vector<std::string> EmulatorWords() {
    std::vector<std::string> words;
    const char* const given = std::getenv("VEMTCPIP_TEST_EMULATOR");
    for (std::string_view rest = given != nullptr ? given : ""; !rest.empty();) {
        const std::size_t end = std::min(rest.find(' '), rest.size());
        if (end > 0) words.emplace_back(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return words;
}

class HostProcess {
public:
    // args[0] is the program's path; extraEnvironment ("NAME=value") comes
    // on top of this process's environment, in place of what it names.
    explicit HostProcess(const std::vector<std::string>& args, const std::vector<std::string>& extraEnvironment = {}) {
        int out[2];
        if (pipe(out) != 0) return;
        // Built before the fork: the child of a threaded process only execs.
        std::vector<char*> argv;
        const std::vector<std::string> emulator = EmulatorWords();
        for (const auto& word : emulator) argv.push_back(const_cast<char*>(word.c_str()));
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view name(*entry, std::strcspn(*entry, "="));
            bool replaced = false;
            for (const auto& extra : extraEnvironment) replaced |= extra.compare(0, name.size() + 1, std::string(name) + "=") == 0;
            if (!replaced) envp.push_back(*entry);
        }
        for (const auto& entry : extraEnvironment) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            dup2(out[1], STDERR_FILENO);
            close(out[0]);
            close(out[1]);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(out[1]);
        reader_ = std::thread([this, fd = out[0]] {
            char buffer[512];
            ssize_t n;
            while ((n = read(fd, buffer, sizeof buffer)) > 0) {
                std::lock_guard lock(mutex_);
                output_.append(buffer, static_cast<std::size_t>(n));
                changed_.notify_all();
            }
            close(fd);
        });
    }
    ~HostProcess() {
        if (pid_ > 0 && !code_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) reader_.join();
    }
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    bool WaitForLine(const std::string& line, Ms timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return output_.find(line + "\n") != std::string::npos; });
    }
    std::string Output() {
        std::lock_guard lock(mutex_);
        return output_;
    }
    // The exit code, 128 + the signal that ended it, or -1 if it had to be killed.
    int Wait(Ms timeout) {
        const auto deadline = Clock::now() + timeout;
        while (!code_) {
            int status = 0;
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (Clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                code_ = -1;
                break;
            }
            std::this_thread::sleep_for(Ms(5));
        }
        return *code_;
    }
    // The number the host printed after "word ", or -1 if it did not say.
    long long NumberAfter(const std::string& word) {
        const std::string out = Output();
        const auto at = out.find(word + " ");
        return at == std::string::npos ? -1 : std::atoll(out.c_str() + at + word.size() + 1);
    }

private:
    pid_t pid_ = -1;
    std::optional<int> code_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
};

}  // namespace vemtest
