// InitSetting: the alarm-standard mode from "appSetting"/"b_mode", its line
// and mode word, the data id in the image, and the hand-over to the host.
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>

#include <gtest/gtest.h>

#include "tests/rule_fixtures.h"
#include "tests/support.h"

namespace {

// Each test starts in an empty directory, so the rule-file search finds nothing unless the test
// writes a file. The id 1001 set here is the one in the candidate names that the expected output
// lists.
struct Settings : test::InScratchDir {
    test::Device d;
    Settings() { d->data_id = 1001; }

    // Works on the fixture's own device, so a second call in one test sees the mode and maps the
    // first call left behind.
    std::string init(const Json::Value& settings) {
        return test::stdout_of([&] { d->InitSetting(settings); });
    }
    // The id occupies the first four bytes of the image in native byte order; memcpy reads them
    // without relying on the alignment of the buffer.
    uint32_t image_id() {
        uint32_t id = 0;
        std::memcpy(&id, d.image(), sizeof id);
        return id;
    }
};

// The mode word shows as the directory of candidates 5 to 8; mode 3 adds
// the first line of its threshold step.
std::string lines_after_mode(int mode) {
    // Only 2 and 3 have words of their own. Every other mode, including 0, -1 and the saturated
    // values, searches under "ostrel".
    const char* word = mode == 2 ? "pellvar" : mode == 3 ? "caddrin" : "ostrel";
    return test::search_finding_nothing("1001", word) + (mode == 3 ? "here 1\n" : "");
}

// The expected modes are those of reading the member as text and taking its leading integer: " 3"
// skips the blank, "3.9" stops at the point, "x3" and true start with no digits and give 0.
TEST_F(Settings, ModeConversion) {
    const struct {
        const char* b_mode;  // JSON text of the member
        int mode;
    } cases[] = {
        {R"("3")",            3              },
        {"3",                 3              },
        {"3.0",               3              },
        {"3.9",               3              },
        {R"(" 3")",           3              },
        {R"("3x")",           3              },
        {R"(" 7x")",          7              },
        {R"("-1")",           -1             },
        {"-1",                -1             },
        {"0",                 0              },
        {"2",                 2              },
        {"5",                 5              },
        {R"("")",             0              },
        {R"("abc")",          0              },
        {R"("x3")",           0              },
        {"true",              0              },
        {"false",             0              },
 // Beyond int the text saturates, as on the 32-bit target.
        {"99999999999",       2147483647     },
        {R"("-99999999999")", -2147483647 - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.b_mode);
        // A new device per case keeps the mode of the previous case from passing for a converted
        // one.
        test::Device fresh;
        fresh->data_id = 1001;
        // Building the settings from JSON text lets 3, 3.0 and "3" arrive as different JSON types,
        // which an int argument could not do.
        const Json::Value settings =
            test::parse_json(std::string(R"({"appSetting": {"b_mode": )") + c.b_mode + "}}");
        const std::string out = test::stdout_of([&] { fresh->InitSetting(settings); });
        EXPECT_EQ(fresh->b_mode_, c.mode);
        EXPECT_EQ(out, "InitSetting 1001 b_mode_:" + std::to_string(c.mode) + "\n" +
                           lines_after_mode(c.mode));
        EXPECT_EQ(fresh.host.count("SPModbus::InitSetting"), 1);
    }
}

// A null document, an "appSetting" that is no object, a null "b_mode" and a "b_mode" outside
// "appSetting" all count as no mode given. The mode line is then not printed, but the rule-file
// search and the host call still run.
TEST_F(Settings, SettingsWithoutAModeKeepTheModeInForce) {
    const char* cases[] = {
        "{}",
        "null",
        R"({"appSetting": "b_mode"})",
        R"({"appSetting": 3})",
        R"({"appSetting": [3]})",
        R"({"appSetting": {}})",
        R"({"appSetting": {"b_mode": null}})",
        R"({"appSetting": {"mode": 3}, "b_mode": 3})",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        // Modes 1 and 3 differ in search word and in the "here 1" line, so the output shows that
        // the kept mode also steers the later steps.
        for (int before : {1, 3}) {
            test::Device fresh;
            fresh->data_id = 1001;
            fresh->b_mode_ = before;
            const Json::Value settings = test::parse_json(text);
            const std::string out = test::stdout_of([&] { fresh->InitSetting(settings); });
            EXPECT_EQ(fresh->b_mode_, before);
            EXPECT_EQ(out, lines_after_mode(before));
            EXPECT_EQ(fresh.host.count("SPModbus::InitSetting"), 1);
        }
    }
}

// Here the mode in force comes from an earlier InitSetting, not from a direct assignment.
TEST_F(Settings, SecondCallWithoutModeKeepsMode3) {
    init(test::settings_with_mode(3));
    const std::string out = init(test::parse_json(R"({"appSetting": {"other": 1}})"));
    EXPECT_EQ(d->b_mode_, 3);
    EXPECT_EQ(out, lines_after_mode(3));
    EXPECT_EQ(d.host.count("SPModbus::InitSetting"), 2);
}

// JsonCpp cannot turn an array or object into text and throws. The old mode 5 stays and the host
// is not called, yet the image already holds 1001 because the id is written before the mode is
// read.
TEST_F(Settings, ModeThatIsNoTextLeavesWithTheJsonError) {
    for (const char* b_mode : {"[3]", R"({"v": 3})"}) {
        SCOPED_TRACE(b_mode);
        test::Device fresh;
        fresh->data_id = 1001;
        fresh->b_mode_ = 5;
        const Json::Value settings =
            test::parse_json(std::string(R"({"appSetting": {"b_mode": )") + b_mode + "}}");
        const std::string out =
            test::stdout_of([&] { EXPECT_THROW(fresh->InitSetting(settings), Json::LogicError); });
        EXPECT_EQ(out, "");
        EXPECT_EQ(fresh->b_mode_, 5);
        EXPECT_EQ(fresh.host.count("SPModbus::InitSetting"), 0);
        uint32_t id = 0;
        std::memcpy(&id, fresh.image(), sizeof id);
        EXPECT_EQ(id, 1001u);
    }
}

// JsonCpp looks up members by name only in an object or null, so these documents throw where
// "null" in the test above passes.
TEST_F(Settings, SettingsThatAreNoObjectLeaveWithTheJsonError) {
    for (const char* text : {"[1, 2]", R"("appSetting")", "7"}) {
        SCOPED_TRACE(text);
        test::Device fresh;
        fresh->data_id = 1001;
        const Json::Value settings = test::parse_json(text);
        EXPECT_THROW(fresh->InitSetting(settings), Json::LogicError);
        EXPECT_EQ(fresh.host.count("SPModbus::InitSetting"), 0);
    }
}

TEST_F(Settings, DataIdGoesIntoTheImageAndTheLine) {
    // This id is above the signed 32-bit range, so the printed 3735928559 also proves that it is
    // formatted as unsigned.
    d->data_id = 0xDEADBEEF;
    // The filler differs from the id in all four bytes, so a partial write would show.
    std::memset(d.image(), 0x5A, 4);
    const std::string out = init(test::settings_with_mode(2));
    EXPECT_EQ(image_id(), 0xDEADBEEFu);
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), "InitSetting 3735928559 b_mode_:2\n");
    EXPECT_EQ(test::after_rule_search(out), "");

    // The template's own InitSetting writes it as well.
    d->data_id = 42;
    std::memset(d.image(), 0, 4);
    // The qualified call bypasses the override, so the 42 in the image can only come from the
    // base's own write.
    test::stdout_of([&] { d->kestrune_5_base::InitSetting(Json::Value(Json::objectValue)); });
    EXPECT_EQ(image_id(), 42u);
}

