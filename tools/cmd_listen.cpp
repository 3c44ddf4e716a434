// vemtcp listen: a server endpoint that prints the scales it accepts, what
// they send and when they go, until a signal stops it. Every library call is
// made here on the main thread; the signal only wakes it.
#include <algorithm>
#include <chrono>
#include <memory>
#include <set>

#include "cli_args.h"
#include "commands.h"
#include "host_log.h"
#include "kit/ports.h"
#include "open_connections.h"
#include "records.h"
#include "shop.h"
#include "system_reason.h"

namespace vemtcp {

namespace {

struct ListenCommand {
    std::string target;
    std::string answer;
    bool hasAnswer = false;
    bool hex = false;  // read only by the check after the parse
};

using namespace std::chrono_literals;

constexpr uint16_t kId = 1;
// How soon a scale that went is shown: the system's table is read this often
// while scales are connected.
constexpr auto kPeerCheck = 200ms;

// "peer deli-1 (127.0.0.5)" where the shop file names the scale at that address.
std::string PeerLabel(const std::string& address) { return "peer " + Described(address, 0, false); }

int RunListen(const ListenCommand& command, Printer& printer) {
    Target target = ParseTarget(command.target);
    HostLog& log = HostLog::Instance();
    std::string label;  // written before the first report can come
    std::atomic<bool> stopping{false};
    // The file is read here, on the main thread, before the reports can come.
    const std::vector<ShopScale>* scales = nullptr;
    std::string unread;
    ShopScales(&scales, &unread);
    const ReporterScope reporting([&](const LibraryEvent& event) {
        if (event.kind == LibraryEvent::Kind::Received) {
            PrintLibraryEvent(printer, PeerLabel(event.ip), event, {}, ShopNameOf(event.ip, 0));
        } else {
            // Stopping, the server wakes its own accept thread with a connection to itself.
            const bool wakeUp = stopping && event.IsState(VEM_STATE_ACCEPTED);
            const std::string name =
                event.IsState(VEM_STATE_ACCEPTED) ? ShopNameOf(event.text.substr(0, event.text.rfind(':')), 0) : "";
            PrintLibraryEvent(printer, label, event, wakeUp ? "(the server's own wake-up connection)" : "",
                              wakeUp ? "" : name);
        }
    });

    // Port 0: the library takes only a port it is given, so one that is free
    // now is chosen, and chosen again should another program take it meanwhile.
    const bool anyPort = target.port == 0;
    SOCKET_INFO info{};
    int listening = 0;
    for (int attempt = 0; attempt < (anyPort ? 3 : 1); ++attempt) {
        if (anyPort) target.port = vemkit::FreePort(target.address);
        label = "server " + target.address + ":" + std::to_string(target.port);
        info = ServerRecord(target.address, target.port, kId);
        const int added = AddSocketInfo(info);
        PrintCall(printer, label, "AddSocketInfo", added);
        if (added != 1) break;
        listening = Connect(info);
        PrintCall(printer, label, "Connect", listening, listening == 1 ? Tone::Plain : Tone::Bad);
        if (listening == 1) break;
    }
    if (listening != 1) {
        const std::string refusal = ListenRefusal(target.address, target.port);
        ErrorLine("cannot listen on " + target.Text() + ": " +
                  (refusal.empty() ? "the library's bind or listen failed (the port is free now)" : refusal));
        DeleteSocketInfo(info);
        return kExitNoConnection;
    }
    printer.Emit({label, "listening", "until Ctrl-C", std::nullopt,
                  {{"address", target.address}, {"port", target.port}}, Tone::Info, {}});

    std::set<std::string> peers;  // "address:port" of the scales connected
    while (log.WaitFor([](const auto& events) { return !events.empty(); }, peers.empty() ? 24h : kPeerCheck) !=
           WaitResult::Stopped) {
        for (const LibraryEvent& event : log.Take()) {
            if (event.IsState(VEM_STATE_ACCEPTED)) peers.insert(event.text);
            if (!command.hasAnswer || event.kind != LibraryEvent::Kind::Received) continue;
            // Type 5 picks the server; the record's address names the peer.
            const int sent = SendData(DataRecord(event.ip, VEM_COMM_SERVER, command.answer));
            PrintCall(printer, PeerLabel(event.ip), "SendData", sent, sent < 0 ? Tone::Bad : Tone::Plain);
        }
        if (peers.empty()) continue;
        const std::set<std::string> open = EstablishedPeers(target.port);
        for (auto peer = peers.begin(); peer != peers.end();) {
            if (open.count(*peer) != 0) {
                ++peer;
                continue;
            }
            const std::string address = peer->substr(0, peer->rfind(':'));
            nlohmann::json fields = {{"peer", *peer}, {"ip", address}};
            if (const std::string name = ShopNameOf(address, 0); !name.empty()) fields["scale"] = name;
            printer.Emit({PeerLabel(address), "closed", *peer, std::nullopt, fields,
                          Tone::Warn, {}});
            peer = peers.erase(peer);
        }
    }

    stopping = true;
    PrintCall(printer, label, "Disconnect", Disconnect(info));
    PrintCall(printer, label, "DeleteSocketInfo", DeleteSocketInfo(info));
    printer.Emit({label, "stopped", "", std::nullopt, {}, Tone::Info, {}});
    return StoppedExit();
}

}  // namespace

Command AddListenCommand(CLI::App& app) {
    auto listen = std::make_shared<ListenCommand>();
    auto* command = app.add_subcommand(
        "listen", "A server endpoint on ADDRESS:PORT (port 0: any free one) that prints every scale it accepts "
                  "(by its shop name where the file names its address), every block it receives and every scale that "
                  "closes its connection, until Ctrl-C or SIGTERM");
    AddTargetArgument(command, listen->target, "Where to listen", 0);
    auto* answerOpt = AddAnswerOption(command, listen->answer);
    command->add_flag("--hex", listen->hex, "TEXT of --answer is hex");
    const auto check = [listen, answerOpt] {
        listen->hasAnswer = static_cast<bool>(*answerOpt);
        if (!ResolveScale(listen->target, "address")) return false;
        return DecodeData(listen->hex, "--answer", listen->answer);
    };
    return {command, check, [listen](Printer& printer) { return RunListen(*listen, printer); },
            "  vemtcp listen 127.0.0.1:5001\n"
            "  vemtcp listen 127.0.0.1:0 --answer 'ACK\\r\\n'\n"
            "  vemtcp listen 127.0.0.1:5001 --answer 06 --hex",
            "A server endpoint that scales connect to"};
}

}  // namespace vemtcp
