// How the host program ends: an exit status that tells whether all it was
// asked for was done (the cycles read, the writes confirmed, the output
// written), a last line that says what was not, and a clear message for
// every file it cannot use.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_process.h"
#include "standin/line/simulated_unit.h"

namespace {

using namespace std::chrono_literals;
using test::HostProcess;
using test::TempDir;

// Options common to the runs on the simulated unit come first and the caller's follow. The short
// timeout keeps runs with silent replies quick.
std::vector<std::string> simulated(std::vector<std::string> more) {
    std::vector<std::string> args{"--plugin", KESTRUNE_PLUGIN_PATH, "--simulate", "--timeout",
                                  "300"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

struct ExitCase {
    const char* name;
    std::vector<std::string> args;  // "{dir}" stands for a fresh directory
    const char* stop_after;         // output to wait for before a SIGTERM; nullptr: none
    int status;
    const char* summary;
    const char* err;             // all of standard error: the last line of a run not done
    const char* line = nullptr;  // a line the run prints on the way
};

class HostExit : public testing::TestWithParam<ExitCase> {};

TEST_P(HostExit, StatusSaysWhetherAllThatWasAskedForWasDone) {
    const ExitCase& c = GetParam();
    TempDir dir;
    std::vector<std::string> args = c.args;
    for (std::string& a : args) {
        const std::size_t at = a.find("{dir}");
        if (at != std::string::npos) a.replace(at, 5, dir.path());
    }
    HostProcess host(simulated(args));
    if (c.stop_after != nullptr) {
        ASSERT_TRUE(host.wait_for(c.stop_after, 30s)) << host.out() << host.err();
        host.send(SIGTERM);
    }
    EXPECT_EQ(host.finish(60s), c.status) << host.out() << host.err();
    EXPECT_NE(host.out().find(std::string(c.summary) + "\n"), std::string::npos) << host.out();
    EXPECT_EQ(host.err(), c.err);
    if (c.line != nullptr) {
        EXPECT_NE(host.out().find(std::string("\n") + c.line + "\n"), std::string::npos)
            << host.out();
    }
}

// An interval of ten minutes: only the signal can end the pause.
INSTANTIATE_TEST_SUITE_P(
    Runs, HostExit,
    testing::Values(
        ExitCase{
            "AllCompleted",
            {"--cycles", "2", "--interval", "0"},
            nullptr,
            0,
            "stopped after 2 cycles, 2 completed",
            ""
},
        ExitCase{"SomeCompleted",
                 {"--cycles", "3", "--interval", "0", "--sim-fault", "silent,read=1,cycles=2"},
                 nullptr,
                 3,
                 "stopped after 3 cycles, 2 completed",
                 "kestrune-host: 2 of 3 cycles completed\n"},
        ExitCase{"NoneCompleted",
                 {"--cycles", "2", "--interval", "0", "--sim-fault", "silent"},
                 nullptr,
                 3,
                 "stopped after 2 cycles, 0 completed",
                 "kestrune-host: 0 of 2 cycles completed\n"},
        ExitCase{"SignalBeforeTheCyclesAskedFor",
                 {"--cycles", "5", "--interval", "600000"},
                 "cycle 1 at",
                 3,
                 "stopped after 1 cycles, 1 completed",
                 "kestrune-host: 1 of 5 cycles completed\n"},
        ExitCase{"SignalWithoutCyclesAfterOneCompleted",
                 {"--interval", "600000"},
                 "cycle 1 at",
                 0,
                 "stopped after 1 cycles, 1 completed",
                 ""},
        ExitCase{"SignalWithoutCyclesBeforeAnyCompleted",
                 {"--interval", "600000", "--sim-fault", "silent"},
                 "cycle 1 incomplete",
                 3,
                 "stopped after 1 cycles, 0 completed",
                 "kestrune-host: stopped before any cycle completed\n"}),
    [](const testing::TestParamInfo<ExitCase>& i) { return std::string(i.param.name); });

// Every cycle completes in these unless a case says otherwise: what is
// missing is the write, and the status says so.
INSTANTIATE_TEST_SUITE_P(
    Writes, HostExit,
    testing::Values(
        ExitCase{
            "AllDone",
            {"--cycles", "2", "--interval", "0", "--write", "5334=3311", "--write-regs",
              "5339=3312,2600", "--output", "{dir}/o.json"},
            nullptr,
            0,
            "stopped after 2 cycles, 2 completed",
            "",
            "write 210 register 5339 = 3312,2600: write_result 1 (confirmed)"
},
        ExitCase{"RefusedByTheEcho",
                 {"--cycles", "2", "--interval", "0", "--write", "5334=3311", "--sim-fault",
                  "echo-value"},
                 nullptr,
                 3,
                 "stopped after 2 cycles, 2 completed",
                 "kestrune-host: write 206 register 5334 not confirmed (refused)\n",
                 "write 206 register 5334 = 3311: write_result 3 (refused)"},
        // The unit holds no register 7000.
        ExitCase{
            "RefusedWithAnException",
            {"--cycles", "1", "--write", "7000=1"},
            nullptr,
            3,
            "stopped after 1 cycles, 1 completed",
            "kestrune-host: write 206 register 7000 not confirmed (exception 2, illegal data "
            "address)\n",
            "write 206 register 7000 = 1: write_result -1 (exception 2, illegal data address)"},
        ExitCase{
            "AnsweredWithSlaveDeviceFailure",
            {"--cycles", "1", "--write-regs", "5339=3312,2600", "--sim-fault", "exception,writes"},
            nullptr,
            3,
            "stopped after 1 cycles, 1 completed",
            "kestrune-host: write 210 register 5339 not confirmed (exception 4, slave device "
            "failure)\n",
            "write 210 register 5339 = 3312,2600: write_result -1 (exception 4, slave device "
            "failure)"},
        ExitCase{"Unanswered",
                 {"--cycles", "1", "--write", "5334=3311", "--sim-fault", "silent,writes"},
                 nullptr,
                 3,
                 "stopped after 1 cycles, 1 completed",
                 "kestrune-host: write 206 register 5334 not confirmed (Connection timed out)\n",
                 "write 206 register 5334 = 3311: write_result -1 (Connection timed out)"},
        ExitCase{"EchoedForAnotherRegister",
                 {"--cycles", "1", "--write", "5334=3311", "--sim-fault", "echo-address"},
                 nullptr,
                 3,
                 "stopped after 1 cycles, 1 completed",
                 "kestrune-host: write 206 register 5334 not confirmed (reply names register 5335, "
                 "not 5334)\n",
                 "write 206 register 5334 = 3311: write_result -1 (reply names register 5335, not "
                 "5334)"},
        ExitCase{"DueAfterTheLastCycle",
                 {"--cycles", "1", "--write", "5334=3311", "--write-after", "2"},
                 nullptr,
                 3,
                 "stopped after 1 cycles, 1 completed",
                 "kestrune-host: write 206 register 5334 not sent (due after cycle 2)\n"},
        ExitCase{"SignalBeforeItWasDue",
                 {"--interval", "600000", "--write", "5334=3311", "--write-after", "2"},
                 "cycle 1 at",
                 3,
                 "stopped after 1 cycles, 1 completed",
                 "kestrune-host: write 206 register 5334 not sent (due after cycle 2)\n"},
        ExitCase{"CyclesAndAWriteMissing",
                 {"--cycles", "3", "--interval", "0", "--write", "5334=3311", "--sim-fault",
                  "echo-value", "--sim-fault", "silent,read=1,cycles=2"},
                 nullptr,
                 3,
                 "stopped after 3 cycles, 2 completed",
                 "kestrune-host: 2 of 3 cycles completed; write 206 register 5334 not confirmed "
                 "(refused)\n",
                 "cycle 2 incomplete after 0 completed reads: read 60 x1: Connection timed out"}),
    [](const testing::TestParamInfo<ExitCase>& i) { return std::string(i.param.name); });

// One unusable path and the message it must lead to. A null content and an empty one differ: the
// first writes nothing, the second creates a file of zero bytes.
struct BadFile {
    const char* name;
    const char* file;     // under the test's directory; "" for the directory itself
    const char* content;  // nullptr: not written (or made otherwise)
    const char* problem;  // what follows the file's name in the message
};

// The same kinds of bad file, each given as settings and as alarm levels.
const BadFile kBadFiles[] = {
    {"Missing",            "none.json",  nullptr,             ": No such file or directory"          },
    {"Empty",              "empty.json", "",                  " is empty; it must hold a JSON object"},
    {"OnlyBlanks",         "blank.json", " \n\t\n",           " is empty; it must hold a JSON object"},
    {"Directory",          "",           nullptr,             " is a directory, not a file"          },
    {"LinkLoop",           "loop.json",  nullptr,             ": Too many levels of symbolic links"  },
    {"NotJson",            "not.json",   "{\"appSetting\": ", " is not JSON: * Line 1, Column 16"    },
    {"Array",              "array.json", "[1, 2]",            " does not hold a JSON object"         },
    {"Text",               "text.json",  "\"{}\"",            " does not hold a JSON object"         },
    {"LongerThanTheLimit", "long.json",  nullptr,
     " is longer than 4194304 bytes (4 MiB), the most kestrune-host reads"                           },
 // Endless: without a limit it grows until the memory is gone.
    {"EndlessDevice",      "/dev/zero",  nullptr,
     " is longer than 4194304 bytes (4 MiB), the most kestrune-host reads"                           },
};

// A JSON object of exactly this many bytes.
std::string object_of_size(std::size_t bytes) { return "{" + std::string(bytes - 2, ' ') + "}"; }

std::string make_bad_file(const TempDir& dir, const BadFile& f) {
    const std::string name = f.file;
    if (name.empty()) return dir.path();
    if (name[0] == '/') return name;
    if (f.content != nullptr) return dir.write(name, f.content);
    if (name == "loop.json") std::filesystem::create_symlink(dir.file("loop.json"), dir.file(name));
    if (name == "long.json") dir.write(name, object_of_size(4194304 + 1));
    return dir.file(name);
}

TEST(HostProgramFiles, EveryBadFileIsNamedWithWhatIsWrongWithIt) {
    for (const char* option : {"--settings", "--alarm-levels"}) {
        // The message names the role of the file, so the same row gives a different text for each
        // option.
        const std::string what =
            std::string(option) == "--settings" ? "settings file" : "alarm levels file";
        for (const BadFile& f : kBadFiles) {
            // A new directory for each run: the link can not be created a second time where it
            // already exists.
            TempDir dir;
            const std::string path = make_bad_file(dir, f);
            // The cycle count bounds the run in case the file is accepted, so that such a failure
            // ends with a wrong status and not in a wait.
            HostProcess host(simulated({option, path, "--cycles", "1"}));
            // Status 1 stands for a start that was refused, apart from the 3 used for cycles that
            // did not complete.
            EXPECT_EQ(host.finish(30s), 1) << option << " " << f.name;
            const std::string err = host.err();
            // A problem that starts with a colon is the system's own error text and takes "cannot
            // read" in front. So Missing gives "cannot read settings file", the path and ": No
            // such file or directory", while Empty gives "settings file", the path and " is
            // empty".
            const bool reading = f.problem[0] == ':';
            const std::string want =
                "kestrune-host: " + (reading ? "cannot read " : std::string()) + what + " " + path +
                f.problem;
            // Only the beginning is compared, because the JSON parser's explanation goes on after
            // the position.
            EXPECT_EQ(err.rfind(want, 0), 0u) << option << " " << f.name << ": " << err;
            // "Success" is the system's text for error number 0 and would mean that the message
            // was built from an error code that was not set.
            EXPECT_EQ(err.find("Success"), std::string::npos) << option << " " << f.name;
            // The file must be refused before the first cycle, not after it.
            EXPECT_EQ(host.out().find("cycle 1"), std::string::npos) << option << " " << f.name;
        }
    }
}

TEST(HostProgramFiles, FilesUpToTheLimitAreRead) {
    TempDir dir;
    const std::string path = dir.write("big.json", object_of_size(4194304));
    for (const char* option : {"--settings", "--alarm-levels"}) {
        HostProcess host(simulated({option, path, "--cycles", "1"}));
        EXPECT_EQ(host.finish(30s), 0) << option << ": " << host.err();
    }
}

struct OutputCase {
    const char* name;
    const char* file;     // under the test's directory
    const char* problem;  // what follows "kestrune-host: " and the path, or precedes it
};

TEST(HostProgramFiles, OutputThatCannotBeWrittenIsRefusedBeforePolling) {
    std::vector<OutputCase> cases = {
        {"MissingFolder",      "none/o.json", "cannot write output {}: No such file or directory"},
        {"FolderIsAFile",      "file/o.json", "cannot write output {}: Not a directory"          },
        {"OutputIsADirectory", "sub",         "output {} is a directory, not a file"             },
    };
    // Root writes into any folder, whatever its mode bits.
    if (geteuid() != 0) {
        cases.push_back({"FolderWithoutWritePermission", "locked/o.json",
                         "cannot write output {}: Permission denied"});
    }
    for (const OutputCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write("file", "x");
        std::filesystem::create_directories(dir.file("sub"));
        std::filesystem::create_directories(dir.file("locked"));
        ASSERT_EQ(chmod(dir.file("locked").c_str(), 0555), 0);
        const std::string path = dir.file(c.file);
        std::string want = std::string("kestrune-host: ") + c.problem + "\n";
        want.replace(want.find("{}"), 2, path);
        HostProcess host(simulated({"--output", path, "--cycles", "1"}));
        EXPECT_EQ(host.finish(30s), 1);
        EXPECT_EQ(host.err(), want);
        EXPECT_EQ(host.out().find("polling "), std::string::npos) << host.out();
    }
}

TEST(HostProgramFiles, OutputIsReplacedWholeAndLeavesNothingBeside) {
    TempDir dir;
    const std::string path = dir.file("out/o.json");
    std::filesystem::create_directories(dir.file("out"));
    dir.write("out/o.json", "old");
    HostProcess host(simulated({"--output", path, "--cycles", "2", "--interval", "0"}));
    ASSERT_EQ(host.finish(30s), 0) << host.err();
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.file("out"))) {
        names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"o.json"});
    EXPECT_EQ(test::read_file(path).rfind("{\"", 0), 0u);
}

