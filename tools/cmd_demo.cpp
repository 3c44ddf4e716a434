// vemtcp demo: the whole story of a host and its scales on loopback, with
// simulated scales inside the process, checked step by step.
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "commands.h"
#include "demo_sma.h"
#include "host_log.h"
#include "kit/ports.h"
#include "records.h"
#include "scale_lines.h"

namespace vemtcp {

namespace {

using namespace std::chrono_literals;
using Events = std::deque<LibraryEvent>;

// An endpoint is known by its address text alone, so each endpoint of the
// demo gets an address of its own in 127.0.0.0/8.
const std::string kAnsweringAddress = "127.0.0.1";
const std::string kSilentAddress = "127.0.0.2";
const std::string kServerAddress = "127.0.0.3";
const std::string kConnectingAddress = "127.0.0.4";
const std::string kSmaAddress = "127.0.0.5";
const std::string kNobodyAddress = "127.0.0.9";

constexpr uint16_t kAnsweringId = 1;
constexpr uint16_t kSilentId = 2;
constexpr uint16_t kServerId = 3;
constexpr uint16_t kSmaId = 4;

constexpr uint16_t kAnsweringTimeOut = 1000;
constexpr uint16_t kSilentTimeOut = 300;  // short, so that the retries take a second, not minutes
constexpr uint16_t kRetries = 2;

const std::string kRequest = "W\r\n";
const std::string kWeight = "ST,GS,+001.250kg\r\n";
const std::string kPushedWeight = "ST,NT,+000.500kg\r\n";
const std::string kAcknowledge = "OK\r\n";

// Waits on a loaded machine are generous; on a quiet one each step is quick.
constexpr auto kPatience = 5000ms;

class Demo {
public:
    explicit Demo(Printer& printer) : printer_(printer), log_(HostLog::Instance()) {}

    int Run();

private:
    struct Step {
        const char* name;
        std::function<std::string()> body;  // empty text: the step behaved as expected
    };

    std::string StartScales();
    std::string Probe();
    std::string Register();
    std::string ConnectAnswering();
    std::string Exchange();
    std::string ConnectSilent();
    std::string RetryOver();
    std::string StartServer();
    std::string ScaleConnects();
    std::string AnswerThroughServer();
    std::string DisconnectAll();
    std::string DeleteAll();

    // Labels are read on the library's threads as reports come in.
    std::string Label(const LibraryEvent& event) const;
    std::string EndpointLabel(uint16_t id) const;
    void SetLabel(uint16_t id, const std::string& role, const std::string& address, uint16_t port);
    // Calls the library, prints the call and its result, and tells whether
    // the result was the expected one.
    bool Call(const std::string& endpoint, const char* name, int result, int expected);
    bool Await(const std::function<bool(const LibraryEvent&)>& match, int count = 1,
               std::chrono::milliseconds timeout = kPatience);
    static std::function<bool(const LibraryEvent&)> State(uint16_t id, uint16_t code);
    std::string Fail(const std::string& why) { return why.empty() ? "failed" : why; }

