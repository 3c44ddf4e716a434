// The demo: it exits 0 and its timeline holds every step of the story, in order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_time.h"
#include "tool_process.h"

namespace vemtest {
namespace {

using nlohmann::json;

// One thread of the story: each milestone must come after the one before.
// Reports of different threads may interleave, so only what one causes the
// next is put in one chain.
struct Milestone {
    const char* what;
    json fields;
};
using Chain = std::vector<Milestone>;

void ExpectInOrder(const std::vector<json>& lines, const Chain& chain, const std::string& out) {
    std::size_t at = 0;
    for (const Milestone& milestone : chain) {
        const auto matches = [&](const json& line) {
            for (const auto& [key, value] : milestone.fields.items())
                if (!line.contains(key) || line[key] != value) return false;
            return true;
        };
        while (at < lines.size() && !matches(lines[at])) ++at;
        ASSERT_LT(at, lines.size()) << "missing, or out of order: " << milestone.what << "\n" << out;
        ++at;
    }
}

json State(const char* ip, int code) { return {{"event", "state"}, {"ip", ip}, {"code", code}}; }
json Call(const char* call, int result) { return {{"event", "call"}, {"call", call}, {"result", result}}; }

TEST(ToolsDemo, JsonTimelineHoldsTheWholeStoryInOrder) {
    const ToolRun run = RunTool({"demo", "--json"}, Deadline(90s));
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    const std::vector<json> lines = JsonLines(run.out);

    const Chain host = {
        {"an answering scale is reached", Call("CheckIp", 1)},
        {"a closed port is not", Call("CheckIp", 0)},
        {"the clients are registered", Call("GetSocketCount", 2)},
        {"\"OnConnect\"", State("127.0.0.1", 1)},
        {"\"SendData\"", State("127.0.0.1", 5)},
        {"the silent scale's \"OnConnect\"", State("127.0.0.2", 1)},
        {"its \"SendData\"", State("127.0.0.2", 5)},
        {"a first \"Retry\"", State("127.0.0.2", 7)},
        {"a second \"Retry\"", State("127.0.0.2", 7)},
        {"\"Retry Over\"", State("127.0.0.2", 8)},
        {"\"OnListen\"", State("127.0.0.3", 11)},
        {"the scale is accepted", State("127.0.0.3", 12)},
        {"the host answers it", Call("SendData", 4)},
        {"the server stops", Call("Disconnect", 1)},
        {"everything is deleted", Call("GetSocketCount", 0)},
        {"the demo is done", {{"event", "done"}}},
    };
    const Chain exchange = {
        {"\"OnConnect\"", State("127.0.0.1", 1)},
        {"the request reaches the scale", {{"event", "received"}, {"hex", "570D0A"}}},
        {"the answer reaches RecvProc",
         {{"event", "received"}, {"ip", "127.0.0.1"}, {"comm_type", 1}, {"text", "ST,GS,+001.250kg\r\n"}}},
        {"then the silent scale's \"Retry\"", State("127.0.0.2", 7)},
    };
    const Chain peer = {
        {"\"OnListen\"", State("127.0.0.3", 11)},
        {"the scale's data reaches RecvProc as a peer's",
         {{"event", "received"}, {"comm_type", 7}, {"ip", "127.0.0.4"}}},
        {"the scale gets the host's answer", {{"event", "received"}, {"hex", "4F4B0D0A"}}},
        {"the server stops", Call("Disconnect", 1)},
    };
    for (const Chain* chain : {&host, &exchange, &peer}) ExpectInOrder(lines, *chain, run.out);

    int steps = 0;
    int passed = 0;
    for (const json& line : lines) {
        EXPECT_NE(line.value("event", ""), "failed") << line.dump();
        steps += line.value("event", "") == "step";
        passed += line.value("event", "") == "passed";
    }
    EXPECT_GT(steps, 0);
    EXPECT_EQ(passed, steps);
}

TEST(ToolsDemo, ReadableTimelineShowsTimeEndpointEventAndBytes) {
    // Wide enough for a block on its line.
    const ToolRun run = RunTool({"demo"}, Deadline(90s), {{"COLUMNS=200"}});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    // Elapsed milliseconds, the endpoint, the event, the bytes as text and hex.
    EXPECT_NE(run.out.find(" ms  client 127.0.0.1:"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("received         18 bytes  \"ST,GS,+001.250kg\\r\\n\"  53 54 2C 47 53 2C"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("Retry Over"), std::string::npos);
    EXPECT_NE(run.out.find("every step behaved as expected"), std::string::npos);
    EXPECT_EQ(run.out.find("FAILED"), std::string::npos);
    EXPECT_EQ(run.out.find('\033'), std::string::npos) << "colour on a pipe";
}

}  // namespace
}  // namespace vemtest
