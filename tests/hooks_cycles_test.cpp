// Whole poll cycles per alarm-standard mode, configured as a site would be:
// settings and a rule file through InitSetting, then the host calls of
// every cycle checked as one sequence.
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>

#include "tests/hook_probe.h"
#include "tests/rule_fixtures.h"

namespace {

// Registers of the published members these tests watch.
constexpr int kAmbientReg = 60;
// With 0 here and 5312 in the next register, the tests expect a bus voltage of 531: a tenth of the
// raw value without its fraction.
constexpr int kBusHighReg = 189;
constexpr int kBusLowReg = 190;
constexpr int kSocReg = 192;
// Bit 1 of this register decides the cell's offline alarm: 0x0002 and 0x0003 raise it, 0x0000 does
// not.
constexpr int kCell1StatusReg = 5332 + 4;

// For a line without a parenthesis find returns npos, and substr then yields the whole line.
std::string op_of(const std::string& line) { return line.substr(0, line.find('(')); }

struct Cycles : test::InScratchDir {
    test::HookDevice d;

    void SetUp() override {
        test::InScratchDir::SetUp();
        d.probe().rebuild = true;
        // The mode 1 rule file is named after this id, ini/1001.yaml.
        d->data_id = 1001;
        // init looks for this value, which shows that InitSetting hands the host's result back to
        // its caller.
        d.host.init_setting_result = 7;
    }

    // A failed ASSERT in here leaves this function but not the calling test, which goes on to
    // check b_mode_ itself.
    void init(const Json::Value& settings) {
        int result = 0;
        test::stdout_of([&] { result = d->InitSetting(settings); });
        ASSERT_EQ(result, 7);
    }

    // One poll cycle with the given registers (every other register holds
    // its own address); returns the host calls it made.
    std::vector<std::string> cycle(const std::map<int, uint16_t>& regs, std::size_t rules = 0) {
        // Records left by InitSetting or by the previous cycle would otherwise count towards this
        // one.
        d.host.clear();
        d.locked_calls.clear();
        d.unlocked_calls.clear();
        // The size set here shows up twice in the expectations: in DoBatchCheckThreshold(n) and in
        // the printed line "rvSize is n".
        d->rules.resize(rules);
        // These cycles come faster than one a second; the rebuild would
        // otherwise keep the first cycle's object.
        d->json_time = boost::posix_time::not_a_date_time;
        out = test::stdout_of([&] {
            d.run_cycle([&](int reg) {
                const auto it = regs.find(reg);
                return it == regs.end() ? test::pattern(reg) : it->second;
            });
        });
        return d.host.lines();
    }

    // The sequence of one cycle around the calls of the cell alarms and of
    // the hook; checks that exactly the hook's calls ran under the lock.
    std::vector<std::string> expect(const std::vector<std::string>& cell_alarms,
                                    const std::vector<std::string>& hook, std::size_t rules = 0,
                                    const std::string& log = "") {
        std::vector<std::string> v = test::kPollStartCalls;
        v.push_back("SendSP(5156, 2801, false)");
        v.push_back("Reset()");
        v.insert(v.end(), cell_alarms.begin(), cell_alarms.end());
        v.push_back("<GenJsonData>(unlocked)");
        v.insert(v.end(), hook.begin(), hook.end());
        v.push_back("DoBatchCheckThreshold(" + std::to_string(rules) + ")");
        v.push_back("SaveDeviceHistory(2801)");

        std::vector<std::string> locked, unlocked;
        for (const std::string& line : hook) locked.push_back(op_of(line));
        for (const std::string& line : v) {
            if (line[0] != '<') unlocked.push_back(op_of(line));
        }
        // Every call but the hook's runs without the lock.
        const auto hook_at = unlocked.end() - 2 - static_cast<std::ptrdiff_t>(hook.size());
        unlocked.erase(hook_at, hook_at + static_cast<std::ptrdiff_t>(hook.size()));
        EXPECT_EQ(d.locked_calls, locked);
        EXPECT_EQ(d.unlocked_calls, unlocked);
        EXPECT_EQ(out, log + "rvSize is " + std::to_string(rules) + "\n");
        return v;
    }

