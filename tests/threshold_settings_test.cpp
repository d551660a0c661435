// The threshold-settings step of InitSetting: the mode-3 alarm names and
// alarm code texts with their lines, and the mode-5 limit tables.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "config/number_text.h"
#include "tests/rule_fixtures.h"
#include "tests/support.h"

namespace {

using TextMap = std::map<std::string, std::string>;

// Checks what InitSetting makes of "thresholdSetting" in each mode by comparing the printed lines
// and the device's maps with exact expected values. Most tests go through init, which builds the
// settings object, sets the mode and hands back the captured output. The device lives as long as
// the test, so its maps and the host's call counts carry over from one init call to the next;
// tests rely on this to tell added, replaced and cleared entries apart. Cases that throw build
// their settings by hand, because the exception has to be caught while output is still being
// captured.
struct Threshold : test::InScratchDir {
    test::Device d;
    // The id opens each "is missing" line, as in "1001 ID is missing", so it must be fixed before
    // the first init call.
    Threshold() { d->data_id = 1001; }

    // InitSetting in the given mode with the given "thresholdSetting" (JSON
    // text, or nullptr for none); returns the lines after the rule search.
    std::string init(int mode, const char* threshold) {
        Json::Value settings(Json::objectValue);
        // A nullptr leaves the key out altogether, while the text "null" stores a JSON null under
        // it. The two are different inputs, and tests pass both to show that they are treated
        // alike.
        if (threshold != nullptr) settings["thresholdSetting"] = test::parse_json(threshold);
        d->b_mode_ = mode;
        return test::after_rule_search(test::stdout_of([&] { d->InitSetting(settings); }));
    }
};

// ---- mode 3 ----

TEST_F(Threshold, Mode3SettingsWithoutMembers) {
    // Absent and null settings stop after "here 1". Any other value in the table gets as far as
    // "here 2", even a scalar or an empty container, but has no members to walk.
    const struct {
        const char* threshold;
        const char* lines;
    } cases[] = {
        {nullptr,      "here 1\n"        },
        {"null",       "here 1\n"        },
        {R"("plain")", "here 1\nhere 2\n"},
        {"12",         "here 1\nhere 2\n"},
        {"true",       "here 1\nhere 2\n"},
        {"[]",         "here 1\nhere 2\n"},
        {"{}",         "here 1\nhere 2\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.threshold == nullptr ? "absent" : c.threshold);
        // The maps are seeded anew for each case so that a call which cleared them would be
        // noticed; starting from empty maps could not show the difference.
        d->alarm_code_map = {
            {"old", "1;2;3;"}
        };
        d->alarm_name_map = {
            {"old", "name"}
        };
        EXPECT_EQ(init(3, c.threshold), c.lines);
        EXPECT_EQ(d->alarm_code_map, (TextMap{
                                         {"old", "1;2;3;"}
        }));
        EXPECT_EQ(d->alarm_name_map, (TextMap{
                                         {"old", "name"}
        }));
        // The level and value maps gain entries only through the lookups of the "caddrin" log
        // line, so empty maps here show that no member got that far.
        EXPECT_TRUE(d->alarm_level_map.empty());
        EXPECT_TRUE(d->alarm_value_map.empty());
    }
    // The device is shared by the whole loop, so the count adds up: seven cases, one base-class
    // call each. Adding or removing a case changes this number.
    EXPECT_EQ(d.host.count("SPModbus::InitSetting"), 7);
}

TEST_F(Threshold, Mode3MembersThatAreNoObjectsOnlyGetTheirLine) {
    // Scalars, null and an array inside the object are announced by name and then passed over
    // without an exception. That differs from an array as the whole setting, which throws in
    // Mode3ErrorsLeaveInitSetting.
    EXPECT_EQ(init(3, R"({"A1": 5, "A2": "x", "A3": null, "A4": [1]})"),
              "here 1\nhere 2\nhere A1\nhere A2\nhere A3\nhere A4\n");
    EXPECT_TRUE(d->alarm_code_map.empty());
    EXPECT_TRUE(d->alarm_name_map.empty());
    EXPECT_TRUE(d->alarm_level_map.empty());
}

TEST_F(Threshold, Mode3MissingKeysGiveEmptyFields) {
    // The code text is NMAlarmID, ID and SignalNumber in that order, each followed by a semicolon,
    // so three missing fields still give ";;;" and an entry in the map. A missing SignalName
    // behaves differently: it prints no line and makes no entry in the name map.
    EXPECT_EQ(init(3, R"({"A1": {}})"),
              "here 1\n"
              "here 2\n"
              "here A1\n"
              "1001 NMAlarmID is missing\n"
              "1001 ID is missing\n"
              "1001 SignalNumber is missing\n"
              "caddrin:A1:;;; level:0 value:0\n");
    EXPECT_EQ(d->alarm_code_map, (TextMap{
                                     {"A1", ";;;"}
    }));
    EXPECT_TRUE(d->alarm_name_map.empty());
    // The log line's lookups enter the alarm id into the host's maps.
    EXPECT_EQ(d->alarm_level_map, (std::map<std::string, int>{
                                      {"A1", 0}
    }));
    EXPECT_EQ(d->alarm_value_map, (std::map<std::string, float>{
                                      {"A1", 0.0f}
    }));
}

TEST_F(Threshold, Mode3NullKeysCountAsMissing) {
    // Only ID has a value here, and it lands between the first and second semicolon, giving
    // ";i;;". An empty field therefore keeps its place and the later ones do not move up.
    EXPECT_EQ(init(3, R"({"A1": {"SignalName": null, "NMAlarmID": null, "ID": "i",
                                "SignalNumber": null}})"),
              "here 1\n"
              "here 2\n"
              "here A1\n"
              "1001 NMAlarmID is missing\n"
              "1001 SignalNumber is missing\n"
              "caddrin:A1:;i;; level:0 value:0\n");
    EXPECT_EQ(d->alarm_code_map, (TextMap{
                                     {"A1", ";i;;"}
    }));
    EXPECT_TRUE(d->alarm_name_map.empty());
}