// The folder goes while the unit keeps back the first reply of cycle 2:
// cycle 1's object was written, cycles 2 and 3 find no folder.
TEST(HostProgramFiles, OutputThatFailsDuringTheRunIsToldOnceAndCounted) {
    TempDir dir;
    standin::SimulatedUnit::Options sim;
    sim.link = dir.file("ttyBATTERY");
    standin::SimulatedUnit unit(sim);
    unit.hold_cycle(2);
    std::filesystem::create_directories(dir.file("out"));
    const std::string output = dir.file("out/o.json");
    // A response timeout far past the test's own steps.
    HostProcess host({"--plugin", KESTRUNE_PLUGIN_PATH, "--device", sim.link, "--timeout", "20000",
                      "--cycles", "3", "--interval", "0", "--output", output});
    ASSERT_TRUE(unit.wait_held(30s)) << host.out() << host.err();
    EXPECT_TRUE(std::filesystem::exists(output));
    std::filesystem::remove_all(dir.file("out"));
    unit.release();

    EXPECT_EQ(host.finish(60s), 3) << host.out() << host.err();
    EXPECT_EQ(host.err(),
              "kestrune-host: output " + output + " not written after 2 of 3 completed cycles\n");
    std::vector<std::string> told;
    for (const std::string& l : test::lines_of(host.out())) {
        if (l.find(": output ") != std::string::npos) told.push_back(l);
    }
    ASSERT_EQ(told.size(), 1u) << host.out();
    const std::string head = "cycle 2: output " + output + " not written: cannot create " + output +
                             ".tmp." + std::to_string(host.pid()) + ": ";
    EXPECT_EQ(told[0], head + "No such file or directory");
    EXPECT_NE(host.out().find("\nstopped after 3 cycles, 3 completed\n"), std::string::npos);
}

