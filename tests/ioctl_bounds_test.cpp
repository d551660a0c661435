// Output lengths of every control code, from -1 to one past what the code
// needs, with guard bytes on both sides of the caller's buffer: the device
// writes inside the buffer only, and only what the code hands out. A NULL
// buffer with a length is one too short; under the sanitizers any access
// through it stops the test.
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/writer.h>

#include "tests/support.h"

namespace {

constexpr std::size_t kGuard = 32;
constexpr unsigned char kGuardByte = 0xA5;
constexpr unsigned char kFreeByte = 0x5A;
constexpr int kHostResult = 17;
constexpr int kUnset = -12345;

// The caller's buffer of out_len bytes (none when negative) between guards.
struct GuardedBuffer {
    explicit GuardedBuffer(int out_len)
        : size(out_len > 0 ? static_cast<std::size_t>(out_len) : 0),
          mem(kGuard + size + kGuard, kGuardByte) {
        std::memset(out(), kFreeByte, size);
    }
    unsigned char* out() { return mem.data() + kGuard; }

    bool guards_intact() const {
        for (std::size_t i = 0; i < kGuard; ++i) {
            if (mem[i] != kGuardByte || mem[kGuard + size + i] != kGuardByte) return false;
        }
        return true;
    }
    // Bytes [from, size) of the buffer are as the caller left them.
    bool free_from(std::size_t from) const {
        for (std::size_t i = kGuard + from; i < kGuard + size; ++i) {
            if (mem[i] != kFreeByte) return false;
        }
        return true;
    }

    std::size_t size;
    std::vector<unsigned char> mem;
};

// What a code hands out at most, and what a call with room for it writes.
struct Expected {
    std::vector<unsigned char> payload;  // empty: the code writes nothing
    int result_if_fits;
    int result_if_short;
    int written_if_fits;
    int written_if_short;
};

std::vector<unsigned char> bytes_of_value(const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    return {b, b + n};
}

// Lengths -1 .. needed + 1. For long texts all lengths near both ends and
// a stride between: the length is only ever compared with the needed size.
std::vector<int> sweep(int needed) {
    std::vector<int> lengths;
    constexpr int kDense = 16;
    for (int n = -1; n <= needed + 1; ++n) {
        if (n <= kDense || n >= needed - kDense || n % 7919 == 0) lengths.push_back(n);
    }
    return lengths;
}

struct Code {
    int code;
    std::vector<unsigned char> in;
};

class IoctlBounds : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        d.host.ioctl_result = kHostResult;
        if (GetParam()) {
            test::stdout_of([&] { d.run_cycle(); });
            ASSERT_EQ(d.host.count("SaveDeviceHistory"), 1);
        }
    }

    Expected expected_for(int code) {
        switch (code) {
        case 206:
        case 210:
            return {{}, 0, 0, kUnset, kUnset};
        case 310:
        case 320:
            return {{}, kHostResult, kHostResult, kUnset, kUnset};
        case 801: {
            // The object is brought up to date first, then its text is handed out.
            test::stdout_of([&] { d->GenJsonData(); });
            const std::string text = Json::FastWriter().write(d->json_data);
            const int len = static_cast<int>(text.size());
            return {
                {text.begin(), text.end()},
                0, -1, len, len
            };
        }
        case 803: {
            const Json::Value* address = &d->json_data;
            const int size = static_cast<int>(sizeof address);
            return {bytes_of_value(&address, sizeof address), 0, -1, size, size};
        }
        default: {
            const int32_t status = d->write_result;
            return {bytes_of_value(&status, sizeof status), kHostResult, kHostResult, 4, 0};
        }
        }
    }

    test::Device d;
};

