// The Linux side of the Windows test. It checks the DLL's export and import
// tables, runs the Windows test host under Wine, plays the scales the host
// asks for over a line channel on loopback, and reads the library's debugger
// lines from Wine's debug output. Closes with "windows: N passed, M failed".
//
//   windows_scale_driver --wine W --host H.exe --dll D --failing-dll F
//                        --objdump O --expected-exports E --work-dir DIR
//                        [--format pei-i386|pei-x86-64]  (the DLL's machine; pei-i386 unless said)
//                        [--cycles N | --way-out SCENE exit|free]  (that part alone)
//                        [--capacity N]  (a measurement: connected clients with timers the host holds)
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../channel_hex.h"
#include "support/kit.h"
#include "support/scale_crowd.h"

namespace {

using vemtest::Behaviour;
using vemtest::ClosedPort;
using vemtest::Ms;
using vemtest::ScriptedScale;
using vemtest::SilentHost;

struct Rows {
    int passed = 0;
    int failed = 0;
    int skipped = 0;
    void Add(bool ok, const std::string& name, const std::string& detail = {}) {
        (ok ? passed : failed) += 1;
        std::printf("%s  %s\n", ok ? "PASS" : "FAIL", name.c_str());
        if (!ok && !detail.empty()) std::printf("        %s\n", detail.c_str());
        std::fflush(stdout);
    }
};

std::string Quote(const std::string& text) { return "'" + text + "'"; }

// Runs a command through the shell and hands each line of its standard output
// to `line` as it comes; the command's exit status.
int RunLines(const std::string& command, const std::function<void(const std::string&)>& line) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    char buffer[4096];
    std::string pending;
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        pending += buffer;
        if (pending.back() != '\n') continue;
        pending.pop_back();
        if (!pending.empty() && pending.back() == '\r') pending.pop_back();  // a Windows program's text mode
        line(pending);
        pending.clear();
    }
    if (!pending.empty()) line(pending);
    return ::pclose(pipe);
}

std::vector<std::string> Lines(const std::string& command) {
    std::vector<std::string> lines;
    RunLines(command, [&](const std::string& line) { lines.push_back(line); });
    return lines;
}

// --- the DLL's tables, read with objdump -p ---------------------------------

void CheckExportTable(Rows& rows, const std::string& objdump, const std::string& dll, const std::string& expectedFile) {
    std::vector<std::string> expected;
    std::ifstream names(expectedFile);
    for (std::string name; std::getline(names, name);)
        if (!name.empty()) expected.push_back(name);

    const auto lines = Lines(Quote(objdump) + " -p " + Quote(dll));
    // "Export Address Table -- Ordinal Base 1", then under "[Ordinal/Name
    // Pointer] Table" one "[ index] name" line per name, the index counted
    // from the base; newer binutils also print "+base[ordinal]".
    long base = -1;
    bool inNames = false;
    std::vector<std::pair<long, std::string>> found;
    const std::regex baseLine(R"(Ordinal Base (\d+))");
    const std::regex nameLine(R"(^\s*\[\s*(\d+)\]\s+(?:\+base\[\s*(\d+)\]\s+)?(\S+)\s*$)");
    for (const std::string& line : lines) {
        std::smatch match;
        if (std::regex_search(line, match, baseLine)) base = std::stol(match[1]);
        if (line.find("[Ordinal/Name Pointer] Table") != std::string::npos) {
            inNames = true;
            continue;
        }
        if (inNames) {
            if (!std::regex_match(line, match, nameLine)) {
                if (!found.empty()) inNames = false;
                continue;
            }
            const long ordinal = match[2].matched ? std::stol(match[2]) : std::stol(match[1]) + base;
            found.emplace_back(ordinal, match[3]);
        }
    }
    std::vector<std::pair<long, std::string>> wanted;
    for (std::size_t i = 0; i < expected.size(); ++i) wanted.emplace_back(static_cast<long>(i + 1), expected[i]);
    std::sort(found.begin(), found.end());
    std::string detail;
    for (const auto& [ordinal, name] : found) detail += std::to_string(ordinal) + ":" + name + " ";
    rows.Add(base == 1 && found == wanted && wanted.size() == 25 && wanted[22].second == "SetTimeOut",
             "export table: exactly the 23 names at ordinals 1 to 23, the extension's at 24 and 25", "found " + detail);
}