TEST_F(Threshold, Mode3EmptyTextsAndNumbersAreTexts) {
    // An empty string counts as present: A1 prints no "is missing" line for its empty ID, and its
    // empty SignalName is stored as a name. Numbers and booleans are turned into text, so 55.5,
    // true and -3 become "55.5;true;-3;".
    EXPECT_EQ(init(3, R"({
        "A1": {"SignalName": "", "NMAlarmID": "7", "ID": "", "SignalNumber": 2},
        "A2": {"SignalName": 12, "NMAlarmID": 55.5, "ID": true, "SignalNumber": -3}})"),
              "here 1\n"
              "here 2\n"
              "here A1\n"
              "caddrin:A1:7;;2; level:0 value:0\n"
              "here A2\n"
              "caddrin:A2:55.5;true;-3; level:0 value:0\n");
    EXPECT_EQ(d->alarm_code_map, (TextMap{
                                     {"A1", "7;;2;"        },
                                     {"A2", "55.5;true;-3;"}
    }));
    EXPECT_EQ(d->alarm_name_map, (TextMap{
                                     {"A1", ""  },
                                     {"A2", "12"}
    }));
}

TEST_F(Threshold, Mode3MembersInByteOrderOfTheirNames) {
    // Names are compared byte by byte and not as numbers: "A10" comes before "A2" because '1' is
    // less than '2', capitals come before small letters, and the UTF-8 name comes last because its
    // first byte lies above ASCII. The values are plain numbers, so each member prints just its
    // own line.
    const std::string out = init(3, R"({"b": 1, "A2": 1, "a": 1, "A10": 1, "告警": 1, "Z": 1})");
    EXPECT_EQ(out, "here 1\nhere 2\nhere A10\nhere A2\nhere Z\nhere a\nhere b\nhere 告警\n");
}

