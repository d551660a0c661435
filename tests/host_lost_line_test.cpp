// A line that goes away and comes back, end to end: the host program polls a
// simulated unit through a link, as it would a named USB adapter; the unit
// vanishes (its terminal closes, the link goes) and later returns on a new
// terminal under the same link. A write due meanwhile waits for it.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_expect.h"
#include "host_process.h"
#include "standin/line/simulated_unit.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// CPU time the process has used so far, user and system, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name in parentheses may hold blanks; the fields after it do not.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long long utime = -1;
    long long stime = -1;
    // Fields 3 to 15 of proc(5): state ... utime (14), stime (15).
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n == 14) utime = std::stoll(field);
        if (n == 15) stime = std::stoll(field);
    }
    EXPECT_GE(utime, 0) << stat;
    EXPECT_GE(stime, 0) << stat;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Times the process has gone to sleep by itself: once per wait.
long long voluntary_switches(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    const std::string head = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(head, 0) == 0) return std::stoll(line.substr(head.size()));
    }
    ADD_FAILURE() << "no " << head << " in /proc/" << pid << "/status";
    return 0;
}

int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

class HostLostLine : public testing::TestWithParam<int> {};

TEST_P(HostLostLine, LineIsReportedOnceIdlesWhileGoneAndWholeCyclesResume) {
    test::TempDir dir;
    standin::SimulatedUnit::Options sim;
    sim.link = dir.file("ttyBATTERY");
    standin::SimulatedUnit unit(sim);
    test::HostProcess host({"--plugin", KESTRUNE_PLUGIN_PATH, "--device", sim.link, "--timeout",
                            "300", "--interval", std::to_string(GetParam()), "--journal",
                            dir.file("journal.txt")});
    ASSERT_TRUE(host.wait_for("cycle 2 at", 30s)) << host.out() << host.err();

    unit.vanish();
    const std::string lost =
        "line " + sim.link + " lost (Input/output error); reopening it once a second\n";
    ASSERT_TRUE(host.wait_for(lost, 30s)) << host.out() << host.err();

    // Three seconds without the line: nothing more to say, next to no CPU,
    // and a try to reopen it once a second, each a wait of its own.
    const std::size_t said = host.out().size();
    const double cpu_before = cpu_seconds(host.pid());
    const long long waits_before = voluntary_switches(host.pid());
    const auto t0 = Clock::now();
    ASSERT_TRUE(host.read_for(3000ms)) << host.err();
    const double cpu = cpu_seconds(host.pid()) - cpu_before;
    const long long waits = voluntary_switches(host.pid()) - waits_before;
    const double span = std::chrono::duration<double>(Clock::now() - t0).count();
    std::cout << "while the line was gone: " << cpu << " s of CPU and " << waits << " waits in "
              << span << " s\n";
    EXPECT_LT(cpu, 0.05 * span) << cpu << " s of CPU in " << span << " s";
    EXPECT_LE(waits, static_cast<long long>(span) + 3) << "in " << span << " s";
    EXPECT_EQ(host.out().substr(said), "");

    unit.come_back();
    const std::string back = "line " + sim.link + " back after ";
    ASSERT_TRUE(host.wait_for(back, 30s, said)) << host.out() << host.err();
    const std::size_t back_at = host.out().find(back, said);
    // Two whole cycles after the return, then a stop.
    ASSERT_TRUE(host.wait_for(" at ", 30s, back_at)) << host.out();
    const std::size_t first = host.out().find(" at ", back_at);
    ASSERT_TRUE(host.wait_for(" at ", 30s, first + 1)) << host.out();
    host.send(SIGTERM);
    EXPECT_EQ(host.finish(30s), 0) << host.err();
    EXPECT_EQ(count_of(host.out(), " lost ("), 1) << host.out();
    EXPECT_EQ(count_of(host.out(), " back after "), 1) << host.out();
    // The cycle the line went in, and nothing after it, is incomplete.
    EXPECT_EQ(count_of(host.out(), " incomplete after "), 1) << host.out();

    // Every cycle that completed, before and after, holds one whole cycle of
    // the unit, in the unit's order.
    const auto cycles = test::journal_cycles(dir.file("journal.txt"));
    unsigned unit_cycle = 0;
    int whole = 0;
    for (const test::JournalCycle& c : cycles) {
        if (c.history.empty()) continue;
        ++whole;
        EXPECT_EQ(c.reads.size(), 13u);
        unsigned k = unit_cycle + 1;
        while (k <= unit.cycle() && !test::image_is_of_cycle(c.history[0], k)) ++k;
        EXPECT_LE(k, unit.cycle()) << "completed cycle " << whole << " is no cycle of the unit";
        unit_cycle = k;
    }
    EXPECT_GE(whole, 4);
    EXPECT_EQ(static_cast<std::size_t>(whole + 1), cycles.size());
}

