// The rule-file step of InitSetting: the candidate search and its lines,
// the YAML and INI readers per mode, their errors, and what repeated calls
// leave in the rule maps.
#include <exception>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/exceptions.h>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "device/signal_names.h"
#include "tests/rule_fixtures.h"
#include "tests/support.h"

namespace {

using AiMap = std::map<std::string, std::pair<std::string, std::string>>;
using AlarmMap = std::map<std::string, std::string>;

// What both readers must leave in ai_map in mode 1. The value is cut at its first comma, so
// "a,b,c" gives id "a" and name "b,c", blanks beside the comma stay ("a " and " b"), and a value
// without a comma serves as both id and name ("abc", "abc").
const AiMap kRulesAi = {
    {"环境温度",            {"SIG000001", "Ambient"}},
    {"5组设备-SOC",          {"abc", "abc"}          },
    {"5组设备-母线电压", {"a ", " b"}            },
    {"5组设备-母线电流", {"a", "b,c"}            },
};
// Mode 1 keeps the part of an alarm value before its comma, while mode 3 stores the whole value:
// the same rule gives "A7" here and "A7,x" in kRulesAlarmsMode3. Change the two maps together
// whenever the fixture rules change.
const AlarmMap kRulesAlarmsMode1 = {
    {"Y-DUX-5 1#电池-掉线故障", "A7"},
    {"5组设备-SOC_low",            "A9"},
};
const AlarmMap kRulesAlarmsMode3 = {
    {"Y-DUX-5 1#电池-掉线故障", "A7,x"    },
    {"5组设备-SOC_low",            "A9,lower"},
};

// The "AI " list of kRulesAi, in ascending byte order of the data names.
const char kRulesAiList[] =
    "AI 1001\n"
    "first:5组设备-SOC second:abc name:abc\n"
    "first:5组设备-母线电压 second:a  name: b\n"
    "first:5组设备-母线电流 second:a name:b,c\n"
    "first:环境温度 second:SIG000001 name:Ambient\n";

// GoogleTest builds a new fixture for each test, so d starts fresh there but keeps its maps and
// host calls over repeated init() calls within one test. Loops that must see only the current
// file's rules make a local Device instead.
struct RuleFile : test::InScratchDir {
    test::Device d;
    // The id is part of the candidate file names, so the tests can write ini/1001.yaml and
    // ini/1001.ini for this device.
    RuleFile() { d->data_id = 1001; }

    // InitSetting in the given mode; returns its output.
    std::string init(int mode) {
        return test::stdout_of([&] { d->InitSetting(test::settings_with_mode(mode)); });
    }

    // InitSetting that must fail; returns the error's text, output in *out.
    std::string init_failing(int mode, std::string* out) {
        // The marker text stands for "nothing was thrown". Callers compare against it, so an
        // InitSetting that succeeds by mistake shows up as a failed check rather than as an empty
        // message.
        std::string what = "<no error>";
        *out = test::stdout_of([&] {
            // The exception is caught inside the captured lambda, so stdout_of returns normally
            // and the lines written before the error are kept in *out.
            try {
                d->InitSetting(test::settings_with_mode(mode));
            } catch (const std::exception& e) {
                what = e.what();
            }
        });
        return what;
    }
};

// With no file, the search logs all eight candidates, then the "not found" line and an empty file
// name. No "AI 1001" list follows, the entries put in beforehand survive, and
// SPModbus::InitSetting is still called once.
TEST_F(RuleFile, NoFileLogsEveryCandidateAndChangesNothing) {
    d->ai_map["kept"] = {"i", "n"};
    d->alarm_map["kept"] = "X";
    // The settings object is empty, so no mode is given: the output has no opening "InitSetting
    // 1001 b_mode_:" line, and the search falls back to the ostrel directory.
    const std::string out =
        test::stdout_of([&] { d->InitSetting(Json::Value(Json::objectValue)); });
    EXPECT_EQ(out,
              "test ini/yaml:./ini/1001.yaml\n"
              "test ini/yaml:./ini/1001.ini\n"
              "test ini/yaml:./ini/kestrune_5.yaml\n"
              "test ini/yaml:./ini/kestrune_5.ini\n"
              "test ini/yaml:./ini/ostrel/1001.yaml\n"
              "test ini/yaml:./ini/ostrel/1001.ini\n"
              "test ini/yaml:./ini/ostrel/kestrune_5.yaml\n"
              "test ini/yaml:./ini/ostrel/kestrune_5.ini\n"
              "data_id:1001 model:kestrune_5 b ini not found\n"
              "parse ini/yaml filename:\n");
    EXPECT_EQ(d->ai_map, (AiMap{
                             {"kept", {"i", "n"}}
    }));
    EXPECT_EQ(d->alarm_map, (AlarmMap{
                                {"kept", "X"}
    }));
    EXPECT_EQ(d.host.count("SPModbus::InitSetting"), 1);
}

// The mode changes only the directory of the last four candidates. Modes 5 and 0 share ostrel with
// mode 1, mode 2 uses pellvar and mode 3 uses caddrin.
TEST_F(RuleFile, SearchDirectoryFollowsTheModeWord) {
    const struct {
        int mode;
        const char* word;
    } cases[] = {
        {2, "pellvar"},
        {5, "ostrel" },
        {0, "ostrel" },
    };
    // One device serves all the modes here, which works because a search that finds nothing stores
    // nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const std::string out = init(c.mode);
        EXPECT_EQ(out, "InitSetting 1001 b_mode_:" + std::to_string(c.mode) + "\n" +
                           test::search_finding_nothing("1001", c.word));
    }
    // Mode 3 searches caddrin/; its threshold step follows with "here 1".
    EXPECT_EQ(init(3), "InitSetting 1001 b_mode_:3\n" +
                           test::search_finding_nothing("1001", "caddrin") + "here 1\n");
}