TEST_F(Threshold, Mode3LogLineShowsTheHostsLevelAndValue) {
    // The values appear as a stream prints floats by default, with six significant digits: 1234567
    // is shortened to 1.23457e+06, 100000 still fits without an exponent, and 1e-05 is small
    // enough to need one.
    const struct {
        int level;
        float value;
        const char* tail;
    } cases[] = {
        {2,  3.5f,       " level:2 value:3.5"        },
        {-4, 0.1f,       " level:-4 value:0.1"       },
        {0,  1234567.0f, " level:0 value:1.23457e+06"},
        {7,  100000.0f,  " level:7 value:100000"     },
        {1,  1e-05f,     " level:1 value:1e-05"      },
        {3,  -2.25f,     " level:3 value:-2.25"      },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tail);
        // Level and value are put in before the call because the log line reads them from these
        // maps; the JSON given here carries neither.
        d->alarm_level_map["A1"] = c.level;
        d->alarm_value_map["A1"] = c.value;
        EXPECT_EQ(init(3, R"({"A1": {"NMAlarmID": "n", "ID": "i", "SignalNumber": "s"}})"),
                  std::string("here 1\nhere 2\nhere A1\ncaddrin:A1:n;i;s;") + c.tail + "\n");
        // The lookup finds the entry that is already there, so the size stays at one. An id that
        // was not there would be added with zero, as in Mode3MissingKeysGiveEmptyFields.
        EXPECT_EQ(d->alarm_level_map.size(), 1u);
        EXPECT_EQ(d->alarm_value_map.size(), 1u);
    }
}

TEST_F(Threshold, Mode3RepeatedCallsOnlyAddAndReplace) {
    init(3, R"({"A1": {"SignalName": "first", "NMAlarmID": "1", "ID": "2", "SignalNumber": "3"},
                "A2": {"SignalName": "second", "NMAlarmID": "4", "ID": "5", "SignalNumber": "6"}})");
    // The second call shows the two maps going different ways for A1. Without a SignalName the old
    // name "first" stays, but the code text is rebuilt whole, so "1;2;3;" becomes "9;;;" and not
    // "9;2;3;". A2 is not mentioned and keeps both entries.
    init(3, R"({"A1": {"NMAlarmID": "9"}, "A3": {"SignalName": "third"}})");
    EXPECT_EQ(d->alarm_name_map, (TextMap{
                                     {"A1", "first" },
                                     {"A2", "second"},
                                     {"A3", "third" }
    }));
    EXPECT_EQ(d->alarm_code_map, (TextMap{
                                     {"A1", "9;;;"  },
                                     {"A2", "4;5;6;"},
                                     {"A3", ";;;"   }
    }));
}

TEST_F(Threshold, Mode3ErrorsLeaveInitSetting) {
    // The tables give the state left behind by the throw, and with it the order of work inside a
    // member: the name is stored first, then NMAlarmID, ID and SignalNumber are read, and the code
    // text is stored last. In the third case the name "one" is therefore kept, while the object
    // under ID throws before any code is written. In the second case A1 is already complete when
    // A2 fails, and nothing is rolled back.
    const struct {
        const char* threshold;
        const char* lines;
        TextMap names;
        TextMap codes;
    } cases[] = {
  // An array is walked by index and refused when looked up by name.
        {R"([{"SignalName": "x"}])",                                      "here 1\nhere 2\nhere 0\n", {},              {}},
        {R"({"A1": {"SignalName": "one"}, "A2": {"SignalName": ["x"]}})",
         "here 1\nhere 2\nhere A1\n1001 NMAlarmID is missing\n1001 ID is missing\n"
         "1001 SignalNumber is missing\ncaddrin:A1:;;; level:0 value:0\nhere A2\n",                   {{"A1", "one"}},
         {{"A1", ";;;"}}                                                                                                 },
        {R"({"A1": {"SignalName": "one", "ID": {"v": 1}}})",
         "here 1\nhere 2\nhere A1\n1001 NMAlarmID is missing\n",                                      {{"A1", "one"}},
         {}                                                                                                              },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.threshold);
        // A new device for each case keeps the entries left by an earlier throw out of the exact
        // map comparisons.
        test::Device fresh;
        fresh->data_id = 1001;
        fresh->b_mode_ = 3;
        Json::Value settings(Json::objectValue);
        settings["thresholdSetting"] = test::parse_json(c.threshold);
        std::string out;
        // EXPECT_THROW sits inside the captured function so that the exception ends there. If it
        // reached stdout_of, the captured text would be dropped and the lines printed before the
        // error could not be compared.
        out =
            test::stdout_of([&] { EXPECT_THROW(fresh->InitSetting(settings), Json::LogicError); });
        EXPECT_EQ(test::after_rule_search(out), c.lines);
        EXPECT_EQ(fresh->alarm_name_map, c.names);
        EXPECT_EQ(fresh->alarm_code_map, c.codes);
        // The exception leaves InitSetting before the base-class call, so a failed setting also
        // means that the base part has not run.
        EXPECT_EQ(fresh.host.count("SPModbus::InitSetting"), 0);
    }
}

