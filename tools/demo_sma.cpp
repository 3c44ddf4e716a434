#include "demo_sma.h"

#include <chrono>
#include <memory>

#include "host_log.h"
#include "records.h"
#include "scale_lines.h"
#include "sma_scale.h"
#include "vemtcpip_sma.hpp"
#include "vemtcpip_whole.hpp"

namespace vemtcp {

namespace sma = vemtcpip::sma;
using namespace std::chrono_literals;

std::string DemoWeighing(Printer& printer, const DemoCall& call, const std::string& address, uint16_t id,
                         const std::function<void(uint16_t port)>& named) {
    SmaSetup setup;
    setup.weights = {1.25};
    setup.settle = 400ms;  // the host's P waits for it
    const auto player = std::make_shared<SmaPlayer>(setup);
    std::string error;
    const auto scale = vemkit::ScriptedScale::Listen(address, 0, false,
                                                     SmaPlayer::Wrap(player, PrintedScale({}, &printer)), &error);
    const SmaAttached attached(player.get(), scale.get());
    if (!scale) return "the SMA scale: " + error;
    named(scale->Port());
    const std::string endpoint = "client " + address + ":" + std::to_string(scale->Port());
    // No re-sends: the answer to P comes when the weight settles.
    const SOCKET_INFO info = ClientRecord(address, scale->Port(), id, 1000, 0);
    if (!call(endpoint, "AddSocketInfo", AddSocketInfo(info), 1)) return "cannot register the SMA scale";
    const auto finish = [&](std::string why) {
        const bool disconnected = call(endpoint, "Disconnect", Disconnect(info), VEM_WAIT_ENDED);
        const bool deleted = call(endpoint, "DeleteSocketInfo", DeleteSocketInfo(info), 1);
        if (why.empty() && !(disconnected && deleted)) why = "the SMA client did not end as it should";
        return why;
    };
    if (!call(endpoint, "Connect", Connect(info), 1)) return finish("cannot connect to the SMA scale");

    HostLog& log = HostLog::Instance();
    const vemtcpip::Whole whole = vemtcpip::Whole::until("\r");
    std::size_t seen = 0;  // the log's received blocks already joined
    const auto ask = [&](const std::string& request) -> std::optional<std::string> {
        if (SendData(DataRecord(address, VEM_COMM_CLIENT, request)) != static_cast<int>(request.size()))
            return std::nullopt;
        std::string joined;
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (whole.end_in(joined) == vemtcpip::Whole::not_yet && std::chrono::steady_clock::now() < until) {
            const auto blocks = [&](const std::deque<LibraryEvent>& events) {
                std::size_t n = 0;
                for (const LibraryEvent& e : events) n += e.id == id && e.kind == LibraryEvent::Kind::Received;
                return n > seen;
            };
            if (log.WaitFor(blocks, 1s) != WaitResult::Met) continue;
            joined.clear();
            std::size_t n = 0;
            log.Count([&](const LibraryEvent& e) {
                if (e.id == id && e.kind == LibraryEvent::Kind::Received) {
                    ++n;
                    joined += e.bytes;
                }
                return false;
            });
            seen = n;
        }
        const std::size_t end = whole.end_in(joined);
        if (end == vemtcpip::Whole::not_yet) return std::nullopt;
        return joined.substr(0, end);
    };
    const sma::Parsed<sma::Reading> reading = sma::ask_reading(ask, sma::Command::weight_stable);
    if (!reading) return finish("the SMA scale's weight: " + reading.error);
    const std::string shown = reading->weight_text.substr(reading->weight_text.find_first_not_of(' ')) + " " +
                              reading->unit + (reading->net() ? " net" : " gross") +
                              (reading->stable() ? ", stable" : ", in motion");
    printer.Emit({endpoint, "weight", shown, std::nullopt,
                  {{"weight", reading->value()}, {"unit", reading->unit}, {"stable", reading->stable()}}, Tone::Good,
                  {}});
    if (reading->value() != 1.25 || !reading->stable()) return finish("the weight is not the scale's 1.250 kg, stable");
    return finish({});
}

}  // namespace vemtcp
