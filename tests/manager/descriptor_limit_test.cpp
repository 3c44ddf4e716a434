// One descriptor per scale: under a descriptor limit a host connects as many
// clients with answer timers as clients without, less at most the one
// descriptor that the library keeps for all its timers. Each count is made
// by a host of its own (manager_descriptor_limit_host) under the limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/process_counts.h"
#include "support/test_time.h"
#include "wayout/host_process.h"

namespace vemtest {
namespace {

// Scales that only listen, one per address of 127.0.2.0 on: a connection is
// made by the kernel as long as the backlog has room, so none is accepted,
// and none holds a descriptor in this process.
class Listeners {
public:
    explicit Listeners(int count) {
        for (int i = 0; i < count; ++i) {
            const std::string address = "127.0." + std::to_string(2 + i / 250) + "." + std::to_string(1 + i % 250);
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in in{};
            in.sin_family = AF_INET;
            in.sin_addr.s_addr = inet_addr(address.c_str());
            socklen_t size = sizeof in;
            if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 || listen(fd, 8) != 0 ||
                getsockname(fd, reinterpret_cast<sockaddr*>(&in), &size) != 0) {
                ADD_FAILURE() << "no listener at " << address;
                if (fd >= 0) close(fd);
                return;
            }
            fds_.push_back(fd);
            targets_.push_back(address + ":" + std::to_string(ntohs(in.sin_port)));
        }
    }
    ~Listeners() {
        for (const int fd : fds_) close(fd);
    }
    const std::vector<std::string>& Targets() const { return targets_; }

private:
    std::vector<int> fds_;
    std::vector<std::string> targets_;
};

int ConnectedUnder(int limit, int timeOutMs, const Listeners& scales) {
    std::vector<std::string> args = {DESCRIPTOR_LIMIT_HOST_PATH, std::to_string(limit), std::to_string(timeOutMs)};
    args.insert(args.end(), scales.Targets().begin(), scales.Targets().end());
    HostProcess host(args);
    EXPECT_TRUE(host.WaitForLine("done", Deadline(60000ms))) << host.Output();
    EXPECT_EQ(host.Wait(Deadline(10000ms)), 0) << host.Output();
    return static_cast<int>(host.NumberAfter("connected"));
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUndefinedBehaviourSanitizer = true;
#elif defined(__has_feature)
constexpr bool kUndefinedBehaviourSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool kUndefinedBehaviourSanitizer = false;
#endif

class DescriptorLimit : public ::testing::TestWithParam<int> {};

TEST_P(DescriptorLimit, ClientsWithTimersConnectAsRawOnesDo) {
    // Built with AddressSanitizer, the library has UndefinedBehaviorSanitizer
    // too, whose check of an object's type needs a descriptor (a pipe to try
    // the memory with): at the limit it finds none and fails the host.
    if (kUndefinedBehaviourSanitizer) GTEST_SKIP() << "the sanitizer's runtime needs descriptors of its own";
    const int limit = GetParam();
    RaiseDescriptorLimit();
    const Listeners scales(limit);
    ASSERT_EQ(static_cast<int>(scales.Targets().size()), limit);
    const int raw = ConnectedUnder(limit, 0, scales);
    const int timed = ConnectedUnder(limit, 1000, scales);
    std::printf("descriptor limit %d: %d clients without a timer, %d with\n", limit, raw, timed);
    // Standard input, output and error, and the one a connect probes with.
    EXPECT_GE(raw, limit - 8);
    EXPECT_GE(timed, raw - 1);
}

INSTANTIATE_TEST_SUITE_P(Low, DescriptorLimit, ::testing::Values(64));
// The common default: a measurement run by hand (--gtest_also_run_disabled_tests),
// about two thousand threads in the host.
INSTANTIATE_TEST_SUITE_P(DISABLED_Default, DescriptorLimit, ::testing::Values(1024));

}  // namespace
}  // namespace vemtest
