// The host's ways out of the library: process exit and dlclose, each from a
// scene that is still running, each in a host process of its own
// (way_out_host), so that a crash fails the case instead of the suite.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/kit.h"
#include "support/test_time.h"
#include "support/wait.h"

namespace vemtest {
namespace {

// The host as a child process: its output read as it comes, every wait
// bounded, the child killed if it outlives the last one.
class HostProcess {
public:
    explicit HostProcess(const std::vector<std::string>& args) {
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            dup2(out[1], STDERR_FILENO);
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv;
            for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        reader_ = std::thread([this, fd = out[0]] {
            char buffer[512];
            ssize_t n;
            while ((n = read(fd, buffer, sizeof buffer)) > 0) {
                std::lock_guard lock(mutex_);
                output_.append(buffer, static_cast<std::size_t>(n));
                changed_.notify_all();
            }
            close(fd);
        });
    }
    ~HostProcess() {
        if (pid_ > 0 && !code_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) reader_.join();
    }

    bool WaitForLine(const std::string& line, Ms timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return output_.find(line + "\n") != std::string::npos; });
    }
    std::string Output() {
        std::lock_guard lock(mutex_);
        return output_;
    }
    // The exit code, 128 + the signal that ended it, or -1 if it had to be killed.
    int Wait(Ms timeout) {
        const auto deadline = Clock::now() + timeout;
        while (!code_) {
            int status = 0;
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (Clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                code_ = -1;
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        return *code_;
    }
    // The dlclose's own time, as the host measured it; -1 if it did not say.
    long long EndMs() {
        const std::string out = Output();
        const auto at = out.find("ended ");
        return at == std::string::npos ? -1 : std::atoll(out.c_str() + at + 6);
    }

private:
    pid_t pid_ = -1;
    std::optional<int> code_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
};

bool PortIsFree(const char* address, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = inet_addr(address);
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0;
    close(fd);
    return bound;
}

std::string Target(const ScriptedScale& scale) { return scale.Address() + ":" + std::to_string(scale.Port()); }

// Scales for the client scenes, one per address of 127.0.1.0/24.
std::vector<std::unique_ptr<ScriptedScale>> Scales(int count, Behaviour behaviour) {
    std::vector<std::unique_ptr<ScriptedScale>> scales;
    for (int i = 0; i < count; ++i) {
        scales.push_back(ScriptedScale::Listen("127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250)));
        scales.back()->SetBehaviour(behaviour, "");
    }
    return scales;
}

std::vector<std::string> HostArgs(const std::string& how, const std::string& scene,
                                  const std::vector<std::unique_ptr<ScriptedScale>>& scales) {
    std::vector<std::string> args = {WAY_OUT_HOST_PATH, VEMTCPIP_LIBRARY_PATH, how, scene};
    for (const auto& scale : scales) args.push_back(Target(*scale));
    return args;
}

struct WayOut {
    const char* scene;
    const char* how;
};

void PrintTo(const WayOut& way, std::ostream* out) { *out << way.scene << " then " << way.how; }

class WayOutTest : public ::testing::TestWithParam<WayOut> {};

// Every way out ends the host cleanly: exit code 0 (a callback after the
// library's end began exits 3, a crash by its signal), every connection the
// library held is closed, and the server's port is free.
TEST_P(WayOutTest, EndsCleanlyWithEveryConnectionClosed) {
    const std::string scene = GetParam().scene;
    const std::string how = GetParam().how;
    std::vector<std::unique_ptr<ScriptedScale>> scales;
    std::vector<std::unique_ptr<ScriptedScale>> peers;
    uint16_t serverPort = 0;
    std::unique_ptr<HostProcess> host;
    std::atomic<bool> sending{true};
    std::thread sender;

    if (scene == "server") {
        serverPort = FreePort("127.0.0.1");
        host = std::make_unique<HostProcess>(std::vector<std::string>{
            WAY_OUT_HOST_PATH, VEMTCPIP_LIBRARY_PATH, how, scene, "127.0.0.1:" + std::to_string(serverPort)});
        ASSERT_TRUE(host->WaitForLine("listening", Deadline(20s))) << host->Output();
        for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
            peers.push_back(ScriptedScale::ConnectTo("127.0.0.1", serverPort, from));
            ASSERT_NE(peers.back(), nullptr);
        }
        // The scales keep sending while the host leaves.
        sender = std::thread([&] {
            for (int pass = 0; pass < 3000 && sending.load(); ++pass) {
                for (auto& peer : peers) peer->Send("tick");
                std::this_thread::sleep_for(10ms);
            }
        });
    } else {
        const int count = scene == "retrying" ? 50 : scene == "nothing" ? 0 : 1;
        scales = Scales(count, scene == "recv" ? Behaviour::Echo : Behaviour::Silent);
        host = std::make_unique<HostProcess>(HostArgs(how, scene, scales));
    }

    EXPECT_TRUE(host->WaitForLine("ending", Deadline(30s))) << host->Output();
    const int code = host->Wait(Deadline(30s));
    sending = false;
    if (sender.joinable()) sender.join();
    EXPECT_EQ(code, 0) << host->Output();
    if (how == "dlclose") {
        EXPECT_GE(host->EndMs(), 0) << host->Output();
    }

    for (auto& scale : scales) EXPECT_TRUE(scale->WaitForEnded(scale->Accepted(), Deadline(5s))) << scale->Address();
    for (auto& peer : peers) EXPECT_TRUE(peer->WaitForEnded(1, Deadline(5s))) << "a scale of the server stayed connected";
    if (serverPort != 0) {
        EXPECT_TRUE(PortIsFree("127.0.0.1", serverPort)) << "the server still holds its port";
    }
}

std::vector<WayOut> AllWaysOut() {
    std::vector<WayOut> ways;
    for (const char* scene : {"server", "recv", "retryover", "retrying", "nothing"})
        for (const char* how : {"exit", "dlclose"}) ways.push_back({scene, how});
    return ways;
}

INSTANTIATE_TEST_SUITE_P(Table, WayOutTest, ::testing::ValuesIn(AllWaysOut()),
                         [](const auto& info) { return std::string(info.param.scene) + "_" + info.param.how; });

// The end's time does not grow with the number of endpoints: figures for 1,
// 50 and 500 connected clients with answer timers, each end in its own host.
TEST(WayOutTime, TheEndDoesNotGrowWithTheEndpoints) {
    std::vector<long long> took;
    for (int count : {1, 50, 500}) {
        auto scales = Scales(count, Behaviour::Echo);
        HostProcess host(HostArgs("dlclose", "connected", scales));
        ASSERT_EQ(host.Wait(Deadline(120s)), 0) << host.Output();
        took.push_back(host.EndMs());
        std::printf("the library's end with %d connected clients: %lld ms\n", count, took.back());
        for (auto& scale : scales) EXPECT_TRUE(scale->WaitForEnded(scale->Accepted(), Deadline(5s)));
    }
    // Wide: the point is that 500 do not take 500 times one.
    EXPECT_LT(took[2], took[0] + 3000);
}

}  // namespace
}  // namespace vemtest
