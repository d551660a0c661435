// How the host program ends: an exit status that tells whether the cycles
// asked for were read, and a clear message for every file it cannot use.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_process.h"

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

// One run of the program. The fields args and stop_after steer it, the last three are compared
// with what it leaves behind, and name becomes the end of the test's name.
struct ExitCase {
    const char* name;
    std::vector<std::string> args;
    const char* stop_after;  // output to wait for before a SIGTERM; nullptr: none
    // 0 if as many cycles completed as were asked for, or, without --cycles, if at least one
    // completed; otherwise 3. With a fault in cycle 2 of 3, two complete and the status is 3.
    int status;
    const char* summary;
    const char* err;
};

class HostExit : public testing::TestWithParam<ExitCase> {};

TEST_P(HostExit, StatusSaysWhetherTheCyclesWereRead) {
    const ExitCase& c = GetParam();
    HostProcess host(simulated(c.args));
    if (c.stop_after != nullptr) {
        // The signal must not go out before this text appears, or the number of cycles in the
        // summary would depend on timing. The assertion ends the test if the text does not come.
        ASSERT_TRUE(host.wait_for(c.stop_after, 30s)) << host.out() << host.err();
        host.send(SIGTERM);
    }
    // The outputs are compared after the process has ended, so that its last lines are included.
    EXPECT_EQ(host.finish(60s), c.status) << host.out() << host.err();
    // The line break ties the match to the end of the line, so trailing text after the summary
    // would fail.
    EXPECT_NE(host.out().find(std::string(c.summary) + "\n"), std::string::npos) << host.out();
    // Compared as a whole: a successful run must leave the error output empty.
    EXPECT_EQ(host.err(), c.err);
}

// An interval of ten minutes: only the signal can end the pause.
INSTANTIATE_TEST_SUITE_P(
    Runs, HostExit,
    testing::Values(
        ExitCase{"AllCompleted",
                 {"--cycles", "2", "--interval", "0"},
                 nullptr,
                 0,
                 "stopped after 2 cycles, 2 completed",
                 ""},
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
    {"Missing", "none.json", nullptr, ": No such file or directory"},
    {"Empty", "empty.json", "", " is empty; it must hold a JSON object"},
    {"OnlyBlanks", "blank.json", " \n\t\n", " is empty; it must hold a JSON object"},
    {"Directory", "", nullptr, " is a directory, not a file"},
    {"LinkLoop", "loop.json", nullptr, ": Too many levels of symbolic links"},
    {"NotJson", "not.json", "{\"appSetting\": ", " is not JSON: * Line 1, Column 16"},
    {"Array", "array.json", "[1, 2]", " does not hold a JSON object"},
    {"Text", "text.json", "\"{}\"", " does not hold a JSON object"},
};

// Creates what the row describes and returns its path. For the missing file nothing is created and
// just the path comes back.
std::string make_bad_file(const TempDir& dir, const BadFile& f) {
    const std::string name = f.file;
    if (name.empty()) return dir.path();
    if (f.content != nullptr) return dir.write(name, f.content);
    // Link and target are the same path, so following the link never reaches a file and opening it
    // fails with the error for too many links.
    if (name == "loop.json") std::filesystem::create_symlink(dir.file("loop.json"), dir.file(name));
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

TEST(HostProgramFiles, AFileWithoutReadPermissionSaysSo) {
    // Root passes the permission check, so the expected error could not occur.
    if (geteuid() == 0) {
        GTEST_SKIP() << "running as root, which reads a file whatever its mode bits";
    }
    TempDir dir;
    const std::string path = dir.write("secret.json", "{}");
    // Taking away the mode bits after writing leaves a file that exists but can not be opened,
    // which separates this error from a missing file.
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    HostProcess host(simulated({"--settings", path, "--cycles", "1"}));
    EXPECT_EQ(host.finish(30s), 1);
    EXPECT_EQ(host.err(), "kestrune-host: cannot read settings file " + path +
                              ": Permission denied\n");
}

TEST(HostProgramFiles, AlarmLevelEntriesThatAreNotALevelAndAValueAreRefused) {
    // The rows go from the outside in: an entry that is no object, then a level that is missing,
    // fractional, one above the largest 32-bit integer or a boolean, then a value that is missing,
    // a string or too large. 1e39 is a valid double but exceeds the float maximum of about 3.4e38.
    const struct {
        const char* content;
        const char* problem;
    } cases[] = {
        {R"({"A1": 3})", R"(wants {"level": integer, "value": number})"},
        {R"({"A1": {"value": 2}})", R"("level" must be an integer in -2147483648..2147483647)"},
        {R"({"A1": {"level": 1.5, "value": 2}})",
         R"("level" must be an integer in -2147483648..2147483647)"},
        {R"({"A1": {"level": 2147483648, "value": 2}})",
         R"("level" must be an integer in -2147483648..2147483647)"},
        {R"({"A1": {"level": true, "value": 2}})",
         R"("level" must be an integer in -2147483648..2147483647)"},
        {R"({"A1": {"level": 1}})", R"("value" must be a number)"},
        {R"({"A1": {"level": 1, "value": "2"}})", R"("value" must be a number)"},
        {R"({"A1": {"level": 1, "value": 1e39}})", R"("value" is beyond the range of a 32-bit float)"},
    };
    TempDir dir;
    const std::string path = dir.file("levels.json");
    for (const auto& c : cases) {
        // The same path is rewritten for each row. A new process reads it each time, so nothing of
        // the previous row remains.
        dir.write("levels.json", c.content);
        HostProcess host(simulated({"--alarm-levels", path, "--cycles", "1"}));
        EXPECT_EQ(host.finish(30s), 1) << c.content;
        // The message must name the file and also the alarm's key, since a levels file can hold
        // many entries.
        EXPECT_EQ(host.err(), "kestrune-host: alarm levels file " + path + ", alarm \"A1\": " +
                                  c.problem + "\n")
            << c.content;
    }
}

}  // namespace
