// Runs one example program of the reference the way its page says it is used:
//   scale   a scripted scale listens on loopback; the example gets ADDRESS PORT
//   server  the example gets a free ADDRESS PORT to listen on; as soon as it
//           listens a scripted scale connects to it from 127.0.0.2 and sends
//           "W\r\n", as a scale that wants its weight asked for
//   alone   the example gets no arguments
// The scale answers every block with a weight. Exit 0 when the example
// exited 0 within the time limit.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/kit.h"
#include "support/wait.h"

extern char** environ;

namespace {

using namespace vemtest;

constexpr const char* kAddress = "127.0.0.1";
constexpr const char* kAnswer = "ST,+001.250kg\r\n";
constexpr Ms kRunLimit = 30000ms;

pid_t Start(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// The exit status, or -1 when it did not exit by itself within the limit.
int Finish(pid_t pid, Clock::time_point started) {
    int status = 0;
    const bool ended = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                 kRunLimit - std::chrono::duration_cast<Ms>(Clock::now() - started));
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        std::fprintf(stderr, "example_runner: the example did not end within %lld ms\n",
                     static_cast<long long>(kRunLimit.count()));
        return -1;
    }
    if (!WIFEXITED(status)) {
        std::fprintf(stderr, "example_runner: the example ended by signal %d\n", WTERMSIG(status));
        return -1;
    }
    return WEXITSTATUS(status);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: example_runner scale|server|alone EXAMPLE\n");
        return 2;
    }
    const std::string mode = argv[1];
    const std::string program = argv[2];
    const auto started = Clock::now();

    std::unique_ptr<ScriptedScale> scale;
    std::vector<std::string> arguments;
    if (mode == "scale") {
        scale = ScriptedScale::Listen(kAddress);
        scale->SetBehaviour(Behaviour::Answer, kAnswer);
        arguments = {kAddress, std::to_string(scale->Port())};
    } else if (mode == "server") {
        arguments = {kAddress, std::to_string(FreePort(kAddress))};
    } else if (mode != "alone") {
        std::fprintf(stderr, "example_runner: unknown mode '%s'\n", mode.c_str());
        return 2;
    }

    const pid_t pid = Start(program, arguments);
    if (pid < 0) {
        std::perror("example_runner: posix_spawn");
        return 1;
    }
    if (mode == "server") {
        // Bounded: until the example listens and the scale is in, or the example has ended.
        const uint16_t port = static_cast<uint16_t>(std::stoi(arguments[1]));
        WaitUntil(
            [&] {
                siginfo_t info{};
                // Ended already (left unreaped for Finish): nobody to connect to.
                if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
                    return true;
                scale = ScriptedScale::ConnectTo(kAddress, port, "127.0.0.2");
                return scale != nullptr;
            },
            10000ms);
        if (scale) {
            scale->SetBehaviour(Behaviour::Answer, kAnswer);
            scale->Send("W\r\n");
        }
    }
    const int status = Finish(pid, started);
    if (status != 0) std::fprintf(stderr, "example_runner: the example exited with %d\n", status);
    return status == 0 ? 0 : 1;
}
