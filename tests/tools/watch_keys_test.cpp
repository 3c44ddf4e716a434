// vemtcp watch's keys, typed into a real pseudo-terminal and read back from
// its screen: scrolling, sorting, the down-only filter, one scale's events
// and a round now; the terminal as found after each.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/kit.h"
#include "support/test_time.h"
#include "terminal_screen.h"
#include "tool_process.h"

namespace vemtest {
namespace {

constexpr unsigned short kColumns = 100;
constexpr unsigned short kRows = 10;  // the title, the keys, the heading, six rows and the count of the rest

// counter-2 (reachable, by its shop name) and refused addresses of 127.0.0.2.
class ToolsWatchKeys : public ::testing::Test {
protected:
    void SetUp() override {
        scale_ = ScriptedScale::Listen("127.0.0.1");
        ASSERT_TRUE(scale_);
        scale_->SetBehaviour(Behaviour::Answer, "OK");
        shopPath_ = ::testing::TempDir() + "vemtcp-watch-keys-" + std::to_string(getpid()) + ".toml";
        std::ofstream(shopPath_) << "[scale.counter-2]\naddress = \"127.0.0.1\"\nport = " << scale_->Port() << "\n";
        closed_ = std::make_unique<ClosedPort>("127.0.0.2");
    }
    void TearDown() override { std::remove(shopPath_.c_str()); }

    std::string Refused(const std::string& range) const { return range + ":" + std::to_string(closed_->Port()); }

    // Once every row was probed: the title counts them.
    std::unique_ptr<ToolProcess> Start(const std::vector<std::string>& more, const std::string& title) {
        std::vector<std::string> args = {"--shop", shopPath_, "watch", "counter-2"};
        args.insert(args.end(), more.begin(), more.end());
        ToolOptions options;
        options.terminal = true;
        options.keyboard = true;
        options.errOnTerminal = true;
        options.columns = kColumns;
        options.rows = kRows;
        auto watch = ToolProcess::Start(args, options);
        if (watch == nullptr) return nullptr;
        if (!Shows(*watch, [&](const Screen& s) { return !s.empty() && Has(s[0], title); })) return nullptr;
        return watch;
    }

    using Screen = std::vector<std::string>;

    static Screen Now(const ToolProcess& watch) { return ScreenOf(watch.Out(), kColumns, kRows).Lines(); }

    // Waits until the screen shows what pred wants; the failure shows the screen.
    static bool Shows(const ToolProcess& watch, const std::function<bool(const Screen&)>& pred) {
        const bool shown = watch.WaitForOut(
            [&](const std::string& out) { return pred(ScreenOf(out, kColumns, kRows).Lines()); }, Deadline(10s));
        if (!shown) {
            std::string screen;
            for (const std::string& line : Now(watch)) screen += line + "\n";
            ADD_FAILURE() << "the screen:\n" << screen;
        }
        return shown;
    }

    // The scales' column of the rows, top to bottom.
    static std::vector<std::string> Listed(const Screen& screen) {
        std::vector<std::string> listed;
        for (std::size_t i = 3; i < screen.size(); ++i)
            if (screen[i].rfind("...", 0) != 0 && !screen[i].empty())
                listed.push_back(screen[i].substr(0, screen[i].find(' ')));
        return listed;
    }

    // Whether a row shows the scale (by its name or its address).
    static bool Lists(const Screen& screen, const std::string& scale) {
        return std::any_of(screen.begin() + std::min<std::size_t>(3, screen.size()), screen.end(),
                           [&](const std::string& line) { return line.rfind("...", 0) != 0 && Has(line, scale + " "); });
    }

    // q ends it with the terminal as found.
    static void Quit(ToolProcess& watch) {
        watch.Type("q");
        EXPECT_EQ(watch.Wait(Deadline(20s)), 0) << watch.Out();
        EXPECT_EQ(SettingsDiffer(*watch.FoundSettings(), *watch.Settings()), "");
        EXPECT_FALSE(ScreenOf(watch.Out(), kColumns, kRows).Alternate());
    }

