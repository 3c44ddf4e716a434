// The options of `vemtcp scale --sma`: the scripted weight and the indicator.
#include "cli_args.h"
#include "sma_scale.h"

namespace vemtcp {

CLI::Option* AddSmaScaleOptions(CLI::App* command, bool& sma, SmaSetup& setup) {
    auto* smaOpt = command->add_flag("--sma", sma,
                                     "Answer as an SMA scale (the Scale Manufacturers Association's protocol) from "
                                     "a scripted weight; see --weight");
    const auto needsSma = [smaOpt](CLI::Option* option) { option->needs(smaOpt); };
    needsSma(command
                 ->add_option("--weight", setup.weights,
                              "With --sma: the gross weights in turn, comma-separated (default 1.25); each is "
                              "reached after moving for --settle and held for --hold, the last for good; above "
                              "--capacity is over capacity, below zero under")
                 ->type_name("W[,W...]")
                 ->delimiter(',')
                 ->check(CLI::Range(-1e6, 1e6)));
    needsSma(command->add_option("--settle", setup.settle, "With --sma: how long each weight is in motion (default 800)")
                 ->type_name("MS")
                 ->check(Within(1, 600000)));
    needsSma(command->add_option("--hold", setup.hold, "With --sma: how long each but the last weight is held (default 4000)")
                 ->type_name("MS")
                 ->check(Within(1, 3600000)));
    needsSma(command->add_option("--capacity", setup.capacity, "With --sma: the scale's capacity (default 15)")
                 ->type_name("W")
                 ->check(CLI::Range(0.001, 1e5)));
    needsSma(command->add_option("--unit", setup.unit, "With --sma: the unit, 1 to 3 letters (default kg)")
                 ->type_name("UNIT")
                 ->check([](const std::string& unit) {
                     const bool letters = !unit.empty() && unit.size() <= 3 &&
                                          unit.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") ==
                                              std::string::npos;
                     return letters ? std::string() : "'" + unit + "' is not 1 to 3 letters";
                 }));
    return smaOpt;
}

}  // namespace vemtcp
