#include "tool_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "support/test_time.h"

extern char** environ;

namespace vemtest {

namespace {

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& changes) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
    for (const std::string& change : changes) {
        const std::string name = change.substr(0, change.find('='));
        std::erase_if(env, [&](const std::string& e) { return e.compare(0, name.size() + 1, name + "=") == 0; });
        if (change.find('=') != std::string::npos) env.push_back(change);
    }
    return env;
}

bool Matches(const nlohmann::json& line, const nlohmann::json& fields) {
    if (!line.is_object()) return false;
    for (const auto& [key, value] : fields.items())
        if (!line.contains(key) || line[key] != value) return false;
    return true;
}

// A pseudo-terminal: the master side into ends[0], the child's side into
// ends[1], opened here so that it is open from the start.
bool OpenTerminal(int ends[2], const ToolOptions& options) {
    ends[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (ends[0] < 0 || grantpt(ends[0]) != 0 || unlockpt(ends[0]) != 0) return false;
    ends[1] = open(ptsname(ends[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (ends[1] < 0) return false;
    winsize size{};
    size.ws_col = options.columns;
    size.ws_row = options.rows;
    return ioctl(ends[1], TIOCSWINSZ, &size) == 0;
}

}  // namespace

std::unique_ptr<ToolProcess> ToolProcess::Start(const std::vector<std::string>& args, const ToolOptions& options) {
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    if (!(options.terminal ? OpenTerminal(outPipe, options) : pipe2(outPipe, O_CLOEXEC) == 0)) return nullptr;
    std::optional<termios> found;
    if (options.terminal) {
        termios settings{};
        if (tcgetattr(outPipe[1], &settings) != 0) return nullptr;
        if (options.setUp) {
            options.setUp(settings);
            if (tcsetattr(outPipe[1], TCSANOW, &settings) != 0 || tcgetattr(outPipe[1], &settings) != 0) return nullptr;
        }
        found = settings;
    }
    if (!(options.errTerminal ? OpenTerminal(errPipe, options) : pipe2(errPipe, O_CLOEXEC) == 0)) return nullptr;
    int inPipe[2] = {-1, -1};
    if (options.input && pipe2(inPipe, O_CLOEXEC) != 0) return nullptr;
    const bool dropToNobody = options.unprivileged && getuid() == 0;

    std::vector<std::string> argv = {options.program.empty() ? std::string(VEMTCP_PATH) : options.program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> changes = options.env;
    // ThreadSanitizer waits a second at every exit for late reports; a test
    // that times how promptly the tool ends would time that wait instead.
    const char* tsan = std::getenv("TSAN_OPTIONS");
    changes.insert(changes.begin(), std::string("TSAN_OPTIONS=") + (tsan != nullptr && tsan[0] != '\0' ? std::string(tsan) + ":" : "") +
                                        "atexit_sleep_ms=0");
    // A terminal that takes escapes, whatever the test's own is; a test may
    // name another.
    if (options.terminal || options.errTerminal) changes.insert(changes.begin(), "TERM=xterm");
    const std::vector<std::string> env = ChildEnvironment(changes);
    std::vector<char*> argvPointers;
    for (const auto& a : argv) argvPointers.push_back(const_cast<char*>(a.c_str()));
    argvPointers.push_back(nullptr);
    std::vector<char*> envPointers;
    for (const auto& e : env) envPointers.push_back(const_cast<char*>(e.c_str()));
    envPointers.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) return nullptr;
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(options.errOnTerminal && options.terminal ? outPipe[1] : errPipe[1], STDERR_FILENO);
        if (options.keyboard && options.terminal) {
            // A session of its own, whose controlling terminal this is, in
            // the foreground: as a shell starts a command.
            if (setsid() < 0 || ioctl(outPipe[1], TIOCSCTTY, 0) != 0) _exit(125);
            dup2(outPipe[1], STDIN_FILENO);
        } else if (options.input) {
            dup2(inPipe[0], STDIN_FILENO);
        } else {
            const int null = open("/dev/null", O_RDONLY);
            dup2(null, STDIN_FILENO);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Changing the user from root drops every capability, CAP_NET_RAW too.
        if (dropToNobody && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                             setresuid(65534, 65534, 65534) != 0))
            _exit(126);
        execve(argvPointers[0], argvPointers.data(), envPointers.data());
        _exit(127);
    }

    std::unique_ptr<ToolProcess> process(new ToolProcess);
    process->pid_ = pid;
    process->found_ = found;
    if (options.keyboard && options.terminal) process->keyboard_ = fcntl(outPipe[0], F_DUPFD_CLOEXEC, 0);
    if (options.input) {
        close(inPipe[0]);
        // Small inputs only: the pipe holds them whole.
        const ssize_t written = write(inPipe[1], options.input->data(), options.input->size());
        (void)written;
        close(inPipe[1]);
    }
    const int outRead = outPipe[0];
    if (options.terminal) {
        process->terminal_ = outPipe[1];
    } else {
        close(outPipe[1]);
    }
    close(errPipe[1]);
    ToolProcess* raw = process.get();
    process->outReader_ = std::thread([raw, outRead] { raw->ReadInto(outRead, raw->out_); });
    process->errReader_ = std::thread([raw, fd = errPipe[0]] { raw->ReadInto(fd, raw->err_); });
    return process;
}

void ToolProcess::ReadInto(int fd, std::string& sink) {
    char buffer[4096];
    for (;;) {
        // A terminal's master side reads EIO once the child's side is closed.
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            sink.append(buffer, static_cast<std::size_t>(n));
        }
        changed_.notify_all();
    }
    close(fd);
}

ToolProcess::~ToolProcess() {
    if (keyboard_ >= 0) close(keyboard_);
    if (!status_) {
        kill(pid_, SIGKILL);
        Wait(Deadline(10s));
    }
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
}

std::string ToolProcess::Out() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}

