// Control codes and the value query: register writes, command texts, the
// object as text and as address, the write status of every other code, and
// the texts of the value query.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/writer.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "tests/support.h"

namespace {

using boost::posix_time::ptime;
using boost::posix_time::second_clock;
using boost::posix_time::seconds;
using boost::posix_time::time_from_string;

// Fill for output buffers: a byte that no longer holds it has been written.
constexpr unsigned char kUntouched = 0xA5;

// Lays the values out in the machine's own byte order, as a caller would who passes an array of
// 16-bit values.
std::vector<unsigned char> words(const std::vector<uint16_t>& w) {
    std::vector<unsigned char> b(2 * w.size());
    std::memcpy(b.data(), w.data(), b.size());
    return b;
}

std::vector<unsigned char> bytes(const std::string& s) { return {s.begin(), s.end()}; }

struct Call {
    int result;
    std::string line;  // what DeviceIoControl wrote to standard output
};

// stdout_of hands back only the captured text, so the result is carried out through the capture.
// out_written is passed by reference, and a preset in the caller shows whether it was touched.
Call ioctl(test::Device& d, int code, const void* in, int in_len, void* out, int out_len,
           int& out_written) {
    Call c{};
    c.line = test::stdout_of(
        [&] { c.result = d->DeviceIoControl(code, in, in_len, out, out_len, out_written); });
    return c;
}

// An empty buffer counts as untouched.
bool untouched(const std::vector<unsigned char>& buf) {
    for (unsigned char b : buf) {
        if (b != kUntouched) return false;
    }
    return true;
}

// The line comes before any check of the arguments: 206 and 310 appear here with no input at all.
TEST(Control, EveryCallWritesItsDiagnosticLine) {
    for (int code : {801, -5, 206, 0, 310}) {
        test::Device d;
        int written = 0;
        const Call c = ioctl(d, code, nullptr, 0, nullptr, 0, written);
        EXPECT_EQ(c.line, "kestrune_5::DeviceIoControl " + std::to_string(code) + "\n");
    }
}

TEST(Control, WriteOneRegister) {
    test::Device d;
    // Preset to a confirmed write, so the change to -1, pending, can be seen.
    d->write_result = 1;
    // The first word is the register, the second the value.
    const auto in = words({100, 7});
    std::vector<unsigned char> out(8, kUntouched);
    int written = 1234;
    const Call c = ioctl(d, 206, in.data(), 4, out.data(), 8, written);
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(d->poll_state, 206);
    EXPECT_EQ(d->write_result, -1);
    // For a single write the expected echo is the value itself.
    EXPECT_EQ(d->write_expect, 7);
    EXPECT_EQ(d.host.lines(),
              std::vector<std::string>({"OpenPort()", "modbus_write_register(100, 7)"}));
    EXPECT_TRUE(untouched(out));
    // A register write produces no output, so neither the buffer nor the length is touched.
    EXPECT_EQ(written, 1234);

    // The unit's echo confirms it.
    EXPECT_EQ(d.reply({7}), 0);
    // The echoed 7 equals write_expect, which turns the status from pending to confirmed.
    EXPECT_EQ(d->write_result, 1);
}

// After the two bytes of the start register, each full pair is a value and an odd byte is ignored:
// 7 bytes leave 5, which is two values.
TEST(Control, WriteRunTakesEveryWholeValueAndNoMore) {
    struct Case {
        int in_len;
        int n;
    } cases[] = {
        {4,  1},
        {5,  1},
        {7,  2},
        {10, 4},
    };
    for (const Case& c : cases) {
        // At an odd address the input cannot be read through a 16-bit pointer without breaking
        // alignment rules, so this checks that the values are copied out.
        for (int shift : {0, 1}) {  // values at an even and at an odd address
            test::Device d;
            const std::vector<uint16_t> regs = {300, 0x1111, 0x2222, 0x3333, 0x4444, 0x5555};
            const auto all = words(regs);
            // Exactly in_len bytes on the heap, so a read past them is caught.
            std::vector<unsigned char> in(static_cast<std::size_t>(c.in_len + shift));
            std::memcpy(in.data() + shift, all.data(), static_cast<std::size_t>(c.in_len));
            int written = 0;
            const Call r = ioctl(d, 210, in.data() + shift, c.in_len, nullptr, 0, written);
            const std::string at = "in_len " + std::to_string(c.in_len);
            EXPECT_EQ(r.result, 0) << at;
            EXPECT_EQ(d->poll_state, 210) << at;
            EXPECT_EQ(d->write_result, -1) << at;
            // For a run the expected echo is the number of registers, not a value.
            EXPECT_EQ(d->write_expect, c.n) << at;
            EXPECT_EQ(d.host.lines(),
                      std::vector<std::string>({"OpenPort()", "modbus_write_registers(300, " +
                                                                  std::to_string(c.n) + ")"}))
                << at;
            // Stops the test before the first request is indexed.
            ASSERT_EQ(d.host.requests.size(), 1u) << at;
            EXPECT_EQ(d.host.requests[0].values,
                      std::vector<uint16_t>(regs.begin() + 1, regs.begin() + 1 + c.n))
                << at;
        }
    }
}

// The register writes need at least four bytes, a register and one value. The command texts accept
// any length from 0 up, but not a negative one, nor a null pointer with a positive length.
TEST(Control, ShortOrMissingInputIsRefusedBeforeAnythingChanges) {
    const std::vector<unsigned char> three(3, 0x01), two(2, 0x7B);
    struct Case {
        int code;
        int mode;
        const void* in;
        int in_len;
    } cases[] = {
        {206, 1, three.data(), -1},
        {206, 1, three.data(), 0 },
        {206, 1, three.data(), 3 },
        {206, 1, nullptr,      4 },
        {210, 1, three.data(), -1},
        {210, 1, three.data(), 2 },
        {210, 1, three.data(), 3 },
        {210, 1, nullptr,      10},
        {310, 1, two.data(),   -1},
        {310, 1, nullptr,      2 },
        {320, 3, two.data(),   -1},
        {320, 1, two.data(),   -1}, // refused even where the parse is skipped
        {320, 1, nullptr,      2 },
    };
    for (const Case& c : cases) {
        test::Device d;
        d->b_mode_ = c.mode;
        // These three presets match nothing a command would set, so any state changed before the
        // refusal shows up.
        d->poll_state = 42;
        d->write_result = 1;
        d->write_expect = 5;
        std::vector<unsigned char> out(8, kUntouched);
        int written = 77;
        const Call r = ioctl(d, c.code, c.in, c.in_len, out.data(), 8, written);
        const std::string at =
            std::to_string(c.code) + " in_len " + std::to_string(c.in_len) + (c.in ? "" : " null");
        EXPECT_EQ(r.result, -1) << at;
        // A refused call still prints its line.
        EXPECT_EQ(r.line, "kestrune_5::DeviceIoControl " + std::to_string(c.code) + "\n") << at;
        EXPECT_EQ(d->poll_state, 42) << at;
        EXPECT_EQ(d->write_result, 1) << at;
        EXPECT_EQ(d->write_expect, 5) << at;
        // Not even the port is opened.
        EXPECT_TRUE(d.host.journal.empty()) << at;
        EXPECT_TRUE(untouched(out)) << at;
        EXPECT_EQ(written, 77) << at;
    }
}

// Valid JSON of the given depth: 2 gives [[]]. Only the depth can be a reason to refuse it.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// About a hundred thousand comments inside one flat array. The text must pass, so comments may not
// count as depth or use up the stack.
std::string many_comments() {
    std::string s = "[1";
    while (s.size() < 400 * 1024) s += "/**/";
    return s + "]";
}

// 310 is parsed in mode 1 as well; only 320 skips the parse there. The depth limit lies between
// 32, which passes, and 33, which does not.
TEST(Control, CommandTextMustBeJsonUnlessMode1Skips) {
    struct Case {
        int code;
        int mode;
        std::string text;
        int in_len;  // -1: the whole text
        bool passes;
    } cases[] = {
        {310, 1, "not json",              -1, false},
        {310, 1, "",                      -1, false},
        {310, 1, "{\"a\":",               -1, false},
        {310, 1, "{\"a\":1}",             4,  false}, // nothing beyond in_len is read
        {310, 1, "{}",                    -1, true },
        {310, 1, "42",                    -1, true },
        {310, 1, "{\"a\": 1 // note\n}",  -1, true },
        {310, 1, nested(2000),            -1, false},
        {310, 1, nested(500),             -1, false}, // deeper than the reader may recurse
        {310, 1, nested(32),              -1, true },
        {310, 1, nested(33),              -1, false},
        {320, 3, nested(33),              -1, false},
        {320, 1, nested(2000),            -1, true }, // not parsed, so not refused
        {310, 1, many_comments(),         -1, true },
        {320, 1, "not json",              -1, true },
        {320, 1, "",                      -1, true },
        {320, 3, "not json",              -1, false},
        {320, 5, nested(2000),            -1, false},
        {320, 3, "{}",                    -1, true },
        {320, 2, "[1, 2, {\"b\": null}]", -1, true },
    };
    for (const Case& c : cases) {
        test::Device d;
        d->b_mode_ = c.mode;
        d->write_result = 1;
        // Differs from 0 and -1, so a result of 17 can only have come from the host.
        d.host.ioctl_result = 17;
        const int in_len = c.in_len < 0 ? static_cast<int>(c.text.size()) : c.in_len;
        // Holds exactly in_len bytes, so the four-byte case really ends after the key and is
        // incomplete JSON.
        std::vector<unsigned char> in = bytes(c.text.substr(0, static_cast<std::size_t>(in_len)));
        std::vector<unsigned char> out(8, kUntouched);
        int written = 9;
        Call r{};
        // An empty text goes in as a null pointer with length 0, which is allowed. A parse failure
        // has to come back as a result and not as an exception.
        ASSERT_NO_THROW(
            r = ioctl(d, c.code, in.empty() ? nullptr : in.data(), in_len, out.data(), 8, written));
        const std::string at =
            std::to_string(c.code) + " mode " + std::to_string(c.mode) + " " + c.text.substr(0, 20);
        // The text is judged after the command has been entered: even a refused one sets the
        // state, makes the write pending and opens the port.
        EXPECT_EQ(d->poll_state, c.code) << at;
        EXPECT_EQ(d->write_result, -1) << at;
        std::vector<std::string> expect = {"OpenPort()"};
        if (c.passes) {
            // The last two numbers are the caller's output length and its written count, both
            // handed on as they came.
            expect.push_back("DeviceIoControl(" + std::to_string(c.code) + ", " +
                             std::to_string(in_len) + ", 8, 9)");
        }
        EXPECT_EQ(d.host.lines(), expect) << at;
        // The check above does not stop the test, so the size is tested again before the second
        // entry is read.
        if (c.passes && d.host.journal.size() == 2) {
            EXPECT_EQ(d.host.journal[1].bytes, in) << at;
        }
        EXPECT_EQ(r.result, c.passes ? 17 : -1) << at;
        EXPECT_TRUE(untouched(out)) << at;
        EXPECT_EQ(written, 9) << at;
    }
}

TEST(Control, ObjectTextIsTheWritersTextCopiedOnlyIfItFits) {
    test::Device d;
    // Before the first cycle the object is a null.
    std::vector<unsigned char> out(16, kUntouched);
    int written = 0;
    EXPECT_EQ(ioctl(d, 801, nullptr, 0, out.data(), 16, written).result, 0);
    // Four letters and the line feed the writer adds.
    EXPECT_EQ(written, 5);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 5), "null\n");
    // No terminating zero is written after the text.
    EXPECT_EQ(out[5], kUntouched);

    // A cycle time other than the one the object was built for causes the next query to rebuild
    // it.
    d->cycle_time = time_from_string("2024-03-05 07:08:09");
    d->raw_image.ambient = 1234;
    written = 0;
    // The call fails, but written still gets the length needed, so a caller can ask for the size
    // first.
    EXPECT_EQ(ioctl(d, 801, nullptr, 0, nullptr, 0, written).result, -1);
    // Rebuilt although the buffer was too small.
    EXPECT_EQ(d->json_time, d->cycle_time);
    ASSERT_TRUE(d->json_data.isObject());
    const std::string text = Json::FastWriter().write(d->json_data);
    const int len = static_cast<int>(text.size());
    EXPECT_EQ(written, len);
    EXPECT_EQ(text.back(), '\n');

    // A buffer of exactly the text's length is enough.
    std::vector<unsigned char> fit(text.size(), kUntouched);
    written = 0;
    EXPECT_EQ(ioctl(d, 801, nullptr, 0, fit.data(), len, written).result, 0);
    EXPECT_EQ(written, len);
    EXPECT_EQ(std::string(fit.begin(), fit.end()), text);

    // One byte short, then negative lengths, which would look huge if compared as unsigned
    // numbers.
    for (int out_len : {len - 1, -1, -len}) {
        std::vector<unsigned char> small(text.size(), kUntouched);
        written = 0;
        EXPECT_EQ(ioctl(d, 801, nullptr, 0, small.data(), out_len, written).result, -1) << out_len;
        EXPECT_EQ(written, len) << out_len;
        EXPECT_TRUE(untouched(small)) << out_len;
    }
    // The text is served by the device alone; the host handler sees none of these calls.
    EXPECT_TRUE(d.host.journal.empty());
}

