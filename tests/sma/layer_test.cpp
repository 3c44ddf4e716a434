// vemtcpip::sma::Scale over a vemtcpip::Client, through the library on
// loopback: against the tool's simulated SMA scale, against the scale written
// from the standard's text alone (reference_scale.py), and against a scripted
// scale for the answers no real scale gives on cue.
//
// The SMA header comes first: the Scale needs nothing of vemtcpip.hpp until
// it is used with a client.
#include "vemtcpip_sma.hpp"
#include "vemtcpip.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/kit.h"
#include "support/test_time.h"
#include "tools/tool_process.h"

namespace {

using namespace vemtest;
namespace sma = vemtcpip::sma;
using sma::errc;

// A scale in a child process, and the port it listens on.
struct ScaleProcess {
    std::unique_ptr<ToolProcess> process;
    uint16_t port = 0;
};

ScaleProcess Simulated(const std::vector<std::string>& options) {
    std::vector<std::string> args = {"--json", "scale", "127.0.0.1:0", "--sma"};
    args.insert(args.end(), options.begin(), options.end());
    ScaleProcess scale{ToolProcess::Start(args)};
    if (!scale.process) return scale;
    if (const auto listening = scale.process->WaitForJson({{"event", "listening"}}, Deadline(10s)))
        scale.port = (*listening)["port"].get<uint16_t>();
    return scale;
}

ScaleProcess Reference(const std::vector<std::string>& options) {
    std::vector<std::string> args = {REFERENCE_SCALE};
    args.insert(args.end(), options.begin(), options.end());
    ToolOptions how;
    how.program = PYTHON3;
    ScaleProcess scale{ToolProcess::Start(args, how)};
    if (!scale.process) return scale;
    std::string out;
    if (scale.process->WaitForOut([](const std::string& text) { return text.find('\n') != std::string::npos; },
                                  Deadline(10s))) {
        out = scale.process->Out();
        if (out.rfind("port ", 0) == 0) scale.port = static_cast<uint16_t>(std::stoi(out.substr(5)));
    }
    return scale;
}

std::string Trimmed(const std::string& weight) { return weight.substr(weight.find_first_not_of(' ')); }

std::string Seconds(int ms) { return std::to_string(ms * TimeMultiplier() / 1000.0); }

class SmaScale : public ::testing::Test {
protected:
    // A connected client of the scale at port.
    vemtcpip::Client& Connect(uint16_t port) {
        client_ = std::make_unique<vemtcpip::Client>(lib_.client("127.0.0.1", port));
        client_->connect();
        return *client_;
    }

