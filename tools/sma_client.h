// The tool as an SMA host: one client endpoint through the library's exports,
// and exchanges of a request and its whole answer (up to its <CR>).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "cli_args.h"
#include "printer.h"
#include "vemtcpip.h"

namespace vemtcp {

class SmaClient {
public:
    // Registers (the library probes first) and connects the scale at target;
    // null, with the error line written and *code set, when it cannot.
    static std::unique_ptr<SmaClient> Open(const Target& target, Printer& printer, int* code);
    ~SmaClient();  // disconnects and deletes the endpoint
    SmaClient(const SmaClient&) = delete;
    SmaClient& operator=(const SmaClient&) = delete;

    // Sends request and gives back its whole answer; empty when none is whole
    // within wait, when the send failed, or on a stop (Stopped()). Bytes
    // left from an earlier answer are dropped first: an answer that came too
    // late must not pass for the next one's.
    std::optional<std::string> Ask(const std::string& request, std::chrono::milliseconds wait);
    bool Stopped() const { return stopped_; }
    // What went wrong with the last Ask that gave nothing.
    const std::string& Failure() const { return failure_; }
    const std::string& Label() const { return label_; }

private:
    explicit SmaClient(const Target& target);

    Target target_;
    std::string label_;
    SOCKET_INFO info_;
    bool registered_ = true;  // the destructor's to undo
    std::string joined_;  // bytes received, not yet taken as an answer
    bool stopped_ = false;
    std::string failure_;
};

// For watch --sma: an answer as a row shows it ("1.250 kg gross stable"), or
// what is wrong with it.
std::string SmaRowText(const std::string& answer);
// Whether watch --sma asks the row's scale: one the shop file names only
// where it says protocol = "sma"; an address given as such always.
bool AskedForSma(const std::string& label);

}  // namespace vemtcp
