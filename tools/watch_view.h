// The full-screen watch's keys and what they change, as htop takes them:
// the arrows, PgUp/PgDn, Home and End move the selection through a table
// longer than the screen, s sorts by the next column in turn, f shows only
// the scales that are down, Enter opens the selected scale's recent events
// (Esc or Enter again goes back), r asks for a round now for the selected
// scale. The rows are generic: a name, the texts of their cells and whether
// the scale is down. Keys come on the key reader's thread, frames are drawn
// on the main thread: every member takes the lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vemtcp {

enum class Key { None, Up, Down, PageUp, PageDown, Home, End, Enter, Escape, Sort, Filter, Refresh, Quit, Other };

// The next key typed at fd, waited for at most `wait`; a lone Esc is told
// from the start of an arrow's sequence by the pause after it.
Key ReadKey(int fd, std::chrono::milliseconds wait);

struct ViewRow {
    std::string name;
    std::vector<std::string> cells;  // one per column, as the columns are numbered
    bool down = false;
};

// Cells in natural order: runs of digits by their value, so that "9 ms"
// comes before "100 ms" and 127.0.0.2 before 127.0.0.10.
bool NaturallyBefore(const std::string& a, const std::string& b);

class WatchView {
public:
    // What a frame shows: the rows' indexes in their order (sorted,
    // filtered), the first one on the screen, and the selected one's place
    // in the order.
    struct Layout {
        std::vector<std::size_t> order;
        std::size_t first = 0;
        std::optional<std::size_t> selected;
    };

    // True when the key changed what is shown.
    bool Press(Key key);
    // room: how many rows the screen has for them.
    Layout Arrange(const std::vector<ViewRow>& rows, std::size_t room);

    // The scale whose events are open (Enter), if any.
    std::optional<std::string> Opened() const;
    // One line of a scale's events, for Enter; the last few are kept.
    void Note(const std::string& name, const std::string& line);
    std::vector<std::string> Events(const std::string& name) const;
    // The selected scale, once for each r.
    std::optional<std::string> TakeRoundNow();
    // Whether a key changed the view since the last call.
    bool TakeChanged();

    std::optional<std::size_t> SortColumn() const;
    bool DownOnly() const;

    static constexpr std::size_t kKeptEvents = 200;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> order_;  // the names as last arranged
    std::size_t columns_ = 0;
    std::size_t room_ = 1;
    std::optional<std::string> selected_;
    std::size_t first_ = 0;
    std::optional<std::size_t> sortColumn_;
    bool downOnly_ = false;
    std::optional<std::string> opened_;
    std::optional<std::string> roundNow_;
    bool changed_ = false;
    std::map<std::string, std::deque<std::string>> events_;
};

}  // namespace vemtcp
