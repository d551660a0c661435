// Mode 1 at the end of a cycle: every configured analog signal goes to the
// host's threshold check under its patched id, and to the change report
// under its own id when its settings say a report is due.
#include <cmath>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/hook_probe.h"

namespace {

using Setting = TevVDevice::BAOSetting;
using test::cycle_with;

// Every ordered comparison with NaN is false, so as a reading it can pass neither an upper nor a
// lower bound. Only the period test, which does not look at the value, can make it due.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A ten-character id whose fourth and ninth characters show the patch.
const std::string kId = "1011001001";
// Counting from zero, index 3 goes from '1' to '6' and index 8 from '0' to '1'; the other eight
// characters stay. Both ids differ from the start, so a journal line shows which of the two a call
// was given.
const std::string kPatched = "1016001011";

// The base for the other builders, with all three triggers off, so no value is due however far it
// lies from last_value. Each builder then turns on a single trigger, which ties a report in a test
// to that trigger alone.
Setting make_setting(float last_value) {
    Setting s;
    s.abs_on = false;
    s.abs_delta = 0.0f;
    s.pct_on = false;
    s.pct = 0.0f;
    s.time_on = false;
    s.period = 0.0f;
    s.last_time = 0;
    s.last_value = last_value;
    return s;
}

// Due when the value leaves last_value plus or minus delta, both ends excluded: 10 with delta 2
// stays quiet from 8 through 12.
Setting abs_setting(float last_value, float delta) {
    Setting s = make_setting(last_value);
    s.abs_on = true;
    s.abs_delta = delta;
    return s;
}

// The band is last_value * (100 + pct) / 100 and the same with the minus sign, so 100 with 10
// percent gives 110 and 90. With a last value of 0 both bounds collapse to 0 and any nonzero
// number is due.
Setting pct_setting(float last_value, float pct) {
    Setting s = make_setting(last_value);
    s.pct_on = true;
    s.pct = pct;
    return s;
}

// last_time is in seconds of the epoch and period in minutes. The setting is due once the clock is
// strictly past last_time + 60 * period, whatever the value.
Setting time_setting(uint32_t last_time, float period) {
    Setting s = make_setting(0.0f);
    s.time_on = true;
    s.last_time = last_time;
    s.period = period;
    return s;
}

// Compares every field exactly, without tolerance, because an untouched or copied setting must be
// identical. It cannot be used when last_value is NaN, since NaN is not equal to itself and the
// check would fail on two equal copies.
void expect_same(const Setting& a, const Setting& b) {
    EXPECT_EQ(a.abs_on, b.abs_on);
    EXPECT_EQ(a.abs_delta, b.abs_delta);
    EXPECT_EQ(a.pct_on, b.pct_on);
    EXPECT_EQ(a.pct, b.pct);
    EXPECT_EQ(a.time_on, b.time_on);
    EXPECT_EQ(a.period, b.period);
    EXPECT_EQ(a.last_time, b.last_time);
    EXPECT_EQ(a.last_value, b.last_value);
}

// The probe device leaves its rebuild flag off, so the members a test puts in json_data are still
// there when the end of the cycle reads them. Tests that loop over cases build their own device
// for each case, so settings and published members cannot leak from one to the next.
struct Mode1 : ::testing::Test {
    test::HookDevice d;
    void SetUp() override { d->b_mode_ = 1; }
};

TEST_F(Mode1, EachSignalGoesToTheThresholdCheckUnderItsPatchedId) {
    d->ai_map = {
        {"5组设备-SOC",          {kId, "SOC"}                    },
        {"5组设备-母线电压", {"ABCDEFGHIJKL", "母线电压"}},
        {"环境温度",            {"0000000000", "环境, 温度"}},
    };
    // The three members cover a real, an integer and a boolean. All of them count as numbers for
    // the check, and true arrives as 1.
    d->json_data["5组设备-SOC"] = 12.5;
    d->json_data["5组设备-母线电压"] = 5312;  // the bus voltage is published as an integer
    d->json_data["环境温度"] = true;
    // Kept to show that the patch is applied to a copy of the id. If it were written back to
    // ai_map, the change report would lose the signal's own id from then on.
    const auto ai_before = d->ai_map;

    d.end_cycle();

    EXPECT_EQ(d.host.lines(), cycle_with({
                                  "CheckThreshold(1016001011, SOC, 12.5, 1)",
                                  "CheckThreshold(ABC6EFGH1JKL, 母线电压, 5312, 1)",
                                  "CheckThreshold(0006000010, 环境, 温度, 1, 1)",
                              }));
    EXPECT_EQ(d->ai_map, ai_before);
    // Looking for settings must not insert any. An entry made by a plain map subscript would be
    // found under the signal's own id in the next cycle and would hide settings the host later
    // adds under the patched id.
    EXPECT_TRUE(d->ao_settings.empty());
}

// The settings in each case are due at any value, so the missing report shows that the signal was
// passed over before its settings were consulted, and not that its value was within bounds.
TEST_F(Mode1, AbsentOrNullMemberGainsANullMemberAndMakesNoCall) {
    struct Case {
        const char* what;
        Json::Value data;
    } cases[] = {
        {"never built",       Json::Value()                 },
        {"object without it", Json::Value(Json::objectValue)},
        {"member is null",    Json::Value(Json::objectValue)},
    };
    // The first case keeps a null document, the second holds some other member, and the third
    // already has the wanted key with a null value. A lookup has to cope with each of these
    // starting points.
    cases[1].data["5组设备-SOC"] = 1.0;
    cases[2].data["环境温度"] = Json::Value();
    for (const Case& c : cases) {
        test::HookDevice dev;
        dev->b_mode_ = 1;
        dev->ai_map = {
            {"环境温度", {kId, "T"}}
        };
        dev->ao_settings[kId] = time_setting(0, 0.0f);  // would report any value
        dev->json_data = c.data;

        dev.end_cycle();

        EXPECT_EQ(dev.host.lines(), cycle_with({})) << c.what;
        // A lookup through jsoncpp's non-const operator[] turns a null document into an object and
        // inserts the missing key with a null value. The tests below pin that side effect, since
        // it changes what later readers of json_data see.
        ASSERT_TRUE(dev->json_data.isObject()) << c.what;
        EXPECT_TRUE(dev->json_data.isMember("环境温度")) << c.what;
        EXPECT_TRUE(dev->json_data["环境温度"].isNull()) << c.what;
        // Exactly one member is added when the key was absent: the sizes go from 0 to 1 and from 1
        // to 2. The case that already had the null member stays at 1.
        EXPECT_EQ(dev->json_data.size(), c.data.size() + (c.data.isMember("环境温度") ? 0 : 1))
            << c.what;
    }
}

// An alarm text, the alert array or the update time named in the rule file
// is passed over like a null member; the rest of the cycle is not lost.
TEST_F(Mode1, MemberThatIsNoNumberIsSkippedAndTheCycleCompletes) {
    d->ai_map = {
        {"5组设备-SOC",                {"A0000000001", "SOC"}   },
        {"AlertArray",                    {"A0000000002", "AA"}    },
        {"Y-DUX-5 1#电池-掉线故障", {"A0000000003", "掉线"}},
        {"Y-DUX-5 2#电池电压",        {"A0000000004", "数组"}},
        {"更新时间",                  {"A0000000005", "时间"}},
        {"环境温度",                  {"A0000000006", "T"}     },
    };
    d->json_data["5组设备-SOC"] = 40.0;
    // Subscripting by name makes AlertArray an object here, which has no numeric value any more
    // than the text and the array set below.
    d->json_data["AlertArray"]["Y-DUX-5 1#电池-掉线故障"] = false;
    d->json_data["Y-DUX-5 1#电池-掉线故障"] = "正常";
    d->json_data["Y-DUX-5 2#电池电压"] = Json::Value(Json::arrayValue);
    d->json_data["Y-DUX-5 2#电池电压"].append(1.0);
    d->json_data["更新时间"] = "2026-12-21 19:00:00";
    d->json_data["环境温度"] = 25.0;
    // The signal after all the skipped ones has a setting of 20 with delta 1, so its reading of 25
    // lies beyond 21. Its report proves that the walk went on past the members that are no
    // numbers.
    d->ao_settings["A0000000006"] = abs_setting(20.0f, 1.0f);

    // Two cycles show that the skipped members do no lasting harm: the second must make the same
    // threshold calls as the first.
    for (int cycle = 1; cycle <= 2; ++cycle) {
        // Each cycle leaves rules empty, as checked at the end of the loop, so they are filled
        // again here. The count of 2 should then appear both in the batch check and in the printed
        // line.
        d->rules.resize(2);
        std::string out;
        ASSERT_NO_THROW(out = d.end_cycle()) << "cycle " << cycle;
        std::vector<std::string> hook = {"CheckThreshold(A0060000101, SOC, 40, 1)",
                                         "CheckThreshold(A0060000106, T, 25, 1)"};
        // The first report stores 25 as the new last value. In the second cycle the band is 24 to
        // 26, the same reading lies inside it, and only the threshold check is called.
        if (cycle == 1) hook.push_back("CheckAOReport(A0000000006, 25)");
        EXPECT_EQ(d.host.lines(), cycle_with(hook, 2)) << "cycle " << cycle;
        EXPECT_EQ(out, "rvSize is 2\n");
        EXPECT_TRUE(d->rules.empty());
    }
    // Passing over a text must leave it as it was; it is still published with its old content
    // after both cycles.
    EXPECT_EQ(d->json_data["Y-DUX-5 1#电池-掉线故障"], Json::Value("正常"));
}

// Each position is patched only if the id reaches it: four characters are needed for the '6' and
// nine for the '1'. The lengths 3, 4, 8 and 9 sit on both sides of those limits, and the empty id
// is the extreme case.
TEST_F(Mode1, ShortIdsArePatchedOnlyWhereTheyHaveCharacters) {
    struct Case {
        const char* id;
        const char* patched;
    } cases[] = {
        {"",          ""         },
        {"ABC",       "ABC"      },
        {"ABCD",      "ABC6"     },
        {"ABCDEFGH",  "ABC6EFGH" },
        {"ABCDEFGHI", "ABC6EFGH1"},
    };
    for (const Case& c : cases) {
        test::HookDevice dev;
        dev->b_mode_ = 1;
        dev->ai_map = {
            {"环境温度", {c.id, "T"}}
        };
        // With a last value of 0 and a delta of 1, the reading 3 is beyond the bound, so each id
        // must lead to one report.
        dev->json_data["环境温度"] = 3.0;
        // Only the patched id has settings: the report comes from the copy.
        dev->ao_settings[c.patched] = abs_setting(0.0f, 1.0f);

        dev.end_cycle();

        const std::string id = c.id;
        // The threshold check gets the patched id but the report gets the original one. For the
        // ids too short to be patched the two are equal, and the setting is found directly under
        // the signal's own id.
        std::vector<std::string> hook = {"CheckThreshold(" + std::string(c.patched) + ", T, 3, 1)",
                                         "CheckAOReport(" + id + ", 3)"};
        EXPECT_EQ(dev.host.lines(), cycle_with(hook)) << "id '" << id << "'";
        // The entry under the signal's own id has to exist after the report, because that is where
        // the new last value is stored. For the empty id this means an entry whose key is the
        // empty string.
        ASSERT_EQ(dev->ao_settings.count(id), 1u) << "id '" << id << "'";
        EXPECT_EQ(dev->ao_settings[id].last_value, 3.0f);
    }
}

// The analog walk reads and may extend json_data, so both of its host calls are expected with
// json_mutex held. The rebuild step is expected without it, and std::mutex is not recursive, so a
// rebuild that locks it itself would hang if called with it held.
TEST_F(Mode1, HookRunsUnderTheLockAndTheRebuildDoesNot) {
    d->ai_map = {
        {"环境温度", {kId, "T"}}
    };
    d->json_data["环境温度"] = 30.0;
    d->ao_settings[kId] = abs_setting(0.0f, 1.0f);

    d.end_cycle();

    EXPECT_EQ(d.host.lines(), cycle_with({"CheckThreshold(1016001011, T, 30, 1)",
                                          "CheckAOReport(1011001001, 30)"}));
    // The device records the lock state of each host call as it happens, so these two lists split
    // the same cycle by lock state. The rebuild marker is pushed straight to the journal and
    // therefore shows up only in the lines compared above.
    EXPECT_EQ(d.locked_calls, std::vector<std::string>({"CheckThreshold", "CheckAOReport"}));
    EXPECT_EQ(d.unlocked_calls, test::kFrameCalls);
}

// The change report alone, called as the hook calls it.
struct ChangeReport : ::testing::Test {
    test::Device d;
    // The patched id comes first and the signal's own id second. Both are strings, so swapping
    // them would compile and silently reverse which settings are primary and which are the
    // fallback.
    bool report(float value) { return d->CheckAOReport(kPatched, kId, value); }
};

// The bounds are rounded to float before the comparison. The exact sum of 0.1f and 0.2f is just
// below 0.3f but rounds to it, so 0.3f is equal to the bound and not due; comparing in double
// would report it. For a negative last value the percent bounds cross: -100 with 10 percent gives
// an upper bound of -110 and a lower one of -90, and every number is above the first or below the
// second.
TEST_F(ChangeReport, AbsoluteAndRelativeBoundsAreStrictInSinglePrecision) {
    const float f12 = 12.0f, f8 = 8.0f;
    struct Case {
        const char* what;
        Setting s;
        float value;
        bool due;
    } cases[] = {
        {"abs unchanged",                 abs_setting(10.0f,                   2.0f),                                                                        10.0f,false                             },
        {"abs at upper bound",            abs_setting(10.0f,                   2.0f),                                                                        f12,false                             },
        {"abs just inside upper",         abs_setting(10.0f,                   2.0f),                                                                        std::nextafter(f12,0.0f),                              false},
        {"abs just beyond upper",                               abs_setting(10.0f,                                            2.0f),                                                                         std::nextafter(f12,100.0f),true},
        {"abs at lower bound",                           abs_setting(10.0f,                                                              2.0f),                                                                                                                       f8,false                                                                           },
        {"abs just inside lower",                          abs_setting(10.0f,                                                             2.0f),                                                                                                                   std::nextafter(f8,100.0f),false},
        {"abs just beyond lower",                        abs_setting(10.0f,                                                      2.0f),                                                                                                                                  std::nextafter(f8,0.0f),true},
        {"abs bound rounds to the value",              abs_setting(0.1f,                                            0.2f),0.3f,false},
        {"abs beyond the rounded bound",                          abs_setting(0.1f,              0.2f),                                                                                                   std::nextafter(0.3f,         1.0f),                                                                                                                                     true},
        {"abs NaN value",                          abs_setting(10.0f,                             2.0f),  kNaN,false},
        {"abs off",make_setting(10.0f),1000.0f,                                                              false                                                                   },
        {"pct at upper bound",                        pct_setting(100.0f,                                                              10.0f),                                                                        110.0f,false                                                                                                                                                                                                                                                                                                                                                                                                                                        },
        {"pct just beyond upper",                         pct_setting(100.0f,10.0f),std::nextafter(110.0f,200.0f),true},
        {"pct at lower bound",                         pct_setting(100.0f,                                               10.0f),                                                                                                                            90.0f,false},
        {"pct just beyond lower",pct_setting(100.0f,10.0f),std::nextafter(90.0f,0.0f),                                                                                                                                                   true},
        {"pct inside",                         pct_setting(100.0f,                                                                                   10.0f),                                                                                                                                                                                                                            105.0f,                                                                                                                                                                                                                          false                                                                                                                                                                                                                                                 },
 // Sum, product, then the division: the bounds are 0.109999999 and
  // 0.0900000036, not those of multiplying by 1.1 or 0.9.
        {"pct upper in the stated order",                    pct_setting(0.1f,             10.0f), std::nextafter(0.11f,1.0f),
         true},
        {"pct lower in the stated order", pct_setting(0.1f, 10.0f),                                                           std::nextafter(0.09f,0.0f),
         true},
        {"pct last 0, value 0",                               pct_setting(0.0f,                                    10.0f),                                                                                                0.0f,false                                                                                                                                                                                                                                                                                                    },
        {"pct last 0, tiny positive",                            pct_setting(0.0f,                                                               10.0f),                                                                                                                       1e-30f,true},
        {"pct last 0, tiny negative",                          pct_setting(0.0f,                                                             10.0f),                                                                                                               -1e-30f,true},
        {"pct negative last, unchanged",                           pct_setting(-100.0f,                                                              10.0f),                                                                                                                -100.0f,true},
        {"pct negative last, far above",                           pct_setting(-100.0f,                                                              10.0f),                                                                                                             1000.0f,true                                                                                                                                       },
        {"pct negative last, far below",                           pct_setting(-100.0f,                                                              10.0f),                                                                                                             -1000.0f,true},
        {"pct negative last, NaN",                           pct_setting(-100.0f,                                                              10.0f),                                                                                                             kNaN,false                                                                                                                                                                      },
        {"time far in the future",                           time_setting(0xFFFFFF00u,                                                              0.0f),                                                                                                                   1.0f,     false},
        {"time long past",                          time_setting(1000000000u,                                                             10.0f),                                                                                                                  1.0f,true},
    };
    for (const Case& c : cases) {
        // The device is shared by all cases, so the journal and the settings are emptied first.
        // Otherwise an earlier report would be counted again.
        d.host.clear();
        d->ao_settings.clear();
        d->ao_settings[kId] = c.s;
        // The clock is read on both sides of the call because the stored time can fall on either
        // second when one ticks over. The stored value has to lie within these two, which also
        // shows that it is kept in whole seconds and not rounded to a float.
        const auto t0 = static_cast<uint32_t>(std::time(nullptr));
        const bool due = report(c.value);
        const auto t1 = static_cast<uint32_t>(std::time(nullptr));
        EXPECT_EQ(due, c.due) << c.what;
        const Setting& after = d->ao_settings[kId];
        // A report has three effects that belong together: one host call under the signal's own
        // id, the value stored as last_value and the current time as last_time. When nothing is
        // due, none of them may happen, so that slow drift still adds up against the last reported
        // value.
        if (c.due) {
            EXPECT_EQ(d.host.lines(),
                      std::vector<std::string>(
                          {"CheckAOReport(1011001001, " + standin::float_text(c.value) + ")"}))
                << c.what;
            EXPECT_EQ(after.last_value, c.value) << c.what;
            EXPECT_GE(after.last_time, t0) << c.what;
            EXPECT_LE(after.last_time, t1) << c.what;
        } else {
            EXPECT_TRUE(d.host.journal.empty()) << c.what;
            expect_same(after, c.s);
        }
        // The patched id has no settings here and must not gain any from being passed in.
        EXPECT_EQ(d->ao_settings.size(), 1u) << c.what;
    }
}

// Present-day seconds are held by a float only to multiples of 128, so the
// period test sees the clock in 128-second steps.
TEST_F(ChangeReport, PeriodTestWorksAtTheResolutionOfAFloat) {
    struct Case {
        const char* what;
        long offset;  // last_time relative to the float grid point of now
        float period;
        bool due;
    } cases[] = {
        {"same grid point, 63 s before it",    -63,  0.0f, false},
        {"previous grid point, 65 s before",   -65,  0.0f, true },
        {"previous grid point plus 1 minute",  -128, 1.0f, true },
        {"previous grid point plus 2 minutes", -128, 2.0f, false},
        {"next grid point",                    65,   0.0f, false},
    };
    for (const Case& c : cases) {
        // The body repeats until the clock has the same float value before and after the call,
        // since the expected results hold only for the grid point that was used to build
        // last_time. The journal is cleared inside the loop so that an abandoned try is not
        // counted.
        for (;;) {
            d.host.clear();
            const std::time_t before = std::time(nullptr);
            // Going through float rounds the current second to the nearest multiple of 128, which
            // may lie up to 64 seconds ahead of the real time. The signed long lets negative
            // offsets be added before the conversion to unsigned.
            const auto grid = static_cast<long>(static_cast<float>(before));
            d->ao_settings.clear();
            d->ao_settings[kId] = time_setting(static_cast<uint32_t>(grid + c.offset), c.period);
            const bool due = report(5.0f);
            // Once the clock crossed to another grid point, try again.
            if (static_cast<float>(std::time(nullptr)) != static_cast<float>(before)) continue;
            EXPECT_EQ(due, c.due) << c.what;
            EXPECT_EQ(d.host.count("CheckAOReport"), c.due ? 1 : 0) << c.what;
            break;
        }
    }
}

// Once NaN is stored as the last value, the absolute and percent bounds computed from it are NaN
// too, and no later value compares beyond them. The signal then stays quiet until its period runs
// out.
TEST_F(ChangeReport, NaNReportedByThePeriodLeavesOnlyThePeriodTest) {
    Setting s = abs_setting(10.0f, 1.0f);
    s.pct_on = true;
    s.pct = 10.0f;
    s.time_on = true;
    // A last time of 0 puts the end of the 60-minute period far in the past, so the first call is
    // due by time although NaN passes neither of the two value tests.
    s.last_time = 0;
    s.period = 60.0f;
    d->ao_settings[kId] = s;

    EXPECT_TRUE(report(kNaN));
    EXPECT_TRUE(std::isnan(d->ao_settings[kId].last_value));
    EXPECT_EQ(d.host.lines(), std::vector<std::string>({"CheckAOReport(1011001001, nan)"}));

    // The period has not passed since: no value can be reported now.
    for (float v : {1000.0f, -1000.0f, 0.0f}) EXPECT_FALSE(report(v)) << v;
    EXPECT_EQ(d.host.count("CheckAOReport"), 1);
}

// The unrelated entry has a delta of 0 and would make 100 due if it were picked up by mistake. The
// size check shows that the failed lookups added nothing.
TEST_F(ChangeReport, NoSettingsUnderEitherIdReportsNothing) {
    d->ao_settings["another id"] = abs_setting(0.0f, 0.0f);
    EXPECT_FALSE(report(100.0f));
    EXPECT_TRUE(d.host.journal.empty());
    EXPECT_EQ(d->ao_settings.size(), 1u);
}

TEST_F(Mode1, SettingsOfThePatchedIdAreCopiedOnceAndThenIndependent) {
    d->ai_map = {
        {"环境温度", {kId, "T"}}
    };
    // The band is 18 to 22, so 25 is due by the absolute test. The percent band runs from -180 to
    // 220 and never triggers. The period and last time play no part while time_on is false, but
    // their odd values show whether the copy took every field.
    Setting fallback = abs_setting(20.0f, 2.0f);
    fallback.pct_on = true;  // a band too wide to matter
    fallback.pct = 1000.0f;
    fallback.period = 7.0f;
    fallback.last_time = 12345;
    d->ao_settings[kPatched] = fallback;

    // First cycle: copied whole, then the copy reports 25.
    d->json_data["环境温度"] = 25.0;
    d.end_cycle();
    EXPECT_EQ(d.host.lines(), cycle_with({"CheckThreshold(1016001011, T, 25, 1)",
                                          "CheckAOReport(1011001001, 25)"}));
    ASSERT_EQ(d->ao_settings.count(kId), 1u);
    Setting copied = fallback;
    // Only the last value and the last time may differ from the fallback after the report. The
    // time is taken from the result because it depends on the clock, and is then checked
    // separately to have moved away from 12345.
    copied.last_value = 25.0f;
    copied.last_time = d->ao_settings[kId].last_time;
    expect_same(d->ao_settings[kId], copied);
    EXPECT_NE(d->ao_settings[kId].last_time, 12345u);
    // The report must update the copy alone. The fallback keeps 20 and its old time, so another
    // signal that falls back to it would start from the host's values.
    expect_same(d->ao_settings[kPatched], fallback);

    // The host turns the fallback off; the copy still reports 28.
    d->ao_settings[kPatched].abs_on = false;
    // The copy now holds 25 with a delta of 2. A reading of 26 is inside 23 to 27 and stays quiet,
    // though it would be beyond the fallback's original upper bound of 22.
    d->json_data["环境温度"] = 26.0;
    d.end_cycle();
    EXPECT_EQ(d.host.lines("CheckAOReport"), std::vector<std::string>());
    // 28 is beyond 27 and is reported, although the absolute test of the fallback is off by now.
    // Copying the fallback again in each cycle would have lost this report.
    d->json_data["环境温度"] = 28.0;
    d.end_cycle();
    EXPECT_EQ(d.host.lines("CheckAOReport"),
              std::vector<std::string>({"CheckAOReport(1011001001, 28)"}));
    EXPECT_EQ(d->ao_settings[kPatched].last_value, 20.0f);
}

TEST_F(Mode1, SettingsUnderTheSignalIdWinOverThoseOfThePatchedId) {
    d->ai_map = {
        {"环境温度", {kId, "T"}}
    };
    // The two settings disagree about 25: the signal's own band runs from -80 to 120 and keeps it
    // quiet, while the band of the patched id ends at 20.5 and would report it. No report
    // therefore means that the own settings were used, and that their refusal did not lead on to
    // the fallback.
    d->ao_settings[kId] = abs_setting(20.0f, 100.0f);
    d->ao_settings[kPatched] = abs_setting(20.0f, 0.5f);
    d->json_data["环境温度"] = 25.0;

    d.end_cycle();

    EXPECT_EQ(d.host.lines(), cycle_with({"CheckThreshold(1016001011, T, 25, 1)"}));
    // Neither entry may change: the first because nothing was due, the second because an existing
    // own entry must not be overwritten by a copy of it.
    expect_same(d->ao_settings[kId], abs_setting(20.0f, 100.0f));
    expect_same(d->ao_settings[kPatched], abs_setting(20.0f, 0.5f));
}

}  // namespace
