// Mode 5 at the end of a cycle: the four limit tables are checked against
// the published object with hysteresis, and every entry with a numeric
// member is reported to the host at every cycle.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/hook_probe.h"

namespace {

using test::cycle_with;

// NaN makes each ordered comparison false, so a NaN limit can neither be reached nor left.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The name serves both as the key in the limit maps and as the member name in json_data, and it
// comes back as the second argument of the host call.
const char kSoc[] = "5组设备-SOC";

// Each test gets a fresh fixture, so limit entries, active flags and published members do not
// carry over from one test to the next. They do carry over between the cycles of one test, and the
// hysteresis tests rely on that.
struct Mode5 : ::testing::Test {
    test::HookDevice d;
    void SetUp() override { d->b_mode_ = 5; }

    // The hook's calls of one cycle with the member set to value.
    std::vector<std::string> cycle(const Json::Value& value) {
        // Replaces this one member and leaves the others in the object, so a test can set further
        // members beforehand.
        d->json_data[kSoc] = value;
        d.end_cycle();
        // The filter drops the calls that frame a cycle. Tests that compare the whole log use
        // lines() without a name together with cycle_with.
        return d.host.lines("CheckThresholdBool");
    }
};

TEST_F(Mode5, UpperLimitRaisesAtTheLimitAndClearsAtTheRecoveryLimit) {
    // The expected calls show where the fields go: the code is the third argument, the final 2 is
    // the first argument, 50 is the limit and 45 the recovery limit. The flag says whether the
    // alarm is already active.
    d->up_limit_map[kSoc] = LimitEntry("X001", 50.0f, 45.0f, false, 2);
    struct Step {
        double value;
        // The message is empty while the entry is inactive. While it is active the text names the
        // limit 50, even at 47, where only the recovery limit still matters.
        const char* call;
    } steps[] = {
        {49.0, "CheckThresholdBool(2, 5组设备-SOC, X001, 49, , false, 1)"                         },
        {50.0, "CheckThresholdBool(2, 5组设备-SOC, X001, 50, 当前值50高于阈值:50, true, 1)"},
        {47.0, "CheckThresholdBool(2, 5组设备-SOC, X001, 47, 当前值47高于阈值:50, true, 1)"},
        {45.0, "CheckThresholdBool(2, 5组设备-SOC, X001, 45, , false, 1)"                         },
        {44.0, "CheckThresholdBool(2, 5组设备-SOC, X001, 44, , false, 1)"                         },
        {51.0, "CheckThresholdBool(2, 5组设备-SOC, X001, 51, 当前值51高于阈值:50, true, 1)"},
    };
    // The order of the steps matters because the entry keeps its state. 50 meets the limit and
    // raises, 47 lies between 45 and 50 and stays raised, 45 meets the recovery limit and clears.
    // Without the step at 50 before it, 47 would be reported as false.
    for (const Step& s : steps) {
        d->json_data[kSoc] = s.value;
        d.end_cycle();
        EXPECT_EQ(d.host.lines(), cycle_with({s.call})) << s.value;
        // The threshold call must be the single entry in locked_calls, while the frame calls
        // belong in unlocked_calls. A call that moves from one group to the other fails here even
        // if the host log stays the same.
        EXPECT_EQ(d.locked_calls, std::vector<std::string>({"CheckThresholdBool"}));
        EXPECT_EQ(d.unlocked_calls, test::kFrameCalls);
    }
    // The last step, 51, raised the alarm, and the new state must be stored in the map's own
    // entry, since the next cycle starts from it.
    EXPECT_TRUE(std::get<kActive>(d->up_limit_map[kSoc]));
}

TEST_F(Mode5, LowerLimitRaisesAtTheLimitAndClearsAtTheRecoveryLimit) {
    // Mirror image of the upper limit: the recovery limit 12 lies above the limit 10. 11 does not
    // raise an inactive entry, 10 does, 11.5 is still under 12 and holds the alarm, and 12 clears
    // it.
    d->low_limit_map[kSoc] = LimitEntry("X003", 10.0f, 12.0f, false, 3);
    struct Step {
        double value;
        const char* call;
    } steps[] = {
        {11.0, "CheckThresholdBool(3, 5组设备-SOC, X003, 11, , false, 1)"                             },
        {10.0, "CheckThresholdBool(3, 5组设备-SOC, X003, 10, 当前值10低于阈值:10, true, 1)"    },
        {11.5, "CheckThresholdBool(3, 5组设备-SOC, X003, 11.5, 当前值11.5低于阈值:10, true, 1)"},
        {12.0, "CheckThresholdBool(3, 5组设备-SOC, X003, 12, , false, 1)"                             },
        {13.0, "CheckThresholdBool(3, 5组设备-SOC, X003, 13, , false, 1)"                             },
    };
    for (const Step& s : steps) {
        // Comparing with a one-element list also proves that a cycle makes exactly one threshold
        // call for the entry.
        EXPECT_EQ(cycle(s.value), std::vector<std::string>({s.call})) << s.value;
    }
}

// An entry makes at most one change of state per cycle. With limit 50, recovery limit 60 and value
// 55, an inactive entry raises because 55 >= 50, and the next cycle clears it because 55 <= 60.
// Testing both conditions in one cycle would break the alternation.
TEST_F(Mode5, StateAlternatesWhenTheValueMeetsLimitAndRecoveryLimitAtOnce) {
    struct Case {
        bool upper;
        float limit, recover;
        double value;
    } cases[] = {
        {true,  50.0f, 50.0f, 50.0},
        {true,  50.0f, 60.0f, 55.0},
        {false, 10.0f, 10.0f, 10.0},
        {false, 10.0f, 5.0f,  7.0 },
    };
    for (const Case& c : cases) {
        // A device for each case gives an empty set of maps, so exactly one entry is checked per
        // cycle.
        test::HookDevice dev;
        dev->b_mode_ = 5;
        // This has to be a reference: the flag is read back through it after each cycle, and a
        // copy would not show the change.
        LimitMap& map = c.upper ? dev->up_limit_map : dev->low_limit_map;
        map[kSoc] = LimitEntry("X", c.limit, c.recover, false, 1);
        dev->json_data[kSoc] = c.value;
        // The value is set once before the loop, so the stored flag alone decides each result. The
        // entry starts inactive, hence true comes first.
        for (bool expect : {true, false, true, false, true}) {
            dev.end_cycle();
            EXPECT_EQ(std::get<kActive>(map[kSoc]), expect) << c.limit << " " << c.recover;
            const std::vector<std::string> calls = dev.host.lines("CheckThresholdBool");
            // Stops the test before calls[0] is read from an empty list.
            ASSERT_EQ(calls.size(), 1u);
            // The pattern for a cleared entry includes the empty message, so a leftover text next
            // to false would fail too.
            EXPECT_NE(calls[0].find(expect ? ", true, 1)" : ", , false, 1)"), std::string::npos)
                << calls[0];
        }
    }
}

TEST_F(Mode5, NaNLimitNeverRaisesAndNaNRecoveryNeverClears) {
    // Not even +inf reaches a NaN limit, so this entry stays inactive for each value.
    d->up_limit_map["a"] = LimitEntry("A001", kNaN, 0.0f, false, 1);
    // Starts active. No value compares as at or below a NaN recovery limit, so not even -inf
    // clears it.
    d->up_limit_map["b"] = LimitEntry("B001", 50.0f, kNaN, true, 1);
    // Starts active with a usable recovery limit of 0, which shows that a NaN limit does not keep
    // an entry from clearing. The negated NaN also checks that its sign appears in the message as
    // -nan.
    d->low_limit_map["a"] = LimitEntry("A003", -kNaN, 0.0f, true, 1);
    for (float v : {-kInf, 0.0f, 1e30f, kInf}) {
        d->json_data["a"] = v;
        d->json_data["b"] = v;
        d.end_cycle();
        // The expected text comes from the same kind of conversion for finite and infinite values,
        // so the loop needs no table of strings.
        const std::string t = standin::float_text(v);
        EXPECT_EQ(
            d.host.lines("CheckThresholdBool"),
            std::vector<std::string>({
                "CheckThresholdBool(1, a, A001, " + t + ", , false, 1)",
                "CheckThresholdBool(1, b, B001, " + t + ", 当前值" + t + "高于阈值:50, true, 1)",
                // An active lower entry: 0 meets its recovery limit.
                v >= 0.0f ? "CheckThresholdBool(1, a, A003, " + t + ", , false, 1)"
                          : "CheckThresholdBool(1, a, A003, -inf, 当前值-inf低于阈值:-nan, "
                            "true, 1)",
            }))
            << t;
        // The value has just cleared the entry, and its NaN limit can not raise it again. Setting
        // the flag by hand arms it for the next value and, after +inf, for the NaN step below.
        if (v >= 0.0f) std::get<kActive>(d->low_limit_map["a"]) = true;
    }
    // A NaN value changes no state either way.
    d->json_data["a"] = kNaN;
    // At this point the upper entry a is inactive, while b and the lower a are active, so both
    // states are tried against a NaN value.
    d->json_data["b"] = kNaN;
    d.end_cycle();
    EXPECT_EQ(d.host.lines("CheckThresholdBool"),
              std::vector<std::string>({
                  "CheckThresholdBool(1, a, A001, nan, , false, 1)",
                  "CheckThresholdBool(1, b, B001, nan, 当前值nan高于阈值:50, true, 1)",
                  "CheckThresholdBool(1, a, A003, nan, 当前值nan低于阈值:-nan, true, 1)",
              }));
}

// Values and limits are printed as 32-bit floats. 53.6 becomes 53.5999985 and 0.1 becomes
// 0.100000001, while 531 is exact and stays short. 1e10 has more than nine digits before the point
// and changes to exponent form.
TEST_F(Mode5, ValueTextHasNineSignificantDigits) {
    struct Case {
        const char* name;
        Json::Value value;
        // 1e30 is out of reach for the values beside it, so those rows show the plain value text
        // with an empty message.
        float limit;
        const char* text;
        const char* message;
    } cases[] = {
        {"a53.6", 53.6,                                     1e30f, "53.5999985",     ""                                                  },
        {"b531",  Json::Value(531),                         1e30f, "531",            ""                                                  },
        {"c531u", Json::Value(531u),                        1e30f, "531",            ""                                                  },
        {"d1e10", 1e10,                                     1e30f, "1e+10",          ""                                                  },
        {"e0.1",  0.1,                                      1e30f, "0.100000001",    ""                                                  },
        {"f-inf", -std::numeric_limits<double>::infinity(), 1e30f, "-inf",           ""                                                  },
        {"g60",   60.0,                                     53.6f, "60",             "当前值60高于阈值:53.5999985"                },
        {"h1e-5", 0.00001,                                  1e-6f, "9.99999975e-06", "当前值9.99999975e-06高于阈值:9.99999997e-07"},
        {"i-0",   -0.0,                                     -1.0f, "-0",             "当前值-0高于阈值:-1"                        },
    };
    // Expectations are gathered in the order of the table. The names begin with rising letters, a
    // to i, so that order agrees with the order of the keys.
    std::vector<std::string> expect;
    for (const Case& c : cases) {
        d->json_data[c.name] = c.value;
        d->up_limit_map[c.name] = LimitEntry("C", c.limit, c.limit, false, 1);
        // A non-empty message stands for a raised alarm, so the boolean is derived from it and
        // needs no column.
        expect.push_back("CheckThresholdBool(1, " + std::string(c.name) + ", C, " + c.text + ", " +
                         c.message + ", " + (*c.message ? "true" : "false") + ", 1)");
    }
    d.end_cycle();
    EXPECT_EQ(d.host.lines("CheckThresholdBool"), expect);
}

TEST_F(Mode5, TheFourMapsAreCheckedInTurnEachWithItsOwnEntry) {
    d->up_limit_map[kSoc] = LimitEntry("S001", 50.0f, 40.0f, false, 1);
    d->up2_limit_map[kSoc] = LimitEntry("S002", 80.0f, 70.0f, false, 2);
    d->low_limit_map[kSoc] = LimitEntry("S003", 20.0f, 30.0f, false, 3);
    // Starts active. 60 is under the recovery limit 65, so it stays raised, whereas the entry in
    // low_limit_map with limit 20 stays inactive at the same value.
    d->low2_limit_map[kSoc] = LimitEntry("S004", 60.0f, 65.0f, true, 4);
    // A second entry in the first map shows that one map is finished before the next begins: T001
    // is reported ahead of S002.
    d->up_limit_map["环境温度"] = LimitEntry("T001", 30.0f, 25.0f, false, 5);
    d->json_data["环境温度"] = 20.0;
    EXPECT_EQ(cycle(60.0),
              std::vector<std::string>({
                  "CheckThresholdBool(1, 5组设备-SOC, S001, 60, 当前值60高于阈值:50, true, 1)",
                  "CheckThresholdBool(5, 环境温度, T001, 20, , false, 1)",
                  "CheckThresholdBool(2, 5组设备-SOC, S002, 60, , false, 1)",
                  "CheckThresholdBool(3, 5组设备-SOC, S003, 60, , false, 1)",
                  "CheckThresholdBool(4, 5组设备-SOC, S004, 60, 当前值60低于阈值:60, true, 1)",
              }));
}

TEST_F(Mode5, EntryWithoutANumericMemberIsSkippedAndAddsNothing) {
    d->json_data["Y-DUX-5 1#电池-掉线故障"] = "告警";
    d->json_data["AlertArray"]["Y-DUX-5 1#电池-掉线故障"] = true;
    d->json_data["更新时间"] = "2026-12-21 19:00:00";
    // A JSON boolean could be converted to a number, but it does not count as numeric here.
    d->json_data["b"] = true;
    d->json_data["n"] = Json::Value();
    const Json::Value before = d->json_data;
    for (const char* name :
         {"Y-DUX-5 1#电池-掉线故障", "AlertArray", "更新时间", "b", "n", "absent"}) {
        // Any number would meet both limits of these two entries and flip their flags. An entry
        // that is evaluated by mistake therefore shows up in the map comparison as well as in the
        // host log.
        d->up_limit_map[name] = LimitEntry("Z", -kInf, kInf, false, 1);
        d->low2_limit_map[name] = LimitEntry("Z", kInf, -kInf, true, 1);
    }
    // Copies from before the cycle, to prove that skipped entries keep their active flags: false
    // in the first map, true in the second.
    const LimitMap up = d->up_limit_map, low2 = d->low2_limit_map;

    d.end_cycle();

    EXPECT_EQ(d.host.lines(), cycle_with({}));
    EXPECT_EQ(d->json_data, before);
    EXPECT_EQ(d->up_limit_map, up);
    EXPECT_EQ(d->low2_limit_map, low2);

    // Before the first rebuild the object is a null, and stays one.
    test::HookDevice fresh;
    // Looking up a name through the non-const operator[] of Json::Value adds the member and turns
    // a null into an object. The checks below catch such a lookup.
    fresh->b_mode_ = 5;
    fresh->up_limit_map["absent"] = LimitEntry("Z", 0.0f, 0.0f, false, 1);
    fresh.end_cycle();
    EXPECT_EQ(fresh.host.lines(), cycle_with({}));
    EXPECT_TRUE(fresh->json_data.isNull());
}

TEST_F(Mode5, EmptyMapsMakeNoHostCall) {
    // A published number without a limit entry causes no call: the maps drive the check, not the
    // object.
    d->json_data[kSoc] = 60.0;
    d.end_cycle();
    EXPECT_EQ(d.host.lines(), cycle_with({}));
}

}  // namespace