// ---- mode 5 ----

LimitEntry limit(const char* code, float value, float recover, int level) {
    // The fixed false is the active flag, so every entry compared with this helper is expected to
    // be inactive. Tests that need an active entry set kActive afterwards.
    return LimitEntry(code, value, recover, false, level);
}

TEST_F(Threshold, Mode5CompleteGroupsFillTheirMaps) {
    // The map key is the SignalName, and the member's own name "any name" appears nowhere in the
    // result. The stored code is the ID followed by a number for the group: 001 for Up, 002 for
    // Up2, 003 for Low and 004 for Low2. Nothing is printed in this mode.
    EXPECT_EQ(init(5, R"({"any name": {"ID": "X", "SignalName": "S",
        "UpValue": "55.5", "UpReconverValue": "50", "UpAlarmLevel": "2"}})"),
              "");
    EXPECT_EQ(d->up_limit_map, (LimitMap{
                                   {"S", limit("X001", 55.5f, 50.0f, 2)}
    }));
    EXPECT_TRUE(d->up2_limit_map.empty());
    EXPECT_TRUE(d->low_limit_map.empty());
    EXPECT_TRUE(d->low2_limit_map.empty());

    // Limits and levels may be JSON numbers or texts, mixed even within a group. The entry for "S"
    // from the first call must be gone afterwards, since each call in this mode starts from empty
    // maps.
    init(5, R"({"m": {"ID": "T", "SignalName": "5组设备-SOC",
        "UpValue": 90, "UpReconverValue": 85, "UpAlarmLevel": 1,
        "Up2Value": "95", "Up2ReconverValue": "92.5", "Up2AlarmLevel": "3",
        "LowValue": "20", "LowReconverValue": "25", "LowAlarmLevel": "2",
        "Low2Value": 10.25, "Low2ReconverValue": "12", "Low2AlarmLevel": 4}})");
    const std::string name = "5组设备-SOC";
    EXPECT_EQ(d->up_limit_map, (LimitMap{
                                   {name, limit("T001", 90.0f, 85.0f, 1)}
    }));
    EXPECT_EQ(d->up2_limit_map, (LimitMap{
                                    {name, limit("T002", 95.0f, 92.5f, 3)}
    }));
    EXPECT_EQ(d->low_limit_map, (LimitMap{
                                    {name, limit("T003", 20.0f, 25.0f, 2)}
    }));
    EXPECT_EQ(d->low2_limit_map, (LimitMap{
                                     {name, limit("T004", 10.25f, 12.0f, 4)}
    }));
}

TEST_F(Threshold, Mode5MembersWithoutUsableIdOrNameAreSkipped) {
    // ID and SignalName each have to be present, not null and not empty. The groups here are
    // otherwise complete, so the missing id or name alone keeps the entry out. Members that are
    // not objects are passed over as well, without an exception.
    const char* cases[] = {
        R"({"m": {"SignalName": "S", "UpValue": "1", "UpReconverValue": "1", "UpAlarmLevel": "1"}})",
        R"({"m": {"ID": null, "SignalName": "S", "UpValue": "1", "UpReconverValue": "1",
                  "UpAlarmLevel": "1"}})",
        R"({"m": {"ID": "", "SignalName": "S", "UpValue": "1", "UpReconverValue": "1",
                  "UpAlarmLevel": "1"}})",
        R"({"m": {"ID": "X", "UpValue": "1", "UpReconverValue": "1", "UpAlarmLevel": "1"}})",
        R"({"m": {"ID": "X", "SignalName": "", "UpValue": "1", "UpReconverValue": "1",
                  "UpAlarmLevel": "1"}})",
        R"({"m": 5, "n": "text", "o": [1]})",
    };
    for (const char* threshold : cases) {
        SCOPED_TRACE(threshold);
        EXPECT_EQ(init(5, threshold), "");
        EXPECT_TRUE(d->up_limit_map.empty());
        EXPECT_TRUE(d->up2_limit_map.empty());
        EXPECT_TRUE(d->low_limit_map.empty());
        EXPECT_TRUE(d->low2_limit_map.empty());
    }
}

