// Names for the cases of a parameterized suite, as CTest lists them: what the
// case's PrintTo says, each run of characters a test name cannot hold made
// one '_'.
// Without a name, a case shows only its index; and a parameter without a
// printer would show its raw bytes, different in every build.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace vemtest {

struct CaseName {
    template <typename Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
        std::string name;
        for (const char c : ::testing::PrintToString(info.param)) {
            if (std::isalnum(static_cast<unsigned char>(c)))
                name += c;
            else if (!name.empty() && name.back() != '_')
                name += '_';
        }
        while (!name.empty() && name.back() == '_') name.pop_back();
        return name;
    }
};

}  // namespace vemtest
