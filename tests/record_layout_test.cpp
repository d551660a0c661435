// Byte positions of the raw register image, which leaves the process as
// the history record.
#include <gtest/gtest.h>

#include "device/signal_names.h"
#include "tests/support.h"

namespace {

using namespace kestrune_5_layout;

// Four bytes of data id come first, then two bytes per register with the gaps between register
// ranges closed. Register 125 sits at 6, so 189 lies at 6 + 64 * 2 = 134, and 5332 follows 248
// directly at 254.
TEST(RecordLayout, RegisterPositions) {
    struct Case {
        int reg;
        std::size_t offset;
    } cases[] = {
        {60,   4   },
        {125,  6   },
        {189,  134 },
        {190,  136 },
        {211,  178 },
        {248,  252 },
        {5332, 254 },
        {5456, 502 },
        {5457, 504 },
        {6581, 2752},
        {6582, 2754},
        {6601, 2792},
    };
    for (const Case& c : cases) EXPECT_EQ(register_offset(c.reg), c.offset) << c.reg;
}

// A cell takes ten bytes, so cell n starts at 254 + (n - 1) * 10. Cells 25 and 26 meet at 504,
// after 125 registers of cell data, and cells 250 and 251 at 2754, after 1250.
TEST(RecordLayout, CellRecordsAcrossChunkBoundaries) {
    struct Case {
        int cell;
        std::size_t first, last;
    } cases[] = {
        {1,   254,  263 },
        {25,  494,  503 },
        {26,  504,  513 },
        {250, 2744, 2753},
        {251, 2754, 2763},
        {254, 2784, 2793},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cell_record_offset(c.cell), c.first) << c.cell;
        EXPECT_EQ(cell_record_offset(c.cell) + kCellBytes - 1, c.last) << c.cell;
    }
    // Cell 254's status word is the last register; the stamp's year follows.
    EXPECT_EQ(cell_record_offset(254) + kStatusWordInCell, 2792u);
    EXPECT_EQ(kStampOffset, 2794u);
}

TEST(RecordLayout, PolledRegistersLandInNativeOrder) {
    test::Device d;
    // The low byte is expected first, which is native order on a little-endian host.
    d.run_cycle([](int reg) { return reg == 60 ? uint16_t{0x1234} : test::pattern(reg); });
    EXPECT_EQ(d.image()[4], 0x34);
    EXPECT_EQ(d.image()[5], 0x12);
}

TEST(RecordLayout, DataIdInNativeOrder) {
    test::Device d;
    // 1001 is 0x3E9, hence E9 03 00 00. The id must be set before InitSetting, after which the
    // image is expected to hold it.
    d->data_id = 1001;
    test::stdout_of([&] { d->InitSetting(Json::Value(Json::objectValue)); });
    const unsigned char expect[4] = {0xE9, 0x03, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(d.image(), expect, 4), 0);
}

TEST(RecordLayout, StampFollowsTheRegisters) {
    test::Device d;
    test::stdout_of([&] { d.run_cycle(); });
    // The expected stamp is derived from cycle_time and not from a new clock reading, so a second
    // that passes in between cannot fail the test.
    const TTime t = get_ttime(d->cycle_time);
    EXPECT_EQ(d.u16_at(2794), t.year);
    EXPECT_EQ(d.image()[2796], t.month);
    EXPECT_EQ(d.image()[2797], t.day);
    EXPECT_EQ(d.image()[2798], t.hour);
    EXPECT_EQ(d.image()[2799], t.minute);
    EXPECT_EQ(d.image()[2800], t.second);
    // The last register is untouched by the stamp.
    EXPECT_EQ(d.u16_at(2792), 6601);
}

// Cell numbers count from 1 but alarm kinds from 0, so kind 10 of cell 254 is the last alarm name.
TEST(RecordLayout, SignalNames) {
    using namespace kestrune_5_signals;
    EXPECT_EQ(cell_data_name(7, kVoltage), "Y-DUX-5 7#电池电压");
    EXPECT_EQ(cell_data_name(100, kSoh), "Y-DUX-5 100#电池SOH");
    EXPECT_EQ(cell_data_name(1, kResistance), "Y-DUX-5 1#电池内阻");
    EXPECT_EQ(cell_data_name(254, kChargeState), "Y-DUX-5 254#电池充放电状态");
    EXPECT_EQ(cell_alarm_name(12, 5), "Y-DUX-5 12#电池-温度高告警");
    EXPECT_EQ(cell_alarm_name(1, 0), "Y-DUX-5 1#电池-掉线故障");
    EXPECT_EQ(cell_alarm_name(254, 10), "Y-DUX-5 254#电池-内阻低告警");
    EXPECT_STREQ(kGroupSignals[0].name, "5组设备-母线电压");
    EXPECT_STREQ(kGroupSignals[13].name, "5组设备-在线电池节数");
    EXPECT_STREQ(kAmbientName, "环境温度");
}

}  // namespace
