// The end-of-cycle sequence: the host calls of a cycle as one story, the
// mode dispatch, the report flag and what an exception leaves behind.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/signal_names.h"
#include "tests/support.h"

namespace {

// Tells the journal when the two late-bound steps run, with the state the
// sequence has set up for them.
struct Probe : kestrune_5 {
    // When set, the probe raises report_flag in the middle of the cycle, which shows whether the
    // later batch result overwrites a flag that is already up.
    bool raise_flag = false;
    void RunCheckThreshold() override {
        // The entry is written before the base method runs, so it stands ahead of the
        // CheckThresholdBool calls made from there, and it records the flag before raise_flag can
        // change it.
        standin::host_of(this).journal.push_back({"<RunCheckThreshold>",
                                                  "check_seq=" + std::to_string(check_seq) +
                                                      ", report_flag=" + (report_flag ? "1" : "0"),
                                                  {}});
        if (raise_flag) report_flag = true;
        kestrune_5::RunCheckThreshold();
    }
    void GenJsonData() override {
        // try_lock succeeds only while the mutex is free, so "unlocked" means that the caller does
        // not hold it. The lock is given back at once, so the base method starts from the same
        // state as without the probe.
        const bool free = json_mutex.try_lock();
        if (free) json_mutex.unlock();
        standin::host_of(this).journal.push_back(
            {"<GenJsonData>", free ? "unlocked" : "locked", {}});
        kestrune_5::GenJsonData();
    }
};

struct ProbeDevice : test::Device {
    ProbeDevice() : test::Device(std::make_unique<Probe>()) {}
    // The cast relies on dev still being the Probe that the constructor handed over.
    Probe& probe() { return static_cast<Probe&>(*dev); }
};

// Expected journal of a cycle without rules or configured alarms. The size 2801 is the 2794 bytes
// of id and registers plus a stamp of seven.
std::vector<std::string> cycle_end(bool rebuilds) {
    std::vector<std::string> v = {"SendSP(5156, 2801, false)", "Reset()",
                                  "<RunCheckThreshold>(check_seq=1, report_flag=0)"};
    if (rebuilds) v.push_back("<GenJsonData>(unlocked)");
    v.push_back("DoBatchCheckThreshold(0)");
    v.push_back("SaveDeviceHistory(2801)");
    return v;
}

// Modes 1, 3 and 5 rebuild the JSON; 2 and the values outside the known modes skip only that step
// and still check, batch and save.
TEST(RoundDone, HostCallsOfOneCyclePerMode) {
    struct Case {
        int mode;
        bool rebuilds;
    } cases[] = {
        {1,  true },
        {2,  false},
        {3,  true },
        {5,  true },
        {0,  false},
        {4,  false},
        {-1, false},
        {7,  false}
    };
    for (const Case& c : cases) {
        ProbeDevice d;
        d->b_mode_ = c.mode;
        // Stale values are planted on purpose: the journal entry check_seq=1, report_flag=0 then
        // proves that RoundDone resets both before the threshold step.
        d->check_seq = 999;
        d->report_flag = true;
        std::string out;
        out = test::stdout_of([&] { d->RoundDone(); });
        EXPECT_EQ(d.host.lines(), cycle_end(c.rebuilds)) << "mode " << c.mode;
        EXPECT_EQ(out, "rvSize is 0\n");
        EXPECT_TRUE(d->data_ready);
        EXPECT_FALSE(d->report_flag);
        EXPECT_TRUE(d->json_mutex.try_lock());
        d->json_mutex.unlock();
    }
}

TEST(RoundDone, HandsTheStampedImageToTheHostTwice) {
    test::Device d;
    // Each byte holds the low eight bits of its position, so a shifted or partly copied image
    // shows up. Position 2794 starts as 0xEA and must be replaced by the stamp.
    for (std::size_t i = 0; i < 2801; ++i) d.image()[i] = static_cast<unsigned char>(i);
    // The two readings enclose cycle_time. Both are whole seconds, so the bounds are inclusive.
    const auto before = boost::posix_time::second_clock::local_time();
    test::stdout_of([&] { d->RoundDone(); });
    const auto after = boost::posix_time::second_clock::local_time();
    ASSERT_GE(d->cycle_time, before);
    ASSERT_LE(d->cycle_time, after);

    std::vector<unsigned char> expect(2801);
    for (std::size_t i = 0; i < 2794; ++i) expect[i] = static_cast<unsigned char>(i);
    const TTime stamp = get_ttime(d->cycle_time);
    // Seven bytes are copied by count, two for the year and five single ones, so padding at the
    // end of TTime would not get into the comparison.
    std::memcpy(&expect[2794], &stamp, 7);
    ASSERT_EQ(d.host.journal.front().op, "SendSP");
    EXPECT_EQ(d.host.journal.front().bytes, expect);
    ASSERT_EQ(d.host.journal.back().op, "SaveDeviceHistory");
    EXPECT_EQ(d.host.journal.back().bytes, expect);
}

TEST(RoundDone, RuleVectorIsLoggedPassedAndEmptied) {
    test::Device d;
    d->rules.resize(3);
    const std::string out = test::stdout_of([&] { d->RoundDone(); });
    EXPECT_EQ(out, "rvSize is 3\n");
    EXPECT_EQ(d.host.lines("DoBatchCheckThreshold"),
              std::vector<std::string>({"DoBatchCheckThreshold(3)"}));
    EXPECT_TRUE(d->rules.empty());
}

// The flag ends as the OR of both sources: a batch result of false leaves a flag raised earlier in
// the cycle standing.
TEST(RoundDone, ReportFlagTakesTheBatchResult) {
    struct Case {
        bool batch;
        bool raised_during_cycle;
        bool flag;
    } cases[] = {
        {true,  false, true },
        {false, false, false},
        {false, true,  true },
        {true,  true,  true }
    };
    for (const Case& c : cases) {
        ProbeDevice d;
        d.host.batch_result = c.batch;
        d.probe().raise_flag = c.raised_during_cycle;
        test::stdout_of([&] { d->RoundDone(); });
        EXPECT_EQ(d->report_flag, c.flag) << c.batch << c.raised_during_cycle;
    }
}

// The failing call is itself in the journal, and nothing follows it. The outputs show that the
// rule count is logged after the threshold step and before the batch call, and the rules are
// emptied only once SaveDeviceHistory has returned.
TEST(RoundDone, HostCallThatThrowsSkipsTheLaterSteps) {
    const std::string kCell1Alarm =
        "CheckThresholdBool(2, A1, A1, Y-DUX-5 1#电池-掉线故障, Y-DUX-5 1#电池-掉线故障, false, 1)";
    struct Case {
        const char* op;
        std::vector<std::string> journal;
        const char* out;
    } cases[] = {
        {"SendSP",                {"SendSP(5156, 2801, false)"},               ""},
        {"CheckThresholdBool",
         {"SendSP(5156, 2801, false)", "Reset()", "<RunCheckThreshold>(check_seq=1, report_flag=0)",
          kCell1Alarm},
         ""                                                                      },
        {"DoBatchCheckThreshold",
         {"SendSP(5156, 2801, false)", "Reset()", "<RunCheckThreshold>(check_seq=1, report_flag=0)",
          kCell1Alarm, "<GenJsonData>(unlocked)", "DoBatchCheckThreshold(2)"},
         "rvSize is 2\n"                                                         },
        {"SaveDeviceHistory",
         {"SendSP(5156, 2801, false)", "Reset()", "<RunCheckThreshold>(check_seq=1, report_flag=0)",
          kCell1Alarm, "<GenJsonData>(unlocked)", "DoBatchCheckThreshold(2)",
          "SaveDeviceHistory(2801)"},
         "rvSize is 2\n"                                                         },
    };
    for (const Case& c : cases) {
        ProbeDevice d;
        d->alarm_map[kestrune_5_signals::cell_alarm_name(1, 0)] = "A1";
        d->rules.resize(2);
        d.host.throw_from[c.op] = 1;
        std::string out;
        // EXPECT_THROW swallows the exception, so the capture is closed in every round; gtest
        // allows only one stdout capture at a time.
        testing::internal::CaptureStdout();
        EXPECT_THROW(d->RoundDone(), standin::HostError) << c.op;
        out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(d.host.lines(), c.journal) << c.op;
        EXPECT_EQ(out, c.out) << c.op;
        EXPECT_EQ(d->rules.size(), 2u) << c.op;  // kept for the next complete cycle
        // This holds even when SendSP, the first host call, throws.
        EXPECT_TRUE(d->data_ready);
        EXPECT_TRUE(d->json_mutex.try_lock()) << c.op;
        d->json_mutex.unlock();
    }
}

TEST(RoundDone, ExceptionReachesTheCallerOfTheLastReply) {
    test::Device d;
    d.host.throw_from["SaveDeviceHistory"] = 1;
    test::stdout_of([&] {
        d->RefreshStatus();
        // A cycle takes thirteen replies. Twelve pass quietly, and the thirteenth runs the
        // end-of-cycle sequence inside the reply handling, where the save throws.
        for (int i = 0; i < 12; ++i) d.answer_read();
        EXPECT_THROW(d.answer_read(), standin::HostError);
    });
    EXPECT_EQ(d->poll_state, 23);
}

}  // namespace
