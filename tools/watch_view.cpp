#include "watch_view.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace vemtcp {

namespace {

bool Next(int fd, char& c, std::chrono::milliseconds wait) {
    pollfd in{fd, POLLIN, 0};
    if (poll(&in, 1, static_cast<int>(wait.count())) != 1) return false;
    return read(fd, &c, 1) == 1;
}

// What follows ESC [ : "A" an arrow, "5~" PgUp, ...
Key Sequence(int fd) {
    constexpr auto kWithin = std::chrono::milliseconds(50);
    std::string parameters;
    for (int i = 0; i < 8; ++i) {
        char c = 0;
        if (!Next(fd, c, kWithin)) return Key::Other;
        if (std::isdigit(static_cast<unsigned char>(c)) || c == ';') {
            parameters += c;
            continue;
        }
        if (c == 'A') return Key::Up;
        if (c == 'B') return Key::Down;
        if (c == 'H') return Key::Home;
        if (c == 'F') return Key::End;
        if (c == '~') {
            if (parameters == "5") return Key::PageUp;
            if (parameters == "6") return Key::PageDown;
            if (parameters == "1" || parameters == "7") return Key::Home;
            if (parameters == "4" || parameters == "8") return Key::End;
        }
        return Key::Other;
    }
    return Key::Other;
}

}  // namespace

Key ReadKey(int fd, std::chrono::milliseconds wait) {
    char c = 0;
    if (!Next(fd, c, wait)) return Key::None;
    switch (c) {
        case 'q': case 'Q': return Key::Quit;
        case 's': case 'S': return Key::Sort;
        case 'f': case 'F': return Key::Filter;
        case 'r': case 'R': return Key::Refresh;
        case 'k': return Key::Up;
        case 'j': return Key::Down;
        case '\r': case '\n': return Key::Enter;
        case '\033': {
            char second = 0;
            // Alone: Esc. ESC [ or ESC O: a key's sequence.
            if (!Next(fd, second, std::chrono::milliseconds(50))) return Key::Escape;
            if (second == '[') return Sequence(fd);
            if (second == 'O') {
                char third = 0;
                if (!Next(fd, third, std::chrono::milliseconds(50))) return Key::Other;
                return third == 'A' ? Key::Up : third == 'B' ? Key::Down : third == 'H' ? Key::Home
                                                 : third == 'F' ? Key::End : Key::Other;
            }
            return Key::Other;
        }
        default: return Key::Other;
    }
}

bool NaturallyBefore(const std::string& a, const std::string& b) {
    std::size_t i = 0;
    std::size_t j = 0;
    const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            std::size_t endA = i;
            std::size_t endB = j;
            while (endA < a.size() && digit(a[endA])) ++endA;
            while (endB < b.size() && digit(b[endB])) ++endB;
            // Without leading zeros, the longer run is the larger number.
            std::string runA = a.substr(i, endA - i);
            std::string runB = b.substr(j, endB - j);
            runA.erase(0, std::min(runA.find_first_not_of('0'), runA.size() - 1));
            runB.erase(0, std::min(runB.find_first_not_of('0'), runB.size() - 1));
            if (runA.size() != runB.size()) return runA.size() < runB.size();
            if (runA != runB) return runA < runB;
            i = endA;
            j = endB;
            continue;
        }
        if (a[i] != b[j]) return a[i] < b[j];
        ++i;
        ++j;
    }
    return a.size() - i < b.size() - j;
}