TEST_F(Threshold, Mode5IncompleteGroupLeavesItsMapAlone) {
    // Each variant spoils one of the three values of the Up group, by an empty text, a null or a
    // missing key. One unusable value is enough to drop the whole group; no default is filled in.
    const char* up_groups[] = {
        R"("UpValue": "1", "UpReconverValue": "2", "UpAlarmLevel": "")",
        R"("UpValue": "", "UpReconverValue": "2", "UpAlarmLevel": "3")",
        R"("UpValue": "1", "UpReconverValue": "", "UpAlarmLevel": "3")",
        R"("UpValue": "1", "UpAlarmLevel": "3")",
        R"("UpValue": "1", "UpReconverValue": "2", "UpAlarmLevel": null)",
        R"("UpReconverValue": "2", "UpAlarmLevel": "3")",
    };
    for (const char* up : up_groups) {
        SCOPED_TRACE(up);
        // The complete Low group in the same member shows that groups are judged separately. Its
        // code stays X003 although no Up entry was made, so the suffix belongs to the group and is
        // not a running count.
        const std::string threshold =
            std::string(R"({"m": {"ID": "X", "SignalName": "S", )") + up +
            R"(, "LowValue": "-5", "LowReconverValue": "-4", "LowAlarmLevel": "1"}})";
        init(5, threshold.c_str());
        EXPECT_TRUE(d->up_limit_map.empty());
        EXPECT_EQ(d->low_limit_map, (LimitMap{
                                        {"S", limit("X003", -5.0f, -4.0f, 1)}
        }));
    }
}

TEST_F(Threshold, Mode5NumberTextsConvertAsAtofAndAtoi) {
    const float inf = std::numeric_limits<float>::infinity();
    // Leading blanks are skipped and reading stops at the first character that does not fit: "
    // 7.25xyz" gives 7.25, "2.9" as a level gives 2, and "abc" gives 0 rather than being rejected.
    // 1e39 fits a double but not a float and becomes infinity. The level 99999999999 is expected
    // to stop at the largest int.
    const struct {
        const char* value;
        const char* level;
        float limit;
        int expect_level;
    } cases[] = {
        {"abc",       "1",           0.0f,   1         },
        {"1",         "2.9",         1.0f,   2         },
        {" 7.25xyz",  " -3",         7.25f,  -3        },
        {"1e39",      "x",           inf,    0         },
        {"-1e39",     "+4",          -inf,   4         },
        {"INF",       "0",           inf,    0         },
        {"0.1",       "99999999999", 0.1f,   2147483647},
        {"-0.000001", "-1",          -1e-6f, -1        },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const std::string threshold =
            std::string(R"({"m": {"ID": "X", "SignalName": "S", "UpValue": ")") + c.value +
            R"(", "UpReconverValue": "2", "UpAlarmLevel": ")" + c.level + R"("}})";
        init(5, threshold.c_str());
        EXPECT_EQ(d->up_limit_map, (LimitMap{
                                       {"S", limit("X001", c.limit, 2.0f, c.expect_level)}
        }));
    }

    // NaN needs its own checks because it is not equal to itself, so comparing whole maps as above
    // would fail even with the right result.
    init(5, R"({"m": {"ID": "X", "SignalName": "S", "UpValue": "nan", "UpReconverValue": "NaN",
                      "UpAlarmLevel": "1"}})");
    // The entry has to exist before at() is used, since at() throws on a missing key; the ASSERT
    // ends the test with a clear message instead.
    ASSERT_EQ(d->up_limit_map.count("S"), 1u);
    const LimitEntry& e = d->up_limit_map.at("S");
    EXPECT_EQ(std::get<kAlarmCode>(e), "X001");
    EXPECT_TRUE(std::isnan(std::get<kLimit>(e)));
    EXPECT_TRUE(std::isnan(std::get<kRecoverLimit>(e)));
    EXPECT_FALSE(std::get<kActive>(e));
    EXPECT_EQ(std::get<kLevel>(e), 1);
}