    std::unique_ptr<ScriptedScale> scale_;
    std::unique_ptr<ClosedPort> closed_;
    std::string shopPath_;
};

TEST_F(ToolsWatchKeys, ArrowsAndPagesScrollATableLongerThanTheScreen) {
    auto watch = Start({Refused("127.0.0.2-30")}, "1 of 30 reachable");
    ASSERT_NE(watch, nullptr);
    const std::string last = "127.0.0.30:" + std::to_string(closed_->Port());
    const std::string sixth = "127.0.0.6:" + std::to_string(closed_->Port());
    const std::string seventh = "127.0.0.7:" + std::to_string(closed_->Port());
    Screen screen = Now(*watch);
    EXPECT_TRUE(Has(screen[1], "arrows PgUp PgDn move") && Has(screen[1], "s sort") && Has(screen[1], "f down only") &&
                Has(screen[1], "Enter events") && Has(screen[1], "r probe now"))
        << "the keys under the title: " << screen[1];
    EXPECT_EQ(Listed(screen).front(), "counter-2");
    EXPECT_TRUE(Has(screen.back(), "24 more")) << screen.back();

    struct Step {
        const char* name;
        std::string keys;
        std::function<bool(const Screen&)> shows;
    };
    const Step steps[] = {
        {"End", "\033[F", [&](const Screen& s) { return Lists(s, last) && !Lists(s, "counter-2"); }},
        {"Home", "\033[H", [&](const Screen& s) { return Lists(s, "counter-2") && !Lists(s, last); }},
        // Down to the last row shown and one further: the table follows by one row.
        {"Down x5", "\033[B\033[B\033[B\033[B\033[B",
         [&](const Screen& s) { return Listed(s).front() == "counter-2" && Lists(s, sixth) && !Lists(s, seventh); }},
        {"Down", "\033[B", [&](const Screen& s) { return !Lists(s, "counter-2") && Lists(s, seventh); }},
        {"PgDn x4", "\033[6~\033[6~\033[6~\033[6~", [&](const Screen& s) { return Lists(s, last); }},
        {"PgUp x5", "\033[5~\033[5~\033[5~\033[5~\033[5~", [&](const Screen& s) { return Listed(s).front() == "counter-2"; }},
    };
    for (const Step& step : steps) {
        watch->Type(step.keys);
        EXPECT_TRUE(Shows(*watch, step.shows)) << step.name;
    }
    Quit(*watch);
}

TEST_F(ToolsWatchKeys, SortsByEachColumnInTurnAndFiltersToTheScalesThatAreDown) {
    const std::string refused = "127.0.0.2:" + std::to_string(closed_->Port());
    auto watch = Start({refused}, "1 of 2 reachable");
    ASSERT_NE(watch, nullptr);
    EXPECT_EQ(Listed(Now(*watch)), (std::vector<std::string>{"counter-2", "-"}));
    // SCALE: "-" before "counter-2"; ADDRESS: 127.0.0.1 first; STATE:
    // reachable first; WHY: none before "refused"; then PROBE and SINCE;
    // LOSS: 0% before 100%; DROPS; then the command line's order. The
    // round trips' column does not fit the width, and is not sorted by.
    struct Sorted {
        std::string heading;
        std::vector<std::string> order;  // empty: either
    };
    for (const Sorted& c : {Sorted{"SCALE", {"-", "counter-2"}}, Sorted{"ADDRESS", {"counter-2", "-"}},
                            Sorted{"STATE", {"counter-2", "-"}}, Sorted{"WHY", {"counter-2", "-"}}, Sorted{"PROBE", {}},
                            Sorted{"SINCE", {}}, Sorted{"LOSS", {"counter-2", "-"}}, Sorted{"DROPS", {}}}) {
        watch->Type("s");
        EXPECT_TRUE(Shows(*watch, [&](const Screen& s) {
            return Has(s[1], "s sort (" + c.heading + ")") && (c.order.empty() || Listed(s) == c.order);
        })) << c.heading;
    }
    watch->Type("s");
    EXPECT_TRUE(Shows(*watch, [](const Screen& s) { return Has(s[1], "s sort  "); }));

    watch->Type("f");
    EXPECT_TRUE(Shows(*watch, [](const Screen& s) {
        return Has(s[1], "f down only (on)") && Listed(s) == std::vector<std::string>{"-"};
    }));
    // counter-2 goes down: it joins the filtered table.
    scale_.reset();
    EXPECT_TRUE(Shows(*watch, [](const Screen& s) { return Listed(s).size() == 2 && Has(s[0], "0 of 2 reachable"); }));
    watch->Type("f");
    EXPECT_TRUE(Shows(*watch, [](const Screen& s) { return !Has(s[1], "(on)") && Listed(s).size() == 2; }));
    Quit(*watch);
}

// A scale that is reachable but does not answer as asked is down as well.
TEST_F(ToolsWatchKeys, DownOnlyKeepsAScaleThatAnswersWrongOrNotAtAll) {
    struct Case {
        const char* state;  // what its row shows
        Behaviour behaviour;
        std::vector<std::string> more;
    };
    const std::string refused = "127.0.0.2:" + std::to_string(closed_->Port());
    for (const Case& c : {Case{"wrong answer", Behaviour::Answer, {"--expect", "^NOPE$"}},
                          Case{"no answer", Behaviour::Silent, {"--timeout", "300"}}}) {
        SCOPED_TRACE(c.state);
        scale_->SetBehaviour(c.behaviour, "OK");
        std::vector<std::string> args = {refused, "--send", "W", "--interval", "60000"};
        args.insert(args.end(), c.more.begin(), c.more.end());
        auto watch = Start(args, "1 of 2 reachable");
        ASSERT_NE(watch, nullptr);
        ASSERT_TRUE(Shows(*watch, [&](const Screen& s) {
            return std::any_of(s.begin(), s.end(), [&](const std::string& l) { return Has(l, c.state); });
        }));
        watch->Type("f");
        EXPECT_TRUE(Shows(*watch, [](const Screen& s) {
            return Has(s[1], "f down only (on)") && Listed(s) == std::vector<std::string>{"counter-2", "-"};
        }));
        Quit(*watch);
    }
}

// Without --send, r probes every scale now, not only the selected one.
TEST_F(ToolsWatchKeys, RProbesEveryScaleNow) {
    const std::string refused = "127.0.0.2:" + std::to_string(closed_->Port());
    // A round a minute: only r can probe again within the test.
    auto watch = Start({refused, "--interval", "60000"}, "1 of 2 reachable");
    ASSERT_NE(watch, nullptr);
    scale_.reset();
    // The refused row selected: counter-2 is probed all the same.
    watch->Type("\033[B" "r");
    EXPECT_TRUE(Shows(*watch, [](const Screen& s) { return Has(s[0], "0 of 2 reachable"); }));
    Quit(*watch);
}

TEST_F(ToolsWatchKeys, EnterOpensTheSelectedScalesEventsAndRSendsToItNow) {
    const std::string refused = "127.0.0.2:" + std::to_string(closed_->Port());
    // A round a minute: only r can ask again within the test.
    auto watch = Start({refused, "--send", "W", "--interval", "60000"}, "1 of 2 reachable");
    ASSERT_NE(watch, nullptr);
    ASSERT_TRUE(Shows(*watch, [](const Screen& s) { return Has(s[1], "r send now"); }));
    ASSERT_TRUE(scale_->WaitForReceived(1, Deadline(10000ms)));

    watch->Type("\r");
    EXPECT_TRUE(Shows(*watch, [&](const Screen& s) {
        return Has(s[2], "EVENTS OF counter-2 (127.0.0.1:" + std::to_string(scale_->Port()) + ")") &&
               std::any_of(s.begin() + 3, s.end(), [](const std::string& l) { return Has(l, "reachable"); }) &&
               std::any_of(s.begin() + 3, s.end(), [](const std::string& l) { return Has(l, "answer") && Has(l, "\"OK\""); });
    }));
    // r from its page: asked again now, not in a minute.
    watch->Type("r");
    EXPECT_TRUE(scale_->WaitForReceived(2, Deadline(10000ms))) << scale_->Received();
    watch->Type("\033");
    EXPECT_TRUE(Shows(*watch, [](const Screen& s) { return s.size() > 2 && s[2].rfind("SCALE", 0) == 0; }));
    // The other row's events: its own, not counter-2's.
    watch->Type("\033[B\r");
    EXPECT_TRUE(Shows(*watch, [&](const Screen& s) {
        return Has(s[2], "EVENTS OF " + refused) &&
               std::any_of(s.begin() + 3, s.end(), [](const std::string& l) { return Has(l, "unreachable"); }) &&
               std::none_of(s.begin() + 3, s.end(), [](const std::string& l) { return Has(l, "\"OK\""); });
    }));
    watch->Type("\r");
    EXPECT_TRUE(Shows(*watch, [](const Screen& s) { return s.size() > 2 && s[2].rfind("SCALE", 0) == 0; }));
    // r on the table's selected row (the refused one): counter-2 is not asked.
    watch->Type("r");
    watch->Type("\033[A" "r");
    EXPECT_TRUE(scale_->WaitForReceived(3, Deadline(10000ms))) << scale_->Received();
    EXPECT_EQ(scale_->Received(), "WWW");
    Quit(*watch);
}

}  // namespace
}  // namespace vemtest