bool WatchView::Press(Key key) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto at = [&]() -> std::size_t {
        const auto found = selected_ ? std::find(order_.begin(), order_.end(), *selected_) : order_.end();
        return found == order_.end() ? 0 : static_cast<std::size_t>(found - order_.begin());
    };
    const auto select = [&](long place) {
        if (order_.empty()) return false;
        const long last = static_cast<long>(order_.size()) - 1;
        selected_ = order_[static_cast<std::size_t>(std::clamp(place, 0L, last))];
        return true;
    };
    const long here = static_cast<long>(at());
    const long page = static_cast<long>(std::max<std::size_t>(room_, 1));
    bool changed = false;
    if (opened_) {
        // The events of one scale: back to the table, or a round now for it.
        if (key == Key::Enter || key == Key::Escape) {
            opened_.reset();
            changed = true;
        } else if (key == Key::Refresh) {
            roundNow_ = opened_;
        }
    } else {
        switch (key) {
            case Key::Up: changed = select(selected_ ? here - 1 : 0); break;
            case Key::Down: changed = select(selected_ ? here + 1 : 0); break;
            case Key::PageUp: changed = select(here - page); break;
            case Key::PageDown: changed = select(here + page); break;
            case Key::Home: changed = select(0); break;
            case Key::End: changed = select(static_cast<long>(order_.size()) - 1); break;
            case Key::Sort:
                // Each column in turn, then the order of the command line again.
                sortColumn_ = !sortColumn_ ? std::optional<std::size_t>(0)
                              : *sortColumn_ + 1 < columns_ ? std::optional<std::size_t>(*sortColumn_ + 1)
                                                            : std::nullopt;
                changed = true;
                break;
            case Key::Filter:
                downOnly_ = !downOnly_;
                changed = true;
                break;
            case Key::Enter:
                if (!order_.empty()) {
                    opened_ = order_[at()];
                    changed = true;
                }
                break;
            case Key::Refresh:
                if (!order_.empty()) roundNow_ = order_[at()];
                break;
            default: break;
        }
    }
    changed_ = changed_ || changed || key == Key::Refresh;
    return changed;
}

WatchView::Layout WatchView::Arrange(const std::vector<ViewRow>& rows, std::size_t room) {
    const std::lock_guard<std::mutex> lock(mutex_);
    Layout layout;
    columns_ = rows.empty() ? 0 : rows.front().cells.size();
    if (sortColumn_ && *sortColumn_ >= columns_) sortColumn_.reset();
    room_ = std::max<std::size_t>(room, 1);
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (!downOnly_ || rows[i].down) layout.order.push_back(i);
    if (sortColumn_) {
        const std::size_t column = *sortColumn_;
        std::stable_sort(layout.order.begin(), layout.order.end(), [&](std::size_t a, std::size_t b) {
            return NaturallyBefore(rows[a].cells[column], rows[b].cells[column]);
        });
    }
    order_.clear();
    for (const std::size_t i : layout.order) order_.push_back(rows[i].name);
    // The selection stays on its scale wherever the order puts it; on the
    // first row when its scale is filtered out.
    if (selected_ && std::find(order_.begin(), order_.end(), *selected_) == order_.end()) selected_.reset();
    if (!selected_ && !order_.empty()) selected_ = order_.front();
    if (selected_) {
        const std::size_t place =
            static_cast<std::size_t>(std::find(order_.begin(), order_.end(), *selected_) - order_.begin());
        layout.selected = place;
        // Scrolled as far as the selection needs, no further.
        if (place < first_) first_ = place;
        if (place >= first_ + room_) first_ = place + 1 - room_;
    }
    if (first_ + room_ > order_.size()) first_ = order_.size() > room_ ? order_.size() - room_ : 0;
    layout.first = first_;
    return layout;
}

std::optional<std::string> WatchView::Opened() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return opened_;
}

void WatchView::Note(const std::string& name, const std::string& line) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::deque<std::string>& kept = events_[name];
    kept.push_back(line);
    while (kept.size() > kKeptEvents) kept.pop_front();
}

std::vector<std::string> WatchView::Events(const std::string& name) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = events_.find(name);
    if (found == events_.end()) return {};
    return {found->second.begin(), found->second.end()};
}

std::optional<std::string> WatchView::TakeRoundNow() {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::optional<std::string> name;
    name.swap(roundNow_);
    return name;
}

bool WatchView::TakeChanged() {
    const std::lock_guard<std::mutex> lock(mutex_);
    const bool changed = changed_;
    changed_ = false;
    return changed;
}

std::optional<std::size_t> WatchView::SortColumn() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return sortColumn_;
}

bool WatchView::DownOnly() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return downOnly_;
}

}  // namespace vemtcp