// No pause between cycles is the worst case; a long one must not delay the return.
INSTANTIATE_TEST_SUITE_P(Intervals, HostLostLine, testing::Values(0, 200),
                         [](const testing::TestParamInfo<int>& i) {
                             return "Interval" + std::to_string(i.param);
                         });

struct LostWriteCase {
    const char* name;
    bool comes_back;  // the unit returns before the program is stopped
    int status;
    const char* err;
};

class HostLostLineWrite : public testing::TestWithParam<LostWriteCase> {};

// The unit keeps back the first reply of cycle 2 and vanishes: the line is
// lost in the very cycle after which the write is due.
TEST_P(HostLostLineWrite, WriteDueWhileTheLineIsLostWaitsForItsReturn) {
    const LostWriteCase& c = GetParam();
    test::TempDir dir;
    standin::SimulatedUnit::Options sim;
    sim.link = dir.file("ttyBATTERY");
    standin::SimulatedUnit unit(sim);
    unit.hold_cycle(2);
    // A response timeout far past the test's own steps: the line is lost
    // by the unit going, not by a timeout.
    test::HostProcess host({"--plugin", KESTRUNE_PLUGIN_PATH, "--device", sim.link, "--timeout",
                            "20000", "--interval", "200", "--write", "5334=3311", "--write-after",
                            "2", "--journal", dir.file("journal.txt")});
    ASSERT_TRUE(unit.wait_held(30s)) << host.out() << host.err();
    unit.vanish();
    const std::string waiting = "write 206 register 5334 = 3311: line lost; sent once it is back\n";
    ASSERT_TRUE(host.wait_for(waiting, 30s)) << host.out() << host.err();
    const std::size_t waited_at = host.out().find(waiting);
    EXPECT_NE(host.out().find("cycle 2 incomplete after 0 completed reads: read 60 x1: "),
              std::string::npos)
        << host.out();
    EXPECT_LT(host.out().find("line " + sim.link + " lost ("), waited_at) << host.out();

    const std::string confirmed = "write 206 register 5334 = 3311: write_result 1 (confirmed)\n";
    if (c.comes_back) {
        unit.come_back();
        ASSERT_TRUE(host.wait_for(confirmed, 30s, waited_at)) << host.out() << host.err();
        const std::size_t confirmed_at = host.out().find(confirmed);
        EXPECT_LT(host.out().find("line " + sim.link + " back after ", waited_at), confirmed_at);
        // The cycle after it reads back what was written.
        ASSERT_TRUE(host.wait_for(" at ", 30s, confirmed_at)) << host.out();
    }
    host.send(SIGTERM);
    EXPECT_EQ(host.finish(30s), c.status) << host.out() << host.err();
    EXPECT_EQ(host.err(), c.err);
    EXPECT_EQ(count_of(host.out(), "write 206 register 5334 = 3311: "), c.comes_back ? 2 : 1)
        << host.out();
    EXPECT_EQ(count_of(host.out(), confirmed), c.comes_back ? 1 : 0) << host.out();

    std::vector<std::string> writes;
    std::vector<unsigned char> after_write;
    for (const test::JournalCycle& jc : test::journal_cycles(dir.file("journal.txt"))) {
        for (const std::string& l : jc.lines) {
            if (l.rfind("modbus_write_register", 0) == 0) writes.push_back(l);
        }
        if (!writes.empty() && after_write.empty() && !jc.history.empty()) {
            after_write = jc.history[0];
        }
    }
    if (c.comes_back) {
        EXPECT_EQ(writes, std::vector<std::string>{"modbus_write_register(5334, 3311)"});
        EXPECT_EQ(unit.value(5334), 3311);
        ASSERT_EQ(after_write.size(), 2801u);
        EXPECT_EQ(test::image_reg(after_write, 5334), 3311);
    } else {
        EXPECT_TRUE(writes.empty());
        EXPECT_EQ(unit.value(5334), standin::SimulatedUnit::drifting_value(5334, unit.cycle()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stops, HostLostLineWrite,
    testing::Values(LostWriteCase{"SentOnceTheLineIsBack", true, 0, ""},
                    LostWriteCase{"NotConfirmedWhenStoppedFirst", false, 3,
                                  "kestrune-host: write 206 register 5334 not confirmed (line "
                                  "lost)\n"}),
    [](const testing::TestParamInfo<LostWriteCase>& i) { return std::string(i.param.name); });

}  // namespace