    // Standard output of the latest cycle. It is compared whole, so an additional print in the
    // device code fails these tests.
    std::string out;
};

// An AI rule holds an id and a display name. The steps expect threshold checks under a patched id
// whose fourth digit is 6 and ninth digit is 1: 1011001001 becomes 1016001011. The offline member
// has an AI rule too, but no threshold check is expected for it.
constexpr char kMode1Rules[] = R"(AI:
  5组设备-SOC: 1011001001,SOC
  5组设备-母线电压: 1012001002,母线电压
  "Y-DUX-5 1#电池-掉线故障": 1013001003,掉线
  环境温度: 1014001004,环境温度
ALARM:
  "Y-DUX-5 1#电池-掉线故障": A7
)";

TEST_F(Cycles, Mode1AnalogThresholdsAndChangeReports) {
    write_file("ini/1001.yaml", kMode1Rules);
    init(test::settings_with_mode(1));
    ASSERT_EQ(d->b_mode_, 1);

    // The host's change-report settings: the SOC's under its patched id
    // only, the ambient temperature's under its own id.
    TevVDevice::BAOSetting soc;
    // With a delta of 5 the SOC is reported at 50 (against 0), not at 53 (3 away from the reported
    // 50), and again at 56 (6 away). Had 53 become the new base, 56 would not be reported.
    soc.abs_on = true;
    soc.abs_delta = 5.0f;
    soc.pct = soc.period = 0.0f;
    soc.last_value = 0.0f;
    soc.last_time = 0;
    d->ao_settings["1016001011"] = soc;
    TevVDevice::BAOSetting ambient;
    // With a limit of 10 percent, 20 against the initial 20 is no change, 23 is 15 percent above
    // it and is reported, and the second 23 is compared with the one just reported.
    ambient.pct_on = true;
    ambient.pct = 10.0f;
    ambient.abs_delta = ambient.period = 0.0f;
    ambient.last_value = 20.0f;
    ambient.last_time = 0;
    d->ao_settings["1014001004"] = ambient;

    const std::string offline =
        "CheckThresholdBool(2, A7, A7, Y-DUX-5 1#电池-掉线故障, Y-DUX-5 1#电池-掉线故障, ";
    struct Step {
        uint16_t soc, ambient, status;
        std::size_t rules;
        std::vector<std::string> hook;
    } steps[] = {
        {50,
         20, 0x0002,
         0, {"CheckThreshold(1016001011, SOC, 50, 1)", "CheckAOReport(1011001001, 50)",
          "CheckThreshold(1016001012, 母线电压, 531, 1)",
          "CheckThreshold(1016001014, 环境温度, 20, 1)"}                                 },
        {53,
         23, 0x0000,
         2, {"CheckThreshold(1016001011, SOC, 53, 1)", "CheckThreshold(1016001012, 母线电压, 531, 1)",
          "CheckThreshold(1016001014, 环境温度, 23, 1)", "CheckAOReport(1014001004, 23)"}},
        {56,
         23, 0x0003,
         0, {"CheckThreshold(1016001011, SOC, 56, 1)", "CheckAOReport(1011001001, 56)",
          "CheckThreshold(1016001012, 母线电压, 531, 1)",
          "CheckThreshold(1016001014, 环境温度, 23, 1)"}                                 },
    };
    int n = 0;
    for (const Step& s : steps) {
        ++n;
        const auto calls = cycle(
            {
                {kSocReg,         s.soc    },
                {kAmbientReg,     s.ambient},
                {kBusHighReg,     0        },
                {kBusLowReg,      5312     },
                {kCell1StatusReg, s.status }
        },
            s.rules);
        const std::string bit = (s.status & 2) != 0 ? "true, 1)" : "false, 1)";
        EXPECT_EQ(calls, expect({offline + bit}, s.hook, s.rules)) << "cycle " << n;
        // The batch check has to leave the list empty, also in the second cycle, which starts with
        // two rules.
        EXPECT_TRUE(d->rules.empty());
    }
    // The last reported value is kept under the unpatched id, even though the settings were found
    // under the patched one, whose own entry stays at 0.
    EXPECT_EQ(d->ao_settings["1011001001"].last_value, 56.0f);
    EXPECT_EQ(d->ao_settings["1016001011"].last_value, 0.0f);
}