void CheckImports(Rows& rows, const std::string& objdump, const std::string& dll) {
    const std::vector<std::string> system = {"iphlpapi.dll", "kernel32.dll", "msvcrt.dll", "user32.dll",
                                                "ws2_32.dll"};
    std::string others;
    int count = 0;
    for (const std::string& line : Lines(Quote(objdump) + " -p " + Quote(dll))) {
        const auto at = line.find("DLL Name: ");
        if (at == std::string::npos) continue;
        std::string name = line.substr(at + 10);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        ++count;
        if (std::find(system.begin(), system.end(), name) == system.end()) others += name + " ";
    }
    rows.Add(count > 0 && others.empty(), "the DLL needs only system DLLs", "also needs " + others);
}

// The PE header names the true minimum, Windows Vista (6.0), as operating
// system and subsystem alike, and the machine is the one the SDK says.
void CheckHeader(Rows& rows, const std::string& objdump, const std::string& dll, const std::string& format) {
    std::map<std::string, std::string> fields;
    bool formatSeen = false;
    for (const std::string& line : Lines(Quote(objdump) + " -p " + Quote(dll))) {
        if (line.find("file format " + format) != std::string::npos) formatSeen = true;
        std::istringstream in(line);
        std::string name, value;
        if (in >> name >> value) fields.emplace(name, value);
    }
    std::string seen;
    for (const char* name : {"MajorOSystemVersion", "MinorOSystemVersion", "MajorSubsystemVersion", "MinorSubsystemVersion"})
        seen += std::string(seen.empty() ? "" : ", ") + name + " " + (fields.count(name) ? fields[name] : "?");
    rows.Add(fields["MajorOSystemVersion"] == "6" && fields["MinorOSystemVersion"] == "0" &&
                 fields["MajorSubsystemVersion"] == "6" && fields["MinorSubsystemVersion"] == "0",
             "the PE header names Windows 6.0 (Vista) as the minimum", seen);
    rows.Add(formatSeen, "the DLL is " + format, "another machine");
}

// --- the scales, on the host's requests --------------------------------------

using channel::FromHex;
using channel::ToHex;

