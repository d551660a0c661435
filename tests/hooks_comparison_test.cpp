// Mode 3 at the end of a cycle: every comparison rule is logged, and each
// rule whose alarm has a level compares its member with the alarm's
// threshold and reports the outcome to the host.
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/writer.h>

#include "tests/hook_probe.h"

namespace {

using test::cycle_with;

// The member as the JSON library's stream output writes it.
std::string streamed(const Json::Value& v) {
    // Taking the expected text from the library spares the tests from spelling out its quoting,
    // escaping and number format: 45.0 stays 45.0 and a string keeps its quotes.
    std::ostringstream out;
    out << v;
    return out.str();
}

struct Mode3 : ::testing::Test {
    test::HookDevice d;
    void SetUp() override { d->b_mode_ = 3; }
};

// The rules are walked in byte order of their keys, so the two 5组设备 entries come first, then
// Y-DUX-5, then 环境温度. What follows the underscore in a key is dropped to get the data name. A rule
// without a comma serves whole as both id and comparison word, as A4 shows.
TEST_F(Mode3, EachRuleIsLoggedInOneLine) {
    d->alarm_map = {
        {"5组设备-SOC_高",      "A1,upper"},
        {"5组设备-母线电压", "A2,lower"},
        {"Y-DUX-5 1#电池温度",  "A3,equal"},
        {"环境温度",            "A4"      },
    };
    d->json_data["5组设备-SOC"] = 3.5;
    d->json_data["5组设备-母线电压"] = 5312;
    d->json_data["环境温度"] = true;
    // A nonzero level leads to a host call, and -1 counts as nonzero. A3 has level 0 and A4 has no
    // entry, so the four rules yield two calls.
    d->alarm_level_map = {
        {"A1", 2 },
        {"A2", -1},
        {"A3", 0 }
    };
    // The log prints floats with six significant digits: 53.6f comes out as 53.6 and 1e7f as
    // 1e+07.
    d->alarm_value_map = {
        {"A1", 53.6f},
        {"A2", 0.5f },
        {"A3", 1e7f }
    };
    // The code text is a prefix to which the value is appended: "7;11;2;" and 3.5 give
    // "7;11;2;3.5". A2 has no name entry, so the name field of its call is empty.
    d->alarm_code_map = {
        {"A1", "7;11;2;"},
        {"A2", ";;;"    }
    };
    d->alarm_name_map = {
        {"A1", "SOC高"}
    };

    const std::string out = d.end_cycle();

    EXPECT_EQ(
        out,
        "dataName:5组设备-SOC alarmId:A1 alarmComp:upper level:2 realvalue:3.5 vs 53.6\n"
        "dataName:5组设备-母线电压 alarmId:A2 alarmComp:lower level:-1 realvalue:5312 vs 0.5\n"
        "dataName:Y-DUX-5 1#电池温度 alarmId:A3 alarmComp:equal level:0 realvalue:null vs "
        "1e+07\n"
        "dataName:环境温度 alarmId:A4 alarmComp:A4 level:0 realvalue:true vs 0\n"
        "rvSize is 0\n");
    // A1 is false because 3.5 is not above 53.6. A2 is true although 5312 exceeds 0.5, because an
    // integer member ranks below a real threshold whatever the values are.
    EXPECT_EQ(d.host.lines(), cycle_with({
                                  "CheckThresholdBool(2, A1, A1, SOC高, 7;11;2;3.5, false, 1)",
                                  "CheckThresholdBool(-1, A2, A2, , ;;;5312, true, 1)",
                              }));
    // Both comparison calls have to run with the lock held, while the calls of the surrounding
    // cycle run without it.
    EXPECT_EQ(d.locked_calls, std::vector<std::string>(2, "CheckThresholdBool"));
    EXPECT_EQ(d.unlocked_calls, test::kFrameCalls);
}

TEST_F(Mode3, LevelZeroOrUnknownAlarmIsOnlyLoggedAndTheHostMapsGainZeros) {
    d->alarm_map = {
        {"5组设备-SOC_a", "A1,upper"},
        {"5组设备-SOC_b", "A9,lower"},
    };
    d->json_data["5组设备-SOC"] = 3.5;
    d->alarm_level_map["A1"] = 0;
    d->alarm_value_map["A1"] = 1.0f;

    const std::string out = d.end_cycle();

    EXPECT_EQ(out,
              "dataName:5组设备-SOC alarmId:A1 alarmComp:upper level:0 realvalue:3.5 vs 1\n"
              "dataName:5组设备-SOC alarmId:A9 alarmComp:lower level:0 realvalue:3.5 vs 0\n"
              "rvSize is 0\n");
    EXPECT_EQ(d.host.lines(), cycle_with({}));
    // Looking up A9 leaves a zero entry for it in both maps, although the test never set one. A1
    // keeps its values.
    EXPECT_EQ(d->alarm_level_map, (std::map<std::string, int>{
                                      {"A1", 0},
                                      {"A9", 0}
    }));
    EXPECT_EQ(d->alarm_value_map, (std::map<std::string, float>{
                                      {"A1", 1.0f},
                                      {"A9", 0.0f}
    }));
}

// Json::Value orders values of different types by type, not content: null, int and uint come
// before real, while string, bool and object come after it. The threshold is a real, so 5312 is
// lower than 40 and false is upper. Two reals compare numerically, and NaN satisfies notequal
// alone.
TEST_F(Mode3, MembersCompareByTypeFirstAndRealsByValue) {
    const float threshold = 40.0f;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;  // data name; a null value leaves it out of json_data
        Json::Value value;
        bool upper, lower, equal, notequal;
    } cases[] = {
        {"R-above",  45.0,                           true,  false, false, true },
        {"R-below",  -45.0,                          false, true,  false, true },
        {"R-equal",  40.0,                           false, false, true,  false},
        {"R-nan",    nan,                            false, false, false, true },
        {"absent",   Json::Value(),                  false, true,  false, true },
        {"int-big",  Json::Value(5312),              false, true,  false, true },
        {"uint-big", Json::Value(70000u),            false, true,  false, true },
        {"text",     Json::Value("正常"),          true,  false, false, true },
        {"bool",     Json::Value(false),             true,  false, false, true },
        {"object",   Json::Value(Json::objectValue), true,  false, false, true },
    };
    // This order must match that of the four flags collected in results, since both arrays are
    // indexed by w.
    const char* words[] = {"upper", "lower", "equal", "notequal"};