// The caller receives a pointer to the device's own object, not a copy, so it is good only while
// the device exists. The size is reported and the object rebuilt even when the buffer is refused.
TEST(Control, ObjectAddressNeedsRoomForAPointer) {
    const int size = static_cast<int>(sizeof(void*));
    struct Case {
        int out_len;
        int result;
    } cases[] = {
        {size,     0 },
        {size + 4, 0 },
        {size - 1, -1},
        {-1,       -1},
    };
    for (const Case& c : cases) {
        test::Device d;
        d->cycle_time = time_from_string("2024-01-02 00:00:00");
        // Four bytes more than a pointer needs, to show that nothing is written past it.
        std::vector<unsigned char> out(sizeof(void*) + 4, kUntouched);
        int written = 0;
        EXPECT_EQ(ioctl(d, 803, nullptr, 0, out.data(), c.out_len, written).result, c.result)
            << c.out_len;
        EXPECT_EQ(written, size) << c.out_len;
        EXPECT_EQ(d->json_time, d->cycle_time) << c.out_len;
        if (c.result == 0) {
            const Json::Value* address = nullptr;
            // Copied out bytewise, since a byte buffer need not be aligned for a pointer.
            std::memcpy(&address, out.data(), sizeof address);
            EXPECT_EQ(address, &d->json_data);
            EXPECT_EQ(out[sizeof(void*)], kUntouched);
        } else {
            EXPECT_TRUE(untouched(out)) << c.out_len;
        }
        EXPECT_TRUE(d.host.journal.empty());
    }
}