class ScaleRoom {
public:
    // One request line to one answer line.
    std::string Handle(const std::string& request) {
        std::istringstream in(request);
        std::string verb;
        in >> verb;
        try {
            if (verb == "LISTEN") return Listen(in, false);
            if (verb == "LISTEN_DATAGRAM") return Listen(in, true);
            if (verb == "LISTEN_AT") {
                std::string address, name;
                in >> address >> name;
                const std::optional<Behaviour> behaviour = vemkit::BehaviourNamed(name);
                if (!behaviour) return "ERR behaviour";
                auto scale = ScriptedScale::Listen(address);
                if (!scale) return "ERR";
                scale->SetBehaviour(*behaviour);
                return Keep(std::move(scale));
            }
            if (verb == "LISTEN_SLOW") {
                // A silent scale that reads at most `bytes` at a time, with a pause after each read.
                std::size_t bytes = 0;
                int pauseMs = 0;
                in >> bytes >> pauseMs;
                vemkit::ScaleOptions options;
                options.script.readBytes = bytes;
                options.script.readPause = Ms{std::clamp(pauseMs, 0, 1000)};
                auto scale = ScriptedScale::Listen("127.0.0.1", 0, false, options);
                if (!scale) return "ERR";
                return Keep(std::move(scale));
            }
            if (verb == "CLOSED") {
                auto port = std::make_unique<ClosedPort>();
                const int id = next_++;
                const uint16_t number = port->Port();
                closed_[id] = std::move(port);
                return "OK " + std::to_string(id) + " " + std::to_string(number);
            }
            if (verb == "SILENT_HOST") {
                auto host = std::make_unique<SilentHost>();
                const int id = next_++;
                const uint16_t number = host->Port();
                silent_[id] = std::move(host);
                return "OK " + std::to_string(id) + " " + std::to_string(number);
            }
            if (verb == "CROWD") {
                // Scales connecting all at once to the port, each from a
                // loopback address of its own, silent: the number connected.
                int port = 0, count = 0;
                in >> port >> count;
                auto crowd = std::make_unique<vemtest::ScaleCrowd>(20, std::clamp(count, 1, 1000));
                const int connected = crowd->ConnectAll("127.0.0.1", static_cast<uint16_t>(port), Ms{10000});
                const int id = next_++;
                crowds_[id] = std::move(crowd);
                return "OK " + std::to_string(id) + " " + std::to_string(connected);
            }
            if (verb == "CROWD_CLOSE") {
                int id = -1;
                in >> id;
                return crowds_.erase(id) == 1 ? "OK" : "ERR no-crowd";
            }
            if (verb == "CONNECT") {
                int port = 0;
                std::string from;
                in >> port >> from;
                auto scale = ScriptedScale::ConnectTo("127.0.0.1", static_cast<uint16_t>(port), from);
                if (!scale) return "ERR";
                return Keep(std::move(scale));
            }
            int id = -1;
            in >> id;
            ScriptedScale* scale = Find(id);
            if (scale == nullptr) return "ERR no-scale";
            if (verb == "RECEIVED") return "OK " + ToHex(scale->Received());
            if (verb == "SEND") {
                std::string hex;
                in >> hex;
                return scale->Send(FromHex(hex)) ? "OK" : "ERR";
            }
            int count = 0, timeoutMs = 0;
            in >> count >> timeoutMs;
            const Ms timeout{std::clamp(timeoutMs, 0, 60000)};
            if (verb == "WAIT_RECEIVED") {
                const bool ok = scale->WaitForReceived(static_cast<std::size_t>(count), timeout);
                return (ok ? "OK " : "ERR ") + ToHex(scale->Received());
            }
            if (verb == "WAIT_RECEIVED_DIGEST") {
                const bool ok = scale->WaitForReceived(static_cast<std::size_t>(count), timeout);
                const std::string received = scale->Received();
                return (ok ? "OK " : "ERR ") + std::to_string(received.size()) + " " + channel::Digest(received);
            }
            if (verb == "WAIT_ACCEPTED") return scale->WaitForAccepted(count, timeout) ? "OK" : "ERR";
            if (verb == "WAIT_ENDED") return scale->WaitForEnded(count, timeout) ? "OK" : "ERR";
            if (verb == "WAIT_OPEN") {
                // Until exactly `count` of its connections are open; then how
                // many it accepted and how many of them ended.
                const bool ok = scale->WaitFor(
                    [&](const vemkit::ScaleStats& stats) { return stats.connections - stats.ended == count; }, timeout);
                return (ok ? "OK " : "ERR ") + std::to_string(scale->Accepted()) + " " +
                       std::to_string(scale->Ended());
            }
        } catch (const std::exception& error) {
            return std::string("ERR ") + error.what();
        }
        return "ERR unknown-request";
    }

private:
    std::string Listen(std::istringstream& in, bool datagram) {
        std::string name, answer;
        in >> name >> answer;
        const std::optional<Behaviour> behaviour = vemkit::BehaviourNamed(name);
        if (!behaviour) return "ERR behaviour";
        auto scale = ScriptedScale::Listen("127.0.0.1", 0, datagram);
        if (!scale) return "ERR";
        scale->SetBehaviour(*behaviour, FromHex(answer));
        return Keep(std::move(scale));
    }
    std::string Keep(std::unique_ptr<ScriptedScale> scale) {
        const int id = next_++;
        const uint16_t port = scale->Port();
        scales_[id] = std::move(scale);
        return "OK " + std::to_string(id) + " " + std::to_string(port);
    }
    ScriptedScale* Find(int id) {
        const auto found = scales_.find(id);
        return found == scales_.end() ? nullptr : found->second.get();
    }

public:
    // Whether every connection that any scale had was closed by the library.
    bool AllEnded(Ms timeout) const {
        for (const auto& [id, scale] : scales_)
            if (!scale->WaitForEnded(scale->Accepted(), timeout)) return false;
        return true;
    }

private:
    int next_ = 1;
    std::map<int, std::unique_ptr<ScriptedScale>> scales_;
    std::map<int, std::unique_ptr<ClosedPort>> closed_;
    std::map<int, std::unique_ptr<SilentHost>> silent_;
    std::map<int, std::unique_ptr<vemtest::ScaleCrowd>> crowds_;
};