// Each round puts exactly one candidate on disk and expects the log to stop at it. For k = 2 that
// means three "test" lines and the alarm code "C3".
TEST_F(RuleFile, FirstExistingCandidateWinsAndEndsTheSearch) {
    const std::vector<std::string> names = test::candidates("1001", "ostrel");
    for (std::size_t k = 0; k < names.size(); ++k) {
        SCOPED_TRACE(names[k]);
        // Without this the file of the previous round, which stands earlier in the search order,
        // would win again.
        std::filesystem::remove_all("ini");
        const std::string code = "C" + std::to_string(k + 1);
        // The length is tested first because size() - 5 is unsigned and would wrap round for a
        // shorter name, making substr throw.
        const bool yaml = names[k].size() > 5 && names[k].substr(names[k].size() - 5) == ".yaml";
        // The INI text needs an [AI] section with an entry, since mode 1 fails on an INI file
        // without one. The YAML reader skips a missing AI section, so ALARM alone is enough there.
        write_file(names[k], yaml ? "ALARM:\n  a: " + code + "\n"
                                  : "[AI]\nk = i\n[ALARM]\na = " + code + "\n");
        std::string expect = "InitSetting 1001 b_mode_:1\n";
        for (std::size_t j = 0; j <= k; ++j) expect += "test ini/yaml:" + names[j] + "\n";
        expect += "parse ini/yaml filename:" + names[k] + "\n";
        const std::string out = init(1);
        // Only the start of the output is compared, because the lines after the file name depend
        // on which reader ran.
        EXPECT_EQ(out.substr(0, expect.size()), expect);
        // The device is shared by all rounds and "a" is overwritten each time, so the code proves
        // that this round's file was read and not an earlier one.
        EXPECT_EQ(d->alarm_map["a"], code);
    }
}

// The two files give different values for the same alarm, so the map shows which one was read. The
// INI file is not merged in afterwards, and its name is not even logged.
TEST_F(RuleFile, YamlIsChosenOverTheIniOfTheSameName) {
    write_file("ini/1001.yaml", "ALARM:\n  a: FROM_YAML\n");
    write_file("ini/1001.ini", "[AI]\nk = i\n[ALARM]\na = FROM_INI\n");
    const std::string out = init(1);
    // The output is cut at the first line the YAML reader writes, which leaves just the search.
    EXPECT_EQ(out.substr(0, out.find("before load")),
              "InitSetting 1001 b_mode_:1\n"
              "test ini/yaml:./ini/1001.yaml\n"
              "parse ini/yaml filename:./ini/1001.yaml\n");
    EXPECT_EQ(d->alarm_map, (AlarmMap{
                                {"a", "FROM_YAML"}
    }));
}

// All four names directly under ini/ come before the four in the mode's directory, so the plain
// kestrune_5.ini beats the id-named caddrin/1001.yaml. Being YAML or being named after the id
// helps only within one directory.
TEST_F(RuleFile, FourthCandidateWinsOverTheSeventh) {
    write_file("ini/kestrune_5.ini", "[ALARM]\na = FOURTH,eq\n");
    write_file("ini/caddrin/1001.yaml", "ALARM:\n  a: SEVENTH,eq\n");
    const std::string out = init(3);
    EXPECT_EQ(out,
              "InitSetting 1001 b_mode_:3\n"
              "test ini/yaml:./ini/1001.yaml\n"
              "test ini/yaml:./ini/1001.ini\n"
              "test ini/yaml:./ini/kestrune_5.yaml\n"
              "test ini/yaml:./ini/kestrune_5.ini\n"
              "parse ini/yaml filename:./ini/kestrune_5.ini\n"
              "AI 1001\n"
              "here 1\n");
    EXPECT_EQ(d->alarm_map, (AlarmMap{
                                {"a", "FOURTH,eq"}
    }));
}

// Runs each of the two file formats through four modes. Mode 1 fills both maps, mode 3 only the
// alarms, and modes 2 and 5 nothing, yet SPModbus::InitSetting is called once in every
// combination.
TEST_F(RuleFile, BothReadersLeaveTheSameMapsPerMode) {
    const struct {
        const char* path;
        const char* content;
    } files[] = {
        {"ini/1001.yaml", test::kYamlRules},
        {"ini/1001.ini",  test::kIniRules },
    };
    const struct {
        int mode;
        AiMap ai;
        AlarmMap alarms;
    } modes[] = {
        {1, kRulesAi, kRulesAlarmsMode1},
        {2, {},       {}               },
        {3, {},       kRulesAlarmsMode3},
        {5, {},       {}               },
    };
    for (const auto& f : files) {
        for (const auto& m : modes) {
            SCOPED_TRACE(std::string(f.path) + " mode " + std::to_string(m.mode));
            std::filesystem::remove_all("ini");
            write_file(f.path, f.content);
            // A new device per combination keeps the rules of one mode from showing up in the
            // check of the next, since InitSetting does not clear the maps.
            test::Device fresh;
            fresh->data_id = 1001;
            test::stdout_of([&] { fresh->InitSetting(test::settings_with_mode(m.mode)); });
            EXPECT_EQ(fresh->ai_map, m.ai);
            EXPECT_EQ(fresh->alarm_map, m.alarms);
            EXPECT_EQ(fresh.host.count("SPModbus::InitSetting"), 1);
        }
    }
}

// Pins the exact lines and their order. The alarm lines do not follow the sorted map: "Y-DUX-5" is
// logged before "5组设备", although '5' sorts before 'Y'. The "AI" list at the end does follow the
// map's byte order.
TEST_F(RuleFile, YamlReaderLinesInModeOne) {
    write_file("ini/1001.yaml", test::kYamlRules);
    EXPECT_EQ(init(1), std::string("InitSetting 1001 b_mode_:1\n"
                                   "test ini/yaml:./ini/1001.yaml\n"
                                   "parse ini/yaml filename:./ini/1001.yaml\n"
                                   "before load\n"
                                   "after load\n"
                                   "before parse alarm\n"
                                   "parse alarm:Y-DUX-5 1#电池-掉线故障 >> A7\n"
                                   "parse alarm:5组设备-SOC_low >> A9\n"
                                   "after parse alarm\n") +
                           kRulesAiList);
}