    vemtcpip::Library lib_;
    std::unique_ptr<vemtcpip::Client> client_;
};

TEST_F(SmaScale, AWeightInMotionThenTheStableOneOnceItSettles) {
    struct Case {
        const char* name;
        ScaleProcess (*start)(const std::vector<std::string>&);
        std::vector<std::string> options;
        std::string weight;
        std::string unit;
    };
    const int settle = 1500 * TimeMultiplier();
    const Case cases[] = {
        {"simulated", Simulated, {"--weight", "1.25", "--settle", std::to_string(settle)}, "1.250", "kg"},
        {"reference", Reference, {"--gross", "2.5", "--moving", Seconds(1500)}, "2.50", "lb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScaleProcess process = c.start(c.options);
        ASSERT_NE(process.port, 0);
        sma::Scale scale(Connect(process.port), Deadline(10s));
        const auto asked = Clock::now();
        const sma::Reading moving = scale.weigh();
        EXPECT_TRUE(moving.motion);
        EXPECT_EQ(moving.unit, c.unit);
        const sma::Reading stable = scale.weigh_stable();
        EXPECT_TRUE(stable.stable());
        EXPECT_EQ(Trimmed(stable.weight_text), c.weight);
        EXPECT_EQ(stable.unit, c.unit);
        EXPECT_FALSE(stable.net());
        EXPECT_GT(MsSince(asked), 200) << "P was answered before the weight settled";
        client_.reset();
    }
}

TEST_F(SmaScale, ZeroTareThenNetClearTareAndTheRefusals) {
    ScaleProcess process = Simulated({"--weight", "0.2,2.5", "--settle", "50", "--hold", std::to_string(1500 * TimeMultiplier())});
    ASSERT_NE(process.port, 0);
    sma::Scale scale(Connect(process.port), Deadline(5s));
    ASSERT_EQ(Trimmed(scale.weigh_stable().weight_text), "0.200");
    const sma::Reading zeroed = scale.zero();
    EXPECT_EQ(zeroed.status, 'Z');
    EXPECT_EQ(Trimmed(zeroed.weight_text), "0.000");
    // Nothing on it: no tare, and the reply says so.
    try {
        scale.tare();
        ADD_FAILURE() << "a tare of nothing was taken";
    } catch (const sma::Error& e) {
        EXPECT_EQ(e.code(), errc::tare_error);
        ASSERT_TRUE(e.reading());
        EXPECT_FALSE(e.reading()->has_weight);
        EXPECT_NE(std::string(e.what()).find("tare error"), std::string::npos) << e.what();
    }
    // 2.5 less the 0.2 zeroed away.
    ASSERT_TRUE(WaitUntil([&] { return Trimmed(scale.weigh_stable().weight_text) == "2.300"; }, Deadline(8s)));
    const sma::Reading tared = scale.tare();
    EXPECT_TRUE(tared.net());
    EXPECT_EQ(tared.value(), 0.0);
    EXPECT_TRUE(scale.weigh().net());
    // Loaded, far from zero: refused, told through the code.
    std::error_code ec;
    const sma::Reading refused = scale.zero(ec);
    EXPECT_EQ(ec, errc::zero_error);
    EXPECT_EQ(refused.status, 'E');
    const sma::Reading cleared = scale.clear_tare();
    EXPECT_FALSE(cleared.net());
    EXPECT_EQ(Trimmed(cleared.weight_text), "2.300");
}

TEST_F(SmaScale, TareNetAndClearOnTheReferenceScale) {
    ScaleProcess process = Reference({"--gross", "1.0"});
    ASSERT_NE(process.port, 0);
    sma::Scale scale(Connect(process.port));
    const sma::Reading tared = scale.tare();
    EXPECT_EQ(std::make_pair(tared.net(), Trimmed(tared.weight_text)), std::make_pair(true, std::string("0.00")));
    EXPECT_TRUE(scale.weigh().net());
    const sma::Reading cleared = scale.clear_tare();
    EXPECT_EQ(std::make_pair(cleared.net(), cleared.value()), std::make_pair(false, 1.0));
    EXPECT_EQ(scale.zero().status, 'Z');
    std::error_code ec;
    scale.tare(ec);
    EXPECT_EQ(ec, errc::tare_error);
}

TEST_F(SmaScale, OverAndUnderCapacityAreErrorsThatKeepTheReading) {
    const struct {
        const char* weight;
        errc code;
        char status;
        const char* shown;
    } cases[] = {{"20", errc::over_capacity, 'O', "20.000"}, {"-1", errc::under_capacity, 'U', "-1.000"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.weight);
        ScaleProcess process = Simulated({"--weight", c.weight, "--settle", "50"});
        ASSERT_NE(process.port, 0);
        sma::Scale scale(Connect(process.port), Deadline(5s));
        try {
            scale.weigh_stable();
            ADD_FAILURE() << "a weight out of range was given as one to use";
        } catch (const sma::Error& e) {
            EXPECT_EQ(e.code(), c.code);
            ASSERT_TRUE(e.reading());
            EXPECT_EQ(Trimmed(e.reading()->weight_text), c.shown);
            EXPECT_EQ(e.answer().size(), sma::reading_length);
        }
        std::error_code ec;
        EXPECT_EQ(scale.weigh(ec).status, c.status);
        EXPECT_EQ(ec, c.code);
        client_.reset();
    }
}

TEST_F(SmaScale, AnswersWithNoWeightAreErrorsOfTheirKind) {
    const struct {
        const char* name;
        sma::Command command;
        std::string answer;  // empty: the scale stays silent
        errc code;
    } cases[] = {
        {"unknown command", sma::Command::weight, "\n?\r", errc::unrecognised},
        {"unreadable command", sma::Command::tare, "\n!\r", errc::communication_error},
        {"another protocol", sma::Command::weight, "ST,+001.250kg\r\n", errc::malformed},
        {"a field for a weight", sma::Command::weight, "\nSMA:2/1.0\r", errc::unexpected},
        {"in motion for a stable weight", sma::Command::weight_stable, "\n 1GM      1.250kg \r", errc::unexpected},
        {"initial zero not found", sma::Command::weight, "\nI1G  ----------kg \r", errc::initial_zero_error},
        {"silence", sma::Command::zero, "", errc::no_answer},
    };
    auto scripted = ScriptedScale::Listen();
    ASSERT_NE(scripted, nullptr);
    sma::Scale scale(Connect(scripted->Port()), std::chrono::milliseconds(300));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted->SetBehaviour(c.answer.empty() ? Behaviour::Silent : Behaviour::Answer, c.answer);
        const std::size_t before = scripted->ReceivedSize();
        try {
            scale.read(c.command);
            ADD_FAILURE() << "taken as a weight";
        } catch (const sma::Error& e) {
            EXPECT_EQ(e.code(), c.code) << e.what();
            // The answer up to its <CR>, as it came.
            EXPECT_EQ(e.answer(), c.answer.substr(0, c.answer.empty() ? 0 : c.answer.find('\r') + 1));
            EXPECT_EQ(e.code() == std::errc::timed_out, c.code == errc::no_answer);
        }
        ASSERT_TRUE(scripted->WaitForReceived(before + 3, Deadline(5s)));
        EXPECT_EQ(scripted->Received().substr(before), sma::request(c.command));
    }
    EXPECT_THROW(scale.read(sma::Command::repeat), std::invalid_argument);
}

TEST_F(SmaScale, AboutAndInformationFields) {
    ScaleProcess simulated = Simulated({});
    ASSERT_NE(simulated.port, 0);
    sma::Scale scale(Connect(simulated.port));
    const std::vector<sma::Field> about = scale.about();
    ASSERT_FALSE(about.empty());
    EXPECT_EQ(about.front().name, "SMA");
    EXPECT_EQ(about.front().value, "2/1.0");
    bool capacity = false;
    for (const sma::Field& f : scale.information()) capacity |= f.name == "CAP" && f.value == "kg :15.000:5:3";
    EXPECT_TRUE(capacity);
    client_.reset();

    ScaleProcess reference = Reference({});
    ASSERT_NE(reference.port, 0);
    sma::Scale second(Connect(reference.port));
    std::vector<std::string> names;
    for (const sma::Field& f : second.about()) names.push_back(f.name + "=" + f.value);
    EXPECT_EQ(names, (std::vector<std::string>{"SMA=2/1.0", "MFG=Reference", "MOD=R-1", "REV=0.9", "SN=77"}));
    client_.reset();

    // A level-1 scale knows no I.
    auto scripted = ScriptedScale::Listen();
    ASSERT_NE(scripted, nullptr);
    scripted->SetBehaviour(Behaviour::Answer, "\n?\r");
    sma::Scale level1(Connect(scripted->Port()));
    std::error_code ec;
    EXPECT_TRUE(level1.information(ec).empty());
    EXPECT_EQ(ec, errc::unrecognised);
}

TEST_F(SmaScale, ASendThatReachesNoConnectionIsTheClientsOwnError) {
    auto scripted = ScriptedScale::Listen();
    ASSERT_NE(scripted, nullptr);
    vemtcpip::Client client = lib_.client("127.0.0.1", scripted->Port());  // registered, not connected
    sma::Scale scale(client);
    EXPECT_THROW(scale.weigh(), vemtcpip::NotConnectedError);
    std::error_code ec;
    scale.tare(ec);
    EXPECT_EQ(ec, vemtcpip::errc::not_connected);
}

}  // namespace
