// The example folders as the README shows them: every file block of the
// README is the example file it names, byte for byte, and each folder, used
// as the driver's working directory, configures what the README says.
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "tests/rule_fixtures.h"
#include "tests/support.h"

namespace {

namespace fs = std::filesystem;

const fs::path kSource = KESTRUNE_SOURCE_DIR;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// ---- file blocks of the README ----------------------------------------

// A file block is a line "`examples/PATH`:" followed, after blank lines at
// most, by a fenced block; the block's lines are the file.
struct ShownFile {
    std::string path;
    std::string text;
    int line;  // of the marker
};

struct Shown {
    std::vector<ShownFile> files;
    std::vector<std::string> errors;
};

// Blocks in these languages show configuration, which the README may show
// only as an example file.
bool is_file_language(const std::string& info) {
    return info == "json" || info == "yaml" || info == "ini";
}

Shown shown_files(const std::string& readme) {
    Shown shown;
    std::istringstream in(readme);
    std::string line;
    int number = 0;
    std::string pending;  // path of a marker still waiting for its block
    int pending_line = 0;
    bool in_block = false;
    ShownFile current;
    while (std::getline(in, line)) {
        ++number;
        const bool fence = line.rfind("```", 0) == 0;
        if (in_block) {
            if (fence) {
                in_block = false;
                if (!current.path.empty()) shown.files.push_back(current);
            } else {
                current.text += line + "\n";
            }
            continue;
        }
        if (fence) {
            const std::string info = line.substr(3);
            in_block = true;
            current = ShownFile{pending, "", pending_line};
            if (pending.empty() && is_file_language(info)) {
                shown.errors.push_back("line " + std::to_string(number) + ": a " + info +
                                       " block without a file marker");
            }
            pending.clear();
            continue;
        }
        if (line.size() > 4 && line.rfind("`examples/", 0) == 0 &&
            line.compare(line.size() - 2, 2, "`:") == 0) {
            if (!pending.empty()) {
                shown.errors.push_back("line " + std::to_string(pending_line) + ": marker of " +
                                       pending + " without a block");
            }
            pending = line.substr(1, line.size() - 3);
            pending_line = number;
            continue;
        }
        if (!pending.empty() && !line.empty()) {
            shown.errors.push_back("line " + std::to_string(pending_line) + ": marker of " +
                                   pending + " without a block");
            pending.clear();
        }
    }
    if (in_block) shown.errors.push_back("the README ends inside a fenced block");
    if (!pending.empty()) {
        shown.errors.push_back("line " + std::to_string(pending_line) + ": marker of " + pending +
                               " without a block");
    }
    return shown;
}

TEST(ReadmeFileBlocks, MarkersAndUnmarkedConfigurationAreFound) {
    const std::string text =
        "Intro\n\n"
        "`examples/a/settings.json`:\n\n"
        "```json\n{\n  \"x\": 1\n}\n```\n\n"
        "```yaml\nAI: {}\n```\n\n"
        "`examples/b/ini/1.ini`:\n"
        "some prose instead of a block\n\n"
        "```\nscripts/run\n```\n"
        "`examples/c/x.yaml`:\n";
    const Shown shown = shown_files(text);
    ASSERT_EQ(shown.files.size(), 1u);
    EXPECT_EQ(shown.files[0].path, "examples/a/settings.json");
    EXPECT_EQ(shown.files[0].text, "{\n  \"x\": 1\n}\n");
    EXPECT_EQ(shown.files[0].line, 3);
    EXPECT_EQ(shown.errors, (std::vector<std::string>{
                                "line 11: a yaml block without a file marker",
                                "line 15: marker of examples/b/ini/1.ini without a block",
                                "line 21: marker of examples/c/x.yaml without a block",
                            }));
}

TEST(ReadmeFileBlocks, EachIsTheExampleFileItNames) {
    const Shown shown = shown_files(read_file(kSource / "README.md"));
    EXPECT_EQ(shown.errors, std::vector<std::string>());
    ASSERT_FALSE(shown.files.empty()) << "the README shows no example file";
    for (const ShownFile& f : shown.files) {
        SCOPED_TRACE("README line " + std::to_string(f.line) + ": " + f.path);
        const fs::path path = kSource / f.path;
        ASSERT_TRUE(f.path.find("..") == std::string::npos);
        ASSERT_TRUE(fs::is_regular_file(path)) << "no such example file";
        EXPECT_EQ(f.text, read_file(path));
    }
}

TEST(ReadmeFileBlocks, EveryExampleFileIsShown) {
    std::set<std::string> shown;
    for (const ShownFile& f : shown_files(read_file(kSource / "README.md")).files) {
        shown.insert(f.path);
    }
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(kSource / "examples")) {
        if (!entry.is_regular_file()) continue;
        ++files;
        const std::string path = fs::relative(entry.path(), kSource).generic_string();
        EXPECT_EQ(shown.count(path), 1u) << path << " is not shown in the README";
    }
    EXPECT_GT(files, 0);
}