// The same list as after the YAML file must follow the file name directly, with no "before load"
// or "parse alarm" lines in between.
TEST_F(RuleFile, IniReaderWritesNoLinesOfItsOwn) {
    write_file("ini/1001.ini", test::kIniRules);
    EXPECT_EQ(init(1), std::string("InitSetting 1001 b_mode_:1\n"
                                   "test ini/yaml:./ini/1001.yaml\n"
                                   "test ini/yaml:./ini/1001.ini\n"
                                   "parse ini/yaml filename:./ini/1001.ini\n") +
                           kRulesAiList);
}

TEST_F(RuleFile, YamlInModesTwoAndFiveReadsTheFileAndStoresNothing) {
    // The nested ALARM value would fail in modes 1 and 3.
    write_file("ini/1001.yaml", test::kYamlNestedAlarm);
    for (int mode : {2, 5}) {
        SCOPED_TRACE(mode);
        // The lines around the alarm step appear even though no alarm is taken, so their presence
        // in a log does not show that rules were stored. Mode 3's "here 1" line is absent.
        EXPECT_EQ(test::after_rule_search(init(mode)),
                  "before load\n"
                  "after load\n"
                  "before parse alarm\n"
                  "after parse alarm\n"
                  "AI 1001\n");
        EXPECT_TRUE(d->ai_map.empty());
        EXPECT_TRUE(d->alarm_map.empty());
    }
    EXPECT_EQ(d.host.count("SPModbus::InitSetting"), 2);
}

// Values are taken as text. An empty value becomes the word "null", used for both id and name in
// the AI section, and numbers keep their leading zeros ("007", "0012"). Of a repeated key, the map
// ends up with the later value ("second", "2"), where the INI reader refuses a repeated key.
TEST_F(RuleFile, YamlEmptyValuesWrittenNumbersAndRepeatedKeys) {
    write_file("ini/1001.yaml", test::kYamlQuirks);
    const std::string out = init(1);
    EXPECT_NE(out.find("parse alarm:empty_alarm >> null\n"
                       "parse alarm:Y-DUX-5 2#电池-温度高故障 >> 0012\n"
                       "after parse alarm\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(d->ai_map, (AiMap{
                             {"empty_ai", {"null", "null"}},
                             {"zero_id",  {"007", "name"} },
                             {"twice",    {"second", "2"} },
    }));
    EXPECT_EQ(d->alarm_map, (AlarmMap{
                                {"empty_alarm",                      "null"},
                                {"Y-DUX-5 2#电池-温度高故障", "0012"},
    }));
}

// Unlike the INI reader in modes 1 and 3, the YAML reader does not treat a missing section as an
// error. The entries stored beforehand must stay as they are.
TEST_F(RuleFile, YamlSectionsThatAreMissingOrScalarsAreSkipped) {
    d->ai_map["kept"] = {"i", "n"};
    write_file("ini/1001.yaml", test::kYamlAlarmOnly);
    init(1);
    EXPECT_EQ(d->ai_map, (AiMap{
                             {"kept", {"i", "n"}}
    }));
    EXPECT_EQ(d->alarm_map, (AlarmMap{
                                {"Y-DUX-5 1#电池-掉线故障", "B1"}
    }));

    write_file("ini/1001.yaml", test::kYamlScalarSection);
    // A section that is a plain scalar is passed over in both modes that store rules, so the alarm
    // from the first file is still there after two more calls.
    for (int mode : {1, 3}) {
        SCOPED_TRACE(mode);
        const std::string out = init(mode);
        // A search inside the output is used rather than a full comparison, because what follows
        // "AI 1001" differs between the modes.
        EXPECT_NE(out.find("before parse alarm\nafter parse alarm\nAI 1001\n"), std::string::npos)
            << out;
    }
    EXPECT_EQ(d->ai_map, (AiMap{
                             {"kept", {"i", "n"}}
    }));
    EXPECT_EQ(d->alarm_map, (AlarmMap{
                                {"Y-DUX-5 1#电池-掉线故障", "B1"}
    }));
    // One call for the first file and one for each of the two modes after it.
    EXPECT_EQ(d.host.count("SPModbus::InitSetting"), 3);
}

// Both calls use the same device, so the rule from the first file is expected again after the
// second. That shows a file which yields nothing leaves the stored rules alone.
TEST_F(RuleFile, IniSectionsBeforeAndWithoutEntries) {
    // Entries before the first section are no rules; mode 3 needs no [AI].
    write_file("ini/1001.ini", test::kIniAlarmOnly);
    const std::string out = init(3);
    EXPECT_EQ(test::after_rule_search(out), "AI 1001\nhere 1\n");
    EXPECT_EQ(d->alarm_map, (AlarmMap{
                                {"5组设备-SOC_high", "A3,upper"}
    }));
    EXPECT_TRUE(d->ai_map.empty());

    // Mode 5 takes nothing from the tree, so no section is missing.
    write_file("ini/1001.ini", test::kIniNoSection);
    EXPECT_EQ(test::after_rule_search(init(5)), "AI 1001\n");
    EXPECT_EQ(d->alarm_map, (AlarmMap{
                                {"5组设备-SOC_high", "A3,upper"}
    }));
    EXPECT_EQ(d.host.count("SPModbus::InitSetting"), 2);
}

