// ThreadSanitizer sees the library's own locks: two of them taken in opposite
// orders are reported as a lock-order inversion, the same order twice is not.
// Each run is a child process (lock_inversion_child.cpp), whose report this
// test reads; outside the thread sanitizer's build there is nothing to see.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
constexpr bool kThreadSanitizer = __has_feature(thread_sanitizer);
#else
constexpr bool kThreadSanitizer = false;
#endif

// Everything the child wrote, standard error included.
std::string RunChild(const char* order) {
    // The child's own options: it reports and goes on, rather than the suite's halt.
    ::setenv("TSAN_OPTIONS", "halt_on_error=0:exitcode=0:detect_deadlocks=1:second_deadlock_stack=1", 1);
    const std::string command = std::string(LOCK_INVERSION_CHILD_PATH) + " " + order + " 2>&1";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char chunk[4096];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
        EXPECT_EQ(::pclose(pipe), 0) << output;
    } else {
        ADD_FAILURE() << "cannot run " << command;
    }
    return output;
}

TEST(LockOrder, AnInversionOfTheLibrarysLocksIsReported) {
    if (!kThreadSanitizer) GTEST_SKIP() << "only the thread sanitizer's build reports lock orders";
    const std::string inverted = RunChild("inverted");
    EXPECT_NE(inverted.find("ThreadSanitizer: lock-order-inversion"), std::string::npos) << inverted;
    const std::string ordered = RunChild("ordered");
    EXPECT_EQ(ordered.find("ThreadSanitizer"), std::string::npos) << ordered;
}

}  // namespace