std::uint32_t bits(float f) {
    // Comparing bit patterns separates -0.0 from 0.0, which == treats as equal. Copying the bytes
    // with memcpy avoids reading a float through a pointer to another type.
    std::uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// Double to float as IEEE round-to-nearest, ties to even, at the edges of the
// float range, of its precision and of its denormals.
TEST(NumberText, DoubleToFloatRoundsToNearestEven) {
    const float inf = std::numeric_limits<float>::infinity();
    const float max = std::numeric_limits<float>::max();
    // The last bit of max is set, so max is the odd neighbour and the tie goes up to 2^128, which
    // a float can only hold as infinity. The nextafter cases on either side show that one double
    // step below still gives max.
    const double midpoint = 0x1.ffffffp+127;  // max plus half a unit: a tie
    // Floats just above 1 are 0x0.000002 apart. 0x1.000001 lies halfway between 1 and 0x1.000002
    // and goes down to the even 1; 0x1.000003 lies halfway as well but goes up to 0x1.000004;
    // 0x1.0000011 is past the half and goes to 0x1.000002. Negative inputs mirror the positive
    // ones, so rounding does not depend on the sign.
    const struct {
        double in;
        float out;
    } cases[] = {
        {0x1.fffffep+127,         max                   },
        {std::nextafter(midpoint, 0.0),                   max},
        {3.4028235e38,                       max                                 },
        {midpoint,                       inf    },
        {std::nextafter(midpoint,                       1e300),                   inf},
        {3.4028236e38,                    inf                       },
        {1e300, inf},
        {std::numeric_limits<double>::infinity(),                    inf                                          },
        {-0x1.fffffep+127, -max},
        {-3.4028235e38,                   -max                                                            },
        {-std::nextafter(midpoint, 0.0),-max},
        {-midpoint,                   -inf                                                                          },
        {-1e300,               -inf              },
        {0x1.000001p+0,                  1.0f                     }, // tie, to the even 1
        {0x1.000003p+0,           0x1.000004p+0f           }, // tie, to the even neighbour above
        {0x1.0000011p+0,           0x1.000002p+0f        },
        {0x1p-149,          0x1p-149f       }, // the least denormal
        {0x1p-150,                0.0f                   }, // tie, to the even 0
        {0x1.0000001p-150,                0x1p-149f                  },
        {0x1.8p-149,        0x1p-148f     }, // tie, to the even 2^-148
        {-0x1p-150,              -0.0f                   },
        {0x1.fffffcp-127,               0x1.fffffcp-127f                  }, // the largest denormal
        {0x1p-126,         0x1p-126f}, // the least normal
        {-0.0,                -0.0f                    },
        {0.1,                    0.1f                     },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(bits(kestrune_5_config::to_float_nearest(c.in)), bits(c.out));
    }
    // The NaN cases stand outside the table because only being NaN and, for the negative one,
    // keeping the sign is required; the remaining bits are left open.
    const float nan =
        kestrune_5_config::to_float_nearest(-std::numeric_limits<double>::quiet_NaN());
    EXPECT_TRUE(std::isnan(nan));
    EXPECT_TRUE(std::signbit(nan));
    EXPECT_TRUE(
        std::isnan(kestrune_5_config::to_float_nearest(std::numeric_limits<double>::quiet_NaN())));
}

TEST_F(Threshold, Mode5LimitsNearTheLargestFloatRoundToNearest) {
    const float inf = std::numeric_limits<float>::infinity();
    const float max = std::numeric_limits<float>::max();
    // The same rounding is checked here from the text onwards. The midpoint is 2^128 - 2^103,
    // which a double holds exactly, so it reaches the float conversion as a true tie and becomes
    // infinity. The last row is the same number in hexadecimal, a form atof also reads.
    const struct {
        const char* text;
        float limit;
    } cases[] = {
        {"3.4028235e38",                            max },
        {"-3.4028235e38",                           -max},
        {"3.4028235677973e38",                      max }, // just below the midpoint
        {"340282356779733661637539395458142568448", inf }, // the midpoint
        {"3.4028236e38",                            inf },
        {"-3.4028236e38",                           -inf},
        {"0x1.ffffffp+127",                         inf },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The same text serves as limit and recover limit, so both fields are shown to take the
        // same conversion.
        const std::string threshold =
            std::string(R"({"m": {"ID": "X", "SignalName": "S", "UpValue": ")") + c.text +
            R"(", "UpReconverValue": ")" + c.text + R"(", "UpAlarmLevel": "1"}})";
        init(5, threshold.c_str());
        ASSERT_EQ(d->up_limit_map.count("S"), 1u);
        EXPECT_EQ(bits(std::get<kLimit>(d->up_limit_map.at("S"))), bits(c.limit));
        EXPECT_EQ(bits(std::get<kRecoverLimit>(d->up_limit_map.at("S"))), bits(c.limit));
    }
}

