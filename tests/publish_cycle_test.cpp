// A whole poll cycle through to the host's fetch: the object read back as
// text, parsed, with every member present, typed and taken from its
// registers.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include "device/signal_names.h"
#include "tests/published_members.h"
#include "tests/support.h"

namespace {

using namespace kestrune_5_layout;
namespace sig = kestrune_5_signals;

// Fetches the object as the host does: a first call learns the size, the
// second fetches the text.
std::string fetch_text(test::Device& d) {
    std::string text;
    test::stdout_of([&] {
        // Starts at -1 so that a size the call failed to write would not pass the check below.
        int written = -1;
        // Without a buffer the call returns -1 but still reports the size needed; that return
        // value is expected here, not a failure.
        EXPECT_EQ(d->DeviceIoControl(801, nullptr, 0, nullptr, 0, written), -1);
        EXPECT_GT(written, 0);
        std::vector<char> buf(static_cast<std::size_t>(written));
        int again = -1;
        EXPECT_EQ(d->DeviceIoControl(801, nullptr, 0, buf.data(), written, again), 0);
        EXPECT_EQ(again, written);
        // Takes exactly the reported number of bytes, so the text does not depend on a terminating
        // zero.
        text.assign(buf.begin(), buf.end());
    });
    return text;
}

// Divides in float and only then widens, as the published values do. Register 191 holds 191, and
// 191 / 100.0f widens to about 1.90999997, which is not the double 1.91, so a division in double
// would fail the exact comparisons.
double scaled(int reg, float divisor) {
    return static_cast<double>(static_cast<float>(test::pattern(reg)) / divisor);
}

class PublishCycle : public testing::TestWithParam<int> {};

// Runs a whole cycle in one mode and checks the fetched text against the registers. Modes 1, 3 and
// 5 build the object when the cycle ends; in mode 2 it is still unbuilt then, and the fetch has to
// build it.
TEST_P(PublishCycle, PolledObjectReadsBackWhole) {
    const int mode = GetParam();
    test::Device d;
    d->b_mode_ = mode;
    test::stdout_of([&] { d.run_cycle(); });
    const bool built_at_cycle_end = mode == 1 || mode == 3 || mode == 5;
    EXPECT_EQ(d->json_data.isObject(), built_at_cycle_end);

    const std::string text = fetch_text(d);
    // From here on the modes must agree: whichever path built the object, it exists and carries
    // the time of this cycle.
    ASSERT_TRUE(d->json_data.isObject());
    EXPECT_EQ(d->json_time, d->cycle_time);
    EXPECT_EQ(text, Json::FastWriter().write(d->json_data));
    // The first newline is also the last character, so the text is a single line.
    EXPECT_EQ(text.find('\n'), text.size() - 1);

    Json::Value root;
    ASSERT_TRUE(Json::Reader().parse(text, root, false));
    ASSERT_TRUE(root.isObject());
    // Each of the 254 cells has 17 members: five data values, the charge state and eleven alarm
    // texts. That gives 4318, and the ambient, group, update-time and AlertArray members add 17.
    EXPECT_EQ(root.size(), 4335u);
    for (const auto& [name, type] : test::published_members()) {
        ASSERT_TRUE(root.isMember(name)) << name;
        EXPECT_EQ(root[name].type(), type) << name;
    }

    // Every register of the poll held its own address.
    EXPECT_EQ(root["环境温度"].asDouble(), 60.0);
    // Two registers form one 32-bit number, high word first: 189 * 65536 + 190 = 12386494, and the
    // integer division by 10 gives 1238649.
    EXPECT_EQ(root["5组设备-母线电压"].asInt(), ((189 << 16) | 190) / 10);
    EXPECT_EQ(root["5组设备-母线电流"].asDouble(), scaled(191, 100.0f));
    EXPECT_EQ(root["5组设备-剩余时间"].asDouble(), scaled(193, 10.0f));
    for (const sig::GroupSignal& g : sig::kGroupSignals) {
        // Signals with another divisor are skipped because the raw register value is not what they
        // publish.
        if (g.divisor == 1) {
            EXPECT_EQ(root[g.name].asDouble(), g.reg) << g.name;
        }
    }
    const Json::Value& alerts = root["AlertArray"];
    EXPECT_EQ(alerts.size(), 2794u);
    for (int n = 1; n <= sig::kCellCount; ++n) {
        // Five registers per cell, counted from cell 1: cell 254 starts at 6597 and has its status
        // word at 6601.
        const int r = 5332 + 5 * (n - 1);
        const unsigned word = test::pattern(r + 4);
        EXPECT_EQ(root[sig::cell_data_name(n, sig::kResistance)].asDouble(), scaled(r, 1000.0f));
        EXPECT_EQ(root[sig::cell_data_name(n, sig::kTemperature)].asDouble(),
                  scaled(r + 1, 100.0f));
        EXPECT_EQ(root[sig::cell_data_name(n, sig::kVoltage)].asDouble(), scaled(r + 2, 1000.0f));
        EXPECT_EQ(root[sig::cell_data_name(n, sig::kSoh)].asDouble(), r + 3);
        EXPECT_EQ(root[sig::cell_data_name(n, sig::kStatusWord)].asDouble(), word);
        EXPECT_EQ(root[sig::cell_data_name(n, sig::kChargeState)].asInt(),
                  static_cast<int>(word & 1u));
        for (int k = 0; k < sig::kCellAlarmKindCount; ++k) {
            const std::string name = sig::cell_alarm_name(n, k);
            // Bit 0 is the charge state, so alarm kind k sits in bit k + 1. Cell 1 has the word
            // 5336, or 0x14D8, which sets kinds 2, 3, 5, 6 and 9; its bit 12 belongs to no kind.
            const bool on = ((word >> (k + 1)) & 1u) != 0;
            EXPECT_EQ(root[name].asString(), on ? "告警" : "正常") << name;
            ASSERT_EQ(alerts[name].type(), Json::booleanValue) << name;
            EXPECT_EQ(alerts[name].asBool(), on) << name;
        }
    }

    TTime stamp;
    std::memcpy(&stamp, d.image() + kStampOffset, sizeof stamp);
    const TTime now = get_ttime(d->cycle_time);
    EXPECT_EQ(std::memcmp(&stamp, &now, sizeof stamp), 0);
    // The fields are joined without leading zeros, so the expected text is built from plain
    // numbers.
    EXPECT_EQ(root["更新时间"].asString(),
              std::to_string(now.year) + "-" + std::to_string(now.month) + "-" +
                  std::to_string(now.day) + " " + std::to_string(now.hour) + ":" +
                  std::to_string(now.minute) + ":" + std::to_string(now.second));

    // The address handed out is the object the text was made from.
    std::vector<unsigned char> out(sizeof(void*));
    int written = 0;
    test::stdout_of([&] {
        EXPECT_EQ(
            d->DeviceIoControl(803, nullptr, 0, out.data(), static_cast<int>(out.size()), written),
            0);
    });
    const Json::Value* address = nullptr;
    // Code 803 fills the buffer with the pointer itself, not with the object. The object stays a
    // member of the device, so the address is good only while the device lives.
    std::memcpy(&address, out.data(), sizeof address);
    ASSERT_EQ(address, &d->json_data);
    EXPECT_EQ(Json::FastWriter().write(*address), text);
}

// Mode 2 is the one that leaves the build to the fetch; the other three build at the end of the
// cycle.
INSTANTIATE_TEST_SUITE_P(Modes, PublishCycle, testing::Values(1, 2, 3, 5),
                         [](const testing::TestParamInfo<int>& p) {
                             return "Mode" + std::to_string(p.param);
                         });

}  // namespace
