#include "commands.h"

#include <signal.h>

#include "host_log.h"

#include <atomic>
#include <memory>
#include <thread>

namespace vemtcp {

int StoppedExit() {
    const int signal = HostLog::Instance().StopSignalNumber();
    return signal == 0 ? kExitOk : 128 + signal;
}

std::optional<int> Abandonable(std::function<int()> call) {
    // Shared with the thread, which outlives this call when abandoned.
    struct Shared {
        std::atomic<bool> done{false};
        int result = 0;
    };
    auto shared = std::make_shared<Shared>();
    std::thread worker([shared, call = std::move(call)] {
        shared->result = call();
        shared->done = true;
        HostLog::Instance().Poke();
    });
    HostLog& log = HostLog::Instance();
    for (;;) {
        const WaitResult waited = log.WaitFor([&](const auto&) { return shared->done.load(); }, std::chrono::hours(1));
        if (waited == WaitResult::Met) {
            worker.join();
            return shared->result;
        }
        if (waited == WaitResult::Stopped) {
            worker.detach();
            return std::nullopt;
        }
    }
}

namespace {

// What a result of the library's call means, as its reference pages say:
// several answer 0 for success, and a number reads as a failure otherwise.
std::string Meaning(const std::string& endpoint, const std::string& call, int result) {
    const bool server = endpoint.rfind("server", 0) == 0;
    if (call == "AddSocketInfo") return result == 1 ? "registered" : "not registered: the probe was not answered";
    if (call == "AddSocketInfo_Multi")
        return result == 0 ? "none registered" : std::to_string(result) + " registered";
    if (call == "Connect") {
        if (result == 1) return server ? "listening" : "connected";
        if (result == -1) return server ? "the bind or listen failed" : "the connection failed";
        return server ? "not registered, or listening already" : "not registered";
    }
    if (call == "Disconnect") {
        if (server) return result == 1 ? "stopped listening" : "was not listening";
        if (result == VEM_WAIT_ENDED) return "receive thread ended";
        if (result == VEM_WAIT_TIMEOUT) return "receive thread still running; it ends by itself";
        if (result == VEM_WAIT_FAILED) return "the wait for the receive thread failed";
        return {};
    }
    if (call == "DeleteSocketInfo") return result == 1 ? "removed" : "nothing registered under it";
    if (call == "SendData") {
        if (result > 0) return std::to_string(result) + (result == 1 ? " byte sent" : " bytes sent");
        return result == 0 ? "nothing sent: not connected, or no data" : "the send failed";
    }
    if (call == "GetSocketCount") return std::to_string(result) + " registered";
    return {};
}

}  // namespace

void PrintCall(Printer& printer, const std::string& endpoint, const std::string& call, int result, Tone tone,
               const std::string& note) {
    const std::string meaning = Meaning(endpoint, call, result);
    Event line{endpoint,
               "call",
               "-> " + std::to_string(result) + (meaning.empty() ? "" : " (" + meaning + ")"),
               std::nullopt,
               {{"call", call}, {"result", result}},
               tone,
               call};
    if (!meaning.empty()) line.fields["meaning"] = meaning;
    if (!note.empty()) {
        line.detail += "  " + note;
        line.fields["note"] = note;
    }
    printer.Emit(line);
}

}  // namespace vemtcp