TEST_F(Threshold, Mode5LaterMemberReplacesPerGroup) {
    // Members are walked in the order of their names, so m1 comes before m2 although it is written
    // second, and m2 has the last word on "S". Replacement goes group by group: m2 has no Low
    // values, so the A003 entry from m1 stays beside B001.
    init(5, R"({
        "m2": {"ID": "B", "SignalName": "S", "UpValue": "9", "UpReconverValue": "8",
               "UpAlarmLevel": "2"},
        "m1": {"ID": "A", "SignalName": "S", "UpValue": "5", "UpReconverValue": "4",
               "UpAlarmLevel": "1", "LowValue": "1", "LowReconverValue": "2",
               "LowAlarmLevel": "1"}})");
    EXPECT_EQ(d->up_limit_map, (LimitMap{
                                   {"S", limit("B001", 9.0f, 8.0f, 2)}
    }));
    EXPECT_EQ(d->low_limit_map, (LimitMap{
                                    {"S", limit("A003", 1.0f, 2.0f, 1)}
    }));
}

TEST_F(Threshold, Mode5RebuildsTheMapsAtEveryCall) {
    const char* both = R"({
        "a": {"ID": "A", "SignalName": "S1", "UpValue": "5", "UpReconverValue": "4",
              "UpAlarmLevel": "1"},
        "b": {"ID": "B", "SignalName": "S2", "Low2Value": "1", "Low2ReconverValue": "2",
              "Low2AlarmLevel": "3"}})";
    init(5, both);
    // The active flags and the "stale" entry stand for state gathered between two calls. Repeating
    // the same settings must wipe all of it, which would go unnoticed if the maps were only added
    // to or overwritten by key.
    std::get<kActive>(d->up_limit_map.at("S1")) = true;
    std::get<kActive>(d->low2_limit_map.at("S2")) = true;
    d->up2_limit_map["stale"] = limit("Z002", 1.0f, 1.0f, 1);

    init(5, both);
    EXPECT_EQ(d->up_limit_map, (LimitMap{
                                   {"S1", limit("A001", 5.0f, 4.0f, 1)}
    }));
    EXPECT_TRUE(d->up2_limit_map.empty());
    EXPECT_EQ(d->low2_limit_map, (LimitMap{
                                     {"S2", limit("B004", 1.0f, 2.0f, 3)}
    }));

    // Leaving out member "b" removes its S2 entry: settings in this mode describe the complete
    // tables, unlike the mode-3 maps, where entries not mentioned are kept.
    init(5, R"({"a": {"ID": "A", "SignalName": "S1", "UpValue": "5", "UpReconverValue": "4",
                      "UpAlarmLevel": "1"}})");
    EXPECT_EQ(d->up_limit_map, (LimitMap{
                                   {"S1", limit("A001", 5.0f, 4.0f, 1)}
    }));
    EXPECT_TRUE(d->low2_limit_map.empty());

    // Clearing does not depend on usable settings: absent, null, array and string values all leave
    // empty maps, and the array does not throw as it does in mode 3. The cast gives the list one
    // common element type, which a bare nullptr beside string literals would prevent.
    for (const char* threshold : {static_cast<const char*>(nullptr), "null", "[1, 2]", "\"x\""}) {
        SCOPED_TRACE(threshold == nullptr ? "absent" : threshold);
        // The maps are filled again before each case, otherwise only the first one would have
        // anything to clear.
        init(5, both);
        EXPECT_EQ(init(5, threshold), "");
        EXPECT_TRUE(d->up_limit_map.empty());
        EXPECT_TRUE(d->low2_limit_map.empty());
    }
}

