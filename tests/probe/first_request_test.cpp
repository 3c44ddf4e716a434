// The process's first echo request. One test only: it needs a process in
// which no request was built before.
#include <gtest/gtest.h>

#include "probe/icmp_echo.h"
#include "probe/probe_support.h"

namespace {

using vem::ECHO_REQUEST;

std::vector<uint8_t> NumberBytes(const ECHO_REQUEST& request) {
    return {request.bytes.begin() + ECHO_REQUEST::kIdentifierAt, request.bytes.begin() + ECHO_REQUEST::kReservedAt};
}

TEST(FirstRequest, CarriesOneThenTwoAndCountZeroTakesNone) {
    vem::CIcmpEcho echo;
    // Count 0 sends nothing, so it takes no number.
    EXPECT_EQ(echo.Ping(0, "127.0.0.1"), 0);
    EXPECT_EQ(NumberBytes(vem::NextEchoRequest()), (std::vector<uint8_t>{0x01, 0x00, 0x01, 0x00}));
    EXPECT_EQ(NumberBytes(vem::NextEchoRequest()), (std::vector<uint8_t>{0x02, 0x00, 0x02, 0x00}));
    if (!probetest::IcmpAvailable()) GTEST_SKIP() << "the rest sends a request: " << probetest::kNoIcmpReason;
    // A sent request takes its number from the same process-wide counter.
    EXPECT_EQ(echo.Ping(1, "127.0.0.1"), 1);
    EXPECT_EQ(NumberBytes(vem::NextEchoRequest()), (std::vector<uint8_t>{0x04, 0x00, 0x04, 0x00}));
}

}  // namespace
