// Control codes and value query.
#include <cstdint>
#include <cstring>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/value.h>
#include <json/writer.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "config/nesting.h"
#include "device/kestrune_5.h"

namespace {

constexpr int kCodeJsonText = 801;
constexpr int kCodeJsonAddress = 803;
constexpr int kModeSkipsCommandCheck = 1;
// The comparison is inclusive: an age of 60 seconds still counts as fresh, 61 does not.
constexpr long long kStaleAfterSeconds = 61;

// Write codes need the register address and at least one whole value.
bool write_input_ok(const void* in, int in_len) { return in != nullptr && in_len >= 4; }

// A command may be empty, and then a null pointer is fine. A negative length is refused.
bool command_input_ok(const void* in, int in_len) {
    return in_len == 0 || (in_len > 0 && in != nullptr);
}

// A NULL output buffer holds nothing, whatever length comes with it.
int room_in(const void* out, int out_len) { return out == nullptr ? 0 : out_len; }

bool is_json(const void* in, int in_len) {
    // An empty command is passed on as "" with length 0, so the checker does not receive a null
    // pointer.
    return kestrune_5_config::command_text_is_json(
        in_len > 0 ? static_cast<const char*>(in) : "",
        in_len > 0 ? static_cast<std::size_t>(in_len) : 0);
}

}  // namespace

int kestrune_5::DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len,
                                int& out_written) {
    std::cout << "kestrune_5::DeviceIoControl " << code << std::endl;

    switch (code) {
    case kStateWriteOne: {
        if (!write_input_ok(in, in_len)) return -1;
        const auto* bytes = static_cast<const unsigned char*>(in);
        poll_state = kStateWriteOne;
        write_result = -1;
        OpenPort();
        write_expect = kestrune_5_layout::load_u16(bytes + 2);
        modbus_write_register(kestrune_5_layout::load_u16(bytes), write_expect);
        return 0;
    }
    case kStateWriteMany: {
        if (!write_input_ok(in, in_len)) return -1;
        const auto* bytes = static_cast<const unsigned char*>(in);
        poll_state = kStateWriteMany;
        write_result = -1;
        OpenPort();
        write_expect = in_len / 2 - 1;
        const int first = kestrune_5_layout::load_u16(bytes);
        const unsigned char* values = bytes + 2;
        if (reinterpret_cast<std::uintptr_t>(values) % alignof(unsigned short) == 0) {
            modbus_write_registers(first, write_expect,
                                   reinterpret_cast<const unsigned short*>(values));
        } else {
            // The master reads the values as words; words at an odd address
            // would fault on the target, so they go through an aligned copy.
            std::vector<unsigned short> words(static_cast<std::size_t>(write_expect));
            std::memcpy(words.data(), values, words.size() * sizeof(unsigned short));
            modbus_write_registers(first, write_expect, words.data());
        }
        return 0;
    }
    case kStateCommand:
    case kStateCommandMode: {
        if (!command_input_ok(in, in_len)) return -1;
        poll_state = code;
        write_result = -1;
        OpenPort();
        const bool skip_check = code == kStateCommandMode && b_mode_ == kModeSkipsCommandCheck;
        if (!skip_check && !is_json(in, in_len)) return -1;
        return TevVDevice::DeviceIoControl(code, in, in_len, out, out_len, out_written);
    }
    case kCodeJsonText: {
        GenJsonData();
        std::string text;
        {
            std::lock_guard<std::mutex> lock(json_mutex);
            text = Json::FastWriter().write(json_data);
        }
        out_written = static_cast<int>(text.size());
        const int room = room_in(out, out_len);
        if (room < 0 || text.size() > static_cast<std::size_t>(room)) return -1;
        std::memcpy(out, text.data(), text.size());
        return 0;
    }
    case kCodeJsonAddress: {
        GenJsonData();
        const Json::Value* address = &json_data;
        out_written = static_cast<int>(sizeof address);
        if (room_in(out, out_len) < static_cast<int>(sizeof address)) return -1;
        std::memcpy(out, &address, sizeof address);
        return 0;
    }
    default: {
        const int32_t status = write_result;
        if (room_in(out, out_len) >= static_cast<int>(sizeof status)) {
            std::memcpy(out, &status, sizeof status);
            out_written = static_cast<int>(sizeof status);
        } else {
            out_written = 0;
        }
        return TevVDevice::DeviceIoControl(code, in, in_len, out, out_len, out_written);
    }
    }
}

// No path returns a value. The exception text tells the cases apart: no data yet, data too old by
// cycle_time, or fresh data but an unsupported variable.
std::string kestrune_5::Get_Value(unsigned int, const std::string&) const {
    if (!data_ready) throw std::out_of_range("数据未就绪");
    const boost::posix_time::ptime now = boost::posix_time::second_clock::local_time();
    const long long age = static_cast<long long>((now - cycle_time).total_seconds());
    if (age >= kStaleAfterSeconds) throw std::out_of_range("数据已超时");
    throw std::out_of_range("不支持变量");
}