// The suffixes keep the keys distinct, so that one member can carry two rules; both keys resolve
// to 5组设备-SOC.
constexpr char kMode3Rules[] = R"([ALARM]
5组设备-SOC_high = A1,upper
5组设备-SOC_low = A2,lower
5组设备-母线电压 = A3,upper
Y-DUX-5 1#电池-掉线故障 = A4,equal
)";

// The mode is a string here and a number in the mode 5 settings, and both forms are accepted.
// NMAlarmID, ID and SignalNumber are joined into the code prefix, "7;11;1;" for A1.
constexpr char kMode3Settings[] = R"({
  "appSetting": {"b_mode": "3"},
  "thresholdSetting": {
    "A1": {"SignalName": "SOC高", "NMAlarmID": "7", "ID": "11", "SignalNumber": 1},
    "A2": {"SignalName": "SOC低", "NMAlarmID": "7", "ID": "12", "SignalNumber": 1},
    "A3": {"SignalName": "母线电压高", "NMAlarmID": "7", "ID": "13", "SignalNumber": 1}
  }
})";

TEST_F(Cycles, Mode3ComparisonRules) {
    write_file("ini/caddrin/kestrune_5.ini", kMode3Rules);
    // The host's levels and thresholds; A4 has none and is only logged.
    d->alarm_level_map = {
        {"A1", 1},
        {"A2", 2},
        {"A3", 3}
    };
    // Levels and thresholds are filled in before init, so the expected calls also depend on
    // InitSetting leaving these entries in place.
    d->alarm_value_map = {
        {"A1", 60.0f },
        {"A2", 40.0f },
        {"A3", 100.0f}
    };
    init(test::parse_json(kMode3Settings));
    ASSERT_EQ(d->b_mode_, 3);
    // The cell's alarm text as the JSON library's stream output writes it.
    std::ostringstream normal;
    normal << Json::Value("正常");
    const std::string normal_text = normal.str();

    // 50 lies between the two thresholds and meets neither rule, 65 is above 60, and 30 is below
    // 40.
    struct Step {
        uint16_t soc;
        bool high, low;
    } steps[] = {
        {50, false, false},
        {65, true,  false},
        {30, false, true },
    };
    int n = 0;
    for (const Step& s : steps) {
        ++n;
        // The cell status register is not given, so it holds its own address, 5336. Bit 1 of that
        // number is clear, and the cell therefore reads as normal.
        const auto calls = cycle({
            {kSocReg,     s.soc},
            {kBusHighReg, 0    },
            {kBusLowReg,  5312 }
        });
        // The SOC is held as a real and prints as 50.0, so it compares with its thresholds by
        // value; the bus voltage prints as 531, without a decimal point.
        const std::string v = std::to_string(s.soc) + ".0";
        const std::string log =
            "dataName:5组设备-SOC alarmId:A1 alarmComp:upper level:1 realvalue:" + v +
            " vs 60\n"
            "dataName:5组设备-SOC alarmId:A2 alarmComp:lower level:2 realvalue:" +
            v +
            " vs 40\n"
            "dataName:5组设备-母线电压 alarmId:A3 alarmComp:upper level:3 realvalue:531 vs 100\n"
            "dataName:Y-DUX-5 1#电池-掉线故障 alarmId:A4 alarmComp:equal level:0 realvalue:" +
            normal_text + " vs 0\n";
        EXPECT_EQ(calls,
                  expect({},
                         {
                             "CheckThresholdBool(1, A1, A1, SOC高, 7;11;1;" + v + ", " +
                                 (s.high ? "true" : "false") + ", 1)",
                             "CheckThresholdBool(2, A2, A2, SOC低, 7;12;1;" + v + ", " +
                                 (s.low ? "true" : "false") + ", 1)",
                             // The bus voltage is an integer: never above a real.
                             "CheckThresholdBool(3, A3, A3, 母线电压高, 7;13;1;531, false, 1)",
                         },
                         0, log))
            << "cycle " << n;
    }
    // A4 has no level: it gained zero entries in the host maps.
    EXPECT_EQ(d->alarm_level_map.at("A4"), 0);
    EXPECT_EQ(d->alarm_value_map.at("A4"), 0.0f);
}