// Serves the host's requests until it hangs up or `stop` is set; every wait is
// a slice of poll, so the thread ends soon after the host has gone.
class ControlChannel {
public:
    bool Open() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = vemkit::Ipv4("127.0.0.1", 0);
        if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listen_fd_, 1) != 0)
            return false;
        port_ = vemkit::LocalPort(listen_fd_);
        thread_ = std::thread([this] { Serve(); });
        return true;
    }
    uint16_t Port() const { return port_; }
    // After Stop: whether the scales saw every connection closed once the host had gone.
    bool AllEnded() const { return all_ended_; }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listen_fd_ >= 0) ::close(listen_fd_);
    }

private:
    bool WaitReadable(int fd) {
        while (!stop_) {
            pollfd entry{fd, POLLIN, 0};
            const int ready = ::poll(&entry, 1, 100);
            if (ready > 0) return true;
            if (ready < 0 && errno != EINTR) return false;
        }
        return false;
    }
    void Serve() {
        if (!WaitReadable(listen_fd_)) return;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        ScaleRoom room;
        std::string pending;
        while (WaitReadable(fd)) {
            char chunk[4096];
            const ssize_t received = ::recv(fd, chunk, sizeof chunk, 0);
            if (received <= 0) break;
            pending.append(chunk, static_cast<std::size_t>(received));
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                const std::string answer = room.Handle(pending.substr(0, end)) + "\n";
                pending.erase(0, end + 1);
                if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) {
                    ::close(fd);
                    return;
                }
            }
        }
        ::close(fd);
        all_ended_ = room.AllEnded(std::chrono::milliseconds(5000));
    }

    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> all_ended_{false};
    std::thread thread_;
};

// --- the debugger lines, as Wine's debugstr channel prints them --------------

// The library says once per load which way its short pauses go: a
// high-resolution waitable timer, or Sleep where the system refuses one. The
// first load's is the system's way; a later load of the table refuses the
// timer, and there the resolution is raised.
void CheckPausePath(Rows& rows, const std::string& stderrFile) {
    std::vector<std::string> paths;
    std::ifstream in(stderrFile);
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find("VEMTCPIP short pauses: ");
        if (at != std::string::npos) paths.push_back(line.substr(at + 23, line.find('"', at) - at - 23));
    }
    const std::string path = paths.empty() ? std::string() : paths.front();
    std::printf("        the receive thread's 1 ms pause: %s\n", path.empty() ? "(not said)" : path.c_str());
    rows.Add(path.rfind("high-resolution waitable timer", 0) == 0 || path.rfind("Sleep", 0) == 0,
             "the library says which way its 1 ms pauses go", "no such debugger line");
    const std::string raised = "Sleep, the timer resolution raised to 1 ms (no high-resolution waitable timer)";
    rows.Add(std::find(paths.begin(), paths.end(), raised) != paths.end(),
             "without the high-resolution timer the library says it raised the resolution",
             std::to_string(paths.size()) + " lines on the pauses, none of them that one");
}