// Every reader error leaves InitSetting with the reader's own message: no
// "AI " list, no threshold step, no SPModbus::InitSetting, and what was
// stored before the error stays.
TEST_F(RuleFile, ReaderErrorsLeaveInitSetting) {
    // The output tail and the two maps together fix the point where reading stopped. A scalar YAML
    // document, for instance, fails in mode 1 right after "after load", at the AI lookup, but in
    // modes 3 and 5 only after "before parse alarm", since these modes do not look at AI.
    const struct {
        const char* name;
        const char* path;
        const char* content;
        int mode;
        const char* message;  // part of the error text; "" when the reader's own
        // AI rules are stored before ALARM is looked up, so a mode 1 file that lacks [ALARM] still
        // leaves its AI entries behind. An [ALARM] section without entries ends in the same "No
        // such node" error as a missing one.
        AiMap ai;
        // A nested value leaves its key with empty text: the map entry is created before the
        // conversion throws. Entries read before it stay, such as "good" with "G1" in mode 1 and
        // "G1,x" in mode 3.
        AlarmMap alarms;
        // In mode 3 the tail for a nested alarm is still "before parse alarm", although "good" was
        // stored, because only mode 1 logs a line for each alarm.
        const char* output_tail;
    } cases[] = {
        {"ini repeated key",
         "ini/1001.ini",                                      test::kIniDuplicateKey,
         1,                                                                                  "duplicate key name",
         {},
         {},
         "parse ini/yaml filename:./ini/1001.ini\n"                                                                                                    },
        {"ini repeated section",
         "ini/1001.ini",                                      test::kIniDuplicateSection,
         3,                                                                                  "duplicate section name",
         {},
         {},
         "parse ini/yaml filename:./ini/1001.ini\n"                                                                                                    },
        {"ini line without =",
         "ini/1001.ini",                                      test::kIniNoEquals,
         3,                                                                                  "'=' character not found in line",
         {},
         {},
         "parse ini/yaml filename:./ini/1001.ini\n"                                                                                                    },
        {"ini line starting with =",
         "ini/1001.ini",                                      test::kIniNoKey,
         3,                                                                                  "key expected",
         {},
         {},
         "parse ini/yaml filename:./ini/1001.ini\n"                                                                                                    },
        {"ini unmatched [",
         "ini/1001.ini",                                      test::kIniUnmatchedBracket,
         3,                                                                                  "unmatched '['",
         {},
         {},
         "parse ini/yaml filename:./ini/1001.ini\n"                                                                                                    },
        {"ini mode 1 without [ALARM]",
         "ini/1001.ini",                                      test::kIniNoAlarm,
         1,                                                                                  "No such node",
         {{"k1", {"id1", "name1"}}, {"k2", {"id2", "id2"}}},
         {},
         "parse ini/yaml filename:./ini/1001.ini\n"                                                                                                    },
        {"ini mode 1 with an empty [ALARM]",
         "ini/1001.ini",                                      test::kIniEmptyAlarm,
         1,                                                                                  "No such node",
         {{"k1", {"id1", "name1"}}},
         {},
         "parse ini/yaml filename:./ini/1001.ini\n"                                                                                                    },
        {"ini mode 1 without [AI]",
         "ini/1001.ini",                                      test::kIniAlarmOnly,
         1,                                                                                  "No such node",
         {},
         {},
         "parse ini/yaml filename:./ini/1001.ini\n"                                                                                                    },
        {"ini mode 3 without [ALARM]",
         "ini/1001.ini",                                      test::kIniNoAlarm,
         3,                                                                                  "No such node",
         {},
         {},
         "parse ini/yaml filename:./ini/1001.ini\n"                                                                                                    },
        {"yaml syntax",                      "ini/1001.yaml", test::kYamlBadSyntax,       1, "",                                {}, {}, "before load\n"},
        {"yaml scalar document",
         "ini/1001.yaml",                                     test::kYamlScalarDocument,
         3,                                                                                  "",
         {},
         {},
         "before parse alarm\n"                                                                                                                        },
        {"yaml scalar document mode 1",
         "ini/1001.yaml",                                     test::kYamlScalarDocument,
         1,                                                                                  "",
         {},
         {},
         "after load\n"                                                                                                                                },
 // ALARM is looked up in every mode, so mode 5 fails on it as well.
        {"yaml scalar document mode 5",
         "ini/1001.yaml",                                     test::kYamlScalarDocument,
         5,                                                                                  "",
         {},
         {},
         "before parse alarm\n"                                                                                                                        },
        {"yaml sequence section",
         "ini/1001.yaml",                                     test::kYamlSequenceSection,
         3,                                                                                  "",
         {},
         {},
         "before parse alarm\n"                                                                                                                        },
        {"yaml nested alarm mode 1",
         "ini/1001.yaml",                                     test::kYamlNestedAlarm,
         1,                                                                                  "",
         {{"k1", {"id1", "name1"}}},
         {{"good", "G1"}, {"nested", ""}},
         "parse alarm:good >> G1\n"                                                                                                                    },
        {"yaml nested alarm mode 3",
         "ini/1001.yaml",                                     test::kYamlNestedAlarm,
         3,                                                                                  "",
         {},
         {{"good", "G1,x"}, {"nested", ""}},
         "before parse alarm\n"                                                                                                                        },
        {"yaml nested ai",
         "ini/1001.yaml",                                     test::kYamlNestedAi,
         1,                                                                                  "",
         {{"k1", {"id1", "name1"}}, {"nested", {"", ""}}},
         {},
         "after load\n"                                                                                                                                },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A leftover 1001.yaml would be found ahead of a case's 1001.ini, so the order of the
        // table would matter without this.
        std::filesystem::remove_all("ini");
        write_file(c.path, c.content);
        test::Device fresh;
        fresh->data_id = 1001;
        std::string what = "<no error>";
        const std::string out = test::stdout_of([&] {
            try {
                fresh->InitSetting(test::settings_with_mode(c.mode));
            } catch (const std::exception& e) {
                what = e.what();
            }
        });
        // This check carries the cases with an empty message, because the find() below matches ""
        // in whatever text was thrown.
        EXPECT_NE(what, "<no error>");
        EXPECT_NE(what.find(c.message), std::string::npos) << what;
        const std::string tail = c.output_tail;
        // The size test comes first so that the unsigned subtraction cannot wrap round when the
        // output is shorter than the tail.
        EXPECT_TRUE(out.size() >= tail.size() && out.substr(out.size() - tail.size()) == tail)
            << out;
        EXPECT_EQ(fresh->ai_map, c.ai);
        EXPECT_EQ(fresh->alarm_map, c.alarms);
        EXPECT_EQ(fresh.host.count("SPModbus::InitSetting"), 0);
    }
}