TEST(HostProgramFiles, AFileWithoutReadPermissionSaysSo) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "running as root, which reads a file whatever its mode bits";
    }
    TempDir dir;
    const std::string path = dir.write("secret.json", "{}");
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    HostProcess host(simulated({"--settings", path, "--cycles", "1"}));
    EXPECT_EQ(host.finish(30s), 1);
    EXPECT_EQ(host.err(),
              "kestrune-host: cannot read settings file " + path + ": Permission denied\n");
}

TEST(HostProgramFiles, AlarmLevelEntriesThatAreNotALevelAndAValueAreRefused) {
    const struct {
        const char* content;
        const char* problem;
    } cases[] = {
        {R"({"A1": 3})",                                 R"(wants {"level": integer, "value": number})"            },
        {R"({"A1": {"value": 2}})",                      R"("level" must be an integer in -2147483648..2147483647)"},
        {R"({"A1": {"level": 1.5, "value": 2}})",
         R"("level" must be an integer in -2147483648..2147483647)"                                                },
        {R"({"A1": {"level": 2147483648, "value": 2}})",
         R"("level" must be an integer in -2147483648..2147483647)"                                                },
        {R"({"A1": {"level": true, "value": 2}})",
         R"("level" must be an integer in -2147483648..2147483647)"                                                },
        {R"({"A1": {"level": 1}})",                      R"("value" must be a number)"                             },
        {R"({"A1": {"level": 1, "value": "2"}})",        R"("value" must be a number)"                             },
        {R"({"A1": {"level": 1, "value": 1e39}})",
         R"("value" is beyond the range of a 32-bit float)"                                                        },
    };
    TempDir dir;
    const std::string path = dir.file("levels.json");
    for (const auto& c : cases) {
        dir.write("levels.json", c.content);
        HostProcess host(simulated({"--alarm-levels", path, "--cycles", "1"}));
        EXPECT_EQ(host.finish(30s), 1) << c.content;
        EXPECT_EQ(host.err(), "kestrune-host: alarm levels file " + path +
                                  ", alarm \"A1\": " + c.problem + "\n")
            << c.content;
    }
}

}  // namespace