// The status is four bytes. With room for them it is written and written becomes 4; with less, or
// a negative length, the buffer is left alone and written becomes 0. The host's result is returned
// either way.
TEST(Control, OtherCodesReportTheWriteStatusThenGoToTheHost) {
    struct Case {
        int code;
        int out_len;
        int written;  // what the host handler sees
    } cases[] = {
        {0,   4,  4},
        {-5,  8,  4},
        {802, 16, 4},
        {205, 3,  0},
        {999, -1, 0},
        {211, 0,  0},
    };
    for (const Case& c : cases) {
        test::Device d;
        // Not a value the device sets in these tests, so finding it in the buffer shows that the
        // field was copied unchanged.
        d->write_result = 3;
        d->poll_state = 42;
        d.host.ioctl_result = 23;
        const auto in = bytes("abc");
        // Larger than most of the lengths claimed, so a write beyond the claimed length can be
        // detected.
        std::vector<unsigned char> out(16, kUntouched);
        // Must be replaced in every case, by 0 too when nothing fits.
        int written = 99;
        const Call r = ioctl(d, c.code, in.data(), 3, out.data(), c.out_len, written);
        const std::string at = std::to_string(c.code) + " out_len " + std::to_string(c.out_len);
        EXPECT_EQ(r.result, 23) << at;
        EXPECT_EQ(written, c.written) << at;
        // The host already sees the new written count, so the status is stored before the call is
        // passed on.
        EXPECT_EQ(d.host.lines(),
                  std::vector<std::string>({"DeviceIoControl(" + std::to_string(c.code) + ", 3, " +
                                            std::to_string(c.out_len) + ", " +
                                            std::to_string(c.written) + ")"}))
            << at;
        if (c.written == 4) {
            int32_t status = 0;
            std::memcpy(&status, out.data(), 4);
            EXPECT_EQ(status, 3) << at;
            EXPECT_EQ(out[4], kUntouched) << at;
        } else {
            EXPECT_TRUE(untouched(out)) << at;
        }
        // Unlike the commands, these codes leave the poll state as it was.
        EXPECT_EQ(d->poll_state, 42) << at;
    }
}