// The search accepts a path that exists even when it is a directory. The failure comes later from
// the loader, after "before load", and the search is not resumed with the next candidate.
TEST_F(RuleFile, CandidateThatIsADirectoryIsChosenAndFailsToLoad) {
    std::filesystem::create_directories("ini/1001.yaml");
    std::string out;
    const std::string what = init_failing(1, &out);
    EXPECT_NE(what, "<no error>");
    EXPECT_EQ(test::after_rule_search(out), "before load\n");
    EXPECT_NE(out.find("parse ini/yaml filename:./ini/1001.yaml\n"), std::string::npos);
    EXPECT_EQ(d.host.count("SPModbus::InitSetting"), 0);
}

// InitSetting merges into the maps and does not clear them. A rule deleted from the file therefore
// stays in the device: k1 and a1 are missing from the second file but remain, while k2 and a2 are
// replaced and k3 is added.
TEST_F(RuleFile, RepeatedCallsOnlyAddAndReplace) {
    write_file("ini/1001.yaml", "AI:\n  k1: i1,n1\n  k2: i2,n2\nALARM:\n  a1: X1\n  a2: X2\n");
    init(1);
    write_file("ini/1001.yaml", "AI:\n  k2: j2,m2\n  k3: i3,n3\nALARM:\n  a2: Y2\n");
    const std::string out = init(1);
    // The list shows the whole map, including k1 from the first call, and not just what this file
    // brought.
    EXPECT_NE(out.find("AI 1001\n"
                       "first:k1 second:i1 name:n1\n"
                       "first:k2 second:j2 name:m2\n"
                       "first:k3 second:i3 name:n3\n"),
              std::string::npos)
        << out;
    // Kept in a variable because the same content is expected again after the mode 3 call, which
    // must ignore k4.
    const AiMap ai = {
        {"k1", {"i1", "n1"}},
        {"k2", {"j2", "m2"}},
        {"k3", {"i3", "n3"}},
    };
    EXPECT_EQ(d->ai_map, ai);
    EXPECT_EQ(d->alarm_map, (AlarmMap{
                                {"a1", "X1"},
                                {"a2", "Y2"}
    }));

    // A switch to mode 3 keeps the mode-1 entries beside the new rules.
    write_file("ini/1001.yaml", "AI:\n  k4: i4,n4\nALARM:\n  a2: Z2,eq\n  a3: Z3,lt\n");
    // Mode 3 replaces a2 with its full text "Z2,eq", while a1 keeps the bare code that mode 1
    // stored. One map can thus hold entries in both forms.
    init(3);
    EXPECT_EQ(d->ai_map, ai);
    EXPECT_EQ(d->alarm_map, (AlarmMap{
                                {"a1", "X1"   },
                                {"a2", "Z2,eq"},
                                {"a3", "Z3,lt"}
    }));
}

