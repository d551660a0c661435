// Faults on the line, end to end: the host program against a simulated unit
// that breaks chosen replies. The program goes on, says what broke, ends no
// cycle from a broken one and hands over one whole history record for each
// cycle that did complete.
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_expect.h"
#include "host_process.h"

namespace {

using namespace std::chrono_literals;

struct FaultCase {
    const char* name;
    const char* fault;          // --sim-fault argument
    int cycles;                 // cycles the program runs
    std::set<unsigned> broken;  // cycles the fault strikes
    const char* report;         // start of the report of a broken cycle, after its number:
                                // the reads that completed, the one that failed
};

class HostFaults : public testing::TestWithParam<FaultCase> {};

// Compares three views of the same run: the exit status with its error line, the printed report of
// each cycle, and the journal of host calls. A broken cycle must show in the printed report and
// leave no history in the journal.
TEST_P(HostFaults, ProgramGoesOnAndOnlyWholeCyclesReachTheHistory) {
    const FaultCase& c = GetParam();
    test::TempDir dir;
    // The interval of 0 starts the next cycle at once, so a fault that disturbs its successor has
    // no pause in which to fade.
    test::HostProcess host({"--plugin", KESTRUNE_PLUGIN_PATH, "--simulate", "--timeout", "300",
                            "--cycles", std::to_string(c.cycles), "--interval", "0", "--journal",
                            dir.file("journal.txt"), "--sim-fault", c.fault});
    // Fewer cycles completed than asked for: not a success.
    ASSERT_EQ(host.finish(60s), 3) << host.err();
    // With 3 cycles and {2} broken, 2 are left, and the error line reads "2 of 3 cycles
    // completed".
    const int completed = c.cycles - static_cast<int>(c.broken.size());
    EXPECT_EQ(host.err(), "kestrune-host: " + std::to_string(completed) + " of " +
                              std::to_string(c.cycles) + " cycles completed\n");

    const std::vector<std::string> out = test::lines_of(host.out());
    const auto cycles = test::journal_cycles(dir.file("journal.txt"));
    // The journal has an entry for broken cycles too. The assertion is fatal because the loop
    // below indexes the list by cycle number.
    ASSERT_EQ(cycles.size(), static_cast<std::size_t>(c.cycles));
    int errors = 0;
    // The whole line must match. Exactly one such line per broken cycle also shows that a failed
    // read ends the cycle, with no further failing reads after it.
    for (const std::string& l : out) errors += l == "SPModbus get error" ? 1 : 0;
    EXPECT_EQ(errors, static_cast<int>(c.broken.size()));

    for (unsigned k = 1; k <= static_cast<unsigned>(c.cycles); ++k) {
        // The blank after the number keeps cycle 1 from matching cycle 10.
        const std::string head = "cycle " + std::to_string(k) + " ";
        std::string line;
        for (const std::string& l : out) {
            // Keeps the last line that starts with the head. If there is none the line stays empty
            // and the comparison below fails.
            if (l.rfind(head, 0) == 0) line = l;
        }
        // Cycles are numbered from 1, the list from 0.
        const test::JournalCycle& jc = cycles[k - 1];
        if (c.broken.count(k) != 0) {
            EXPECT_EQ(line.rfind(head + c.report, 0), 0u) << line;
            EXPECT_TRUE(jc.history.empty()) << "cycle " << k;
            for (const std::string& l : jc.lines) {
                // Besides the empty history, the journal must show no SendSP call at all for a
                // broken cycle.
                EXPECT_NE(l.rfind("SendSP(", 0), 0u) << "cycle " << k << ": " << l;
            }
        } else {
            EXPECT_EQ(line.rfind(head + "at ", 0), 0u) << line;
            // A complete cycle takes 13 reads, also right after a broken one, so nothing is
            // skipped or repeated to catch up.
            EXPECT_EQ(jc.reads.size(), 13u) << "cycle " << k;
            // Fatal, because the next line uses the first record.
            ASSERT_EQ(jc.history.size(), 1u) << "cycle " << k;
            // The simulated values change with the cycle number. A record that holds registers
            // left over from a broken cycle, or from a late reply, would therefore differ from
            // cycle k.
            test::expect_image_of_cycle(jc.history[0], k);
        }
    }
    const std::string summary = "stopped after " + std::to_string(c.cycles) + " cycles, " +
                                std::to_string(completed) + " completed";
    EXPECT_NE(host.out().find(summary + "\n"), std::string::npos) << host.out();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, HostFaults,
    testing::Values(
        FaultCase{
            "SilentOnRead5",
            "silent,read=5,cycles=2",
            3,
            {2},
            "incomplete after 4 completed reads: read 5582 x125: Connection timed out"
},
        FaultCase{"BadCrcOnRead1",
                  "bad-crc,read=1,cycles=2",
                  3,
                  {2},
                  "incomplete after 0 completed reads: read 60 x1: "},
        FaultCase{"WrongSlaveOnRead13",
                  "wrong-slave,read=13,cycles=2",
                  3,
                  {2},
                  "incomplete after 12 completed reads: read 6582 x20: "},
        FaultCase{
            "ExceptionOnRead2",
            "exception,read=2,cycles=2",
            3,
            {2},
            "incomplete after 1 completed reads: read 125 x124: exception 4, slave device failure"},
        FaultCase{"FewerOnRead13",
                  "fewer,read=13,cycles=2",
                  3,
                  {2},
                  "incomplete after 12 completed reads: read 6582 x20: "},
        FaultCase{"MoreOnRead1",
                  "more,read=1,cycles=2",
                  3,
                  {2},
                  "incomplete after 0 completed reads: read 60 x1: "},
        // The last read's late reply arrives while the next cycle begins.
        FaultCase{"LateOnRead13",
                  "late,read=13,cycles=1",
                  3,
                  {1},
                  "incomplete after 12 completed reads: read 6582 x20: "},
        FaultCase{"EveryReadSilentForTwoCycles",
                  "silent,read=all,cycles=2-3",
                  4,
                  {2, 3},
                  "incomplete after 0 completed reads: read 60 x1: "}),
    [](const testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

}  // namespace
