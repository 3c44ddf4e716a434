// The host-call page: its code is the assembler's, copied, and so is its
// unwind information. A copy that went wrong shows only here or as an
// unload that waits for ever: without the page every call goes directly.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "platform/host_trampoline.h"
#include "platform/trampoline_page.h"
#include "vemtcpip.h"

namespace {

using namespace vem::platform;

TEST(HostTrampoline, IsMadeWhereTheProcessorHasOne) {
    EXPECT_EQ(TrampolineAvailable(), VEM_HAS_TRAMPOLINE != 0);
}

// The host gets a copy of the record, its result comes back, and the call
// comes off the word as the trampoline returns; the host's exception passes
// the copied code by its copied unwind information and leaves the call on it.
TEST(HostTrampoline, ReturnsAndThrowsThroughThePage) {
    if (!TrampolineAvailable()) GTEST_SKIP() << "no trampoline on this processor";
    static DATA_INFO seen;
    DATA_INFO record{};
    record.wID = 7;
    record.dwTag4 = 0x01020304;
    record.btUnused[3] = 9;
    std::atomic<uint32_t>& word = HostCallWord();
    const uint32_t before = word.load();

    word.fetch_add(1);  // the gate's part
    bool takenOff = false;
    const int result = CallHost(
        [](DATA_INFO info) VEMTCPIP_CALL {
            seen = info;
            info.wID = 0;  // the host's own copy
            return 41;
        },
        record, takenOff);
    EXPECT_EQ(result, 41);
    EXPECT_TRUE(takenOff);
    EXPECT_EQ(word.load(), before);
    EXPECT_EQ(std::memcmp(&seen, &record, sizeof record), 0) << "the record as the host got it";
    EXPECT_EQ(record.wID, 7);

    word.fetch_add(1);
    takenOff = false;
    EXPECT_THROW(CallHost([](DATA_INFO) VEMTCPIP_CALL -> int { throw std::runtime_error("the host's"); }, record,
                          takenOff),
                 std::runtime_error);
    EXPECT_FALSE(takenOff);
    EXPECT_EQ(word.load(), before + 1) << "a throw leaves the call on the word";
    word.fetch_sub(1);
}

}  // namespace
