// The tool as a host: the two callbacks the library calls, and a log of what
// they reported that the main thread waits on. The callbacks are plain
// functions (the library gives them no context), so the log is one object for
// the process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "printer.h"
#include "vemtcpip.h"

namespace vemtcp {

struct LibraryEvent {
    // Closed: the scale ended a client's connection (the library's report of
    // an endpoint opted in with ReportCloses, or the tool's own look).
    enum class Kind { State, Received, Closed };
    Kind kind = Kind::State;
    uint16_t id = 0;           // wID of the endpoint (not set for a peer's data)
    std::string ip;            // szIP of the report
    uint8_t commType = 0;      // btCommType of the report
    uint16_t code = 0;         // state code
    std::string text;          // state text
    std::string bytes;         // received bytes
    uint16_t port = 0;         // the scale's port, of a close

    bool IsState(uint16_t stateCode) const { return kind == Kind::State && code == stateCode; }
};

enum class WaitResult { Met, TimedOut, Stopped };

class HostLog {
public:
    static HostLog& Instance();

    // The callbacks to put into a SOCKET_INFO. StateProc answers 1, so that a
    // "Retry Over" is reported once and the endpoint stops waiting.
    static int VEMTCPIP_CALL RecvProc(DATA_INFO data);
    static int VEMTCPIP_CALL StateProc(DATA_INFO data);
    // Opts the client of info in to the library's report of its scale's
    // close, which is then logged as a Closed event. 1 done, 0 no client.
    int ReportCloses(const SOCKET_INFO& info);

    // Every report goes to the reporter (which prints it) as it comes.
    using Reporter = std::function<void(const LibraryEvent&)>;
    void Attach(Reporter reporter);

    // Waits until pred holds for the events logged so far, the time passes or
    // a stop is requested.
    using Pred = std::function<bool(const std::deque<LibraryEvent>&)>;
    WaitResult WaitFor(const Pred& pred, std::chrono::milliseconds timeout);
    int Count(const std::function<bool(const LibraryEvent&)>& match) const;
    // Takes every event logged so far out of the log (for long runs).
    std::deque<LibraryEvent> Take();

    // signal: the one that asked (SIGINT, SIGTERM), for the exit code.
    void RequestStop(int signal);
    bool StopRequested() const;
    int StopSignalNumber() const;
    // Wakes the waiters to test their condition again, for conditions that
    // also depend on something outside the log.
    void Poke();

private:
    void Add(LibraryEvent event);
    uint16_t ReportedPort(const std::string& address) const;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<LibraryEvent> events_;
    bool stop_ = false;
    int stopSignal_ = 0;
    Reporter reporter_;
    // The port of each client opted in, by its address (the library keeps
    // one client per address; its reports carry no port).
    std::map<std::string, uint16_t> reportedPorts_;
};

// Attaches a reporter for the length of a command; what it refers to lives
// no longer than that.
class ReporterScope {
public:
    explicit ReporterScope(HostLog::Reporter reporter) { HostLog::Instance().Attach(std::move(reporter)); }
    ~ReporterScope() { HostLog::Instance().Attach(nullptr); }
    ReporterScope(const ReporterScope&) = delete;
    ReporterScope& operator=(const ReporterScope&) = delete;
};

// Prints one library report (the timeline's description of it). scale: the
// shop file's name of the scale it is about, if any.
void PrintLibraryEvent(Printer& printer, const std::string& endpoint, const LibraryEvent& event,
                       const std::string& note = {}, const std::string& scale = {});

}  // namespace vemtcp
