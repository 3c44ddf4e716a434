#include "watch_stats.h"

#include <algorithm>
#include <cstdio>

namespace vemtcp {

void RoundTrips::Add(long ms) {
    min = count == 0 ? ms : std::min(min, ms);
    max = count == 0 ? ms : std::max(max, ms);
    sum += ms;
    last = ms;
    ++count;
}

std::string RoundTrips::Text() const {
    if (count == 0) return "-";
    return std::to_string(min) + "/" + std::to_string(Avg()) + "/" + std::to_string(max) + " ms";
}

nlohmann::json RoundTrips::Json() const {
    if (count == 0) return nullptr;
    return {{"min_ms", min}, {"avg_ms", Avg()}, {"max_ms", max}, {"last_ms", last}};
}

bool ScaleStats::Probed(bool reached, long ms) {
    ++sent;
    if (reached) {
        ++received;
        probe.Add(ms);
    }
    const int now = reached ? 1 : 0;
    if (now == state) return false;
    if (state == 1) ++drops;
    state = now;
    changed = std::chrono::system_clock::now();
    return true;
}

std::string ScaleStats::LossText() const {
    if (sent == 0) return "-";
    // Rounded down, so that any loss of fewer than 1 in 100 still shows.
    const long percent = Lost() * 100 / sent;
    return std::to_string(percent == 0 && Lost() > 0 ? 1 : percent) + "%";
}

nlohmann::json ScaleStats::Json() const {
    nlohmann::json json = {{"sent", sent}, {"received", received}, {"lost", Lost()},
                           {"loss_percent", sent == 0 ? 0.0 : 100.0 * static_cast<double>(Lost()) / static_cast<double>(sent)},
                           {"drops", drops}, {"probe", probe.Json()}};
    if (asked > 0) json.update({{"asked", asked}, {"answered", answered}, {"wrong", wrong}, {"answer", answer.Json()}});
    return json;
}

std::vector<std::string> SummaryTable(const std::vector<std::string>& names, const std::vector<ScaleStats>& stats,
                                      bool answers) {
    std::size_t nameWidth = 5;
    for (const std::string& name : names) nameWidth = std::max(nameWidth, name.size());
    const auto line = [&](const std::string& name, const std::vector<std::string>& cells) {
        std::string text = name + std::string(nameWidth + 2 - name.size(), ' ');
        static const std::size_t kWidths[] = {6, 6, 6, 7, 20, 10, 18};
        for (std::size_t i = 0; i < cells.size(); ++i)
            text += cells[i] + (i + 1 < cells.size() ? std::string(kWidths[i] > cells[i].size() ? kWidths[i] - cells[i].size() : 1, ' ') : "");
        return text;
    };
    std::vector<std::string> table;
    std::vector<std::string> heading = {"SENT", "RECV", "LOSS", "DROPS", "PROBE MIN/AVG/MAX"};
    if (answers) heading.insert(heading.end(), {"ANSWERS", "ANSWER MIN/AVG/MAX"});
    table.push_back(line("SCALE", heading));
    for (std::size_t i = 0; i < names.size() && i < stats.size(); ++i) {
        const ScaleStats& s = stats[i];
        std::vector<std::string> cells = {std::to_string(s.sent), std::to_string(s.received), s.LossText(),
                                          std::to_string(s.drops), s.probe.Text()};
        if (answers) {
            std::string answered = std::to_string(s.answered);
            answered += '/';
            answered += std::to_string(s.asked);
            if (s.wrong > 0) {
                answered += ' ';
                answered += std::to_string(s.wrong);
                answered += " wrong";
            }
            cells.push_back(answered);
            cells.push_back(s.answer.Text());
        }
        table.push_back(line(names[i], cells));
    }
    return table;
}

}  // namespace vemtcp
