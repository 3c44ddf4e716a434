// vemtcp scales: the shop file's scales, as the other commands take them by name.
#include <cstdio>

#include "commands.h"
#include "shop.h"

namespace vemtcp {

namespace {

int RunScales(Printer& printer) {
    const std::vector<ShopScale>* scales = nullptr;
    std::string error;
    if (!ShopScales(&scales, &error)) {
        ErrorLine(error);
        return kExitUsage;
    }
    printer.Text("NAME             ADDRESS          PORT   TIMEOUT  RETRIES  NOTES");
    for (const ShopScale& scale : *scales) {
        char line[160];
        std::snprintf(line, sizeof line, "%-16s %-16s %-6u %-8s %-8u %s", scale.name.c_str(), scale.address.c_str(),
                      scale.port, (std::to_string(scale.timeout) + " ms").c_str(), scale.retries,
                      scale.notes.c_str());
        printer.Text(line);
        printer.Record({scale.name, "scale", "", std::nullopt,
                        {{"name", scale.name},
                         {"address", scale.address},
                         {"port", scale.port},
                         {"timeout", scale.timeout},
                         {"retries", scale.retries},
                         {"notes", scale.notes}},
                        Tone::Plain, {}});
    }
    printer.Text(std::to_string(scales->size()) + (scales->size() == 1 ? " scale in " : " scales in ") + ShopPath(),
                 Tone::Info);
    return kExitOk;
}

}  // namespace

Command AddScalesCommand(CLI::App& app) {
    auto* command = app.add_subcommand(
        "scales", "List the scales of the shop file (--shop FILE, else $VEMTCP_SHOP, else "
                  "$XDG_CONFIG_HOME/vemtcp/shop.toml, else ~/.config/vemtcp/shop.toml), which every command takes "
                  "by name, with a port of its own if need be (counter-2:4002)");
    return {command, [] { return true; }, [](Printer& printer) { return RunScales(printer); },
            "  vemtcp scales\n"
            "  vemtcp --shop shop.toml scales\n"
            "  vemtcp --json scales",
            "The scales of the shop file"};
}

}  // namespace vemtcp
