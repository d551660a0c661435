// A line that goes away and comes back, end to end: the host program polls a
// simulated unit through a link, as it would a named USB adapter; the unit
// vanishes (its terminal closes, the link goes) and later returns on a new
// terminal under the same link.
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
    std::cout << "while the line was gone: " << cpu << " s of CPU and " << waits
              << " waits in " << span << " s\n";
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

}  // namespace
