// The echo probe counts only the probed host's own reply: in a network
// namespace where 127.0.5.11 leaves echo requests unanswered, probed beside
// the live 127.0.5.10, through CheckIp and through vemtcp. Once with a raw
// ICMP socket, once with Linux's ICMP datagram socket.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_time.h"

namespace {

using namespace std::chrono_literals;
using vemtest::Deadline;

struct Scenes {
    int exitCode = -1;
    std::string output;
    // Each line's words after its first, by the first.
    std::map<std::string, std::vector<std::string>> lines;

    long long Value(const std::string& scene, std::size_t at) const {
        const auto found = lines.find(scene);
        if (found == lines.end() || found->second.size() <= at) return -999;
        return std::stoll(found->second[at]);
    }
    std::string Word(const std::string& scene, std::size_t at) const {
        const auto found = lines.find(scene);
        return found == lines.end() || found->second.size() <= at ? "" : found->second[at];
    }
};

// Runs the scenes program and reads what it prints, within a bound.
Scenes RunScenes(const char* kind) {
    Scenes scenes;
    int out[2];
    if (pipe(out) != 0) return scenes;
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execl(VEM_SCENES_PATH, VEM_SCENES_PATH, kind, VEM_TOOL_PATH, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    const auto end = std::chrono::steady_clock::now() + Deadline(30s);
    char buffer[1024];
    for (int reads = 0; reads < 10000; ++reads) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t got = read(out[0], buffer, sizeof buffer);
        if (got <= 0) break;
        scenes.output.append(buffer, static_cast<std::size_t>(got));
    }
    close(out[0]);
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    scenes.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream text(scenes.output);
    std::string line;
    while (std::getline(text, line)) {
        std::istringstream words(line);
        std::string scene, word;
        words >> scene;
        while (words >> word) scenes.lines[scene].push_back(word);
    }
    return scenes;
}

class NamespaceProbe : public testing::TestWithParam<const char*> {};

TEST_P(NamespaceProbe, OnlyTheProbedHostsReplyCounts) {
    const Scenes scenes = RunScenes(GetParam());
    SCOPED_TRACE(scenes.output);
    if (scenes.exitCode == 77) GTEST_SKIP() << scenes.output;
    ASSERT_EQ(scenes.exitCode, 0);

    struct Probe {
        const char* scene;
        int answer;
        long long minMs;
        long long maxMs;
    };
    const Probe probes[] = {
        // The request looped back to a raw socket is no answer: the full wait, 0.
        {"own-request-only", 0, 900, Deadline(2500ms).count()},
        // Each reply ends its cycle's wait at once.
        {"live", 1, 0, Deadline(500ms, 990ms).count()},
        {"silent", 0, 900, Deadline(2500ms).count()},
        // The live host's traffic during the silent probe's wait is passed over.
        {"silent-beside-live", 0, 900, Deadline(2500ms).count()},
    };
    for (const Probe& probe : probes) {
        SCOPED_TRACE(probe.scene);
        EXPECT_EQ(scenes.Value(probe.scene, 0), probe.answer);
        EXPECT_GE(scenes.Value(probe.scene, 1), probe.minMs);
        EXPECT_LE(scenes.Value(probe.scene, 1), probe.maxMs);
    }
    const long long rounds = scenes.Value("live-beside-silent", 1);
    EXPECT_GE(rounds, 1);
    EXPECT_EQ(scenes.Value("live-beside-silent", 0), rounds) << "every probe of the live host beside the silent one";

    if (std::string(VEM_TOOL_PATH) == "-") return;
    // Not every address reachable: exit 1.
    EXPECT_EQ(scenes.Value("tool", 0), 1);
    EXPECT_EQ(scenes.Word("tool", 1), "no") << "127.0.5.11";
    EXPECT_EQ(scenes.Word("tool", 2), "yes") << "127.0.5.10";

    // Why each is down, as the system said it, by TCP and by ICMP alike.
    std::multiset<std::string> reasons;
    const std::size_t at = scenes.output.find("reason ");
    std::istringstream text(at == std::string::npos ? std::string() : scenes.output.substr(at));
    for (std::string line; std::getline(text, line);)
        if (line.rfind("reason ", 0) == 0) reasons.insert(line);
    const std::multiset<std::string> want = {
        "reason 127.0.5.12 tcp host_unreachable", "reason 127.0.5.13 tcp not_permitted",
        "reason 127.0.5.12 icmp host_unreachable", "reason 127.0.5.13 icmp not_permitted"};
    EXPECT_EQ(reasons, want);
}

INSTANTIATE_TEST_SUITE_P(IcmpSockets, NamespaceProbe, testing::Values("raw", "datagram"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
