// Cell alarm evaluation: configured status-word bits go to the host's
// boolean threshold call, numbered in walk order.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/signal_names.h"
#include "tests/support.h"

namespace {

using kestrune_5_signals::cell_alarm_name;
using namespace kestrune_5_layout;

// Builds the journal line one report should leave. The id and the name each appear twice in it,
// and seq is the number the walk gave the report.
std::string call(const std::string& id, const std::string& name, bool state, int seq) {
    return "CheckThresholdBool(2, " + id + ", " + id + ", " + name + ", " + name + ", " +
           (state ? "true" : "false") + ", " + std::to_string(seq) + ")";
}

// Cells count from 1. Only the status word changes; the rest of the cell's record stays as it was.
void set_status(test::Device& d, int cell, uint16_t word) {
    d.set_u16(cell_record_offset(cell) + kStatusWordInCell, word);
}

// Runs the walk as the end of cycle does: counter reset first.
std::vector<std::string> walk(test::Device& d) {
    // Earlier journal entries are cleared, so the lines returned belong to this walk alone.
    d.host.clear();
    d->check_seq = 1;
    d->RunCheckThreshold();
    return d.host.lines();
}

// As text, 10# sorts before 2#, so a walk along the map would report cell 10 first and number it
// 1.
TEST(CellAlarms, CallsAreNumberedInWalkOrderNotMapOrder) {
    test::Device d;
    d->alarm_map["Y-DUX-5 10#电池-掉线故障"] = "A10";  // sorts before cell 2
    d->alarm_map["Y-DUX-5 2#电池-掉线故障"] = "A2";
    set_status(d, 10, 0x0002);
    EXPECT_EQ(walk(d),
              std::vector<std::string>({call("A2", "Y-DUX-5 2#电池-掉线故障", false, 1),
                                        call("A10", "Y-DUX-5 10#电池-掉线故障", true, 2)}));
    // The counter is left at the next free number.
    EXPECT_EQ(d->check_seq, 3);
}

TEST(CellAlarms, EmptyAlarmIdCountsAsAbsent) {
    test::Device d;
    d->alarm_map["Y-DUX-5 1#电池-掉线故障"] = "";
    d->alarm_map["Y-DUX-5 1#电池-温度高故障"] = "T1";
    // Bits 1 and 2 are both set, so both alarms are active. The one with the empty id is skipped
    // and uses up no number.
    set_status(d, 1, 0x0006);
    EXPECT_EQ(walk(d),
              std::vector<std::string>({call("T1", "Y-DUX-5 1#电池-温度高故障", true, 1)}));
    EXPECT_EQ(d->alarm_map.size(), 2u);  // never inserts
}

// Each name departs from the expected form in one place: a leading zero, a space too many or
// missing, a full-width character, or a missing hyphen. Lookup is by exact text.
TEST(CellAlarms, NamesOfAnotherFormAreNeverFound) {
    test::Device d;
    for (const char* name :
         {"Y-DUX-5 01#电池-掉线故障", "Y-DUX-5  1#电池-掉线故障", "Y-DUX-51#电池-掉线故障",
          "Y-DUX-5 1#电池-掉线故障 ", "Y-DUX-5 1#电池－掉线故障", "Y-DUX-5 1＃电池-掉线故障",
          "Y-DUX-5 1#电池掉线故障"}) {
        d->alarm_map[name] = "X";
    }
    set_status(d, 1, 0xFFFF);
    EXPECT_TRUE(walk(d).empty());
    EXPECT_EQ(d->check_seq, 1);
}

TEST(CellAlarms, EveryAlarmConfiguredGivesOneCallEach) {
    test::Device d;
    std::vector<std::string> expect;
    for (int cell = 1; cell <= 254; ++cell) {
        // A different word per cell, bits 12..15 set too, which must never count.
        const auto word =
            static_cast<uint16_t>(0xF000 | ((static_cast<unsigned>(cell) * 0x9E37u) & 0x0FFF));
        // Bits 12..15 are set in every word, so a walk that looked beyond the eleven alarm bits
        // would give extra calls or wrong states.
        set_status(d, cell, word);
        for (int kind = 0; kind < 11; ++kind) {
            const std::string name = cell_alarm_name(cell, kind);
            const std::string id = "ID" + std::to_string(cell) + "_" + std::to_string(kind);
            d->alarm_map[name] = id;
            // Kind 0 is bit 1 and kind 10 is bit 11; bit 0 is no alarm. The number is the list's
            // size before this entry plus one.
            expect.push_back(call(id, name, ((word >> (kind + 1)) & 1) != 0,
                                  static_cast<int>(expect.size()) + 1));
        }
    }
    EXPECT_EQ(walk(d), expect);
    // 254 cells with 11 kinds each.
    EXPECT_EQ(expect.size(), 2794u);
    EXPECT_EQ(d->check_seq, 2795);
}

TEST(CellAlarms, StateIsTheBitOfTheCellsOwnWord) {
    // 0xF001 sets only bits that are no alarms and 0x0FFE sets exactly the eleven that are, so the
    // two together pin down both ends of the range.
    struct Case {
        uint16_t word;
        bool all;
    } cases[] = {
        {0xF001, false},
        {0x0FFE, true },
        {0xFFFF, true },
        {0x0000, false}
    };
    for (const Case& c : cases) {
        // First and last cells of chunks: 25 ends the first one, 26 begins the next, and 251 to
        // 254 make up the short last one.
        for (int cell : {1, 25, 26, 250, 251, 254}) {
            test::Device d;
            // All kinds share one id, so the lines differ only in name, state and number.
            for (int kind = 0; kind < 11; ++kind) d->alarm_map[cell_alarm_name(cell, kind)] = "A";
            set_status(d, cell, c.word);
            // Neighbours with the opposite state show a misplaced read.
            if (cell > 1) set_status(d, cell - 1, static_cast<uint16_t>(~c.word));
            if (cell < 254) set_status(d, cell + 1, static_cast<uint16_t>(~c.word));
            const auto lines = walk(d);
            // Must stop the test on failure, as the loop below indexes the lines.
            ASSERT_EQ(lines.size(), 11u);
            for (int kind = 0; kind < 11; ++kind) {
                EXPECT_EQ(lines[static_cast<std::size_t>(kind)],
                          call("A", cell_alarm_name(cell, kind), c.all, kind + 1))
                    << "cell " << cell << " word " << c.word;
            }
        }
    }
}

TEST(CellAlarms, LastChunkCellsReadTheirOwnBytes) {
    test::Device d;
    // Written out instead of taken from cell_record_offset, so an error there cannot cancel itself
    // out. Neighbouring cells lie 10 bytes apart.
    const std::size_t bytes[] = {2762, 2772, 2782, 2792};
    for (int i = 0; i < 4; ++i) {
        d->alarm_map[cell_alarm_name(251 + i, i)] = "L" + std::to_string(i);
        // Each cell has just the bit of its one configured alarm: 2, 4, 8 and 16.
        d.set_u16(bytes[i], static_cast<uint16_t>(1u << (i + 1)));
    }
    std::vector<std::string> expect;
    for (int i = 0; i < 4; ++i) {
        expect.push_back(call("L" + std::to_string(i), cell_alarm_name(251 + i, i), true, i + 1));
    }
    EXPECT_EQ(walk(d), expect);
}

TEST(CellAlarms, StatusWordsOfAChunkComeFromOneCopy) {
    // The first report rewrites the image: cell 2 shares cell 1's chunk and
    // keeps the state it had when the chunk was copied; cell 26 lies in the
    // next chunk and shows the new word.
    test::Device d;
    for (int cell : {1, 2, 26}) d->alarm_map[cell_alarm_name(cell, 0)] = "A";
    // The hook runs in the middle of the walk, at each report; repeating the same two writes later
    // changes nothing.
    d.host.on_call = [&](const std::string& op) {
        if (op != "CheckThresholdBool") return;
        set_status(d, 2, 0x0002);
        set_status(d, 26, 0x0002);
    };
    EXPECT_EQ(walk(d), std::vector<std::string>({call("A", cell_alarm_name(1, 0), false, 1),
                                                 call("A", cell_alarm_name(2, 0), false, 2),
                                                 call("A", cell_alarm_name(26, 0), true, 3)}));
}

// The lookup goes by name, so an id shared by two names is reported once for each.
TEST(CellAlarms, SameIdForTwoNamesGivesTwoCalls) {
    test::Device d;
    d->alarm_map[cell_alarm_name(3, 0)] = "SAME";
    d->alarm_map[cell_alarm_name(4, 1)] = "SAME";
    EXPECT_EQ(walk(d), std::vector<std::string>({call("SAME", cell_alarm_name(3, 0), false, 1),
                                                 call("SAME", cell_alarm_name(4, 1), false, 2)}));
}

TEST(CellAlarms, NothingInAnyOtherMode) {
    // Every mode but 1, with values outside the usual range among them.
    for (int mode : {0, 2, 3, 4, 5, -1, 100}) {
        test::Device d;
        d->b_mode_ = mode;
        d->alarm_map[cell_alarm_name(1, 0)] = "A";
        // Neither 0 nor 1, so a reset of the counter would show as well as an advance.
        d->check_seq = 42;
        d->RunCheckThreshold();
        EXPECT_TRUE(d.host.journal.empty()) << mode;
        EXPECT_EQ(d->check_seq, 42);
    }
}

TEST(CellAlarms, ReportedAtEveryCycleWithTheCounterResetByTheEndOfCycle) {
    test::Device d;
    d->alarm_map[cell_alarm_name(5, 3)] = "V";
    // Would appear as the report number if the end of cycle did not reset the counter.
    d->check_seq = 700;
    test::stdout_of([&] {
        // Every register reads 0, so the alarm is reported as not active in both cycles.
        d.run_cycle([](int) { return uint16_t{0}; });
        d.run_cycle([](int) { return uint16_t{0}; });
    });
    EXPECT_EQ(d.host.lines("CheckThresholdBool"),
              std::vector<std::string>(2, call("V", cell_alarm_name(5, 3), false, 1)));
    EXPECT_EQ(d->check_seq, 2);
}

TEST(CellAlarms, HostCallThrowingAtTheKthReport) {
    for (int k : {1, 2, 7}) {
        test::Device d;
        for (int cell = 1; cell <= 3; ++cell) {
            // 33 alarms in all, so even the seventh report falls within cell 1 and many would
            // still follow.
            for (int kind = 0; kind < 11; ++kind) d->alarm_map[cell_alarm_name(cell, kind)] = "A";
        }
        d.host.throw_from["CheckThresholdBool"] = k;
        const std::string rec(2801, '\0');
        std::string out;
        testing::internal::CaptureStdout();
        EXPECT_THROW(d->LoadFromCache(rec), standin::HostError);
        out = testing::internal::GetCapturedStdout();
        // The number is used up before the host call throws, so the counter already points past
        // the failed report.
        EXPECT_EQ(d->check_seq, k + 1);
        // The failed call is in the journal too, and none is tried after it.
        EXPECT_EQ(d.host.count("CheckThresholdBool"), k);
        // The exception leaves before the history is saved or anything is printed.
        EXPECT_EQ(d.host.count("SaveDeviceHistory"), 0);
        EXPECT_EQ(out, "");
    }
}

}  // namespace