void CheckDebugLines(Rows& rows, const std::string& stderrFile) {
    std::ifstream in(stderrFile);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (line.find("OutputDebugStringA") != std::string::npos) lines.push_back(line);

    const auto seen = [&](const std::string& text) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    rows.Add(seen(R"(OutputDebugStringA "\nvemtcpip test host: debugger lines")"),
             "Wine's debugstr channel carries the host's own debugger line");
    // The build whose socket layer fails says what its message box showed.
    const std::wstring text = L"Windows \uC18C\uCF13 \uCD08\uAE30\uD654\uC5D0 \uC2E4\uD328\uD558\uC600\uC2B5\uB2C8\uB2E4.";
    std::string shown = R"(OutputDebugStringA "\nVEMTCPIP test build: message box shown:)";
    for (const wchar_t unit : text) {
        char code[8];
        std::snprintf(code, sizeof code, " %04x", static_cast<unsigned>(unit));
        shown += code;
    }
    shown += "\"";
    const auto boxes = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find("message box shown") != std::string::npos;
    });
    rows.Add(seen(shown) && boxes == 1, "the failed load showed string 101 in a message box, once",
             std::to_string(boxes) + " message boxes seen");
    const std::string send = R"(OutputDebugStringA "\nCBSDSocket JProcSendData")";
    rows.Add(seen(send), "debug line: CBSDSocket JProcSendData", std::to_string(lines.size()) + " debugger lines seen");

    // "\n" then the local seconds as two digits, a colon and the milliseconds.
    const auto step = [](const char* name) {
        return std::regex(std::string(R"(OutputDebugStringA "\\n\d{2}:\d{1,3} CBSDSocket::JProcDisconnect )") + name +
                          "\"");
    };
    const std::regex steps[3] = {step("begin"), step("step1"), step("step2")};
    // One disconnect of a connected client writes the three in this order.
    std::size_t next = 0;
    for (const std::string& line : lines) {
        if (next < 3 && std::regex_search(line, steps[next])) ++next;
    }
    rows.Add(next == 3, "debug lines: JProcDisconnect begin, step1, step2 in order",
             "reached " + std::to_string(next) + " of 3");
}

// --- the ways out: one host process for each ------------------------------