TEST(Control, CommandMakesTheStatusPendingAgain) {
    test::Device d;
    const auto in = words({100, 7});
    int written = 0;
    ioctl(d, 206, in.data(), 4, nullptr, 0, written);
    d.reply({7});
    // Without a confirmed write first, the -1 at the end would prove nothing.
    ASSERT_EQ(d->write_result, 1);
    const auto text = bytes("x");
    ioctl(d, 320, text.data(), 1, nullptr, 0, written);
    std::vector<unsigned char> out(4, kUntouched);
    // Code 0 is one of the codes that report the write status.
    EXPECT_EQ(ioctl(d, 0, nullptr, 0, out.data(), 4, written).result, 0);
    int32_t status = 0;
    std::memcpy(&status, out.data(), 4);
    // The text command discards the earlier confirmation, though it writes no register itself.
    EXPECT_EQ(status, -1);
}

// Returns the message of the expected exception. A normal return is recorded as a failure, and an
// exception of another type passes through to the test.
std::string value_error(const kestrune_5& dev) {
    try {
        dev.Get_Value(1, "anything");
    } catch (const std::out_of_range& e) {
        return e.what();
    }
    ADD_FAILURE() << "Get_Value returned";
    return "";
}

TEST(ValueQuery, NotReadyBeforeTheFirstCycle) {
    test::Device d;
    // The cycle time is current, so the missing data alone can be the reason for the message.
    d->cycle_time = second_clock::local_time();
    EXPECT_EQ(value_error(*d), "数据未就绪");
}

