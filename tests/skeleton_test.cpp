/*
 * Runs one whole device cycle and expects one SendSP and one SaveDeviceHistory.
 */
#include "tests/support.h"

TEST(Skeleton, FullCycleRunsEndOfCycleOnce) {
    test::Device d;
    d.run_cycle();
    EXPECT_EQ(d.host.count("SendSP"), 1);
    EXPECT_EQ(d.host.count("SaveDeviceHistory"), 1);
}
