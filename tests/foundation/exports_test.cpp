#include <gtest/gtest.h>
#include "vemtcpip.h"
TEST(Smoke, Count) { EXPECT_EQ(GetSocketCount(), 0); }