// One code of each kind, with an input it takes.
std::vector<Code> codes() {
    const uint16_t write_one[] = {100, 7};
    const uint16_t write_run[] = {300, 1, 2};
    const std::string command = "{}";
    return {
        {206,                               bytes_of_value(write_one, sizeof write_one)},
        {210,                                 bytes_of_value(write_run,                                                       sizeof write_run)},
        {310,                {command.begin(), command.end()}},
        {320,{command.begin(), command.end()}                        },
        {801,                {}               },
        {803,                {}                        },
        {0,                {}               },
        {-5,                {}                        },
        {207,                {}               },
        {802,                {}                        },
        {12345,                {1, 2, 3, 4, 5, 6, 7, 8}               },
    };
}

TEST_P(IoctlBounds, NothingIsWrittenOutsideTheBufferForAnyLength) {
    for (const Code& c : codes()) {
        const Expected e = expected_for(c.code);
        const int needed = static_cast<int>(e.payload.size());
        test::stdout_of([&] {
            for (int out_len : sweep(needed)) {
                const std::string at =
                    "code " + std::to_string(c.code) + " out_len " + std::to_string(out_len);
                GuardedBuffer buf(out_len);
                int written = kUnset;
                const int r =
                    d->DeviceIoControl(c.code, c.in.empty() ? nullptr : c.in.data(),
                                       static_cast<int>(c.in.size()), buf.out(), out_len, written);
                const bool fits = needed > 0 && out_len >= needed;

                ASSERT_TRUE(buf.guards_intact()) << at;
                EXPECT_EQ(r, fits || needed == 0 ? e.result_if_fits : e.result_if_short) << at;
                EXPECT_EQ(written, fits || needed == 0 ? e.written_if_fits : e.written_if_short)
                    << at;
                if (fits) {
                    EXPECT_EQ(std::memcmp(buf.out(), e.payload.data(), e.payload.size()), 0) << at;
                    EXPECT_TRUE(buf.free_from(e.payload.size())) << at;
                } else {
                    EXPECT_TRUE(buf.free_from(0)) << at;
                }
            }
        });
    }
}

// A NULL output buffer holds nothing, whatever length comes with it: every
// code answers as for a buffer too short, and the host's handler, where the
// code goes on to it, gets the call as it was made.
TEST_P(IoctlBounds, NullOutputOfAnyLengthAnswersAsAShortBuffer) {
    // A confirmed write, so that a status written anywhere would be 1.
    d->write_result = 1;
    for (const Code& c : codes()) {
        const Expected e = expected_for(c.code);
        const int needed = static_cast<int>(e.payload.size());
        const bool own_code = c.code == 206 || c.code == 210 || c.code == 801 || c.code == 803;
        const bool command = c.code == 310 || c.code == 320;
        // The object's text is never empty: at least the JSON null and its line feed.
        if (c.code == 801) {
            ASSERT_GE(needed, 5);
        }
        for (int out_len : {1, 3, 4, 5, 8, needed - 1, needed, needed + 1, 1 << 20, INT_MAX}) {
            if (out_len <= 0) continue;
            const std::string at =
                "code " + std::to_string(c.code) + " out_len " + std::to_string(out_len);
            const int host_calls = d.host.count("DeviceIoControl");
            d.host.journal.clear();
            int written = kUnset;
            int r = 0;
            test::stdout_of([&] {
                r = d->DeviceIoControl(c.code, c.in.empty() ? nullptr : c.in.data(),
                                       static_cast<int>(c.in.size()), nullptr, out_len, written);
            });
            EXPECT_EQ(r, e.result_if_short) << at;
            EXPECT_EQ(written, e.written_if_short) << at;
            EXPECT_EQ(d.host.count("DeviceIoControl") - host_calls, own_code ? 0 : 1) << at;
            if (!own_code && !command) {
                // The six arguments as received, out_written as the device left it.
                ASSERT_EQ(d.host.journal.size(), 1u) << at;
                EXPECT_EQ(d.host.journal[0].str(), "DeviceIoControl(" + std::to_string(c.code) +
                                                       ", " + std::to_string(c.in.size()) + ", " +
                                                       std::to_string(out_len) + ", 0)")
                    << at;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BeforeAndAfterACycle, IoctlBounds, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? std::string("AfterACycle")
                                            : std::string("BeforeAnyCycle");
                         });

}  // namespace