    // Expected calls keyed by entry name: the hook walks the rules in that
    // order, not in the order listed here.
    int n = 0;
    std::map<std::string, std::string> by_entry;
    for (const Case& c : cases) {
        if (!c.value.isNull()) d->json_data[c.name] = c.value;
        const bool results[] = {c.upper, c.lower, c.equal, c.notequal};
        for (int w = 0; w < 4; ++w, ++n) {
            // The counter runs on across the cases, which keeps the ids unique: R-above takes A0
            // to A3 and object takes A36 to A39.
            const std::string id = "A" + std::to_string(n);
            // No case name contains an underscore, so cutting the entry there gives back the
            // member's name.
            const std::string entry = std::string(c.name) + "_" + words[w];
            d->alarm_map[entry] = id + "," + words[w];
            d->alarm_level_map[id] = 1;
            d->alarm_value_map[id] = threshold;
            d->alarm_code_map[id] = "C;";
            d->alarm_name_map[id] = c.name;
            by_entry[entry] = "CheckThresholdBool(1, " + id + ", " + id + ", " + c.name + ", C;" +
                              streamed(c.value) + ", " + (results[w] ? "true" : "false") + ", 1)";
        }
    }
    std::vector<std::string> expect;
    for (const auto& e : by_entry) expect.push_back(e.second);

    d.end_cycle();

    EXPECT_EQ(d.host.lines("CheckThresholdBool"), expect);
    // The absent member stays behind as a null.
    ASSERT_TRUE(d->json_data.isMember("absent"));
    EXPECT_TRUE(d->json_data["absent"].isNull());
}