// Rule files of site size: every cell alarm configured, loaded through
// InitSetting, and the mode-1 alarm ids reaching the cell alarm calls.
TEST_F(RuleFile, RealisticRuleFilesConfigureEveryCellAlarm) {
    using namespace kestrune_5_signals;
    // The kind counts from 0 in the code but from 1 in the id: cell 254 with kind 10 gives
    // "ALM-254-11".
    const auto alarm_id = [](int cell, int kind) {
        return "ALM-" + std::to_string(cell) + "-" + std::to_string(kind + 1);
    };

    AiMap ai;
    AlarmMap alarms1;
    AlarmMap alarms3;
    // The file text and the map expected from it are built side by side in the same loops, so a
    // change to one needs the matching change to the other.
    std::string yaml = "AI:\n";
    for (int cell = 1; cell <= kCellCount; ++cell) {
        for (int data = 0; data < kCellDataCount; ++data) {
            const std::string id = "AI-" + std::to_string(cell) + "-" + std::to_string(data);
            const std::string name = cell_data_name(cell, data);
            // The names are quoted so that their characters have no meaning of their own in YAML.
            yaml += "  \"" + name + "\": " + id + "," + name + "\n";
            ai[name] = {id, name};
        }
    }
    for (const GroupSignal& g : kGroupSignals) {
        yaml +=
            "  \"" + std::string(g.name) + "\": G-" + std::to_string(g.reg) + "," + g.name + "\n";
        ai[g.name] = {"G-" + std::to_string(g.reg), g.name};
    }
    // The name part holds a comma itself. Only the first comma separates, so the id is "AMB" and
    // the name "ambient, in 0.01 C", with its inner blank kept.
    yaml += "  \"" + std::string(kAmbientName) + "\": AMB,ambient, in 0.01 C\n";
    ai[kAmbientName] = {"AMB", "ambient, in 0.01 C"};

    yaml += "ALARM:\n";
    // The INI file has no [AI] section, which mode 3 accepts. The line that starts with ';' is a
    // comment to the INI reader.
    std::string ini = "; comparison rules\n[ALARM]\n";
    Json::Value settings = test::settings_with_mode(3);
    Json::Value& ts = settings["thresholdSetting"];
    for (int cell = 1; cell <= kCellCount; ++cell) {
        for (int kind = 0; kind < kCellAlarmKindCount; ++kind) {
            const std::string name = cell_alarm_name(cell, kind);
            const std::string id = alarm_id(cell, kind);
            // The YAML value carries the kind after the comma, and mode 1 must drop it: alarms1
            // expects the bare id. The INI line for the same alarm ends in ",eq", which mode 3
            // must keep.
            yaml += "  \"" + name + "\": " + id + "," + kCellAlarmKinds[kind] + "\n";
            alarms1[name] = id;
            ini += name + " = " + id + ",eq\n";
            alarms3[name] = id + ",eq";
            // Indexing the JSON object creates the member, so each alarm id gets its own threshold
            // entry. Mode 3 joins these fields into alarm_code_map: for cell 254 and kind 10,
            // "NM254", the id and 11 become "NM254;ALM-254-11;11;".
            Json::Value& entry = ts[id];
            entry["SignalName"] = name;
            entry["NMAlarmID"] = "NM" + std::to_string(cell);
            entry["ID"] = id;
            entry["SignalNumber"] = kind + 1;
        }
    }
    // This rule has no threshold entry. It must appear in alarm_map but adds nothing to
    // alarm_code_map or alarm_name_map, which therefore stay at 2794 entries while alarm_map has
    // 2795.
    ini += "5组设备-SOC_low = G-192,lt\n";
    alarms3["5组设备-SOC_low"] = "G-192,lt";
    // 254 cells with 11 kinds each give 2794 names. Two equal names would collapse into one map
    // entry and fail here, before the costlier steps.
    ASSERT_EQ(alarms1.size(), 2794u);

    // Both files can lie on disk at once because each mode looks only into its own directory. They
    // are the seventh candidate of mode 1 and the eighth of mode 3.
    write_file("ini/ostrel/kestrune_5.yaml", yaml);
    write_file("ini/caddrin/kestrune_5.ini", ini);

    init(1);
    EXPECT_EQ(d->ai_map, ai);
    EXPECT_EQ(d->alarm_map, alarms1);

    // Every alarm bit set: each configured id goes to the host in walk order.
    d.host.clear();
    d.run_cycle([](int reg) -> uint16_t {
        // Picks every fifth register from 5336 on: 5336 - 5332 = 4 matches, 5337 gives remainder 0
        // and does not, and 5341 matches again.
        const bool status = reg >= 5332 && (reg - 5332) % 5 == 4;
        // 0x0FFE sets bits 1 to 11, one for each of the 11 kinds, and leaves bit 0 clear. The
        // other registers read 0.
        return status ? 0x0FFE : 0;
    });
    std::vector<std::string> expect;
    for (int cell = 1; cell <= kCellCount; ++cell) {
        for (int kind = 0; kind < kCellAlarmKindCount; ++kind) {
            const std::string name = cell_alarm_name(cell, kind);
            // The last argument is a running number over all the calls. It is computed before the
            // push, so the first line ends in 1 and the last in 2794. The loops must keep cells
            // outside and kinds inside, as the order of the lines is compared too.
            expect.push_back("CheckThresholdBool(2, " + alarm_id(cell, kind) + ", " +
                             alarm_id(cell, kind) + ", " + name + ", " + name + ", true, " +
                             std::to_string(expect.size() + 1) + ")");
        }
    }
    EXPECT_EQ(d.host.lines("CheckThresholdBool"), expect);

    // A second device is needed because d still holds the mode 1 maps, and mode 3 would merge its
    // rules into them.
    test::Device d3;
    d3->data_id = 1001;
    const std::string out = test::stdout_of([&] { d3->InitSetting(settings); });
    EXPECT_NE(out.find("parse ini/yaml filename:./ini/caddrin/kestrune_5.ini\n"),
              std::string::npos);
    EXPECT_EQ(d3->alarm_map, alarms3);
    EXPECT_TRUE(d3->ai_map.empty());
    EXPECT_EQ(d3->alarm_code_map.size(), 2794u);
    EXPECT_EQ(d3->alarm_name_map.size(), 2794u);
    EXPECT_EQ(d3->alarm_code_map["ALM-254-11"], "NM254;ALM-254-11;11;");
    EXPECT_EQ(d3->alarm_name_map["ALM-254-11"], "Y-DUX-5 254#电池-内阻低告警");
    EXPECT_EQ(d3->alarm_code_map["ALM-1-1"], "NM1;ALM-1-1;1;");
    EXPECT_EQ(d3.host.count("SPModbus::InitSetting"), 1);
}

// Sections that nest n levels below the document: AI first, then ALARM, then
// a section the modes never read that holds the depth.
std::string yaml_with_depth(int n, bool flow) {
    // AI and ALARM are valid and come before the deep section, so a reader that stored rules
    // before checking the depth would leave k1 and a1 behind.
    std::string s = "AI:\n  k1: id1,name1\nALARM:\n  a1: X1,x\nDEEP:\n";
    // The root map and DEEP's map hold the sequences.
    const auto brackets = static_cast<std::size_t>(n - 2);
    // For n = 33 this writes 31 brackets, which with the two maps around them makes 33 levels.
    if (flow)
        return s + "  k: " + std::string(brackets, '[') + "1" + std::string(brackets, ']') + "\n";
    // The root map is the first level and each key from k1 to k(n-1) sits in a map of its own. For
    // n = 32 the last key is k31, the only one with a value, in the 32nd map.
    for (int level = 1; level < n; ++level) {
        s += std::string(static_cast<std::size_t>(2 * level), ' ') + "k" + std::to_string(level) +
             ":" + (level + 1 < n ? "\n" : " leaf\n");
    }
    return s;
}

