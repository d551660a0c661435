// The examples of alarm-standard modes 3 and 5 through the host program, as
// scripts/run runs them: their threshold calls, cycle by cycle, in the journal
// and on the screen.
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>

#include "host_process.h"
#include "standin/line/simulated_unit.h"

namespace {

using namespace std::chrono_literals;
using standin::SimulatedUnit;

const std::string kExamples = std::string(KESTRUNE_SOURCE_DIR) + "/examples/";
constexpr unsigned kCycles = 4;

// The example's threshold calls of each cycle, in the journal's order.
std::vector<std::vector<std::string>> run_example(const std::string& mode, std::string& out) {
    test::TempDir dir;
    const std::string folder = kExamples + mode;
    std::vector<std::string> args{"--plugin",   KESTRUNE_PLUGIN_PATH,
                                  "--simulate", "--timeout",
                                  "300",        "--settings",
                                  folder + "/settings.json",
                                  "--workdir",  folder,
                                  // A second apart: each cycle publishes its own object.
                                  "--interval", "1000",
                                  "--cycles",   std::to_string(kCycles),
                                  "--journal",  dir.file("journal.txt")};
    if (mode == "mode3") {
        args.push_back("--alarm-levels");
        args.push_back(folder + "/alarm-levels.json");
    }
    test::HostProcess host(args);
    EXPECT_EQ(host.finish(60s), 0) << host.err();
    out = host.out();
    std::vector<std::vector<std::string>> calls;
    for (const test::JournalCycle& c : test::journal_cycles(dir.file("journal.txt"))) {
        calls.emplace_back();
        for (const std::string& l : c.lines) {
            if (l.rfind("CheckThresholdBool(", 0) == 0) calls.back().push_back(l);
        }
    }
    return calls;
}

void expect_printed(const std::string& out, const std::vector<std::vector<std::string>>& want) {
    for (const auto& cycle : want) {
        for (const std::string& call : cycle) {
            EXPECT_NE(out.find("\n  " + call + "\n"), std::string::npos) << call;
        }
    }
}

// A member as the mode-3 message carries it: jsoncpp's stream output.
std::string json_text(double v) {
    std::ostringstream s;
    s << Json::Value(v);
    return s.str();
}

TEST(HostModes, Mode3ExampleComparesMembersWithTheHostsThresholdsFromTheFirstCycle) {
    std::string out;
    const auto calls = run_example("mode3", out);
    ASSERT_EQ(calls.size(), kCycles) << out;
    for (unsigned k = 1; k <= kCycles; ++k) {
        // All three members are reals: the comparison is the plain one.
        const double soc = SimulatedUnit::drifting_value(192, k);
        const double capacity = SimulatedUnit::drifting_value(206, k);
        const double ambient = SimulatedUnit::drifting_value(60, k);
        auto call = [](const char* level, const std::string& id, const std::string& name,
                       const std::string& code, double value, bool state) {
            return std::string("CheckThresholdBool(") + level + ", " + id + ", " + id + ", " +
                   name + ", " + code + json_text(value) + ", " + (state ? "true" : "false") +
                   ", 1)";
        };
        // In the byte order of the rule names.
        const std::vector<std::string> want{
            call("1", "AL-0192-L", "5组设备-SOC低", "NM-0192;0192;1;", soc, soc < 20),
            call("1", "AL-0206-L", "5组设备-剩余容量低", "NM-0206;0206;1;", capacity,
                 capacity < 187),
            call("2", "AL-0060-H", "环境温度高", "NM-0060;0060;1;", ambient, ambient > 25.5),
        };
        EXPECT_EQ(calls[k - 1], want) << "cycle " << k;
        expect_printed(out, {want});
    }
    // The example shows both outcomes at once: capacity 186 below 187 and
    // 26 degrees above 25.5 in the first cycle.
    EXPECT_NE(calls[0][1].find(", true, 1)"), std::string::npos) << calls[0][1];
    EXPECT_NE(calls[0][2].find(", true, 1)"), std::string::npos) << calls[0][2];
    EXPECT_NE(calls[1][2].find(", false, 1)"), std::string::npos) << calls[1][2];
}

TEST(HostModes, Mode5ExampleCrossesItsLimitsAndRecoversInTheFirstCycles) {
    std::string out;
    const auto calls = run_example("mode5", out);
    ASSERT_EQ(calls.size(), kCycles) << out;
    // Ambient 26, 25, 26, 25 against the upper limit 26, recovering at 25;
    // remaining capacity 186, 187, 188, 184 against the lower limit 186,
    // recovering at 188.
    const std::vector<std::vector<std::string>> want{
        {"CheckThresholdBool(2, 环境温度, 0060-001, 26, 当前值26高于阈值:26, true, 1)",
         "CheckThresholdBool(1, 5组设备-剩余容量, 0206-003, 186, 当前值186低于阈值:186, true, 1)"},
        {"CheckThresholdBool(2, 环境温度, 0060-001, 25, , false, 1)",
         "CheckThresholdBool(1, 5组设备-剩余容量, 0206-003, 187, 当前值187低于阈值:186, true, 1)"},
        {"CheckThresholdBool(2, 环境温度, 0060-001, 26, 当前值26高于阈值:26, true, 1)",
         "CheckThresholdBool(1, 5组设备-剩余容量, 0206-003, 188, , false, 1)"},
        {"CheckThresholdBool(2, 环境温度, 0060-001, 25, , false, 1)",
         "CheckThresholdBool(1, 5组设备-剩余容量, 0206-003, 184, 当前值184低于阈值:186, true, 1)"},
    };
    for (unsigned k = 1; k <= kCycles; ++k) {
        ASSERT_EQ(SimulatedUnit::drifting_value(60, k), k % 2 == 1 ? 26 : 25);
        EXPECT_EQ(calls[k - 1], want[k - 1]) << "cycle " << k;
    }
    expect_printed(out, want);
}

}  // namespace
