// The tool's commands. Each returns the process's exit code.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <optional>
#include <string>

#include "printer.h"

namespace vemtcp {

// Exit codes, the same for every command.
enum Exit : int {
    kExitOk = 0,
    kExitFailed = 1,        // the outcome was not the one wanted: no answer, unreachable, a demo step
    kExitUsage = 2,         // bad arguments
    kExitNoConnection = 3,  // the endpoint could not be registered, connected, bound or listened on
    kExitSendFailed = 4,    // the library could not send the data
    kExitCannotProbe = 5,   // the probe could not be made: ICMP without the privilege
    kExitInterrupted = 130,  // 128 + SIGINT; every signal that stops a command gives 128 + its number
};

// One command of the tool. Each cmd_*.cpp registers its own options on the
// app; after the parse, check() refuses what CLI11 cannot tell (with the
// error line written) and run() does the work.
struct Command {
    CLI::App* app = nullptr;
    std::function<bool()> check;
    std::function<int(Printer&)> run;
    std::string examples;  // lines for the end of its help
    std::string summary;   // its line in `vemtcp --help`
};

// In the order `vemtcp --help` lists them.
Command AddDemoCommand(CLI::App& app);
Command AddScaleCommand(CLI::App& app);
Command AddProbeCommand(CLI::App& app);
Command AddScanCommand(CLI::App& app);
Command AddScalesCommand(CLI::App& app);
Command AddWatchCommand(CLI::App& app);
Command AddSendCommand(CLI::App& app);
Command AddListenCommand(CLI::App& app);
// The SMA scale protocol (cmd_weigh.cpp).
Command AddWeighCommand(CLI::App& app);
Command AddZeroCommand(CLI::App& app);
Command AddTareCommand(CLI::App& app);
Command AddClearTareCommand(CLI::App& app);
Command AddAboutCommand(CLI::App& app);

// The exit code of a command that a signal stopped: 128 + the signal's number,
// as a shell reports a process the signal ended (SIGINT 130, SIGTERM 143,
// SIGHUP 129); 0 when the technician quit (q in watch).
int StoppedExit();

// Runs call on a thread of its own and waits for it, or for a stop: a call
// into the library that may block for a second (a probe) must not hold up
// Ctrl-C. Empty after a stop; the call is then abandoned, and the caller ends
// the process with LeaveNow, which does not wait for it.
std::optional<int> Abandonable(std::function<int()> call);

// One line for a call the tool made into the library, with its result.
void PrintCall(Printer& printer, const std::string& endpoint, const std::string& call, int result,
               Tone tone = Tone::Plain, const std::string& note = {});

}  // namespace vemtcp