TEST_F(Settings, ResultIsTheHostsResult) {
    for (int result : {0, 1, -1, 12345}) {
        SCOPED_TRACE(result);
        d.host.init_setting_result = result;
        // -999 is none of the expected results, so a result that was never assigned would fail the
        // comparison.
        int got = -999;
        test::stdout_of([&] { got = d->InitSetting(Json::Value(Json::objectValue)); });
        EXPECT_EQ(got, result);
    }
    EXPECT_EQ(d.host.count("SPModbus::InitSetting"), 4);
}

TEST_F(Settings, HostErrorReachesTheCaller) {
    d.host.throw_from["SPModbus::InitSetting"] = 1;
    test::stdout_of(
        [&] { EXPECT_THROW(d->InitSetting(test::settings_with_mode(3)), standin::HostError); });
    // The mode is stored before the host call and is not rolled back when that call throws.
    EXPECT_EQ(d->b_mode_, 3);
}

// The steps run in order: the rule file is read, then the threshold
// settings, and only then does the host see the settings.
TEST_F(Settings, HostCallComesAfterRuleFileAndThresholdSettings) {
    // With no 1001.yaml present, this second candidate is the one found, although mode 3 also has
    // a directory of its own.
    write_file("ini/1001.ini", "[ALARM]\n5组设备-SOC_low = A9,lower\n");
    Json::Value settings = test::settings_with_mode(3);
    // Only the name is given, so the output reports the other three members as missing and ends
    // with empty fields, level 0 and value 0.
    settings["thresholdSetting"]["A9"]["SignalName"] = "SOC low";

    const std::string out = init(settings);
    EXPECT_EQ(test::after_rule_search(out),
              "AI 1001\n"
              "here 1\n"
              "here 2\n"
              "here A9\n"
              "1001 NMAlarmID is missing\n"
              "1001 ID is missing\n"
              "1001 SignalNumber is missing\n"
              "caddrin:A9:;;; level:0 value:0\n");
    EXPECT_EQ(d->alarm_map["5组设备-SOC_low"], "A9,lower");
    EXPECT_EQ(d->alarm_name_map["A9"], "SOC low");
    EXPECT_EQ(d.host.count("SPModbus::InitSetting"), 1);

    // A failing threshold step keeps the host call from running.
    settings["thresholdSetting"]["A9"]["SignalName"] = Json::Value(Json::arrayValue);
    // An array cannot be read as the name text, so the threshold step throws and the host count
    // stays at the 1 of the first call.
    settings["thresholdSetting"]["A9"]["SignalName"].append(1);
    test::stdout_of([&] { EXPECT_THROW(d->InitSetting(settings), Json::LogicError); });
    EXPECT_EQ(d.host.count("SPModbus::InitSetting"), 1);
}

}  // namespace