// A zero byte before " # " and a line that starts with a tab each hide the
// nesting after them from a count of brackets and indentation; yaml-cpp
// nests it all the same, so such a file is refused as any other that deep.
std::string nul_before_comment(int depth) {
    std::string s = "AI:\n  k1: id1,name1\nS";
    // The zero byte is added as a single character, because a string literal that contained it
    // would end there when appended.
    s += '\0';
    s += " # ";
    // The brackets are left open on purpose to the test: the expected error is the one about
    // depth, so it must come before the end of the text is reached.
    for (int i = 0; i < depth; ++i) s += "[k: ";
    return s;
}

std::string tab_line_then_staircase(int depth) {
    // The tab line comes first, and then each "-" stands one blank further right than the one
    // above, which opens a new sequence inside the previous one.
    std::string s = "-\n\tx\n";
    for (int i = 0; i < depth; ++i) s += std::string(static_cast<std::size_t>(i), ' ') + "-\n";
    return s;
}

TEST_F(RuleFile, YamlNestedPastTheLimitIsRefusedNamingTheFile) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const bool flow : {false, true}) {
        // 33 is the first depth over the limit of 32, and the larger ones show that the refusal
        // does not depend on being close to it. Block text grows with the square of the depth, to
        // about 25 MB at 5000.
        for (const int depth : {33, 300, 5000}) {
            files.emplace_back((flow ? "flow " : "block ") + std::to_string(depth),
                               yaml_with_depth(depth, flow));
        }
    }
    files.emplace_back("zero byte before a comment", nul_before_comment(300));
    files.emplace_back("tab line, then a staircase", tab_line_then_staircase(300));
    for (const auto& [name, text] : files) {
        SCOPED_TRACE(name);
        std::filesystem::remove_all("ini");
        write_file("ini/1001.yaml", text);
        test::Device fresh;
        fresh->data_id = 1001;
        std::string what = "<no error>";
        const std::string out = test::stdout_of([&] {
            // Only the parser's exception type is caught. Another type would leave the lambda and
            // fail the test, so the type is part of what is checked.
            try {
                fresh->InitSetting(test::settings_with_mode(1));
            } catch (const YAML::ParserException& e) {
                what = e.what();
            }
        });
        // The full text is compared, so a line and column prefix, which yaml-cpp adds to errors
        // that carry a position, would not match.
        EXPECT_EQ(what, "nested deeper than 32 levels: ./ini/1001.yaml");
        EXPECT_EQ(test::after_rule_search(out), "before load\n");
        // Empty maps together with the missing "after load" line show that the file is refused as
        // a whole, before its valid AI and ALARM sections are used.
        EXPECT_TRUE(fresh->ai_map.empty());
        EXPECT_TRUE(fresh->alarm_map.empty());
        EXPECT_EQ(fresh.host.count("SPModbus::InitSetting"), 0);
    }
}

// The other side of the limit: 32 levels are accepted in both styles, and the unread DEEP section
// does not affect the result. Mode 1 cuts "X1,x" to "X1".
TEST_F(RuleFile, YamlNestedToTheLimitReadsAsBefore) {
    for (const bool flow : {false, true}) {
        SCOPED_TRACE(flow ? "flow" : "block");
        std::filesystem::remove_all("ini");
        write_file("ini/1001.yaml", yaml_with_depth(32, flow));
        test::Device fresh;
        fresh->data_id = 1001;
        test::stdout_of([&] { fresh->InitSetting(test::settings_with_mode(1)); });
        EXPECT_EQ(fresh->ai_map, (AiMap{
                                     {"k1", {"id1", "name1"}}
        }));
        EXPECT_EQ(fresh->alarm_map, (AlarmMap{
                                        {"a1", "X1"}
        }));
        EXPECT_EQ(fresh.host.count("SPModbus::InitSetting"), 1);
    }
}

// The byte-order mark some editors write is skipped; files without it read
// exactly as the INI reader reads them by name, errors and all.
TEST_F(RuleFile, IniWithByteOrderMarkReadsAsWithout) {
    const std::string bom = "\xEF\xBB\xBF";
    // The marked file must give the very maps expected of the unmarked rules, in both modes that
    // store something.
    for (int mode : {1, 3}) {
        SCOPED_TRACE(mode);
        std::filesystem::remove_all("ini");
        write_file("ini/1001.ini", bom + test::kIniRules);
        test::Device fresh;
        fresh->data_id = 1001;
        test::stdout_of([&] { fresh->InitSetting(test::settings_with_mode(mode)); });
        EXPECT_EQ(fresh->ai_map, mode == 1 ? kRulesAi : AiMap{});
        EXPECT_EQ(fresh->alarm_map, mode == 1 ? kRulesAlarmsMode1 : kRulesAlarmsMode3);
    }

    // No expected result is listed, because it is worked out below by running the INI reader
    // itself. Only one full mark at the start is taken off: a second mark, or just part of one,
    // stays in the text and is left for the reader to judge.
    const struct {
        const char* name;
        std::string content;
    } files[] = {
        {"mark, then a line without =", bom + test::kIniNoEquals        },
        {"mark on a section line",      bom + "[ALARM]\na1 = X1\n"      },
        {"mark, then an unmatched [",   bom + test::kIniUnmatchedBracket},
        {"mark twice",                  bom + bom + "[ALARM]\na1 = X1\n"},
        {"mark alone",                  bom                             },
        {"two bytes of a mark",         "\xEF\xBB[ALARM]\na1 = X1\n"    },
        {"first byte of a mark, short", "\xEF"                          },
        {"line without =",              test::kIniNoEquals              },
        {"repeated key",                test::kIniDuplicateKey          },
        {"key expected",                test::kIniNoKey                 },
        {"no [ALARM]",                  test::kIniNoAlarm               },
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        std::filesystem::remove_all("ini");
        write_file("ini/1001.ini", f.content);
        // What the reader makes of the file, read by name, with the mark
        // taken off the text where there is one.
        const std::string plain =
            f.content.compare(0, 3, bom) == 0 ? f.content.substr(3) : f.content;
        // The comparison file lies outside ini/, so it is not a candidate for the search. It is
        // overwritten in each round.
        write_file("expected.ini", plain);
        std::string expect_what = "<no error>";
        boost::property_tree::ptree tree;
        try {
            boost::property_tree::ini_parser::read_ini("expected.ini", tree);
            // Repeats the section lookup that mode 3 makes, so a file without [ALARM] produces its
            // "No such node" error here as well.
            tree.get_child("ALARM");
        } catch (const std::exception& e) {
            expect_what = e.what();
        }
        // Syntax errors from the INI reader name the file, so the name is changed to the path
        // InitSetting uses; 12 is the length of "expected.ini". A "No such node" error names no
        // file and is left as it is.
        const std::string::size_type at = expect_what.find("expected.ini");
        if (at != std::string::npos) expect_what.replace(at, 12, "./ini/1001.ini");

        test::Device fresh;
        fresh->data_id = 1001;
        std::string what = "<no error>";
        test::stdout_of([&] {
            try {
                fresh->InitSetting(test::settings_with_mode(3));
            } catch (const std::exception& e) {
                what = e.what();
            }
        });
        EXPECT_EQ(what, expect_what);
        // The maps are compared only when the reader succeeded. Mode 3 stores the values whole, so
        // the tree's text can be used without splitting.
        if (expect_what == "<no error>") {
            AlarmMap alarms;
            for (const auto& entry : tree.get_child("ALARM")) {
                alarms[entry.first] = entry.second.data();
            }
            EXPECT_EQ(fresh->alarm_map, alarms);
        }
    }
}

