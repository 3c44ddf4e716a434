// A host that forks while its clients and its server are connected: the
// child leaves by exit (also from inside a callback), by using the library
// afresh and exiting, or by _exit, three times over. The child ends with 0
// every time, and the parent's clients, its server and a scale new to the
// server exchange after every child (fork_host checks each, in its own
// process).
#include <gtest/gtest.h>

#include <string>

#include "support/test_time.h"
#include "support/wait.h"
#include "wayout/host_process.h"

namespace vemtest {
namespace {

class ForkTest : public ::testing::TestWithParam<const char*> {};

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
constexpr bool kThreadSanitizer = __has_feature(thread_sanitizer);
#else
constexpr bool kThreadSanitizer = false;
#endif

TEST_P(ForkTest, TheChildEndsCleanlyAndTheParentGoesOnExchanging) {
    if (kThreadSanitizer && std::string(GetParam()) == "fresh")
        GTEST_SKIP() << "ThreadSanitizer cannot follow a thread started in the child of a threaded process "
                        "(it takes the new thread for one of the parent's)";
    HostProcess host({FORK_HOST_PATH, GetParam(), "3"});
    const int code = host.Wait(Deadline(90s));
    EXPECT_EQ(code, 0) << "3: a child failed, 4: the parent's exchange failed after it\n" << host.Output();
    EXPECT_NE(host.Output().find("exchanged 3\n"), std::string::npos) << host.Output();
}

INSTANTIATE_TEST_SUITE_P(Table, ForkTest, ::testing::Values("exit", "callback", "fresh", "_exit"),
                         [](const auto& info) { return std::string(info.param[0] == '_' ? "underscore_exit" : info.param); });

}  // namespace
}  // namespace vemtest