// ---- the example folders through the driver ----------------------------

// The unit's registers in one cycle; every register not listed reads 0.
// Cell n's status word is register 5336 + 5 (n - 1).
constexpr int status_word(int cell) { return 5336 + 5 * (cell - 1); }

const std::map<int, uint16_t> kUnit{
    {60,               26    }, // ambient temperature, whole degrees
    {190,              5380  }, // bus voltage, low half (high half 189 is 0)
    {191,              1250  }, // bus current, hundredths
    {192,              95    }, // state of charge
    {206,              186   }, // remaining capacity
    {status_word(17),  0x0002}, // offline
    {status_word(101), 0x0200}, // voltage low warning
    {status_word(202), 0x0040}, // temperature high warning
    {status_word(254), 0x0800}, // internal resistance low warning
};

uint16_t unit(int reg) {
    const auto it = kUnit.find(reg);
    return it == kUnit.end() ? 0 : it->second;
}

// The host calls of a poll cycle around the mode's threshold calls.
std::vector<std::string> cycle_calls(const std::vector<std::string>& threshold_calls) {
    std::vector<std::string> calls = test::kPollStartCalls;
    calls.push_back("SendSP(5156, 2801, false)");
    calls.push_back("Reset()");
    calls.insert(calls.end(), threshold_calls.begin(), threshold_calls.end());
    calls.push_back("DoBatchCheckThreshold(0)");
    calls.push_back("SaveDeviceHistory(2801)");
    return calls;
}

