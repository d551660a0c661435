// The host program as a user runs it: the real executable with the built
// plug-in, polling the simulated unit, writing registers, failing clearly.
#include <signal.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/kestrune_5_data.h"
#include "host_expect.h"
#include "host_process.h"

namespace {

using namespace std::chrono_literals;
using test::HostProcess;
using test::TempDir;

// Serves both as the place of settings.json and as the --workdir of the runs. The rule file is
// opened as ./ini/kestrune_5.ini, relative to the working directory, so the two have to be given
// together.
const std::string kExamples = std::string(KESTRUNE_SOURCE_DIR) + "/examples/mode1";

// The shared options come first and the caller's follow in their own order. No --cycles is given
// here, so a caller that wants the run to end by itself has to pass it.
std::vector<std::string> simulated(std::vector<std::string> more) {
    std::vector<std::string> args{"--plugin", KESTRUNE_PLUGIN_PATH, "--simulate", "--timeout",
                                  "300"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Built from the driver's own register plan, in plan order, so the expected reads follow a change
// to the plan. A block with start 60 and count 1 becomes "60, 1", the form in which
// JournalCycle::reads holds a read.
std::vector<std::string> plan_reads() {
    std::vector<std::string> reads;
    for (const auto& b : kestrune_5_layout::kRegisterPlan) {
        reads.push_back(std::to_string(b.start) + ", " + std::to_string(b.count));
    }
    return reads;
}

int count_of(const std::vector<std::string>& lines, const std::string& head) {
    int n = 0;
    // rfind with position 0 matches at the start of the line only. The bracket in a head matters:
    // "modbus_write_register(" does not count a "modbus_write_registers(" line.
    for (const std::string& l : lines) n += l.rfind(head, 0) == 0 ? 1 : 0;
    return n;
}

// Checks one run at three places: the screen, the journal and the object file. The journal's image
// links them: it is compared with what the unit held in that cycle, and then the published object
// is compared with the image.
TEST(HostProgram, ThreeCyclesOfTheSimulatedUnitReachTheHostWhole) {
    TempDir dir;
    // Cycles a second apart end in different seconds, so each one rebuilds
    // the published object.
    HostProcess host(
        simulated({"--data-id", "1001", "--settings", kExamples + "/settings.json", "--workdir",
                   kExamples, "--cycles", "3", "--interval", "1000", "--output",
                   dir.file("object.json"), "--journal", dir.file("journal.txt")}));
    // The journal and the object file are read only after the program has exited, so neither can
    // be caught half written. A failed run stops the test here, before its files are parsed.
    ASSERT_EQ(host.finish(60s), 0) << host.err();

    // The example rule file configures five cell alarms; the unit raises four.
    const std::regex cycle_line(
        "cycle [123] at \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d: 13 reads, image 2801 bytes, "
        "5 boolean threshold calls, 0 batch rules");
    int cycle_lines = 0;
    for (const std::string& l : test::lines_of(host.out())) {
        // The loose prefix picks the lines and the full pattern judges them, so a cycle reported
        // in another form, such as an incomplete one, fails instead of being passed over.
        if (l.rfind("cycle ", 0) == 0) {
            EXPECT_TRUE(std::regex_match(l, cycle_line)) << l;
            ++cycle_lines;
        }
    }
    // Without this count the loop above would pass on output that has no cycle lines at all.
    EXPECT_EQ(cycle_lines, 3);
    EXPECT_NE(host.out().find("stopped after 3 cycles, 3 completed\n"), std::string::npos);

    const auto cycles = test::journal_cycles(dir.file("journal.txt"));
    // Has to be fatal: the code below indexes cycles[0] to cycles[2].
    ASSERT_EQ(cycles.size(), 3u);
    // k counts from 1 like the unit's cycles, while the journal's vector counts from 0. The two
    // stay in step only because the journal starts with the unit's first cycle.
    for (unsigned k = 1; k <= 3; ++k) {
        const test::JournalCycle& c = cycles[k - 1];
        // Comparing vectors checks the order of the reads as well as their number and ranges.
        EXPECT_EQ(c.reads, plan_reads()) << "cycle " << k;
        ASSERT_EQ(c.history.size(), 1u) << "cycle " << k;
        const std::vector<unsigned char>& image = c.history[0];
        test::expect_image_of_cycle(image, k);
        // The image opens with the data id in native byte order, and memcpy reads it whatever the
        // alignment of the buffer. 1001 is the --data-id given above.
        uint32_t data_id = 0;
        std::memcpy(&data_id, image.data(), sizeof data_id);
        EXPECT_EQ(data_id, 1001u);
        EXPECT_EQ(count_of(c.lines, "SendSP(5156, 2801, false)"), 1);

        std::vector<std::string> alarms;
        for (const std::string& l : c.lines) {
            if (l.rfind("CheckThresholdBool(", 0) == 0) alarms.push_back(l);
        }
        // The last argument counts the calls within one cycle, 1 to 5, and starts again at 1 in
        // the next, since the same list is wanted for every k. The cell without an alarm is still
        // reported, with false.
        const std::vector<std::string> want{
            "CheckThresholdBool(2, AL-0001-01, AL-0001-01, Y-DUX-5 1#电池-掉线故障, Y-DUX-5 "
            "1#电池-掉线故障, false, 1)",
            "CheckThresholdBool(2, AL-0017-01, AL-0017-01, Y-DUX-5 17#电池-掉线故障, Y-DUX-5 "
            "17#电池-掉线故障, true, 2)",
            "CheckThresholdBool(2, AL-0101-09, AL-0101-09, Y-DUX-5 101#电池-电压低告警, Y-DUX-5 "
            "101#电池-电压低告警, true, 3)",
            "CheckThresholdBool(2, AL-0202-06, AL-0202-06, Y-DUX-5 202#电池-温度高告警, Y-DUX-5 "
            "202#电池-温度高告警, true, 4)",
            "CheckThresholdBool(2, AL-0254-10, AL-0254-10, Y-DUX-5 254#电池-内阻高告警, Y-DUX-5 "
            "254#电池-内阻高告警, true, 5)",
        };
        EXPECT_EQ(alarms, want) << "cycle " << k;
    }

    // The file is expected to hold the object of the last cycle, so it is compared with the third
    // image.
    const Json::Value object = test::parse_json(test::read_file(dir.file("object.json")));
    test::expect_object_of_image(object, cycles[2].history[0]);
}

// One set of simulated faults and everything it should change: the two reported results, the
// unit's registers, standard error and the exit status, which is 0 when err is empty and 3
// otherwise.
struct WriteCase {
    // Becomes part of the test's name, so it has to be unique and made of letters, digits and
    // underscores.
    const char* name;
    std::vector<std::string> faults;
    const char* result_one;   // write_result of --write as the program reports it
    const char* result_many;  // and of --write-regs
    // Whether the unit takes the written values. If false, cycle 2 has to show the unit's own
    // values in those registers.
    bool stored;
    const char* err;  // the program's last line, on standard error
};

class HostProgramWrites : public testing::TestWithParam<WriteCase> {};

// With two cycles and --write-after 1, both writes fall between the cycles: the journal lists them
// under the first, and the second shows what the unit really holds.
TEST_P(HostProgramWrites, ResultComesFromTheEchoAndTheNextCycleReadsTheUnit) {
    const WriteCase& c = GetParam();
    TempDir dir;
    std::vector<std::string> args{"--cycles",      "2",
                                  "--interval",    "1000",
                                  "--output",      dir.file("object.json"),
                                  "--journal",     dir.file("journal.txt"),
                                  "--write",       "5334=3311",
                                  "--write-regs",  "5339=3312,2600",
                                  "--write-after", "1"};
    for (const std::string& f : c.faults) {
        args.push_back("--sim-fault");
        args.push_back(f);
    }
    HostProcess host(simulated(args));
    // Every cycle completed: only the writes decide the status.
    ASSERT_EQ(host.finish(60s), c.err[0] == '\0' ? 0 : 3) << host.err();
    // Compares the whole of standard error, so any additional message fails too. When both writes
    // fail, they share one line, joined by "; ".
    EXPECT_EQ(host.err(), c.err);
    EXPECT_NE(host.out().find(std::string("write 206 register 5334 = 3311: write_result ") +
                              c.result_one + "\n"),
              std::string::npos)
        << host.out();
    EXPECT_NE(host.out().find(std::string("write 210 register 5339 = 3312,2600: write_result ") +
                              c.result_many + "\n"),
              std::string::npos)
        << host.out();

    const auto cycles = test::journal_cycles(dir.file("journal.txt"));
    ASSERT_EQ(cycles.size(), 2u);
    const std::vector<std::string>& after_first = cycles[0].lines;
    // Expected in every case, refused or not: the journal records that the call was made, not how
    // it ended.
    EXPECT_EQ(count_of(after_first, "modbus_write_register(5334, 3311)"), 1);
    // Two words in native order: 3312 = 0x0cf0, 2600 = 0x0a28.
    EXPECT_EQ(count_of(after_first, "modbus_write_registers(5339, 2) f00c280a"), 1);
    // The status is read through the default path, a 4-byte output.
    EXPECT_EQ(count_of(after_first, "DeviceIoControl(0, 0, 4, 4)"), 2);

    ASSERT_EQ(cycles[1].history.size(), 1u);
    // The multiple write starts at 5339 and carries two values, so 2600 lands in 5340. An empty
    // map asks for the image of cycle 2 with nothing replaced.
    const std::map<int, uint16_t> written =
        c.stored ? std::map<int, uint16_t>{{5334, 3311}, {5339, 3312}, {5340, 2600}}
                 : std::map<int, uint16_t>{};
    test::expect_image_of_cycle(cycles[1].history[0], 2, written);
    const Json::Value object = test::parse_json(test::read_file(dir.file("object.json")));
    test::expect_object_of_image(object, cycles[1].history[0]);
    // Follows the written values to the published names: 5334 and 5339 are the voltages of 1# and
    // 2#, expected through scaled with 1000, while 5340 is the SOH of 2# and is expected as the
    // plain 2600.
    if (c.stored) {
        EXPECT_EQ(object["Y-DUX-5 1#电池电压"].asDouble(), test::scaled(3311, 1000));
        EXPECT_EQ(object["Y-DUX-5 2#电池电压"].asDouble(), test::scaled(3312, 1000));
        EXPECT_EQ(object["Y-DUX-5 2#电池SOH"].asDouble(), 2600.0);
    }
}

// echo-value affects the single write and echo-count the multiple one, so one run covers both.
// echo-address alone shifts both replies by one register: 5335 for 5334 and 5340 for 5339.
INSTANTIATE_TEST_SUITE_P(
    Echoes, HostProgramWrites,
    testing::Values(
        WriteCase{
            "Confirmed", {},
             "1 (confirmed)", "1 (confirmed)", true, ""
},
        // The driver judges the value of a single write; the master refuses
        // a multiple write's reply of another count before the driver sees it.
        WriteCase{"EchoedOtherwise",
                  {"echo-value", "echo-count"},
                  "3 (refused)",
                  "-1 (reply names 3 registers, not 2)",
                  false,
                  "kestrune-host: write 206 register 5334 not confirmed (refused); write 210 "
                  "register 5339 not confirmed (reply names 3 registers, not 2)\n"},
        WriteCase{"EchoedForAnotherRegister",
                  {"echo-address"},
                  "-1 (reply names register 5335, not 5334)",
                  "-1 (reply names register 5340, not 5339)",
                  false,
                  "kestrune-host: write 206 register 5334 not confirmed (reply names register "
                  "5335, not 5334); write 210 register 5339 not confirmed (reply names register "
                  "5340, not 5339)\n"}),
    [](const testing::TestParamInfo<WriteCase>& i) { return std::string(i.param.name); });

// Status 2 stands for a command line that is refused, status 1 for a run whose options are
// accepted but whose plug-in, device, rule file or directory cannot be used.
TEST(HostProgram, FailuresSayWhatWentWrongAndExitNonZero) {
    TempDir dir;
    // A key twice in one section: the INI reader refuses the file.
    dir.write("rules/ini/kestrune_5.ini", "[AI]\nx = a,b\n[ALARM]\nk = 1\nk = 2\n");
    struct Case {
        std::string what;
        std::vector<std::string> args;
        int exit_code;
        std::string error_part;
        std::string also;
    };
    std::vector<Case> cases;
    // Takes the arguments by value so that they can be moved into the case.
    auto add = [&](const std::string& what, std::vector<std::string> args, int exit_code,
                   const std::string& error_part, const std::string& also = "") {
        cases.push_back(Case{what, std::move(args), exit_code, error_part, also});
    };
    const std::string plugin = KESTRUNE_PLUGIN_PATH;
    const std::string standin = KESTRUNE_STANDIN_PATH;
    add("no plug-in", {"--simulate"}, 2, "no plug-in given");
    add("no line", {"--plugin", plugin}, 2, "give either --device PATH or --simulate");
    add("unknown option", simulated({"--speed", "9"}), 2, "unknown option --speed");
    add("bad number", simulated({"--cycles", "three"}), 2, "--cycles wants a number");
    // Names a device so that the demand for a line is met and the fault option is the one thing
    // left to refuse.
    add("fault without unit",
        {"--plugin", plugin, "--device", "/dev/null", "--sim-fault", "silent"}, 2,
        "--sim-fault needs --simulate");
    add("bad fault", simulated({"--sim-fault", "loud"}), 2,
        "--sim-fault: unknown fault kind \"loud\"");
    add("plug-in missing", {"--plugin", dir.file("nothing.so"), "--simulate"}, 1,
        "cannot load plug-in " + dir.file("nothing.so"));
    // This file exists, unlike the one in the case before, so the message has to be about the
    // entry point and not about loading.
    add("plug-in without entry", {"--plugin", standin, "--simulate"}, 1,
        "plug-in " + standin + " has no get_providers entry");
    // Bad settings and alarm levels files: host_exit_test.
    add("serial device missing", {"--plugin", plugin, "--device", dir.file("ttyNONE")}, 1,
        "serial device " + dir.file("ttyNONE") + ": No such file or directory");
    // The reader's own reason reaches the user.
    add("rule file refused", simulated({"--workdir", dir.file("rules")}), 1,
        "InitSetting failed: ./ini/kestrune_5.ini", "duplicate key name");
    add("working directory missing", simulated({"--workdir", dir.file("gone")}), 1,
        "working directory " + dir.file("gone") + " does not exist");
    // The checks in this loop are not fatal, so one failing case does not hide those after it;
    // c.what tells them apart.
    for (const Case& c : cases) {
        HostProcess host(c.args);
        EXPECT_EQ(host.finish(30s), c.exit_code) << c.what << "\n" << host.err();
        EXPECT_NE(host.err().find("kestrune-host: " + c.error_part), std::string::npos)
            << c.what << ": " << host.err();
        EXPECT_NE(host.err().find(c.also), std::string::npos) << c.what << ": " << host.err();
        // Each of these failures has to come before the first cycle is reported.
        EXPECT_EQ(host.out().find("cycle 1"), std::string::npos) << c.what;
    }
}

class HostProgramStop : public testing::TestWithParam<int> {};

// --cycles 0 sets no limit, and at 600000 the pause lasts ten minutes against the 30 seconds
// allowed for finishing.
TEST_P(HostProgramStop, SignalEndsPollingCleanlyAfterTheCurrentCycle) {
    // The interval is far longer than the test may take: only the signal
    // can end the pause.
    HostProcess host(simulated({"--cycles", "0", "--interval", "600000"}));
    // The signal may go out only once cycle 1 is reported; sent earlier, it could end the program
    // before the one completed cycle that the last check expects.
    ASSERT_TRUE(host.wait_for("cycle 1 at", 30s)) << host.out() << host.err();
    host.send(GetParam());
    EXPECT_EQ(host.finish(30s), 0) << host.err();
    EXPECT_NE(host.out().find("stopped after 1 cycles, 1 completed\n"), std::string::npos)
        << host.out();
}

INSTANTIATE_TEST_SUITE_P(Signals, HostProgramStop, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& i) {
                             // Every value other than SIGINT is named SIGTERM, so a further signal
                             // needs a name of its own here: test names must not repeat.
                             return std::string(i.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

TEST(HostProgram, WithoutOutputFileHeadlineSignalsArePrinted) {
    HostProcess host(simulated({"--cycles", "1"}));
    ASSERT_EQ(host.finish(30s), 0) << host.err();
    // Bus voltage 838.2 V published in whole volts, as the unit's first cycle holds it.
    EXPECT_NE(host.out().find("5组设备-母线电压 838"), std::string::npos) << host.out();
    // The blank after the name makes sure that the name ends there and something follows it. The
    // value itself is left open.
    EXPECT_NE(host.out().find("Y-DUX-5 1#电池电压 "), std::string::npos) << host.out();
}

TEST(HostProgram, HelpExplainsEveryOption) {
    HostProcess host({"--help"});
    // Help needs neither a plug-in nor a line, although other runs without them end with status 2.
    ASSERT_EQ(host.finish(30s), 0);
    for (const char* opt :
         {"--plugin",  "--data-id",  "--settings",   "--alarm-levels", "--workdir",
          "--device",  "--simulate", "--parity",     "--data-bits",    "--stop-bits",
          "--slave",   "--timeout",  "--cycles",     "--interval",     "--output",
          "--journal", "--write ",   "--write-regs", "--write-after",  "--sim-fault",
          "--help"}) {
        // The two blanks put in front find the option where it is listed, not where running text
        // mentions it. The blank after "--write " is needed because "--write-regs" would match
        // without it.
        EXPECT_NE(host.out().find(std::string("  ") + opt), std::string::npos) << opt;
    }
    // The line break in front ties each number to the start of a line, so a digit elsewhere in the
    // text does not count.
    for (const char* status : {"\n  0  ", "\n  1  ", "\n  2  ", "\n  3  "}) {
        EXPECT_NE(host.out().find(status), std::string::npos) << "exit status" << status;
    }
    // The most of a settings or alarm levels file that is read.
    EXPECT_NE(host.out().find(" 4 MiB (4194304 bytes)"), std::string::npos);
    for (const char* kind : {"echo-address", ",writes", "silent", "exception"}) {
        EXPECT_NE(host.out().find(kind), std::string::npos) << kind;
    }
}

}  // namespace
