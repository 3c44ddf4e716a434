#include "commands.h"

namespace vemtcp {

void PrintCall(Printer& printer, const std::string& endpoint, const std::string& call, int result, Tone tone,
               const std::string& note) {
    Event line{endpoint, "call", "-> " + std::to_string(result), std::nullopt, {{"call", call}, {"result", result}},
               tone, call};
    if (!note.empty()) {
        line.detail += "  " + note;
        line.fields["note"] = note;
    }
    printer.Emit(line);
}

}  // namespace vemtcp
