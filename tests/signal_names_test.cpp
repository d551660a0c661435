// One CellNames object reused across cells and suffixes, as the rebuild and
// the alarm walk use it: no byte of an earlier name may survive into a
// later one.
#include <string>

#include <gtest/gtest.h>

#include "device/signal_names.h"

using namespace kestrune_5_signals;

TEST(CellNames, ReusedObjectGivesEachRuleText) {
    struct Case {
        int cell;
        bool alarm;
        int index;
        const char* text;
    };
    const Case cases[] = {
        {254, true,  10,           "Y-DUX-5 254#电池-内阻低告警"},
        {7,   true,  7,            "Y-DUX-5 7#电池-电压高告警"  },
        {7,   false, kResistance,  "Y-DUX-5 7#电池内阻"            },
        {10,  false, kChargeState, "Y-DUX-5 10#电池充放电状态"  },
        {10,  true,  0,            "Y-DUX-5 10#电池-掉线故障"    },
        {10,  false, kSoh,         "Y-DUX-5 10#电池SOH"              },
        {1,   true,  0,            "Y-DUX-5 1#电池-掉线故障"     },
    };
    CellNames names;
    for (const Case& c : cases) {
        names.set_cell(c.cell);
        const std::string got(c.alarm ? names.alarm_name(c.index) : names.data_name(c.index));
        EXPECT_EQ(got, c.text) << "cell " << c.cell << (c.alarm ? " kind " : " data ") << c.index;
    }
}