TEST_F(Threshold, Mode5ErrorKeepsWhatWasWritten) {
    Json::Value settings(Json::objectValue);
    settings["thresholdSetting"] = test::parse_json(R"({
        "a": {"ID": "A", "SignalName": "S1", "UpValue": "5", "UpReconverValue": "4",
              "UpAlarmLevel": "1"},
        "b": {"ID": "B", "SignalName": "S2", "UpValue": [5], "UpReconverValue": "4",
              "UpAlarmLevel": "1"}})");
    // The mode is set by hand because init has no place to catch the exception inside the captured
    // function.
    d->b_mode_ = 5;
    test::stdout_of([&] { EXPECT_THROW(d->InitSetting(settings), Json::LogicError); });
    // Member "a" is walked first and stored; the array under UpValue in "b" then throws. The
    // finished entry stays, so after an error the table can hold part of the new settings.
    EXPECT_EQ(d->up_limit_map, (LimitMap{
                                   {"S1", limit("A001", 5.0f, 4.0f, 1)}
    }));
    EXPECT_EQ(d.host.count("SPModbus::InitSetting"), 0);
}

// ---- other modes ----

TEST_F(Threshold, OtherModesIgnoreTheSettingsAndKeepEveryMap) {
    // Would fail in both walks.
    const char* broken = R"({"A1": {"SignalName": ["x"], "ID": ["y"]}, "A2": 5})";
    // Zero, a negative number and values on both sides of 3 and 5 are tried, so that a range check
    // in place of an exact match on the mode would be caught.
    for (int mode : {1, 2, 0, 4, -1, 6}) {
        SCOPED_TRACE(mode);
        d->alarm_code_map = {
            {"A0", "1;2;3;"}
        };
        d->alarm_name_map = {
            {"A0", "n"}
        };
        // One map at each end of the four groups is seeded, since clearing the limit maps is the
        // first visible effect of the mode-5 step.
        d->up_limit_map = {
            {"S", limit("X001", 1.0f, 1.0f, 1)}
        };
        d->low2_limit_map = {
            {"S", limit("X004", 1.0f, 1.0f, 1)}
        };
        // Not even "here 1" is printed, so the mode-3 step is not entered at all, and the broken
        // settings cause no exception.
        EXPECT_EQ(init(mode, broken), "");
        EXPECT_EQ(d->alarm_code_map, (TextMap{
                                         {"A0", "1;2;3;"}
        }));
        EXPECT_EQ(d->alarm_name_map, (TextMap{
                                         {"A0", "n"}
        }));
        EXPECT_EQ(d->up_limit_map, (LimitMap{
                                       {"S", limit("X001", 1.0f, 1.0f, 1)}
        }));
        EXPECT_EQ(d->low2_limit_map, (LimitMap{
                                         {"S", limit("X004", 1.0f, 1.0f, 1)}
        }));
        EXPECT_TRUE(d->alarm_level_map.empty());
    }
    // The base-class call still happens once for each of the six modes, so ignoring the threshold
    // settings does not cut InitSetting short.
    EXPECT_EQ(d.host.count("SPModbus::InitSetting"), 6);
}

TEST_F(Threshold, ModeSwitchKeepsTheOtherModesMaps) {
    init(5, R"({"a": {"ID": "A", "SignalName": "S", "UpValue": "5", "UpReconverValue": "4",
                      "UpAlarmLevel": "1"}})");
    // A mode-3 call works on the alarm maps alone, so the limit filled in mode 5 must still be
    // there afterwards.
    init(3, R"({"A1": {"SignalName": "n", "NMAlarmID": "1", "ID": "2", "SignalNumber": "3"}})");
    EXPECT_EQ(d->up_limit_map, (LimitMap{
                                   {"S", limit("A001", 5.0f, 4.0f, 1)}
    }));
    // An empty object is enough to clear the limits in mode 5, while the alarm names and codes
    // from mode 3 stay. A device switched between modes therefore keeps the other mode's entries
    // until that mode is set up again.
    init(5, "{}");
    EXPECT_TRUE(d->up_limit_map.empty());
    EXPECT_EQ(d->alarm_code_map, (TextMap{
                                     {"A1", "1;2;3;"}
    }));
    EXPECT_EQ(d->alarm_name_map, (TextMap{
                                     {"A1", "n"}
    }));
}

}  // namespace
