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

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizer = true;
#elif defined(__has_feature)
constexpr bool kSanitizer = __has_feature(thread_sanitizer) || __has_feature(address_sanitizer);
#else
constexpr bool kSanitizer = false;
#endif

TEST_P(ForkTest, TheChildEndsCleanlyAndTheParentGoesOnExchanging) {
    // ThreadSanitizer takes a thread started in the child of a threaded
    // process for one of the parent's and dies; AddressSanitizer's allocator
    // keeps the locks its parent's threads held at the fork, and the child's
    // new threads wait on them for ever.
    if (kSanitizer && std::string(GetParam()) == "fresh")
        GTEST_SKIP() << "the sanitizer's runtime cannot start threads in the child of a threaded process";
    HostProcess host({FORK_HOST_PATH, GetParam(), "3"});
    const int code = host.Wait(Deadline(90s));
    EXPECT_EQ(code, 0) << "3: a child failed, 4: the parent's exchange failed after it\n" << host.Output();
    EXPECT_NE(host.Output().find("exchanged 3\n"), std::string::npos) << host.Output();
}

INSTANTIATE_TEST_SUITE_P(Table, ForkTest, ::testing::Values("exit", "callback", "fresh", "_exit"),
                         [](const auto& info) { return std::string(info.param[0] == '_' ? "underscore_exit" : info.param); });

}  // namespace
}  // namespace vemtest
