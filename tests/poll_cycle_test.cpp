// The poll state machine: the register plan, replies in every state, write
// confirmations and the cache record.
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support.h"

namespace {

using namespace kestrune_5_layout;

TEST(PollCycle, FullCycleFollowsTheRegisterPlan) {
    test::Device d;
    std::vector<int> results;
    const std::string out = test::stdout_of([&] {
        ASSERT_EQ(d->RefreshStatus(), 1);
        EXPECT_EQ(d->poll_state, 11);
        for (int i = 0; i < 13; ++i) {
            results.push_back(d.answer_read());
            if (i < 12) {
                EXPECT_EQ(d->poll_state, 12 + i);
            }
        }
    });
    EXPECT_EQ(results, std::vector<int>({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}));
    EXPECT_EQ(d->poll_state, 23);
    EXPECT_EQ(out, "rvSize is 0\n");

    std::vector<std::string> expect = test::kPollStartCalls;
    expect.insert(expect.end(), {"SendSP(5156, 2801, false)", "Reset()", "DoBatchCheckThreshold(0)",
                                 "SaveDeviceHistory(2801)"});
    EXPECT_EQ(d.host.lines(), expect);

    // Every one of the 1,395 registers sits at its place, as delivered.
    int checked = 0;
    for (const RegisterBlock& b : kRegisterPlan) {
        for (int r = b.start; r < b.start + b.count; ++r, ++checked) {
            ASSERT_EQ(d.u16_at(register_offset(r)), test::pattern(r)) << "register " << r;
        }
    }
    EXPECT_EQ(checked, 1395);
    EXPECT_EQ(d.u16_at(0), 0u);  // data id untouched by the reads
}

// Covers states outside the read range 11 to 23, with 10 and 24 right at its edges, and the
// neighbours of the two write states 206 and 210. Such a reply returns 1 and must leave state,
// write result, journal and image alone.
TEST(PollCycle, RepliesInForeignStatesChangeNothing) {
    for (int state : {0, 10, 24, 205, 207, 209, 211, 310, 320, -1}) {
        test::Device d;
        d->poll_state = state;
        // A value other than the results 1 and 3 that a confirmation sets, so any write to the
        // field would show.
        d->write_result = 7;
        std::vector<uint16_t> regs(125, 0xBEEF);
        EXPECT_EQ(d.reply(regs), 1) << state;
        EXPECT_EQ(d->poll_state, state);
        EXPECT_EQ(d->write_result, 7);
        EXPECT_TRUE(d.host.journal.empty()) << state;
        const unsigned char zeros[2801] = {};
        EXPECT_EQ(std::memcmp(d.image(), zeros, sizeof zeros), 0) << state;
    }
}

TEST(PollCycle, RefreshInMidCycleStartsOver) {
    test::Device d;
    d->RefreshStatus();
    // Six replies take the state from 11 to 17, leaving the cycle half done.
    for (int i = 0; i < 6; ++i) d.answer_read();
    ASSERT_EQ(d->poll_state, 17);
    d.host.clear();

    EXPECT_EQ(d->RefreshStatus(), 1);
    EXPECT_EQ(d->poll_state, 11);
    EXPECT_EQ(d.host.lines(), std::vector<std::string>({"TevSPDevice::RefreshStatus()",
                                                        "modbus_read_registers(60, 1)"}));
    d.host.requests.clear();
    // This reply counts as register 60 again, not as the seventh block: it lands at offset 4,
    // right behind the four-byte data id, and the state moves to 12.
    EXPECT_EQ(d.reply({0x4242}), 1);
    EXPECT_EQ(d.u16_at(4), 0x4242);
    EXPECT_EQ(d->poll_state, 12);
}

// State 23 is not left when a cycle ends, so one more reply of 20 registers is stored over the
// last block and runs the end-of-cycle steps a second time.
TEST(PollCycle, FurtherReplyInLastStateEndsTheCycleAgain) {
    test::Device d;
    test::stdout_of([&] {
        d.run_cycle();
        EXPECT_EQ(d.reply(std::vector<uint16_t>(20, 0x0707)), 0);
    });
    EXPECT_EQ(d.host.count("SaveDeviceHistory"), 2);
    // Register 6582 lies at 2754: 4 bytes of data id, 2 for register 60, 248 for the group block
    // and 2500 for the ten full blocks.
    EXPECT_EQ(d.u16_at(2754), 0x0707);
    EXPECT_EQ(d->poll_state, 23);
}

// State 206 compares the first register of the reply with write_expect. State 210 needs 16 in the
// first register and compares the second. A match gives result 1, anything else 3, and in both
// cases the reply returns 0, calls Reset() and keeps the state.
TEST(PollCycle, WriteConfirmations) {
    struct Case {
        int state;
        int expect;
        std::vector<uint16_t> reply;
        int result;
    } cases[] = {
        {206, 500,   {500},    1},
        {206, 500,   {501},    3},
        {206, 65536, {0},      3},
        {206, -1,    {0xFFFF}, 3},
        {210, 4,     {16, 4},  1},
        {210, 4,     {16, 3},  3},
        {210, 4,     {6, 4},   3},
        {210, 65540, {16, 4},  3},
    };
    for (const Case& c : cases) {
        test::Device d;
        d->poll_state = c.state;
        d->write_expect = c.expect;
        EXPECT_EQ(d.reply(c.reply), 0);
        EXPECT_EQ(d->write_result, c.result) << c.state << " expect " << c.expect;
        EXPECT_EQ(d->poll_state, c.state);
        EXPECT_EQ(d.host.lines(), std::vector<std::string>({"Reset()"}));
        // Evaluated again on a further reply.
        EXPECT_EQ(d.reply(c.reply), 0);
        EXPECT_EQ(d.host.count("Reset"), 2);
    }
}

// Builds a 2801-byte record: the id in bytes 0 to 3, register bytes up to 2793, then a seven-byte
// stamp. Each register byte is the low byte of its index times 7, so byte 40 holds 280 - 256 = 24
// and shifted data would not compare equal.
std::string stored_record(uint32_t id) {
    std::string rec(2801, '\0');
    for (std::size_t i = 4; i < 2794; ++i) rec[i] = static_cast<char>(i * 7);
    std::memcpy(&rec[0], &id, 4);
    const TTime old{2001, 2, 3, 4, 5, 6};
    std::memcpy(&rec[2794], &old, 7);
    return rec;
}

TEST(PollCycle, CacheRecordOfAnyOtherLengthIsRefused) {
    for (int len : {0, 2800, 2802, -1}) {
        test::Device d;
        // The extra byte makes the buffer 2802 long, so the longest length tried still lies inside
        // it.
        std::string rec = stored_record(77) + "x";
        EXPECT_EQ(d->LoadFromCache(reinterpret_cast<const unsigned char*>(rec.data()), len), 0);
        // A string cannot have a negative length, so -1 is tried as an empty string here.
        EXPECT_EQ(d->LoadFromCache(rec.substr(0, len < 0 ? 0 : static_cast<std::size_t>(len))), 0);
        EXPECT_FALSE(d->data_ready);
        EXPECT_TRUE(d.host.journal.empty());
        const unsigned char zeros[2801] = {};
        EXPECT_EQ(std::memcmp(d.image(), zeros, sizeof zeros), 0);
    }
}

// A NULL record has no bytes to take, whatever length comes with it.
TEST(PollCycle, NullCacheRecordOfAnyLengthIsRefused) {
    for (int len : {2801, 1, 2800, 2802, INT_MAX}) {
        test::Device d;
        const unsigned char zeros[2801] = {};
        int r = -1;
        const std::string out = test::stdout_of([&] { r = d->LoadFromCache(nullptr, len); });
        EXPECT_EQ(r, 0) << len;
        EXPECT_EQ(out, "") << len;
        EXPECT_FALSE(d->data_ready) << len;
        EXPECT_TRUE(d.host.journal.empty()) << len;
        EXPECT_EQ(std::memcmp(d.image(), zeros, sizeof zeros), 0) << len;
    }
}

// Both overloads take a 2801-byte record alike.
class CacheRecord : public testing::TestWithParam<bool> {};

TEST_P(CacheRecord, IsTakenAsACompletedCycle) {
    test::Device d;
    // A state in mid-cycle, to show that loading a record neither needs nor changes the poll
    // state.
    d->poll_state = 15;
    const std::string rec = stored_record(1001);
    // The clock is read before and after the load because the exact second is not known in
    // advance; cycle_time must fall between the two, ends included.
    const auto before = boost::posix_time::second_clock::local_time();
    int result = -1;
    const std::string out = test::stdout_of([&] {
        result = GetParam()
                     ? d->LoadFromCache(rec)
                     : d->LoadFromCache(reinterpret_cast<const unsigned char*>(rec.data()), 2801);
    });
    const auto after = boost::posix_time::second_clock::local_time();
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(d->data_ready);
    EXPECT_EQ(d->poll_state, 15);
    EXPECT_EQ(out, "rvSize is 0\n");
    EXPECT_EQ(std::memcmp(d.image(), rec.data(), 2794), 0);  // data id and registers as stored
    ASSERT_GE(d->cycle_time, before);
    ASSERT_LE(d->cycle_time, after);
    const TTime now = get_ttime(d->cycle_time);
    EXPECT_EQ(std::memcmp(d.image() + 2794, &now, 7), 0);  // stamped anew, not the stored stamp
    EXPECT_EQ(d.host.lines(),
              std::vector<std::string>({"SendSP(5156, 2801, false)", "Reset()",
                                        "DoBatchCheckThreshold(0)", "SaveDeviceHistory(2801)"}));
    // The bytes noted with the last journal entry equal the image with its new stamp, so the stamp
    // was written before the history was saved.
    EXPECT_EQ(d.host.journal.back().bytes, std::vector<unsigned char>(d.image(), d.image() + 2801));
}

// Gives the two parameter values readable test names: true runs the string overload, false the
// pointer and length one.
std::string overload_name(const testing::TestParamInfo<bool>& p) {
    return p.param ? "Text" : "Bytes";
}
INSTANTIATE_TEST_SUITE_P(BothOverloads, CacheRecord, testing::Bool(), overload_name);

}  // namespace
