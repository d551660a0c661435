// The host's Modbus master against the simulated unit on a pseudo-terminal,
// in one process: what reaches the driver, and what does not, for good and
// for broken replies.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_process.h"
#include "standin/line/modbus_master.h"
#include "standin/line/simulated_unit.h"
#include "support.h"

namespace {

using kestrune_5_layout::kRegisterPlan;
using kestrune_5_layout::register_offset;
using standin::FaultRule;
using standin::LineFault;
using standin::ModbusMaster;
using standin::SimulatedUnit;

// Has to stay at 267 or more, the shortest timeout the master accepts at the default line
// settings. It also sets the delay of late replies and the limit for failing at once on a lost
// line.
constexpr int kTimeoutMs = 300;

// Expands the blocks of the plan into single register numbers, so the image check covers exactly
// what the driver reads.
std::vector<int> all_registers() {
    std::vector<int> regs;
    for (const auto& b : kRegisterPlan) {
        for (int r = b.start; r < b.start + b.count; ++r) regs.push_back(r);
    }
    return regs;
}

// One simulated unit and one master joined by the unit's device path. The faults are fixed at
// construction; a test drives the driver through cycle() and then compares its image with the
// unit.
struct Line {
    explicit Line(std::vector<FaultRule> faults = {})
        : unit(options(std::move(faults))), master(settings(unit.device_path())) {}

    static SimulatedUnit::Options options(std::vector<FaultRule> faults) {
        SimulatedUnit::Options o;
        o.faults = std::move(faults);
        // 450 ms against a timeout of 300 ms: the master has given up by then, and the reply turns
        // up some 150 ms later, while the next exchange may be under way.
        o.late_by = std::chrono::milliseconds(kTimeoutMs + kTimeoutMs / 2);
        return o;
    }
    static standin::SerialSettings settings(const std::string& path) {
        standin::SerialSettings s;
        s.device = path;
        s.timeout_ms = kTimeoutMs;
        return s;
    }

    // RefreshStatus and every request it leads to, with the error line.
    ModbusMaster::Outcome cycle(test::Device& d, std::string* printed = nullptr) {
        // RefreshStatus starts the cycle and serve() carries the requests that follow from it, 13
        // reads when all goes well. Both run inside the capture, so the error line lands in text
        // and not in the test's own output. A broken read ends the chain, leaving fewer delivered
        // and one failed.
        ModbusMaster::Outcome out;
        const std::string text = test::stdout_of([&] {
            d->RefreshStatus();
            out = master.serve(*d);
        });
        if (printed != nullptr) *printed = text;
        return out;
    }

    // Compares with what the unit holds now, not with the drift formula, so values written to the
    // unit earlier are expected in the image too. Call it straight after a complete cycle, before
    // the unit moves on.
    void expect_image_is_cycle(const test::Device& d) {
        for (int reg : all_registers()) {
            ASSERT_EQ(d.u16_at(register_offset(reg)), unit.value(reg)) << "register " << reg;
        }
    }