// A rule file may be a named pipe: the mark is looked for without going
// back in the stream. Whatever the pipe delivers, a read at a time or one
// byte a read, the reader makes of it what it makes of the same file.
TEST_F(RuleFile, IniThroughANamedPipeReadsAsTheFile) {
    const std::string bom = "\xEF\xBB\xBF";
    struct Result {
        std::string what = "<no error>";
        AiMap ai;
        AlarmMap alarms;
    };
    // Reads whatever is at the candidate path at that moment, so the same lambda serves for the
    // plain file and for the pipe. The maps are copied after an error too, which lets partly
    // stored rules be compared.
    auto read_rules = [](int mode) {
        Result r;
        test::Device fresh;
        fresh->data_id = 1001;
        test::stdout_of([&] {
            try {
                fresh->InitSetting(test::settings_with_mode(mode));
            } catch (const std::exception& e) {
                r.what = e.what();
            }
        });
        r.ai = fresh->ai_map;
        r.alarms = fresh->alarm_map;
        return r;
    };
    const struct {
        const char* name;
        std::string content;
        int mode;
    } files[] = {
        {"rules with a mark",    bom + test::kIniRules,        1},
        {"rules",                test::kIniRules,              1},
        {"rules with a mark",    bom + test::kIniRules,        3},
        {"two bytes of a mark",  "\xEF\xBB[ALARM]\na1 = X1\n", 3},
        {"first byte of a mark", "\xEF[ALARM]\na1 = X1\n",     3},
        {"mark alone",           bom,                          3},
        {"line without =",       test::kIniNoEquals,           3},
        {"mark, line without =", bom + test::kIniNoEquals,     3},
    };
    for (const auto& f : files) {
        std::filesystem::remove_all("ini");
        write_file("ini/1001.ini", f.content);
        // The result from the plain file is the yardstick for both pipe runs, so no error texts
        // need to be written out here.
        const Result from_file = read_rules(f.mode);
        for (const bool one_byte_a_read : {false, true}) {
            SCOPED_TRACE(std::string(f.name) + ", mode " + std::to_string(f.mode) +
                         (one_byte_a_read ? ", one byte a read" : ""));
            // The plain file has to go before a pipe can take its path. This removes the directory
            // as well, which is why it is created again.
            std::filesystem::remove_all("ini");
            std::filesystem::create_directories("ini");
            // The writer is set up before the read begins, because opening a pipe for reading
            // waits until there is a writer. It is finished only after the read has returned.
            test::PipeWriter pipe("ini/1001.ini", f.content, one_byte_a_read);
            const Result from_pipe = read_rules(f.mode);
            pipe.finish();
            EXPECT_EQ(from_pipe.what, from_file.what);
            EXPECT_EQ(from_pipe.ai, from_file.ai);
            EXPECT_EQ(from_pipe.alarms, from_file.alarms);
        }
        // A test for names that begin with "rules". These must also match the known maps, since
        // otherwise the file and the pipe could agree merely by failing in the same way.
        if (std::string(f.name).rfind("rules", 0) == 0) {
            EXPECT_EQ(from_file.what, "<no error>") << f.name;
            EXPECT_EQ(from_file.ai, f.mode == 1 ? kRulesAi : AiMap{}) << f.name;
            EXPECT_EQ(from_file.alarms, f.mode == 1 ? kRulesAlarmsMode1 : kRulesAlarmsMode3)
                << f.name;
        }
    }
}

// A directory stands in for an unreadable file. The expected text comes from the INI reader on the
// same path, spelled "./ini/1001.ini" as the search spells it, so no name has to be replaced.
TEST_F(RuleFile, IniThatCannotBeReadFailsAsBefore) {
    std::filesystem::create_directories("ini/1001.ini");
    std::string expect_what = "<no error>";
    try {
        boost::property_tree::ptree tree;
        boost::property_tree::ini_parser::read_ini("./ini/1001.ini", tree);
        // If the reader accepts the directory and returns an empty tree, this lookup throws
        // instead, as the one in mode 3 would. The expected error is thus found on either path.
        tree.get_child("ALARM");
    } catch (const std::exception& e) {
        expect_what = e.what();
    }
    std::string out;
    EXPECT_EQ(init_failing(3, &out), expect_what);
}

}  // namespace