// Lines from the first "test ini/yaml:" line to the "parse ini/yaml
// filename:" line.
std::vector<std::string> search_lines(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("test ini/yaml:", 0) == 0 ||
            line.rfind("parse ini/yaml filename:", 0) == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

bool has_line(const std::string& out, const std::string& line) {
    return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

using AiMap = std::map<std::string, std::pair<std::string, std::string>>;
using TextMap = std::map<std::string, std::string>;

// A device of data id 1, as the host program makes it, with the example
// folder as its working directory.
class Example : public ::testing::Test {
protected:
    void TearDown() override {
        if (!old_dir_.empty()) fs::current_path(old_dir_);
    }

    // InitSetting with the folder's settings (and alarm levels, as the host
    // holds them); returns what the driver wrote.
    std::string init(const std::string& name) {
        const fs::path folder = kSource / "examples" / name;
        old_dir_ = fs::current_path();
        fs::current_path(folder);
        d->data_id = 1;
        if (fs::exists("alarm-levels.json")) {
            const Json::Value levels = test::parse_json(read_file("alarm-levels.json"));
            for (const std::string& id : levels.getMemberNames()) {
                d->alarm_level_map[id] = levels[id]["level"].asInt();
                d->alarm_value_map[id] = levels[id]["value"].asFloat();
            }
        }
        const Json::Value settings = test::parse_json(read_file("settings.json"));
        const std::string out = test::stdout_of([&] { EXPECT_EQ(d->InitSetting(settings), 0); });
        EXPECT_EQ(d.host.lines(), std::vector<std::string>{"SPModbus::InitSetting()"});
        d.host.clear();
        return out;
    }

    // One poll cycle answered with kUnit (overridden by more); the host
    // calls it made.
    std::vector<std::string> cycle(const std::map<int, uint16_t>& more = {}) {
        d.host.clear();
        // A new cycle time, as a cycle one second later would bring.
        d->json_time = boost::posix_time::not_a_date_time;
        last_out_ = test::stdout_of([&] {
            d.run_cycle([&](int reg) {
                const auto it = more.find(reg);
                return it == more.end() ? unit(reg) : it->second;
            });
        });
        return d.host.lines();
    }

    // The first candidates of the search for data id 1, up to the one found.
    static std::vector<std::string> found_at(const std::string& word, std::size_t n) {
        std::vector<std::string> lines;
        const std::vector<std::string> all = test::candidates("1", word);
        for (std::size_t i = 0; i < n; ++i) lines.push_back("test ini/yaml:" + all[i]);
        lines.push_back("parse ini/yaml filename:" + all[n - 1]);
        return lines;
    }

    test::Device d;
    std::string last_out_;

private:
    fs::path old_dir_;
};

TEST_F(Example, Mode1ReportsTheConfiguredCellAlarmsAndAnalogSignals) {
    const std::string out = init("mode1");
    EXPECT_EQ(d->b_mode_, 1);
    EXPECT_EQ(out.rfind("InitSetting 1 b_mode_:1\n", 0), 0u) << out;
    // Seventh candidate: the mode word's folder, the device type's name.
    EXPECT_EQ(search_lines(out), found_at("ostrel", 7));
    EXPECT_EQ(d->ai_map, (AiMap{
                             {"5组设备-母线电压", {"AI0050100", "母线电压"}},
                             {"5组设备-母线电流", {"AI0050200", "母线电流"}},
                             {"5组设备-SOC",          {"AI0050300", "SOC"}         },
                             {"环境温度",            {"AI0000100", "环境温度"}},
    }));
    EXPECT_EQ(d->alarm_map, (TextMap{
                                {"Y-DUX-5 1#电池-掉线故障",      "AL-0001-01"},
                                {"Y-DUX-5 17#电池-掉线故障",     "AL-0017-01"},
                                {"Y-DUX-5 101#电池-电压低告警", "AL-0101-09"},
                                {"Y-DUX-5 202#电池-温度高告警", "AL-0202-06"},
                                {"Y-DUX-5 254#电池-内阻高告警", "AL-0254-10"},
    }));
    EXPECT_TRUE(has_line(out, "parse alarm:Y-DUX-5 17#电池-掉线故障 >> AL-0017-01")) << out;
    EXPECT_TRUE(has_line(out, "first:环境温度 second:AI0000100 name:环境温度")) << out;

    // Cell alarms in cell order, numbered; then the analog signals in name
    // order, under their ids with the fourth character 6 and the ninth 1.
    // Cell 254 raises its resistance low warning, not the configured high one.
    EXPECT_EQ(
        cycle(),
        cycle_calls({
            "CheckThresholdBool(2, AL-0001-01, AL-0001-01, Y-DUX-5 1#电池-掉线故障, Y-DUX-5 "
            "1#电池-掉线故障, false, 1)",
            "CheckThresholdBool(2, AL-0017-01, AL-0017-01, Y-DUX-5 17#电池-掉线故障, Y-DUX-5 "
            "17#电池-掉线故障, true, 2)",
            "CheckThresholdBool(2, AL-0101-09, AL-0101-09, Y-DUX-5 101#电池-电压低告警, Y-DUX-5 "
            "101#电池-电压低告警, true, 3)",
            "CheckThresholdBool(2, AL-0202-06, AL-0202-06, Y-DUX-5 202#电池-温度高告警, Y-DUX-5 "
            "202#电池-温度高告警, true, 4)",
            "CheckThresholdBool(2, AL-0254-10, AL-0254-10, Y-DUX-5 254#电池-内阻高告警, Y-DUX-5 "
            "254#电池-内阻高告警, false, 5)",
            "CheckThreshold(AI0650301, SOC, 95, 1)",
            "CheckThreshold(AI0650101, 母线电压, 538, 1)",
            "CheckThreshold(AI0650201, 母线电流, 12.5, 1)",
            "CheckThreshold(AI0600101, 环境温度, 26, 1)",
        }));
    EXPECT_EQ(last_out_, "rvSize is 0\n");
}

TEST_F(Example, Mode1IniFileNamedByDataIdIsFoundSecond) {
    const std::string out = init("mode1-ini");
    EXPECT_EQ(d->b_mode_, 1);
    EXPECT_EQ(search_lines(out), found_at("ostrel", 2));
    EXPECT_EQ(d->ai_map, (AiMap{
                             {"5组设备-SOC", {"AI0050300", "SOC"}         },
                             {"环境温度",   {"AI0000100", "环境温度"}},
    }));
    EXPECT_EQ(d->alarm_map, (TextMap{
                                {"Y-DUX-5 1#电池-掉线故障",      "AL-0001-01"},
                                {"Y-DUX-5 101#电池-电压低告警", "AL-0101-09"},
    }));
    // The INI reader writes no line of its own.
    EXPECT_EQ(out.find("parse alarm:"), std::string::npos) << out;
    EXPECT_EQ(out.find("before load"), std::string::npos) << out;

    EXPECT_EQ(cycle(),
              cycle_calls({
                  "CheckThresholdBool(2, AL-0001-01, AL-0001-01, Y-DUX-5 1#电池-掉线故障, "
                  "Y-DUX-5 1#电池-掉线故障, false, 1)",
                  "CheckThresholdBool(2, AL-0101-09, AL-0101-09, Y-DUX-5 101#电池-电压低告警, "
                  "Y-DUX-5 101#电池-电压低告警, true, 2)",
                  "CheckThreshold(AI0650301, SOC, 95, 1)",
                  "CheckThreshold(AI0600101, 环境温度, 26, 1)",
              }));
}

TEST_F(Example, Mode3ComparesMembersWithTheHostsThresholds) {
    const std::string out = init("mode3");
    EXPECT_EQ(d->b_mode_, 3);
    EXPECT_EQ(search_lines(out), found_at("caddrin", 7));
    EXPECT_EQ(d->alarm_map, (TextMap{
                                {"环境温度_high",           "AL-0060-H,upper"},
                                {"5组设备-SOC_low",          "AL-0192-L,lower"},
                                {"5组设备-剩余容量_low", "AL-0206-L,lower"},
    }));
    EXPECT_TRUE(d->ai_map.empty());
    EXPECT_EQ(d->alarm_code_map, (TextMap{
                                     {"AL-0060-H", "NM-0060;0060;1;"},
                                     {"AL-0192-L", "NM-0192;0192;1;"},
                                     {"AL-0206-L", "NM-0206;0206;1;"},
    }));
    EXPECT_EQ(d->alarm_name_map, (TextMap{
                                     {"AL-0060-H", "环境温度高"           },
                                     {"AL-0192-L", "5组设备-SOC低"         },
                                     {"AL-0206-L", "5组设备-剩余容量低"},
    }));
    EXPECT_TRUE(has_line(out,
                         "here 1\nhere 2\nhere AL-0060-H\n"
                         "caddrin:AL-0060-H:NM-0060;0060;1; level:2 value:25.5"))
        << out;
    EXPECT_TRUE(has_line(out, "caddrin:AL-0192-L:NM-0192;0192;1; level:1 value:20")) << out;

    // In rule-name order: SOC 95 is not below 20, capacity 186 is below 187,
    // 26 degrees is above 25.5. The message is the alarm code and the member.
    EXPECT_EQ(
        cycle(),
        cycle_calls({
            "CheckThresholdBool(1, AL-0192-L, AL-0192-L, 5组设备-SOC低, NM-0192;0192;1;95.0, "
            "false, 1)",
            "CheckThresholdBool(1, AL-0206-L, AL-0206-L, 5组设备-剩余容量低, "
            "NM-0206;0206;1;186.0, true, 1)",
            "CheckThresholdBool(2, AL-0060-H, AL-0060-H, 环境温度高, NM-0060;0060;1;26.0, true, "
            "1)",
        }));
    EXPECT_TRUE(has_line(last_out_,
                         "dataName:环境温度 alarmId:AL-0060-H alarmComp:upper level:2 "
                         "realvalue:26.0 vs 25.5"))
        << last_out_;
}

TEST_F(Example, Mode5RaisesAtItsLimitsAndClearsAtTheRecoveryLimits) {
    const std::string out = init("mode5");
    EXPECT_EQ(d->b_mode_, 5);
    // Read, but nothing of the rule file is kept in mode 5.
    EXPECT_EQ(search_lines(out), found_at("ostrel", 7));
    EXPECT_TRUE(d->ai_map.empty());
    EXPECT_TRUE(d->alarm_map.empty());
    EXPECT_EQ(d->up_limit_map, (LimitMap{
                                   {"环境温度", LimitEntry("0060-001", 26.0f, 25.0f, false, 2)},
    }));
    EXPECT_EQ(d->low_limit_map,
              (LimitMap{
                  {"5组设备-剩余容量", LimitEntry("0206-003", 186.0f, 188.0f, false, 1)},
    }));
    EXPECT_TRUE(d->up2_limit_map.empty());
    EXPECT_TRUE(d->low2_limit_map.empty());

    // Upper limits first, then lower ones; reported every cycle.
    EXPECT_EQ(cycle(), cycle_calls({
                           "CheckThresholdBool(2, 环境温度, 0060-001, 26, "
                           "当前值26高于阈值:26, true, 1)",
                           "CheckThresholdBool(1, 5组设备-剩余容量, 0206-003, 186, "
                           "当前值186低于阈值:186, true, 1)",
                       }));
    // 25 and 187: the temperature recovers, the capacity is not yet back.
    EXPECT_EQ(cycle({
                  {60,  25 },
                  {206, 187}
    }),
              cycle_calls({
                  "CheckThresholdBool(2, 环境温度, 0060-001, 25, , false, 1)",
                  "CheckThresholdBool(1, 5组设备-剩余容量, 0206-003, 187, "
                  "当前值187低于阈值:186, true, 1)",
              }));
    EXPECT_EQ(cycle({
                  {60,  25 },
                  {206, 188}
    }),
              cycle_calls({
                  "CheckThresholdBool(2, 环境温度, 0060-001, 25, , false, 1)",
                  "CheckThresholdBool(1, 5组设备-剩余容量, 0206-003, 188, , false, 1)",
              }));
}

}  // namespace
