// A NULL buffer that comes with a positive length: each call answers as for a
// buffer too short for it, and touches nothing. Under the sanitizers any
// write or read through the NULL pointer stops the test.
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/writer.h>

#include "tests/support.h"

namespace {

constexpr int kHostResult = 23;
constexpr int kUnset = -777;

// Lengths that would fit what any of the codes hands out, and some that would not.
std::vector<int> positive_lengths(int text_len) {
    return {1, 3, 4, 5, 8, text_len - 1, text_len, text_len + 1, 1 << 20, INT_MAX};
}

class NullOutput : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        d.host.ioctl_result = kHostResult;
        if (GetParam()) {
            test::stdout_of([&] { d.run_cycle(); });
            ASSERT_EQ(d.host.count("SaveDeviceHistory"), 1);
        }
        // A confirmed write, so that a status written anywhere would be 1.
        d->write_result = 1;
    }

    int call(int code, int out_len, int& written) {
        int r = 0;
        test::stdout_of(
            [&] { r = d->DeviceIoControl(code, nullptr, 0, nullptr, out_len, written); });
        return r;
    }

    test::Device d;
};

TEST_P(NullOutput, ObjectTextGivesMinusOneAndTheLengthItNeeds) {
    test::stdout_of([&] { d->GenJsonData(); });
    const int text_len = static_cast<int>(Json::FastWriter().write(d->json_data).size());
    ASSERT_GE(text_len, 5);  // at least the JSON null and its line feed
    for (int out_len : positive_lengths(text_len)) {
        int written = kUnset;
        EXPECT_EQ(call(801, out_len, written), -1) << out_len;
        EXPECT_EQ(written, text_len) << out_len;
    }
    EXPECT_EQ(d.host.count("DeviceIoControl"), 0);
}

TEST_P(NullOutput, ObjectAddressGivesMinusOneAndAPointersSize) {
    for (int out_len : positive_lengths(static_cast<int>(sizeof(void*)))) {
        int written = kUnset;
        EXPECT_EQ(call(803, out_len, written), -1) << out_len;
        EXPECT_EQ(written, static_cast<int>(sizeof(const Json::Value*))) << out_len;
    }
    EXPECT_EQ(d.host.count("DeviceIoControl"), 0);
}

TEST_P(NullOutput, OtherCodesReportNothingAndGoOnToTheHost) {
    for (int code : {0, -5, 207, 802, 12345}) {
        for (int out_len : positive_lengths(4)) {
            const std::string at =
                "code " + std::to_string(code) + " out_len " + std::to_string(out_len);
            d.host.journal.clear();
            int written = kUnset;
            EXPECT_EQ(call(code, out_len, written), kHostResult) << at;
            EXPECT_EQ(written, 0) << at;
            // The host's handler gets the six arguments, out_written as the
            // device left it.
            ASSERT_EQ(d.host.journal.size(), 1u) << at;
            EXPECT_EQ(d.host.journal[0].str(), "DeviceIoControl(" + std::to_string(code) + ", 0, " +
                                                   std::to_string(out_len) + ", 0)")
                << at;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BeforeAndAfterACycle, NullOutput, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? std::string("AfterACycle")
                                            : std::string("BeforeAnyCycle");
                         });

TEST(NullRecord, IsRefusedAsARecordOfAnotherLength) {
    for (int len : {2801, 1, 2800, 2802, INT_MAX}) {
        test::Device d;
        const unsigned char zeros[2801] = {};
        int r = -1;
        const std::string out = test::stdout_of([&] { r = d->LoadFromCache(nullptr, len); });
        EXPECT_EQ(r, 0) << len;
        EXPECT_EQ(out, "") << len;
        EXPECT_FALSE(d->data_ready) << len;
        EXPECT_TRUE(d.host.journal.empty()) << len;
        EXPECT_EQ(std::memcmp(d.image(), zeros, sizeof zeros), 0) << len;
    }
}

}  // namespace
