// The tool's commands. Each returns the process's exit code.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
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
    kExitInterrupted = 130,
};

// One command of the tool. Each cmd_*.cpp registers its own options on the
// app; after the parse, check() refuses what CLI11 cannot tell (with the
// error line written) and run() does the work.
struct Command {
    CLI::App* app = nullptr;
    std::function<bool()> check;
    std::function<int(Printer&)> run;
};

// In the order `vemtcp --help` lists them.
Command AddDemoCommand(CLI::App& app);
Command AddScaleCommand(CLI::App& app);
Command AddProbeCommand(CLI::App& app);
Command AddSendCommand(CLI::App& app);
Command AddListenCommand(CLI::App& app);

// One line for a call the tool made into the library, with its result.
void PrintCall(Printer& printer, const std::string& endpoint, const std::string& call, int result,
               Tone tone = Tone::Plain, const std::string& note = {});

}  // namespace vemtcp
