// A host that ends one of the library's threads while it is inside a
// callback: an interpreter that ends at that moment (Python, plain ctypes and
// the project's own package) and a C callback that calls pthread_exit. The
// thread's end passes through the library as a return would: the host exits
// with 0, nothing aborts, and the scale's connections close.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/kit.h"
#include "support/test_time.h"
#include "support/wait.h"
#include "wayout/host_process.h"

namespace vemtest {
namespace {

// The scale greets every connection and answers nothing: a RecvProc comes at
// once, and a client with an answer timer hears "Retry".
std::unique_ptr<ScriptedScale> GreetingScale() {
    vemkit::ScaleOptions options;
    options.script.greeting = "hello";
    return ScriptedScale::Listen("127.0.0.1", 0, false, options);
}

struct Ending {
    const char* host;   // python-ctypes, python-package, c
    const char* where;  // recv, state
};

void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.host << " in " << ending.where; }

class ThreadEndTest : public ::testing::TestWithParam<Ending> {};

TEST_P(ThreadEndTest, TheHostExitsCleanlyAndTheScaleIsLetGo) {
    const std::string host = GetParam().host;
    const std::string where = GetParam().where;
    auto scale = GreetingScale();
    ASSERT_NE(scale, nullptr);
    const std::string port = std::to_string(scale->Port());

    std::vector<std::string> args;
    std::vector<std::string> environment;
    if (host == "c") {
        args = {THREAD_EXIT_HOST_PATH, where, "127.0.0.1", port};
    } else {
        if (std::string(PYTHON_PATH).empty() || std::string(PYTHON_PATH).ends_with("NOTFOUND")) GTEST_SKIP() << "no python3";
        args = {PYTHON_PATH, ENDING_HOST_SCRIPT, VEMTCPIP_LIBRARY_PATH, host == "python-ctypes" ? "ctypes" : "package",
                where, "127.0.0.1", port};
        environment = {"PYTHONPATH=" PYTHON_PACKAGE_DIR, "PYTHONDONTWRITEBYTECODE=1"};
        // A sanitized library in the interpreter needs the sanitizer's runtime first.
        if (*PYTHON_PRELOAD != '\0') environment.push_back("LD_PRELOAD=" PYTHON_PRELOAD);
        if (*PYTHON_ASAN_OPTIONS != '\0') environment.push_back("ASAN_OPTIONS=" PYTHON_ASAN_OPTIONS);
    }
    HostProcess process(args, environment);
    const int code = process.Wait(Deadline(60s));
    const std::string output = process.Output();
    EXPECT_EQ(code, 0) << output;
    EXPECT_EQ(output.find("FATAL"), std::string::npos) << output;
    if (host == "c") {
        EXPECT_NE(output.find("disconnect 0\n"), std::string::npos) << "the thread did not end as for a return\n"
                                                                    << output;
        EXPECT_NE(output.find("again\n"), std::string::npos) << output;
    } else {
        EXPECT_NE(output.find("inside\n"), std::string::npos) << output;
    }
    EXPECT_TRUE(scale->WaitForEnded(scale->Accepted(), Deadline(5s))) << "a connection stayed open";
    EXPECT_GE(scale->Accepted(), host == "c" ? 2 : 1);
}

std::vector<Ending> AllEndings() {
    std::vector<Ending> endings;
    for (const char* host : {"python-ctypes", "python-package", "c"})
        for (const char* where : {"recv", "state"}) endings.push_back({host, where});
    return endings;
}

INSTANTIATE_TEST_SUITE_P(Table, ThreadEndTest, ::testing::ValuesIn(AllEndings()), [](const auto& info) {
    std::string name = std::string(info.param.host) + "_" + info.param.where;
    for (char& c : name)
        if (c == '-') c = '_';
    return name;
});

}  // namespace
}  // namespace vemtest