    // The order of these two members matters: the unit must exist before the master can open its
    // path, and on destruction the master closes the line before the unit goes away.
    SimulatedUnit unit;
    ModbusMaster master;
};

TEST(HostLine, CycleCarriesEveryRegisterOfTheUnitIntoTheImage) {
    Line line;
    test::Device d;
    // The same driver runs both cycles, so the history count is a running total: 1 after the first
    // cycle, 2 after the second.
    for (unsigned cycle = 1; cycle <= 2; ++cycle) {
        const ModbusMaster::Outcome out = line.cycle(d);
        EXPECT_EQ(out.delivered, 13);
        EXPECT_EQ(out.failed, 0) << out.error;
        EXPECT_EQ(line.unit.cycle(), cycle);
        EXPECT_EQ(d.host.count("SaveDeviceHistory"), static_cast<int>(cycle));
        line.expect_image_is_cycle(d);
    }
    // The drift shows: cell 1's voltage moves between the two cycles.
    EXPECT_NE(SimulatedUnit::drifting_value(5334, 1), SimulatedUnit::drifting_value(5334, 2));
}

// One way to break a reply, with a fragment of the error text it must lead to. A fragment is
// enough because the start of the message, naming the read, is checked separately.
struct ReadFault {
    const char* name;
    LineFault kind;
    const char* error_part;  // what the report names
};

class HostLineReadFault : public testing::TestWithParam<ReadFault> {};

TEST_P(HostLineReadFault, BrokenReplyIsNotDeliveredAndTheNextCycleIsWhole) {
    // Read 5 (registers 5582..5706) of the first cycle fails.
    Line line({
        FaultRule{GetParam().kind, 5, 1, 1}
    });
    test::Device d;
    // Drops whatever the host has recorded so far, so that the request list and the call counts
    // below belong to the cycles of this test.
    d.host.clear();
    std::string printed;
    const ModbusMaster::Outcome out = line.cycle(d, &printed);
    // Reads 1 to 4 arrive and the fifth fails. The remaining eight are never requested, since the
    // driver asks for the next read only after a delivered one.
    EXPECT_EQ(out.delivered, 4);
    EXPECT_EQ(out.failed, 1);
    EXPECT_NE(out.error.find("read 5582 x125: "), std::string::npos) << out.error;
    EXPECT_NE(out.error.find(GetParam().error_part), std::string::npos) << out.error;
    EXPECT_EQ(printed, "SPModbus get error\n");
    // The driver still waits for read 5; nothing is queued, no cycle ended.
    EXPECT_EQ(d->poll_state, kestrune_5::kStateFirstRead + 4);
    EXPECT_TRUE(d.host.requests.empty());
    EXPECT_EQ(d.host.count("SaveDeviceHistory"), 0);
    // Shows that the failure came from the planned fault, and that the master did not repeat the
    // read and meet the fault twice.
    EXPECT_EQ(line.unit.faults_injected(), 1u);

    // Straight on, with no pause: a late reply must not pass for register 60.
    const ModbusMaster::Outcome again = line.cycle(d);
    // RefreshStatus starts again from read 1 although the driver was left waiting for read 5, so
    // all 13 reads are needed for the image to be whole. The fault rule covers cycle 1 only.
    EXPECT_EQ(again.delivered, 13);
    EXPECT_EQ(again.failed, 0) << again.error;
    EXPECT_EQ(d.host.count("SaveDeviceHistory"), 1);
    line.expect_image_is_cycle(d);
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostLineReadFault,
                         testing::Values(ReadFault{"Silent", LineFault::Silent, "timed out"},
                                         ReadFault{"BadCrc", LineFault::BadCrc, "CRC"},
                                         ReadFault{"WrongSlave", LineFault::WrongSlave, "slave"},
                                         ReadFault{"Exception", LineFault::Exception, "failure"},
                                         ReadFault{"Fewer", LineFault::Fewer, "Invalid data"},
                                         ReadFault{"More", LineFault::More, "Invalid data"},
                                         ReadFault{"Late", LineFault::Late, "timed out"}),
                         [](const testing::TestParamInfo<ReadFault>& i) {
                             // GoogleTest takes only letters, digits and underscores in these
                             // names, and they must be unique within the suite.
                             return std::string(i.param.name);
                         });

// A reply carries five bytes besides its registers: 125 registers make 255 bytes and fit in the
// 256 of a Modbus RTU frame, while 126 make 257.
TEST(HostLine, MoreThanTheLargestReplyIsRefusedAsAWhole) {
    // 126 registers do not fit in one frame: the master must neither
    // overrun its buffer nor hand over a part.
    Line line({
        FaultRule{LineFault::More, 3, 1, 1}
    });
    test::Device d;
    const ModbusMaster::Outcome out = line.cycle(d);
    EXPECT_EQ(out.delivered, 2);
    EXPECT_EQ(out.failed, 1);
    // The state stands at the read being waited for: kStateFirstRead + 2 is read 3, so the
    // oversized reply did not move the driver on.
    EXPECT_EQ(d->poll_state, kestrune_5::kStateFirstRead + 2);
    EXPECT_EQ(line.cycle(d).delivered, 13);
    line.expect_image_is_cycle(d);
}

// Control code input as the host builds it: words in native order.
std::vector<uint16_t> words(std::initializer_list<uint16_t> w) { return w; }

// The input is a register number followed by the values, and its length goes over in bytes, hence
// twice the word count. A return of 0 only means that the request was taken; write_result is
// settled once the master has served it.
int control(test::Device& d, int code, const std::vector<uint16_t>& in) {
    int written = 0;
    return d->DeviceIoControl(code, in.data(), static_cast<int>(2 * in.size()), nullptr, 0,
                              written);
}

// One write from control code to stored value. Code 206 writes one register and 210 writes several
// in a row.
struct WriteCase {
    const char* name;
    std::vector<FaultRule> faults;
    int code;
    std::vector<uint16_t> in;  // register, values
    const char* error;         // the master's report; nullptr: the reply is delivered
    // 1 for a confirmed write, 3 for an echo with another value, -1 while no usable reply has
    // reached the driver.
    int write_result;
    // Whether the unit must hold the new values afterwards. When false, it must still hold its own
    // value for the current cycle.
    bool stored;
};

class HostLineWrite : public testing::TestWithParam<WriteCase> {};

TEST_P(HostLineWrite, EchoDecidesTheWriteResult) {
    const WriteCase& c = GetParam();
    Line line(c.faults);
    test::Device d;
    // A full cycle first leaves no read outstanding, so the serve() below handles the write alone
    // and exactly one reply is delivered or failed.
    line.cycle(d);
    ASSERT_EQ(control(d, c.code, c.in), 0);
    std::string printed;
    ModbusMaster::Outcome out;
    printed = test::stdout_of([&] { out = line.master.serve(*d); });
    if (c.error == nullptr) {
        EXPECT_EQ(out.delivered, 1) << out.error;
        EXPECT_EQ(out.failed, 0);
        EXPECT_EQ(printed, "");
    } else {
        // Refused by the master: the driver hears of a failure, not of an echo.
        EXPECT_EQ(out.delivered, 0);
        EXPECT_EQ(out.failed, 1);
        EXPECT_EQ(out.error, c.error);
        EXPECT_EQ(printed, "SPModbus get error\n");
    }
    EXPECT_EQ(d->write_result, c.write_result);
    for (std::size_t i = 1; i < c.in.size(); ++i) {
        // Element 0 is the register, so value i goes to in[0] + i - 1. For 5339, 3312, 2600, 101
        // the values belong in 5339, 5340 and 5341.
        const int reg = c.in[0] + static_cast<int>(i) - 1;
        if (c.stored) {
            EXPECT_EQ(line.unit.value(reg), c.in[i]) << "register " << reg;
        } else {
            EXPECT_EQ(line.unit.value(reg), SimulatedUnit::drifting_value(reg, line.unit.cycle()));
        }
    }
    // The next cycle reads back what the unit holds.
    EXPECT_EQ(line.cycle(d).delivered, 13);
    line.expect_image_is_cycle(d);
}

// Builds a rule for every cycle from the first on; the numbers are read, first cycle and last
// cycle, with read 0 for no particular one. Silent and Exception can strike reads as well, so they
// need the writes flag. The echo kinds concern writes by nature and go without it.
FaultRule on_writes(LineFault kind) {
    FaultRule r{kind, 0, 1, UINT_MAX};
    r.writes = kind == LineFault::Silent || kind == LineFault::Exception;
    return r;
}

// The cases mark where the master's judgement ends. A reply for another register or count, an
// exception or silence stops at the master and leaves -1. A single write echoed with another value
// is delivered, and the driver itself turns it into 3.
INSTANTIATE_TEST_SUITE_P(
    Echoes, HostLineWrite,
    testing::Values(
        WriteCase{"OneConfirmed", {}, 206, words({5334, 3311}), nullptr, 1, true},
        WriteCase{"ManyConfirmed", {}, 210, words({5339, 3312, 2600, 101}), nullptr, 1, true},
        WriteCase{"GroupRegisterConfirmed", {}, 206, words({192, 80}), nullptr, 1, true},
        // The value of a single write is the driver's to judge.
        WriteCase{"OneEchoedWithAnotherValue",
                  {on_writes(LineFault::EchoValue)},
                  206,
                  words({5334, 3311}),
                  nullptr,
                  3,
                  false},
        WriteCase{"OneEchoedForAnotherRegister",
                  {on_writes(LineFault::EchoAddress)},
                  206,
                  words({5334, 3311}),
                  "write 3311 to 5334: reply names register 5335, not 5334",
                  -1,
                  false},
        WriteCase{"ManyEchoedForAnotherRegister",
                  {on_writes(LineFault::EchoAddress)},
                  210,
                  words({5339, 3312, 2600}),
                  "write 2 from 5339: reply names register 5340, not 5339",
                  -1,
                  false},
        WriteCase{"ManyEchoedWithAnotherCount",
                  {on_writes(LineFault::EchoCount)},
                  210,
                  words({5339, 3312, 2600}),
                  "write 2 from 5339: reply names 3 registers, not 2",
                  -1,
                  false},
        WriteCase{"OneAnsweredWithAnException",
                  {on_writes(LineFault::Exception)},
                  206,
                  words({5334, 3311}),
                  "write 3311 to 5334: exception 4, slave device failure",
                  -1,
                  false},
        WriteCase{"ManyUnanswered",
                  {on_writes(LineFault::Silent)},
                  210,
                  words({5339, 3312, 2600}),
                  "write 2 from 5339: Connection timed out",
                  -1,
                  false}),
    [](const testing::TestParamInfo<WriteCase>& i) { return std::string(i.param.name); });

TEST(HostLine, ExceptionRepliesAreNamedByTheirCode) {
    // Codes without a Modbus meaning, such as 0, 9 and 12, must still yield a text with their
    // number, so that an odd reply can be recognised in the report.
    const std::pair<int, const char*> cases[] = {
        {1,  "exception 1, illegal function"                        },
        {2,  "exception 2, illegal data address"                    },
        {3,  "exception 3, illegal data value"                      },
        {4,  "exception 4, slave device failure"                    },
        {6,  "exception 6, slave device busy"                       },
        {9,  "exception 9, not a code Modbus defines"               },
        {11, "exception 11, gateway target device failed to respond"},
        {12, "exception 12, not a code Modbus defines"              },
        {0,  "exception 0, not a code Modbus defines"               },
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(standin::exception_text(code), text);

    // A read answered with one, as libmodbus reports it.
    Line line({
        FaultRule{LineFault::Exception, 2, 1, 1}
    });
    test::Device d;
    EXPECT_EQ(line.cycle(d).error, "read 125 x124: exception 4, slave device failure");
}

// The first two writes reach the unit and come back as exception 2. The third never fits a frame:
// 124 values take 248 bytes plus 9 around them, 257 in all, where 256 is the limit. In each case
// the driver gets no echo and write_result stays at -1.
TEST(HostLine, WritesTheUnitRefusesOrTheLineCannotCarryLeaveTheResultPending) {
    Line line;
    test::Device d;
    struct Case {
        int code;
        std::vector<uint16_t> in;
        const char* error;
    } cases[] = {
  // a register the unit does not hold
        {206, words({7000, 1}),           "write 1 to 7000: exception 2, illegal data address" },
 // runs past the group block
        {210, words({248, 1, 2}),         "write 2 from 248: exception 2, illegal data address"},
 // 124 values: more than one frame takes
        {210, std::vector<uint16_t>(125),
         "write 124 from 0: register address or count out of range"                            },
    };
    for (const Case& c : cases) {
        ASSERT_EQ(control(d, c.code, c.in), 0);
        std::string printed;
        ModbusMaster::Outcome out;
        printed = test::stdout_of([&] { out = line.master.serve(*d); });
        EXPECT_EQ(out.failed, 1) << c.in[0];
        EXPECT_EQ(out.error, c.error);
        EXPECT_EQ(printed, "SPModbus get error\n");
        EXPECT_EQ(d->write_result, -1);
    }
    // Register 248 is the last of the group block (125 x124), so the refused write began on a
    // register the unit does hold. It must be refused whole, with the first value not stored
    // either.
    EXPECT_EQ(line.unit.value(248), SimulatedUnit::drifting_value(248, line.unit.cycle()));
}

TEST(HostLine, LineSettingsAreCheckedBeforeAnythingIsSent) {
    SimulatedUnit unit(SimulatedUnit::Options{});
    struct Case {
        const char* what;
        standin::SerialSettings s;
        const char* error_part;
    };
    standin::SerialSettings ok;
    ok.device = unit.device_path();
    // Copies the working settings and changes one thing, so a refusal can only come from that
    // change.
    auto with = [&](auto change) {
        standin::SerialSettings s = ok;
        change(s);
        return s;
    };
    const Case cases[] = {
        {"missing device", with([](auto& s) { s.device = "/dev/kestrune-no-such-line"; }),
         "serial device /dev/kestrune-no-such-line: No such file or directory"                              },
 // 256 bytes of 10 bits at 9600 baud take 266.7 ms.
        {"short timeout",  with([](auto& s) { s.timeout_ms = 266; }),                      "at least 267 ms"},
        {"parity",         with([](auto& s) { s.parity = 'X'; }),                          "parity"         },
        {"slave",          with([](auto& s) { s.slave = 0; }),                             "slave id"       },
    };
    for (const Case& c : cases) {
        // Written out instead of EXPECT_THROW because the message matters too: it has to name the
        // setting at fault. An exception of another type is not caught and fails the test.
        try {
            ModbusMaster m(c.s);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const standin::LineError& e) {
            EXPECT_NE(std::string(e.what()).find(c.error_part), std::string::npos)
                << c.what << ": " << e.what();
        }
    }
    // Together with the refused 266 above this pins the limit to the millisecond, rounded up from
    // 266.7.
    EXPECT_NO_THROW(ModbusMaster m(with([](auto& s) { s.timeout_ms = 267; })));
    // Even parity adds a bit per character: 256 x 11 bits need 293.4 ms.
    EXPECT_THROW(ModbusMaster m(with([](auto& s) {
                     // 293 ms is ample without parity, where 267 is enough. The refusal shows that
                     // the parity bit is counted in the time for the longest frame.
                     s.parity = 'E';
                     s.timeout_ms = 293;
                 })),
                 standin::LineError);
}

// The name is more than a label: the test chooses by it what happens to the line.
struct LostCase {
    const char* name;
    const char* reason;  // what the master reports
};

class HostLineLost : public testing::TestWithParam<LostCase> {};

TEST_P(HostLineLost, LineThatCannotRecoverIsLostAndFailsAtOnceUntilReopened) {
    // Compared with fixed strings below, so a LostCase renamed without them would quietly skip its
    // own step.
    const std::string kind = GetParam().name;
    test::TempDir dir;
    SimulatedUnit::Options o;
    o.link = dir.file("ttyBATTERY");
    // From its second cycle on the unit says nothing: only the device file
    // tells the master whether the line is still there.
    if (kind != "Vanished") o.faults.push_back(FaultRule{LineFault::Silent, 0, 2, UINT_MAX});
    SimulatedUnit unit(o);
    // Held by pointer so that the master can be closed and opened again in mid-test. The cycle
    // lambda captures the pointer by reference and so uses whichever master is current.
    std::unique_ptr<ModbusMaster> master =
        std::make_unique<ModbusMaster>(Line::settings(unit.device_path()));
    test::Device d;
    auto cycle = [&] {
        d->RefreshStatus();
        ModbusMaster::Outcome out;
        test::stdout_of([&] { out = master->serve(*d); });
        return out;
    };
    // Cycle 1 has to succeed: it shows that the line was good before the loss, and it uses up the
    // one cycle in which the unit still answers.
    ASSERT_EQ(cycle().delivered, 13);
    EXPECT_FALSE(master->lost());

    // Declared out here so that a replacement unit lives until the end of the test and still
    // answers when the line is opened again.
    std::unique_ptr<SimulatedUnit> other;
    if (kind == "Vanished") unit.vanish();
    if (kind == "LinkRemoved") std::filesystem::remove(o.link);
    if (kind == "LinkToAnotherDevice") {
        SimulatedUnit::Options moved;
        moved.link = o.link;
        // Takes over the link while the first unit is still running. The name exists throughout,
        // but now leads to a different device, which the master has to notice.
        other = std::make_unique<SimulatedUnit>(moved);
    }
    ModbusMaster::Outcome out = cycle();
    EXPECT_EQ(out.failed, 1);
    ASSERT_TRUE(master->lost()) << out.error;
    EXPECT_EQ(master->lost_reason(), GetParam().reason);
    // Nothing more goes out on a lost line: the next request fails at once.
    const auto t0 = std::chrono::steady_clock::now();
    out = cycle();
    // A request really sent to a silent unit would use up the whole timeout. Staying below it
    // shows that the lost line was refused without waiting.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(kTimeoutMs));
    EXPECT_EQ(out.failed, 1);
    // The request fails with the stored reason, not with a new timeout, and it is read 1 again
    // because the driver has begun another cycle.
    EXPECT_EQ(out.error, "read 60 x1: " + std::string(GetParam().reason));

    // Opened again on whatever the name now leads to, the line works.
    if (kind == "Vanished") unit.come_back();
    // The options still carry the rule that silences the unit from cycle 2 on. A new unit counts
    // from its own first cycle, so the single cycle run below is answered.
    if (kind == "LinkRemoved") other = std::make_unique<SimulatedUnit>(o);
    // Closes the old port first. With the assignment alone, the new master would be built and open
    // the line while the old one still held it.
    master.reset();
    master = std::make_unique<ModbusMaster>(Line::settings(o.link));
    out = cycle();
    EXPECT_EQ(out.delivered, 13) << out.error;
    EXPECT_FALSE(master->lost());
}

INSTANTIATE_TEST_SUITE_P(
    Ways, HostLineLost,
    testing::Values(LostCase{"Vanished", "Input/output error"},
                    LostCase{"LinkRemoved", "device file: No such file or directory"},
                    LostCase{"LinkToAnotherDevice", "device file now names another device"}),
    [](const testing::TestParamInfo<LostCase>& i) { return std::string(i.param.name); });

TEST(HostLine, FaultSpecificationsParseOrSayWhy) {
    // The same rule object goes through every call, so the checks also show that parsing resets
    // it: read is 13 after the first text and back to 0 after the second, which names no read.
    FaultRule r;
    std::string why;
    ASSERT_TRUE(standin::parse_fault("bad-crc,read=13,cycles=2-4", r, why)) << why;
    EXPECT_EQ(r.kind, LineFault::BadCrc);
    EXPECT_EQ(r.read, 13);
    EXPECT_EQ(r.first_cycle, 2u);
    EXPECT_EQ(r.last_cycle, 4u);
    // A single number sets both ends, so cycles=3 means the third cycle only.
    ASSERT_TRUE(standin::parse_fault("late,cycles=3", r, why)) << why;
    EXPECT_EQ(r.read, 0);
    EXPECT_EQ(r.first_cycle, 3u);
    EXPECT_EQ(r.last_cycle, 3u);
    ASSERT_TRUE(standin::parse_fault("echo-count", r, why)) << why;
    // Without cycles= the rule runs from cycle 1 without end.
    EXPECT_EQ(r.first_cycle, 1u);
    EXPECT_EQ(r.last_cycle, UINT_MAX);
    EXPECT_FALSE(r.writes);
    ASSERT_TRUE(standin::parse_fault("echo-address", r, why)) << why;
    EXPECT_EQ(r.kind, LineFault::EchoAddress);
    ASSERT_TRUE(standin::parse_fault("exception,writes,cycles=2", r, why)) << why;
    EXPECT_EQ(r.kind, LineFault::Exception);
    EXPECT_TRUE(r.writes);
    EXPECT_EQ(r.first_cycle, 2u);
    ASSERT_TRUE(standin::parse_fault("silent,writes", r, why)) << why;
    EXPECT_TRUE(r.writes);
    // The bounds are tested from both sides: reads run from 1 to 13 and cycles start at 1 in
    // rising order. The writes word takes no value, does not go with read=, and is refused for
    // fewer and echo-value.
    for (const char* bad : {"loud", "silent,read=14", "silent,read=0", "silent,cycles=3-2",
                            "silent,cycles=0", "silent,when=2", "silent,read=", "fewer,writes",
                            "echo-value,writes", "silent,read=2,writes", "silent,writes=1"}) {
        EXPECT_FALSE(standin::parse_fault(bad, r, why)) << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }
}

}  // namespace