bool PortIsFree(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

struct WayOutRun {
    int status = -1;
    bool ended = false;     // the scales saw every connection closed
    long long endMs = -1;   // FreeLibrary's own time, as the host measured it
    std::string detail;
};

// Runs host.exe in its way-out mode: the scene, then FreeLibrary ("free") or
// process exit ("exit").
WayOutRun RunWayOut(const std::string& base, const std::string& scene, const std::string& how,
                    const std::string& stderrFile) {
    WayOutRun run;
    ControlChannel control;
    if (!control.Open()) {
        run.detail = "no control channel";
        return run;
    }
    uint16_t port = 0;
    const std::string command = base + " " + std::to_string(control.Port()) + " wayout " + scene + " " + how +
                                " 2>>" + Quote(stderrFile);
    run.status = RunLines(command, [&](const std::string& line) {
        if (line.rfind("port ", 0) == 0) port = static_cast<uint16_t>(std::stoi(line.substr(5)));
        if (line.rfind("ended ", 0) == 0) run.endMs = std::stoll(line.substr(6));
        if (line != "ending" && line.rfind("port ", 0) != 0 && line.rfind("ended ", 0) != 0)
            run.detail += (run.detail.empty() ? "" : "; ") + line;
    });
    control.Stop();
    run.ended = control.AllEnded();
    if (port != 0 && !PortIsFree(port)) run.detail += "; the server still holds its port";
    if (!run.ended) run.detail += "; a scale's connection stayed open";
    return run;
}

// The lines of a file that hold `text`.
int CountLines(const std::string& file, const std::string& text) {
    std::ifstream in(file);
    int count = 0;
    for (std::string line; std::getline(in, line);) count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
}

void CheckWaysOut(Rows& rows, const std::string& base, const std::string& stderrFile) {
    // The noexec runs' debugger lines apart, from nothing: each says once
    // that the library stays loaded.
    const std::string noExecFile = stderrFile + ".noexec";
    std::ofstream{noExecFile, std::ios::trunc};
    for (const char* scene : {"server", "recv", "retryover", "retrying", "loaderlock", "noexec", "finepause", "nothing"}) {
        for (const char* how : {"exit", "free"}) {
            const bool noExec = std::string(scene) == "noexec";
            const WayOutRun run = RunWayOut(base, scene, how, noExec ? noExecFile : stderrFile);
            // A callback that needs the loader lock is let go after the end's
            // bound (2 s); without the page, FreeLibrary returns at once.
            const bool loaderLock = std::string(scene) == "loaderlock" || std::string(scene) == "finepause" || noExec;
            const bool bounded = !loaderLock || how[0] == 'e' || run.endMs < 5000;
            const bool ok = run.status == 0 && run.ended && run.detail.empty() && (how[0] == 'e' || run.endMs >= 0) &&
                            bounded;
            rows.Add(ok, std::string("way out: ") + scene + " then " + (how[0] == 'e' ? "process exit" : "FreeLibrary"),
                     "exit status " + std::to_string(run.status) + (run.detail.empty() ? "" : ": " + run.detail));
        }
    }
    const int kept = CountLines(noExecFile, "no executable page for host calls; the library stays loaded");
    rows.Add(kept == 2, "way out without the page for host calls: one debugger line each time",
             std::to_string(kept) + " such lines in the two runs");
    // What the end costs, for 1, 50 and 500 connected clients with timers.
    for (int count : {1, 50, 500}) {
        const WayOutRun run = RunWayOut(base, "connected" + std::to_string(count), "free", stderrFile);
        std::printf("        FreeLibrary with %d connected clients: %lld ms\n", count, run.endMs);
        if (count == 50)
            rows.Add(run.status == 0 && run.ended && run.endMs >= 0 && run.endMs < 2000,
                     "FreeLibrary with 50 connected clients with timers returns within 2 s",
                     "took " + std::to_string(run.endMs) + " ms, exit status " + std::to_string(run.status) +
                         (run.detail.empty() ? "" : ": " + run.detail));
    }
}

// --- load and unload, many times ---------------------------------------------

struct CycleFigures {
    unsigned long long handles = 0, free = 0, used = 0;
    int threads = -1;
    unsigned long long heap = 0;  // bytes in busy blocks over the process's heaps
};

// Runs host.exe in its cycles mode: `count` times LoadLibrary, a client
// connected with its timer, one exchange, the client left connected,
// FreeLibrary. Every exchange is answered and every FreeLibrary gives TRUE;
// from the tenth cycle on (the first ones fill the system's own caches) the
// handles, the free address space (32-bit; on 64-bit, with terabytes free,
// the used address space) and the threads stay where they were.
void CheckCycles(Rows& rows, const std::string& base, int count, bool wide, const std::string& stderrFile) {
    ControlChannel control;
    if (!control.Open()) {
        rows.Add(false, "load and unload cycles", "no control channel");
        return;
    }
    std::map<int, CycleFigures> at;
    int answered = -1, freed = -1;
    long long ms = -1;
    const std::string command = base + " " + std::to_string(control.Port()) + " cycles " + std::to_string(count) +
                                " 2>>" + Quote(stderrFile);
    const int status = RunLines(command, [&](const std::string& line) {
        int cycle = 0, total = 0;
        CycleFigures figures;
        if (std::sscanf(line.c_str(), "cycle %d handles %llu free %llu used %llu threads %d heap %llu", &cycle,
                        &figures.handles, &figures.free, &figures.used, &figures.threads, &figures.heap) >= 4)
            at[cycle] = figures;
        else if (std::sscanf(line.c_str(), "cycles %d answered %d freed %d ms %lld", &total, &answered, &freed, &ms) != 4)
            std::printf("        host: %s\n", line.c_str());
    });
    control.Stop();
    for (const auto& [cycle, figures] : at)
        std::printf("        cycle %4d: %llu handles, %.1f MiB free, %.1f MiB used, %d threads, %.1f KiB in heaps\n",
                    cycle, figures.handles, static_cast<double>(figures.free) / (1 << 20),
                    static_cast<double>(figures.used) / (1 << 20), figures.threads,
                    static_cast<double>(figures.heap) / 1024);
    if (ms >= 0) std::printf("        %d cycles in %lld ms, %.1f ms each\n", count, ms, static_cast<double>(ms) / count);
    rows.Add(status == 0 && answered == count && freed == count,
             std::to_string(count) + " cycles of LoadLibrary, an exchange, FreeLibrary: every exchange answered",
             "answered " + std::to_string(answered) + ", freed " + std::to_string(freed) + ", exit status " +
                 std::to_string(status));
    if (at.count(10) == 0 || at.count(count) == 0) {
        rows.Add(false, "handles and address space flat over the cycles", "no figures for cycles 10 and " +
                                                                               std::to_string(count));
        return;
    }
    const CycleFigures& ten = at[10];
    const CycleFigures& last = at[count];
    const int later = count - 10;
    // Within 1% of cycle 10's figures at the last cycle: the handles (a
    // library thread left behind costs several, a lock's event one), and the
    // address space, free on 32-bit and used on 64-bit, where terabytes are
    // free (a thread's stack is 256 KiB and more, and the heaps grow in steps
    // of megabytes once a load leaves tens of KiB in them).
    const auto within = [](double base, double value) { return value <= base * 1.01; };
    char figures[200];
    std::snprintf(figures, sizeof figures, "%llu handles after cycle 10, %llu after cycle %d (%+.1f%%)", ten.handles,
                  last.handles, count, 100.0 * (static_cast<double>(last.handles) / static_cast<double>(ten.handles) - 1));
    std::printf("        %s\n", figures);
    rows.Add(within(static_cast<double>(ten.handles), static_cast<double>(last.handles)),
             "handles flat within 1% over the cycles", figures);
    const double spaceTen = static_cast<double>(wide ? ten.used : ten.free);
    const double spaceLast = static_cast<double>(wide ? last.used : last.free);
    std::snprintf(figures, sizeof figures, "%s address space %.1f MiB after cycle 10, %.1f MiB after cycle %d (%+.2f%%)",
                  wide ? "used" : "free", spaceTen / (1 << 20), spaceLast / (1 << 20), count,
                  100.0 * (spaceLast / spaceTen - 1));
    std::printf("        %s\n", figures);
    rows.Add(wide ? within(spaceTen, spaceLast) : within(spaceLast, spaceTen),
             "address space flat within 1% over the cycles", figures);
    if (ten.threads >= 0 && last.threads >= 0) {
        std::snprintf(figures, sizeof figures, "%d threads after cycle 10, %d after cycle %d", ten.threads,
                      last.threads, count);
        rows.Add(last.threads <= ten.threads, "no library thread stays after FreeLibrary", figures);
        // Not checked: the linked-in thread runtime keeps the records of the
        // threads it has seen in a pool it never frees (about 1 KiB a load
        // on 64-bit, 0.4 KiB on 32-bit), inside heap pages already there.
        std::printf("        heaps: %+.2f KiB per cycle after cycle 10\n",
                    (static_cast<double>(last.heap) - static_cast<double>(ten.heap)) / later / 1024.0);
    }
}

std::string Option(int argc, char** argv, const std::string& name) {
    for (int i = 1; i + 1 < argc; ++i)
        if (name == argv[i]) return argv[i + 1];
    return {};
}

// Windows sees the Linux root as drive Z:.
std::string WindowsPath(const std::string& path) { return "Z:" + path; }

}  // namespace

