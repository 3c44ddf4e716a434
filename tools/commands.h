// The tool's commands. Each returns the process's exit code.
#pragma once

#include <string>
#include <vector>

#include "printer.h"
#include "sim_scale.h"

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

struct ScaleCommand {
    std::string target;
    ScaleBehaviour behaviour;
    bool connect = false;
    std::string from;
    bool udp = false;
};

struct ProbeCommand {
    std::vector<std::string> targets;
    unsigned count = 3;
    bool multi = false;
};

struct SendCommand {
    std::string target;
    std::string data;
    unsigned timeout = 1000;
    unsigned retry = 3;
    bool udp = false;
};

struct ListenCommand {
    std::string target;
    std::string answer;
    bool hasAnswer = false;
};

int RunDemo(Printer& printer);
int RunScale(const ScaleCommand& command, Printer& printer);
int RunProbe(const ProbeCommand& command, Printer& printer);
int RunSend(const SendCommand& command, Printer& printer);
int RunListen(const ListenCommand& command, Printer& printer);

// One line for a call the tool made into the library, with its result.
void PrintCall(Printer& printer, const std::string& endpoint, const std::string& call, int result,
               Tone tone = Tone::Plain, const std::string& note = {});

}  // namespace vemtcp
