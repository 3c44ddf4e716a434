#include "host_log.h"

#include "debug_lines.h"

namespace vemtcp {

HostLog& HostLog::Instance() {
    // Never destroyed: a library thread may still report while the process
    // ends.
    static HostLog& log = *new HostLog;
    return log;
}

int VEMTCPIP_CALL HostLog::RecvProc(DATA_INFO data) {
    try {
        LibraryEvent event;
        event.kind = LibraryEvent::Kind::Received;
        event.id = data.wID;
        event.ip = data.szIP != nullptr ? data.szIP : "";
        event.commType = data.btCommType;
        if (data.pData != nullptr) event.bytes.assign(static_cast<const char*>(data.pData), data.wLength);
        Instance().Add(std::move(event));
    } catch (...) {
        // Never let anything travel back into the library's thread.
    }
    return 0;
}

int VEMTCPIP_CALL HostLog::StateProc(DATA_INFO data) {
    try {
        LibraryEvent event;
        event.kind = LibraryEvent::Kind::State;
        event.id = data.wID;
        event.ip = data.szIP != nullptr ? data.szIP : "";
        event.commType = data.btCommType;
        if (const auto* state = static_cast<const STATE_DATA*>(data.pData)) {
            event.code = state->wStateCode;
            event.text = state->pszStateText != nullptr ? state->pszStateText : "";
        }
        if (event.code == VEM_STATE_CLOSED) {
            event.kind = LibraryEvent::Kind::Closed;
            event.port = Instance().ReportedPort(event.ip);
            // The report says only that a receive failed; the library's line, why.
            const bool byScale = event.text == VEM_TEXT_SCALE_CLOSED;
            const std::string why =
                TakeReceiveEndReason(event.ip, event.port, std::chrono::milliseconds(byScale ? 0 : 200));
            event.text = byScale ? "closed by the scale" : why.empty() ? "receive failed" : why;
        }
        Instance().Add(std::move(event));
    } catch (...) {
    }
    return 1;
}

int HostLog::ReportCloses(const SOCKET_INFO& info) {
    const std::string address = info.szIP != nullptr ? info.szIP : "";
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        reportedPorts_[address] = info.wPort;
    }
    return VemSetCloseReport(address.c_str(), VEM_COMM_CLIENT, 1);
}

uint16_t HostLog::ReportedPort(const std::string& address) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = reportedPorts_.find(address);
    return it == reportedPorts_.end() ? 0 : it->second;
}

void HostLog::Attach(Reporter reporter) {
    const std::lock_guard<std::mutex> lock(mutex_);
    reporter_ = std::move(reporter);
}

void HostLog::Add(LibraryEvent event) {
    Reporter reporter;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        reporter = reporter_;
    }
    // Reported before it is logged: whatever the main thread prints after
    // seeing the event comes after it in the timeline.
    if (reporter) reporter(event);
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
    }
    changed_.notify_all();
}

WaitResult HostLog::WaitFor(const Pred& pred, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred(events_)) return WaitResult::Met;
        if (stop_) return WaitResult::Stopped;
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout)
            return pred(events_) ? WaitResult::Met : stop_ ? WaitResult::Stopped : WaitResult::TimedOut;
    }
}

int HostLog::Count(const std::function<bool(const LibraryEvent&)>& match) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    int count = 0;
    for (const auto& event : events_)
        if (match(event)) ++count;
    return count;
}

std::deque<LibraryEvent> HostLog::Take() {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::deque<LibraryEvent> taken;
    taken.swap(events_);
    return taken;
}

void HostLog::RequestStop(int signal) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        stopSignal_ = signal;
    }
    changed_.notify_all();
}

void HostLog::Poke() {
    // Taking the lock orders the poke after a waiter's test of its condition.
    { const std::lock_guard<std::mutex> lock(mutex_); }
    changed_.notify_all();
}

bool HostLog::StopRequested() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
}

int HostLog::StopSignalNumber() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return stopSignal_;
}

void PrintLibraryEvent(Printer& printer, const std::string& endpoint, const LibraryEvent& event,
                       const std::string& note, const std::string& scale) {
    Event line;
    line.endpoint = endpoint;
    line.detail = note;
    if (!note.empty()) line.fields["note"] = note;
    if (!scale.empty()) line.fields["scale"] = scale;
    line.fields["ip"] = event.ip;
    line.fields["comm_type"] = event.commType;
    if (event.kind == LibraryEvent::Kind::Received) {
        line.event = "received";
        line.bytes = event.bytes;
        line.tone = Tone::Good;
        printer.Emit(line);
        return;
    }
    if (event.kind == LibraryEvent::Kind::Closed) {
        line.event = "closed";
        line.fields["port"] = event.port;
        line.fields["text"] = event.text;
        line.detail = event.text + (note.empty() ? "" : "  " + note);
        line.tone = Tone::Warn;
        printer.Emit(line);
        return;
    }
    line.event = "state";
    line.name = event.text;
    line.fields["code"] = event.code;
    line.fields["text"] = event.text;
    line.detail = "state " + std::to_string(event.code) + (note.empty() ? "" : "  " + note);
    switch (event.code) {
        case VEM_STATE_ACCEPTED:
            // The text is the scale's "address:port".
            line.name = "accepted";
            line.detail = event.text + (scale.empty() ? "" : " " + scale) + (note.empty() ? "" : "  " + note);
            line.tone = Tone::Info;
            break;
        case VEM_STATE_RETRY: line.tone = Tone::Warn; break;
        case VEM_STATE_RETRY_OVER: line.tone = Tone::Bad; break;
        case VEM_STATE_ON_CONNECT:
        case VEM_STATE_ON_LISTEN: line.tone = Tone::Info; break;
        default: break;
    }
    printer.Emit(line);
}

}  // namespace vemtcp
