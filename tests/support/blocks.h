// Blocks that name themselves, for sends whose every byte is checked where it
// arrives: "<id>" and then bytes that depend on the id and the position, so
// that any mix of two blocks or any lost stretch shows.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/host_recorder.h"
#include "vemtcpip.h"

namespace vemtest {

inline std::string Block(char id, std::size_t length) {
    std::string block = std::string("<") + id + ">";
    block.reserve(length);
    for (std::size_t i = block.size(); i < length; ++i)
        block.push_back(static_cast<char>('a' + (i * 7 + static_cast<std::size_t>(id)) % 26));
    return block;
}

// A client's send of the whole block, its length in dwLength ('L').
inline DATA_INFO LongData(const char* ip, const std::string& block) {
    DATA_INFO data = MakeDataInfo(ip, VEM_COMM_CLIENT, block, VEM_COMMAND_LONG);
    data.dwLength = static_cast<uint32_t>(block.size());
    return data;
}

// The stream cut into the blocks it is made of: each id in the order its
// whole block arrived, or a failure at the first byte that starts no whole block.
inline ::testing::AssertionResult CutIntoBlocks(const std::string& stream, const std::vector<std::string>& blocks,
                                                std::string& ids) {
    ids.clear();
    std::size_t at = 0;
    while (at < stream.size()) {
        const auto whole = std::find_if(blocks.begin(), blocks.end(), [&](const std::string& block) {
            return stream.compare(at, block.size(), block) == 0;
        });
        if (whole == blocks.end())
            return ::testing::AssertionFailure()
                   << "no whole block starts at byte " << at << " of " << stream.size() << " (after \"" << ids << "\")";
        ids.push_back((*whole)[1]);
        at += whole->size();
    }
    return ::testing::AssertionSuccess();
}

}  // namespace vemtest