std::string ToolProcess::Err() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return err_;
}

bool ToolProcess::WaitForOut(const std::function<bool(const std::string&)>& pred, Ms timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(out_); });
}

bool ToolProcess::WaitForErr(const std::function<bool(const std::string&)>& pred, Ms timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(err_); });
}

std::optional<nlohmann::json> ToolProcess::WaitForJson(const nlohmann::json& fields, Ms timeout) const {
    std::optional<nlohmann::json> found;
    WaitForOut(
        [&](const std::string& out) {
            std::istringstream lines(out);
            for (std::string line; std::getline(lines, line);) {
                const auto parsed = nlohmann::json::parse(line, nullptr, false);
                if (Matches(parsed, fields)) {
                    found = parsed;
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

void ToolProcess::Type(const std::string& keys) const {
    if (keyboard_ >= 0) {
        const ssize_t written = write(keyboard_, keys.data(), keys.size());
        (void)written;
    }
}

std::optional<termios> ToolProcess::Settings() const {
    if (terminal_ < 0) return left_;
    termios settings{};
    if (tcgetattr(terminal_, &settings) != 0) return std::nullopt;
    return settings;
}

bool ToolProcess::WaitStopped(Ms timeout) const {
    const auto deadline = Clock::now() + timeout;
    while (!status_) {
        siginfo_t info{};
        // WNOWAIT: an end stays for Wait to collect.
        if (waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WEXITED | WNOHANG | WNOWAIT) != 0) return false;
        if (info.si_pid == pid_) return info.si_code == CLD_STOPPED;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

void ToolProcess::Continue() const {
    if (!status_) kill(-pid_, SIGCONT);
}

void ToolProcess::Signal(int signal) const {
    if (!status_) kill(pid_, signal);
}

int ToolProcess::Wait(Ms timeout) {
    if (!status_) {
        const auto deadline = Clock::now() + timeout;
        int status = 0;
        // Bounded: one check every few milliseconds until the deadline.
        for (;;) {
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) break;
            if (done < 0 && errno != EINTR) return -1;
            if (Clock::now() >= deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                status_ = -1;
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        if (!status_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (terminal_ >= 0) {
        left_ = Settings();
        close(terminal_);
        terminal_ = -1;
    }
    // The readers finish once the child's ends of the pipes are closed.
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
    return *status_;
}

ToolRun RunTool(const std::vector<std::string>& args, Ms timeout, const ToolOptions& options) {
    auto process = ToolProcess::Start(args, options);
    if (!process) {
        ADD_FAILURE() << "cannot start " << VEMTCP_PATH;
        return {};
    }
    ToolRun run;
    run.code = process->Wait(timeout);
    run.out = process->Out();
    run.err = process->Err();
    EXPECT_NE(run.code, -1) << "still running after the deadline, killed:\n" << run.out << run.err;
    EXPECT_FALSE(SanitizerReported(run.err)) << run.err;
    return run;
}

std::vector<nlohmann::json> JsonLines(const std::string& out) {
    std::vector<nlohmann::json> lines;
    std::istringstream stream(out);
    for (std::string line; std::getline(stream, line);) {
        auto parsed = nlohmann::json::parse(line, nullptr, false);
        EXPECT_TRUE(parsed.is_object()) << "not a JSON object: " << line;
        lines.push_back(std::move(parsed));
    }
    return lines;
}

int CountMatching(const std::vector<nlohmann::json>& lines, const nlohmann::json& fields) {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return Matches(l, fields); }));
}

std::string SettingsDiffer(const termios& want, const termios& got) {
    std::ostringstream differ;
    const auto flags = [&](const char* name, tcflag_t a, tcflag_t b) {
        if (a != b) differ << name << " " << std::hex << a << " != " << b << std::dec << "; ";
    };
    flags("c_iflag", want.c_iflag, got.c_iflag);
    flags("c_oflag", want.c_oflag, got.c_oflag);
    flags("c_cflag", want.c_cflag, got.c_cflag);
    flags("c_lflag", want.c_lflag, got.c_lflag);
    for (std::size_t i = 0; i < NCCS; ++i)
        if (want.c_cc[i] != got.c_cc[i])
            differ << "c_cc[" << i << "] " << int{want.c_cc[i]} << " != " << int{got.c_cc[i]} << "; ";
    if (cfgetispeed(&want) != cfgetispeed(&got) || cfgetospeed(&want) != cfgetospeed(&got)) differ << "speed; ";
    return differ.str();
}

bool SanitizerReported(const std::string& err) {
    return err.find("Sanitizer") != std::string::npos || err.find("runtime error:") != std::string::npos;
}

}  // namespace vemtest