// The limit is inclusive: 60 seconds is still in time, 61 is not. The age keeps its sign, so a
// cycle in the future never times out, not even at -61.
TEST(ValueQuery, AgeDecidesBetweenTimeoutAndUnsupported) {
    struct Case {
        int age;  // seconds from cycle_time to now
        const char* expect;
    } cases[] = {
        {0,    "不支持变量"},
        {60,   "不支持变量"},
        {61,   "数据已超时"},
        {3600, "数据已超时"},
        {-60,  "不支持变量"}, // clock set back behind the cycle
        {-61,  "不支持变量"},
    };
    for (const Case& c : cases) {
        test::Device d;
        // Set by hand, as no cycle has run; otherwise each case would end in the not-ready
        // message.
        d->data_ready = true;
        // Retried if the second ticked over while the query ran.
        std::string got;
        for (int attempt = 0; attempt < 5; ++attempt) {
            const ptime now = second_clock::local_time();
            d->cycle_time = now - seconds(c.age);
            got = value_error(*d);
            // Accepted only if the clock shows the same second before and after; a tick in between
            // could turn an age of 60 into 61.
            if (second_clock::local_time() == now) break;
            // A result from an uncertain attempt is thrown away, so five such attempts in a row
            // fail the comparison instead of passing by chance.
            got.clear();
        }
        EXPECT_EQ(got, c.expect) << "age " << c.age;
    }
}

}  // namespace