// Limits may be strings or numbers. The expected calls append three digits to the configured ID:
// S001 for the SOC's Up limit, T002 for the ambient Up2 limit and S003 for the SOC's Low limit.
constexpr char kMode5Settings[] = R"({
  "appSetting": {"b_mode": 5},
  "thresholdSetting": {
    "m1": {"ID": "S", "SignalName": "5组设备-SOC",
           "UpValue": "50", "UpReconverValue": "45", "UpAlarmLevel": "2",
           "LowValue": "10", "LowReconverValue": "12", "LowAlarmLevel": "3"},
    "m2": {"ID": "T", "SignalName": "环境温度",
           "Up2Value": 30, "Up2ReconverValue": 25, "Up2AlarmLevel": 1}
  }
})";

TEST_F(Cycles, Mode5LimitTablesWithHysteresis) {
    const Json::Value settings = test::parse_json(kMode5Settings);
    init(settings);
    ASSERT_EQ(d->b_mode_, 5);

    // While the limit is active the call carries a message with the value and the limit. Otherwise
    // the message is empty, which leaves "49, , false" in the line.
    const auto soc_up = [](int v, bool on) {
        return "CheckThresholdBool(2, 5组设备-SOC, S001, " + std::to_string(v) + ", " +
               (on ? "当前值" + std::to_string(v) + "高于阈值:50, true" : ", false") + ", 1)";
    };
    const auto ambient_up2 = [](int v, bool on) {
        return "CheckThresholdBool(1, 环境温度, T002, " + std::to_string(v) + ", " +
               (on ? "当前值" + std::to_string(v) + "高于阈值:30, true" : ", false") + ", 1)";
    };
    const auto soc_low = [](int v, bool on) {
        return "CheckThresholdBool(3, 5组设备-SOC, S003, " + std::to_string(v) + ", " +
               (on ? "当前值" + std::to_string(v) + "低于阈值:10, true" : ", false") + ", 1)";
    };
    // A limit switches on when its value is reached and off at its recovery value. SOC 50 sets Up
    // and 45 clears it; 10 sets Low and 13 clears it, being past 12. Ambient 30 sets Up2, 26 keeps
    // it on since it is still above 25, 25 clears it and 31 sets it again.
    struct Step {
        uint16_t soc, ambient;
        bool up, up2, low;
    } steps[] = {
        {49, 20, false, false, false},
        {50, 30, true,  true,  false},
        {45, 26, false, true,  false},
        {10, 25, false, false, true },
        {13, 31, false, true,  false},
    };
    int n = 0;
    for (const Step& s : steps) {
        ++n;
        const auto calls = cycle({
            {kSocReg,     s.soc    },
            {kAmbientReg, s.ambient}
        });
        // All three limits are reported in each cycle, changed or not, with the ambient limit
        // standing between the two of the SOC.
        EXPECT_EQ(calls, expect({}, {soc_up(s.soc, s.up), ambient_up2(s.ambient, s.up2),
                                     soc_low(s.soc, s.low)}))
            << "cycle " << n;
    }

    // Settings read again start every entry inactive.
    init(settings);
    // Both values lie where an active upper limit would stay active: 47 between 45 and 50, 26
    // between 25 and 30. The ambient limit was active after 31, so its false here shows that the
    // state was reset.
    const auto calls = cycle({
        {kSocReg,     47},
        {kAmbientReg, 26}
    });
    EXPECT_EQ(calls, expect({}, {soc_up(47, false), ambient_up2(26, false), soc_low(47, false)}));
}

}  // namespace