// The float threshold is widened to double for the comparison. For cell 1 both sides are
// 3.4560000896453857, so equal holds. Cell 2 holds the double 3.456, which is about 9e-8 smaller,
// so equal fails.
TEST_F(Mode3, SinglePrecisionValueEqualsItsThreshold) {
    // The object holds cell values widened from single precision.
    d->json_data["Y-DUX-5 1#电池电压"] = static_cast<double>(3.456f);
    d->json_data["Y-DUX-5 2#电池电压"] = 3.456;
    d->alarm_map = {
        {"Y-DUX-5 1#电池电压_eq", "A1,equal"   },
        {"Y-DUX-5 1#电池电压_ne", "A2,notequal"},
        {"Y-DUX-5 2#电池电压_eq", "A3,equal"   },
    };
    for (const char* id : {"A1", "A2", "A3"}) {
        d->alarm_level_map[id] = 1;
        d->alarm_value_map[id] = 3.456f;
    }

    d.end_cycle();

    EXPECT_EQ(d.host.lines("CheckThresholdBool"),
              std::vector<std::string>({
                  "CheckThresholdBool(1, A1, A1, , 3.4560000896453857, true, 1)",
                  "CheckThresholdBool(1, A2, A2, , 3.4560000896453857, false, 1)",
                  "CheckThresholdBool(1, A3, A3, , 3.456, false, 1)",
              }));
}

// The key without a suffix is a prefix of the others and sorts first, which puts B0 ahead of B2
// and B1. The ids play no part in the order.
TEST_F(Mode3, RulesOnOneMemberRunInEntryOrderAndOnlyTheFourWordsCompare) {
    d->json_data["5组设备-SOC"] = 60.0;
    d->alarm_map = {
        {"5组设备-SOC_2", "B1,upper"   },
        {"5组设备-SOC_1", "B2,lower"   },
        {"5组设备-SOC_3", "B3,Upper"   },
        {"5组设备-SOC_4", "B4,upper "  },
        {"5组设备-SOC_5", "B5,upper,x" },
        {"5组设备-SOC_6", "upper"      },
        {"5组设备-SOC_7", "B7,notequal"},
        {"5组设备-SOC",   "B0,equal"   },
    };
    // Each id gets a level, so a missing call for B3, B4 or B5 comes from its word and not from a
    // zero level.
    for (const char* id : {"B0", "B1", "B2", "B3", "B4", "B5", "upper", "B7"}) {
        d->alarm_level_map[id] = 3;
        d->alarm_value_map[id] = 50.0f;
    }

    const std::string out = d.end_cycle();

    EXPECT_EQ(d.host.lines("CheckThresholdBool"),
              std::vector<std::string>({
                  "CheckThresholdBool(3, B0, B0, , 60.0, false, 1)",
                  "CheckThresholdBool(3, B2, B2, , 60.0, false, 1)",
                  "CheckThresholdBool(3, B1, B1, , 60.0, true, 1)",
                  "CheckThresholdBool(3, upper, upper, , 60.0, true, 1)",
                  "CheckThresholdBool(3, B7, B7, , 60.0, true, 1)",
              }));
    // Every rule is logged, the ones with an unknown word included.
    EXPECT_NE(out.find(" alarmId:B3 alarmComp:Upper level:3 "), std::string::npos) << out;
    // The space after upper is kept as part of the word, hence the two spaces before level and the
    // failed match.
    EXPECT_NE(out.find(" alarmId:B4 alarmComp:upper  level:3 "), std::string::npos) << out;
    // The rule is split at its first comma, which leaves "upper,x" as the word.
    EXPECT_NE(out.find(" alarmId:B5 alarmComp:upper,x level:3 "), std::string::npos) << out;
    EXPECT_NE(out.find(" alarmId:upper alarmComp:upper level:3 "), std::string::npos) << out;
}

}  // namespace
