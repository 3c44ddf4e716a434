#include "scale_lines.h"

namespace vemtcp {

namespace {

constexpr std::size_t kKeptBytes = 64 * 1024;

void Print(Printer& printer, const vemkit::ScaleNote& note) {
    using Kind = vemkit::ScaleNote::Kind;
    const vemkit::ScriptedScale& scale = note.scale;
    if (note.kind == Kind::Listening) {
        // The line a script waits for, by itself so that `grep '^listening'`
        // finds it: "listening on ADDRESS:PORT", uncoloured.
        const std::string where =
            "on " + scale.Address() + ":" + std::to_string(scale.Port()) + (scale.Datagram() ? " (UDP)" : "");
        const nlohmann::json fields = {{"address", scale.Address()}, {"port", scale.Port()}, {"udp", scale.Datagram()}};
        printer.Record({ScaleLabel(scale), "listening", "", std::nullopt, fields, Tone::Info, "listening " + where});
        printer.Text("listening " + where);
        return;
    }
    struct Shown {
        const char* event;
        Tone tone;
    };
    const Shown shown = note.kind == Kind::Connected  ? Shown{"connected", Tone::Info}
                        : note.kind == Kind::Received ? Shown{"received", Tone::Good}
                        : note.kind == Kind::Sent     ? Shown{"sent", Tone::Plain}
                        : note.kind == Kind::Closed   ? Shown{"closed", Tone::Warn}
                                                      : Shown{"closed", Tone::Bad};
    Event line{ScaleLabel(scale), shown.event, note.detail, std::nullopt, {{"peer", note.peer}}, shown.tone, {}};
    if (note.bytes != nullptr) line.bytes = *note.bytes;
    printer.Emit(line);
}

}  // namespace

vemkit::ScaleOptions PrintedScale(vemkit::Script script, Printer* printer, std::function<void()> onChange) {
    vemkit::ScaleOptions options;
    options.script = std::move(script);
    options.keptBytes = kKeptBytes;
    if (printer != nullptr) options.onNote = [printer](const vemkit::ScaleNote& note) { Print(*printer, note); };
    options.onChange = std::move(onChange);
    return options;
}

std::string ScaleLabel(const vemkit::ScriptedScale& scale) {
    return "scale " + scale.Address() + ":" + std::to_string(scale.Port());
}

}  // namespace vemtcp