int main(int argc, char** argv) {
    const std::string wine = Option(argc, argv, "--wine"), host = Option(argc, argv, "--host"),
                      dll = Option(argc, argv, "--dll"), failing = Option(argc, argv, "--failing-dll"),
                      objdump = Option(argc, argv, "--objdump"), expected = Option(argc, argv, "--expected-exports"),
                      work = Option(argc, argv, "--work-dir");
    if (wine.empty() || host.empty() || dll.empty() || failing.empty() || objdump.empty() || expected.empty() ||
        work.empty()) {
        std::fprintf(stderr, "usage: see the head of scale_driver.cpp\n");
        return 2;
    }
    Rows rows;
    const bool wide = Option(argc, argv, "--format") == "pei-x86-64";
    const std::string base = "timeout -k 10 600 " + Quote(wine) + " " + Quote(host) + " " + Quote(WindowsPath(dll)) +
                             " " + Quote(WindowsPath(failing));
    // --capacity <N>: how many connected clients with timers the host holds
    // (a measurement: run with hosts linked with different stack reserves).
    if (const std::string most = Option(argc, argv, "--capacity"); !most.empty()) {
        ControlChannel control;
        if (!control.Open()) return 1;
        const int status = RunLines(base + " " + std::to_string(control.Port()) + " capacity " + most + " 2>>" +
                                        Quote(work + "/capacity-stderr.txt"),
                                    [](const std::string& line) { std::printf("%s\n", line.c_str()); });
        control.Stop();
        return status == 0 ? 0 : 1;
    }
    // --cycles <N>: the load and unload cycles alone, for a closer look.
    if (const std::string cycles = Option(argc, argv, "--cycles"); !cycles.empty()) {
        CheckCycles(rows, base, std::stoi(cycles), wide, work + "/cycles-stderr.txt");
        std::printf("windows: %d passed, %d failed\n", rows.passed, rows.failed);
        return rows.failed == 0 ? 0 : 1;
    }
    // --way-out <scene> <exit|free>: that one case alone, for a closer look.
    if (const std::string scene = Option(argc, argv, "--way-out"); !scene.empty()) {
        const std::string how = argc > 2 ? argv[argc - 1] : "free";
        const WayOutRun run = RunWayOut("timeout -k 10 180 " + Quote(wine) + " " + Quote(host) + " " +
                                            Quote(WindowsPath(dll)) + " " + Quote(WindowsPath(failing)),
                                        scene, how, work + "/way-out-stderr.txt");
        std::printf("status %d, ended %d, %lld ms, %s\n", run.status, run.ended, run.endMs, run.detail.c_str());
        return run.status == 0 && run.ended ? 0 : 1;
    }
    CheckExportTable(rows, objdump, dll, expected);
    CheckImports(rows, objdump, dll);
    CheckHeader(rows, objdump, dll, Option(argc, argv, "--format").empty() ? "pei-i386" : Option(argc, argv, "--format"));

    ControlChannel control;
    if (!control.Open()) {
        rows.Add(false, "control channel on loopback");
    } else {
        // The library's debugger lines reach standard error through Wine's
        // debugstr channel; every other channel stays quiet.
        ::setenv("WINEDEBUG", "-all,+debugstr", 1);
        const std::string stderrFile = work + "/host-stderr.txt";
        const std::string command = "timeout -k 10 300 " + Quote(wine) + " " + Quote(host) + " " +
                                    Quote(WindowsPath(dll)) + " " + Quote(WindowsPath(failing)) + " " +
                                    std::to_string(control.Port()) + " 2>" + Quote(stderrFile);
        int hostPassed = -1, hostFailed = -1, hostSkipped = 0;
        std::optional<vemtest::Clock::time_point> leaving;
        const std::regex closing(R"(^(\d+) passed, (\d+) failed(, (\d+) skipped)?$)");
        const int status = RunLines(command, [&](const std::string& line) {
            std::smatch match;
            if (line == "leaving with endpoints connected") leaving = vemtest::Clock::now();
            if (std::regex_match(line, match, closing)) {
                hostPassed = std::stoi(match[1]);
                hostFailed = std::stoi(match[2]);
                hostSkipped = match[4].matched ? std::stoi(match[4]) : 0;
                std::printf("host: %s\n", line.c_str());
            } else {
                std::printf("%s\n", line.c_str());
            }
            std::fflush(stdout);
        });
        // Threads still inside the library when the process ends must not
        // hold its exit up: a host that hangs on closing is a hung host.
        if (leaving) {
            const long long exitMs = vemtest::MsSince(*leaving);
            rows.Add(exitMs < 30000, "the host exits with endpoints still connected",
                     "the exit took " + std::to_string(exitMs) + " ms");
        } else {
            rows.Add(false, "the host exits with endpoints still connected", "the host could not set them up");
        }
        control.Stop();
        if (hostPassed < 0) {
            rows.Add(false, "the test host ran its table", "no closing line; exit status " + std::to_string(status));
        } else {
            rows.passed += hostPassed;
            rows.failed += hostFailed;
            rows.skipped += hostSkipped;
            if (hostFailed == 0 && status != 0)
                rows.Add(false, "the test host exited cleanly", "exit status " + std::to_string(status));
        }
        CheckDebugLines(rows, stderrFile);
        CheckPausePath(rows, stderrFile);
        CheckCycles(rows, base, 1000, wide, work + "/cycles-stderr.txt");
        CheckWaysOut(rows,
                     "timeout -k 10 180 " + Quote(wine) + " " + Quote(host) + " " + Quote(WindowsPath(dll)) + " " +
                         Quote(WindowsPath(failing)),
                     work + "/way-out-stderr.txt");
    }
    if (rows.skipped > 0)
        std::printf("windows: %d passed, %d failed, %d skipped\n", rows.passed, rows.failed, rows.skipped);
    else
        std::printf("windows: %d passed, %d failed\n", rows.passed, rows.failed);
    return rows.failed == 0 ? 0 : 1;
}