    Printer& printer_;
    HostLog& log_;
    std::unique_ptr<vemkit::ScriptedScale> answering_;
    std::unique_ptr<vemkit::ScriptedScale> silent_;
    std::unique_ptr<vemkit::ScriptedScale> connecting_;
    std::unique_ptr<vemkit::ClosedPort> nobody_;
    SOCKET_INFO answeringInfo_{};
    SOCKET_INFO silentInfo_{};
    SOCKET_INFO serverInfo_{};
    uint16_t serverPort_ = 0;
    std::string failure_;  // what the last failed call or wait was
    mutable std::mutex labelsMutex_;
    std::map<uint16_t, std::string> labels_;
};

std::string Demo::Label(const LibraryEvent& event) const {
    // A peer's data carries no wID of its own, only the peer's address.
    if (event.kind == LibraryEvent::Kind::Received && event.commType == VEM_COMM_PEER) return "peer " + event.ip;
    const std::string label = EndpointLabel(event.id);
    return label.empty() ? event.ip : label;
}

std::string Demo::EndpointLabel(uint16_t id) const {
    const std::lock_guard<std::mutex> lock(labelsMutex_);
    const auto it = labels_.find(id);
    return it == labels_.end() ? std::string() : it->second;
}

void Demo::SetLabel(uint16_t id, const std::string& role, const std::string& address, uint16_t port) {
    const std::lock_guard<std::mutex> lock(labelsMutex_);
    labels_[id] = role + " " + address + ":" + std::to_string(port);
}

bool Demo::Call(const std::string& endpoint, const char* name, int result, int expected) {
    const bool ok = result == expected;
    PrintCall(printer_, endpoint, name, result, ok ? Tone::Plain : Tone::Bad,
              ok ? std::string() : "expected " + std::to_string(expected));
    if (!ok) failure_ = std::string(name) + " gave " + std::to_string(result) + ", not " + std::to_string(expected);
    return ok;
}

bool Demo::Await(const std::function<bool(const LibraryEvent&)>& match, int count, std::chrono::milliseconds timeout) {
    const auto enough = [&](const Events& events) {
        return std::count_if(events.begin(), events.end(), match) >= count;
    };
    return log_.WaitFor(enough, timeout) == WaitResult::Met;
}

std::function<bool(const LibraryEvent&)> Demo::State(uint16_t id, uint16_t code) {
    return [id, code](const LibraryEvent& e) { return e.id == id && e.IsState(code); };
}

std::string Demo::StartScales() {
    std::string error;
    vemkit::Script answer;
    answer.behaviour = vemkit::Behaviour::Answer;
    answer.answer = kWeight;
    answering_ = vemkit::ScriptedScale::Listen(kAnsweringAddress, 0, false, PrintedScale(answer, &printer_), &error);
    if (!answering_) return "the answering scale: " + error;
    const vemkit::Script silence;  // silent
    silent_ = vemkit::ScriptedScale::Listen(kSilentAddress, 0, false, PrintedScale(silence, &printer_), &error);
    if (!silent_) return "the silent scale: " + error;
    nobody_ = std::make_unique<vemkit::ClosedPort>(kNobodyAddress);
    if (nobody_->Port() == 0) return "no port to leave closed on " + kNobodyAddress;
    answeringInfo_ = ClientRecord(kAnsweringAddress, answering_->Port(), kAnsweringId, kAnsweringTimeOut, kRetries);
    silentInfo_ = ClientRecord(kSilentAddress, silent_->Port(), kSilentId, kSilentTimeOut, kRetries);
    SetLabel(kAnsweringId, "client", kAnsweringAddress, answering_->Port());
    SetLabel(kSilentId, "client", kSilentAddress, silent_->Port());
    return {};
}

std::string Demo::Probe() {
    struct Case {
        const std::string& address;
        uint16_t port;
        int expected;
    };
    const Case cases[] = {{kAnsweringAddress, answering_->Port(), 1},
                          {kSilentAddress, silent_->Port(), 1},
                          {kNobodyAddress, nobody_->Port(), 0}};
    for (const Case& c : cases) {
        const std::string endpoint = "probe " + c.address + ":" + std::to_string(c.port);
        if (!Call(endpoint, "CheckIp", CheckIp(1, c.address.c_str(), c.port), c.expected)) return failure_;
    }
    return {};
}

std::string Demo::Register() {
    // Each registration probes its scale once more before it creates the endpoint.
    if (!Call(EndpointLabel(kAnsweringId), "AddSocketInfo", AddSocketInfo(answeringInfo_), 1) ||
        !Call(EndpointLabel(kSilentId), "AddSocketInfo", AddSocketInfo(silentInfo_), 1) ||
        !Call("host", "GetSocketCount", GetSocketCount(), 2))
        return failure_;
    return {};
}

std::string Demo::ConnectAnswering() {
    if (!Call(EndpointLabel(kAnsweringId), "Connect", Connect(answeringInfo_), 1))
        return failure_;
    if (!Await(State(kAnsweringId, VEM_STATE_ON_CONNECT))) return "no \"OnConnect\"";
    return {};
}

std::string Demo::Exchange() {
    const std::string endpoint = EndpointLabel(kAnsweringId);
    if (!Call(endpoint, "SendData", SendData(DataRecord(kAnsweringAddress, VEM_COMM_CLIENT, kRequest)),
              static_cast<int>(kRequest.size())))
        return failure_;
    if (!Await(State(kAnsweringId, VEM_STATE_SEND_DATA))) return "no \"SendData\"";
    const auto answer = [](const LibraryEvent& e) {
        return e.id == kAnsweringId && e.kind == LibraryEvent::Kind::Received && e.bytes == kWeight;
    };
    if (!Await(answer)) return "the scale's answer did not reach RecvProc";
    if (answering_->Received() != kRequest) return "the scale did not get exactly the request";
    return {};
}

std::string Demo::ConnectSilent() {
    if (!Call(EndpointLabel(kSilentId), "Connect", Connect(silentInfo_), 1)) return failure_;
    if (!Await(State(kSilentId, VEM_STATE_ON_CONNECT))) return "no \"OnConnect\"";
    return {};
}

std::string Demo::RetryOver() {
    if (!Call(EndpointLabel(kSilentId), "SendData",
              SendData(DataRecord(kSilentAddress, VEM_COMM_CLIENT, kRequest)), static_cast<int>(kRequest.size())))
        return failure_;
    const auto limit = std::chrono::milliseconds(kSilentTimeOut * (kRetries + 1)) + kPatience;
    if (!Await(State(kSilentId, VEM_STATE_RETRY_OVER), 1, limit)) return "no \"Retry Over\"";
    const int retries = log_.Count(State(kSilentId, VEM_STATE_RETRY));
    if (retries != kRetries)
        return std::to_string(retries) + " \"Retry\" reports, not " + std::to_string(kRetries);
    std::string copies;
    for (int i = 0; i <= kRetries; ++i) copies += kRequest;
    if (!silent_->WaitFor([&](const vemkit::ScaleStats& s) { return s.Received() == copies; }, kPatience))
        return "the silent scale did not get the request " + std::to_string(kRetries + 1) + " times";
    // The answered request of the step before was never sent again.
    if (log_.Count(State(kAnsweringId, VEM_STATE_RETRY)) != 0 || answering_->Received() != kRequest)
        return "the answered request was sent again";
    return {};
}

std::string Demo::StartServer() {
    // The library listens only on a port it is given; the demo picks a free
    // one, and picks again should another program take it meanwhile.
    for (int attempt = 0; attempt < 3; ++attempt) {
        serverPort_ = vemkit::FreePort(kServerAddress);
        if (serverPort_ == 0) return "no free port on " + kServerAddress;
        serverInfo_ = ServerRecord(kServerAddress, serverPort_, kServerId);
        SetLabel(kServerId, "server", kServerAddress, serverPort_);
        const std::string endpoint = EndpointLabel(kServerId);
        if (!Call(endpoint, "AddSocketInfo", AddSocketInfo(serverInfo_), 1)) return failure_;
        const int listening = Connect(serverInfo_);
        if (Call(endpoint, "Connect", listening, 1)) break;
        if (listening != -1 || attempt == 2) return failure_;
    }
    if (!Await(State(kServerId, VEM_STATE_ON_LISTEN))) return "no \"OnListen\"";
    return {};
}

std::string Demo::ScaleConnects() {
    std::string error;
    vemkit::Script pushing;  // silent, but for its greeting
    pushing.greeting = kPushedWeight;
    connecting_ = vemkit::ScriptedScale::ConnectTo(kServerAddress, serverPort_, kConnectingAddress,
                                                   PrintedScale(pushing, &printer_), &error);
    if (!connecting_) return "the connecting scale: " + error;
    const std::string peer = kConnectingAddress + ":" + std::to_string(connecting_->Port());
    const auto accepted = [&](const LibraryEvent& e) {
        return e.id == kServerId && e.IsState(VEM_STATE_ACCEPTED) && e.text == peer;
    };
    if (!Await(accepted)) return "no report of the accepted scale " + peer;
    const auto pushed = [](const LibraryEvent& e) {
        return e.kind == LibraryEvent::Kind::Received && e.commType == VEM_COMM_PEER && e.ip == kConnectingAddress &&
               e.bytes == kPushedWeight;
    };
    if (!Await(pushed)) return "the scale's data did not reach RecvProc";
    return {};
}

std::string Demo::AnswerThroughServer() {
    // Type 5 picks the server; the record's address names its peer.
    if (!Call("peer " + kConnectingAddress, "SendData",
              SendData(DataRecord(kConnectingAddress, VEM_COMM_SERVER, kAcknowledge)),
              static_cast<int>(kAcknowledge.size())))
        return failure_;
    if (!Await(State(kServerId, VEM_STATE_SEND_DATA))) return "no \"SendData\"";
    if (!connecting_->WaitFor([](const vemkit::ScaleStats& s) { return s.Received() == kAcknowledge; }, kPatience))
        return "the scale did not get the host's answer";
    return {};
}

std::string Demo::DisconnectAll() {
    const std::string answering = EndpointLabel(kAnsweringId);
    const std::string silent = EndpointLabel(kSilentId);
    const std::string server = EndpointLabel(kServerId);
    if (!Call(answering, "Disconnect", Disconnect(answeringInfo_), VEM_WAIT_ENDED) ||
        !Call(answering, "GetConnected", GetConnected(answeringInfo_), 0) ||
        !Call(silent, "Disconnect", Disconnect(silentInfo_), VEM_WAIT_ENDED) ||
        !Call(silent, "GetConnected", GetConnected(silentInfo_), 0))
        return failure_;
    printer_.Text("        (the server stops its accept thread with a connection to itself)");
    if (!Call(server, "Disconnect", Disconnect(serverInfo_), 1) ||
        !Call(server, "GetConnected", GetConnected(serverInfo_), 0))
        return failure_;
    if (!connecting_->WaitFor([](const vemkit::ScaleStats& s) { return s.ended == 1; }, kPatience))
        return "the server did not close the scale's connection";
    const auto ended = [](const vemkit::ScaleStats& s) { return s.ended == s.connections; };
    if (!answering_->WaitFor(ended, kPatience) || !silent_->WaitFor(ended, kPatience))
        return "a client connection is still open";
    return {};
}

std::string Demo::DeleteAll() {
    if (!Call(EndpointLabel(kAnsweringId), "DeleteSocketInfo", DeleteSocketInfo(answeringInfo_), 1) ||
        !Call(EndpointLabel(kSilentId), "DeleteSocketInfo", DeleteSocketInfo(silentInfo_), 1) ||
        !Call(EndpointLabel(kServerId), "DeleteSocketInfo", DeleteSocketInfo(serverInfo_), 1) ||
        !Call("host", "GetSocketCount", GetSocketCount(), 0))
        return failure_;
    return {};
}

int Demo::Run() {
    const ReporterScope reporting(
        [this](const LibraryEvent& event) { PrintLibraryEvent(printer_, Label(event), event); });
    const Step steps[] = {
        {"start the simulated scales", [this] { return StartScales(); }},
        {"probe the scales", [this] { return Probe(); }},
        {"register two client endpoints", [this] { return Register(); }},
        {"connect to the answering scale", [this] { return ConnectAnswering(); }},
        {"send and get the answer", [this] { return Exchange(); }},
        {"connect to the silent scale", [this] { return ConnectSilent(); }},
        {"send without an answer: Retry, Retry Over", [this] { return RetryOver(); }},
        {"weigh on an SMA scale: the weight once stable",
         [this] {
             return DemoWeighing(
                 printer_, [this](const std::string& e, const char* name, int r, int x) { return Call(e, name, r, x); },
                 kSmaAddress, kSmaId, [this](uint16_t port) { SetLabel(kSmaId, "client", kSmaAddress, port); });
         }},
        {"start a server endpoint", [this] { return StartServer(); }},
        {"a scale connects to the server and sends", [this] { return ScaleConnects(); }},
        {"answer that scale through the server", [this] { return AnswerThroughServer(); }},
        {"disconnect everything", [this] { return DisconnectAll(); }},
        {"delete every endpoint", [this] { return DeleteAll(); }},
    };
    int number = 0;
    for (const Step& step : steps) {
        ++number;
        const std::string title = std::to_string(number) + ". " + step.name;
        printer_.Emit({"demo", "step", title, std::nullopt, {{"step", number}, {"name", step.name}}, Tone::Step, {}});
        failure_.clear();
        const std::string why = step.body();
        if (log_.StopRequested()) {
            // What was registered is released before the process ends.
            DeleteSocketInfo(EndpointRecord("ALL", 0, 0, 0));
            ErrorLine("interrupted at step " + title);
            return StoppedExit();
        }
        if (!why.empty()) {
            printer_.Emit({"demo", "failed", title + ": " + why, std::nullopt,
                           {{"step", number}, {"name", step.name}, {"reason", why}}, Tone::Bad, "FAILED"});
            ErrorLine("demo failed at step " + title + ": " + why);
            DeleteSocketInfo(EndpointRecord("ALL", 0, 0, 0));
            return kExitFailed;
        }
        printer_.Emit({"demo", "passed", title, std::nullopt, {{"step", number}, {"name", step.name}}, Tone::Good, {}});
    }
    printer_.Emit(
        {"demo", "done", "every step behaved as expected", std::nullopt, {{"steps", number}}, Tone::Good, {}});
    return kExitOk;
}

}  // namespace

Command AddDemoCommand(CLI::App& app) {
    auto* command = app.add_subcommand(
        "demo", "Run the whole story on loopback against simulated scales: probe, register, connect, send and "
                "answer, retries and \"Retry Over\", a server endpoint with a scale, disconnect and delete");
    return {command, [] { return true; }, [](Printer& printer) { return Demo(printer).Run(); },
            "  vemtcp demo\n"
            "  vemtcp demo --json\n"
            "  vemtcp demo --log demo.jsonl",
            "The whole story on loopback against simulated scales"};
}

}  // namespace vemtcp
