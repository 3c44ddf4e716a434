#include "sma_client.h"

#include "commands.h"
#include "host_log.h"
#include "probe_pool.h"
#include "records.h"
#include "shop.h"
#include "system_reason.h"
#include "vemtcpip_sma.hpp"
#include "vemtcpip_whole.hpp"

namespace vemtcp {

namespace {

constexpr uint16_t kId = 1;

bool IsMine(const LibraryEvent& event) { return event.id == kId; }

}  // namespace

// No re-sends: a zero or a tare sent twice is done twice. The tool waits for
// the answer itself. The record points into target_, which lives as long.
SmaClient::SmaClient(const Target& target)
    : target_(target),
      label_("scale " + Described(target.address, target.port)),
      info_(ClientRecord(target_.address, target_.port, kId, 1000, 0)) {}

std::unique_ptr<SmaClient> SmaClient::Open(const Target& target, Printer& printer, int* code) {
    std::unique_ptr<SmaClient> client(new SmaClient(target));
    const SOCKET_INFO info = client->info_;
    printer.Status("probing " + target.Text() + ", a TCP connection of at most a second");
    const std::optional<int> added = Abandonable([info] { return AddSocketInfo(info); });
    printer.Status({});
    if (!added) {
        ErrorLine("interrupted");
        LeaveNow(StoppedExit());
    }
    if (*added != 1) {
        client->registered_ = false;
        const std::string refusal = ConnectRefusal(target.address, target.port);
        ErrorLine(target.Text() + " is not reachable: " +
                  (refusal.empty() ? "the library's probe failed (it connects now)" : refusal));
        *code = kExitNoConnection;
        return nullptr;
    }
    HostLog::Instance().ReportCloses(info);
    if (Connect(info) != 1) {
        const std::string refusal = ConnectRefusal(target.address, target.port);
        ErrorLine("cannot connect to " + target.Text() + ": " +
                  (refusal.empty() ? "the library's connection failed (it connects now)" : refusal));
        *code = kExitNoConnection;
        return nullptr;
    }
    return client;
}

SmaClient::~SmaClient() {
    if (!registered_) return;
    Disconnect(info_);
    DeleteSocketInfo(info_);
}

std::optional<std::string> SmaClient::Ask(const std::string& request, std::chrono::milliseconds wait) {
    HostLog& log = HostLog::Instance();
    const vemtcpip::Whole rule = vemtcpip::Whole::until("\r");
    log.Take();
    joined_.clear();
    failure_.clear();
    // A scale that hung up since the last answer takes no request any more.
    if (VemGetConnectionState(target_.address.c_str(), VEM_COMM_CLIENT) != VEM_CONNECTION_RECEIVING) {
        failure_ = "the scale closed the connection";
        return std::nullopt;
    }
    const DATA_INFO data = DataRecord(target_.address, VEM_COMM_CLIENT, request);
    if (SendData(data) <= 0) {
        failure_ = "the library could not send to " + target_.Text() + " (the connection is gone)";
        return std::nullopt;
    }
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const std::size_t end = rule.end_in(joined_);
        if (end != vemtcpip::Whole::not_yet) {
            std::string answer = joined_.substr(0, end);
            joined_.erase(0, end);
            return answer;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        const auto mine = [](const std::deque<LibraryEvent>& events) {
            for (const LibraryEvent& e : events)
                if (IsMine(e) && (e.kind == LibraryEvent::Kind::Received || e.kind == LibraryEvent::Kind::Closed))
                    return true;
            return false;
        };
        const WaitResult waited = log.WaitFor(mine, left);
        if (waited == WaitResult::Stopped) {
            stopped_ = true;
            failure_ = "interrupted";
            return std::nullopt;
        }
        bool closed = false;
        for (const LibraryEvent& e : log.Take()) {
            if (IsMine(e) && e.kind == LibraryEvent::Kind::Received) joined_ += e.bytes;
            if (IsMine(e) && e.kind == LibraryEvent::Kind::Closed) closed = true;
        }
        if (closed && rule.end_in(joined_) == vemtcpip::Whole::not_yet) {
            failure_ = "the scale closed the connection";
            return std::nullopt;
        }
    }
    failure_ = joined_.empty() ? "no answer within " + std::to_string(wait.count()) + " ms"
                               : "the answer " + PrintableText(joined_) + " has no <CR> within " +
                                     std::to_string(wait.count()) + " ms";
    return std::nullopt;
}

std::string SmaRowText(const std::string& answer) {
    namespace sma = vemtcpip::sma;
    const vemtcpip::Whole rule = vemtcpip::Whole::until("\r");
    const std::size_t end = rule.end_in(answer);
    const sma::Parsed<sma::Reply> reply = sma::parse_reply(answer.substr(0, end));
    if (!reply) return "not SMA: " + reply.error;
    const std::string wrong = sma::misfit(sma::Command::weight, *reply);
    if (!wrong.empty()) return "not a weight: " + wrong;
    const sma::Reading& r = reply->reading;
    const char* status = r.status == 'Z'   ? " zero"
                         : r.status == 'O' ? " over"
                         : r.status == 'U' ? " under"
                         : r.status == 'E' ? " zero error"
                         : r.status == 'I' ? " initial-zero error"
                         : r.status == 'T' ? " tare error"
                                           : "";
    if (!r.has_weight) return std::string("no weight:") + status;
    const std::size_t first = r.weight_text.find_first_not_of(' ');
    return r.weight_text.substr(first) + " " + r.unit + (r.net() ? " net" : " gross") +
           (r.stable() ? " stable" : " in motion") + status;
}

bool AskedForSma(const std::string& label) {
    if (label == "-") return true;
    const std::vector<ShopScale>* scales = nullptr;
    std::string error;
    if (!ShopScales(&scales, &error)) return true;
    for (const ShopScale& scale : *scales)
        if (scale.name == label) return scale.sma;
    return true;
}

}  // namespace vemtcp
