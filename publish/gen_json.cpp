// Published JSON object: every signal as one flat member, rebuilt from the
// register image once per cycle time.
#include <charconv>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include <json/value.h>

#include "device/kestrune_5.h"
#include "device/signal_names.h"

using namespace kestrune_5_layout;
namespace sig = kestrune_5_signals;

namespace {

constexpr char kAlarmOn[] = "告警";
constexpr char kAlarmOff[] = "正常";

// Names are composed on the stack for every write: a table of them would
// hold heap for as long as the process runs, and a looked-up name is only
// read, so jsoncpp copies it just when the member is created.
using Name = std::string_view;

// Looks the member up (creating it) before the new value is built, then
// moves the value in, whatever the member held before.
template <class T>
void write_member(Json::Value& object, const Name& name, T value) {
    Json::Value& member = *object.demand(name.data(), name.data() + name.size());
    member = Json::Value(value);
}

void write_text_member(Json::Value& object, const Name& name, const char* begin, const char* end) {
    Json::Value& member = *object.demand(name.data(), name.data() + name.size());
    member = Json::Value(begin, end);
}

// Register values are divided in single precision and then widened, so the
// published doubles carry float rounding (3456 / 1000 -> 3.4560000896453857).
double scaled(uint16_t reg, int divisor) {
    return static_cast<double>(static_cast<float>(reg) / static_cast<float>(divisor));
}

double unscaled(uint16_t reg) { return static_cast<double>(static_cast<float>(reg)); }

// Register r of the group block, from the scratch copy of that block.
uint16_t group_reg(const unsigned char* block, int reg) {
    return load_u16(block + 2 * static_cast<std::size_t>(reg - 125));
}

// High word first; a signed 32-bit value, divided in integers (toward zero).
int bus_voltage(uint16_t high, uint16_t low, int divisor) {
    const uint32_t raw = (static_cast<uint32_t>(high) << 16) | low;
    int32_t value;
    std::memcpy(&value, &raw, sizeof value);
    return static_cast<int>(value / divisor);
}

}  // namespace

void kestrune_5::GenJsonData() {
    std::lock_guard<std::mutex> lock(json_mutex);
    if (cycle_time == json_time) return;

    json_time = cycle_time;

    const unsigned char* const image = bytes_of(raw_image);
    unsigned char scratch[kChunkBytes];

    write_member(json_data, sig::kAmbientName, unscaled(load_u16(image + kRegisterPlan[0].offset)));

    const RegisterBlock& group = kRegisterPlan[1];
    std::memcpy(scratch, image + group.offset, 2 * static_cast<std::size_t>(group.count));
    for (int g = 0; g < sig::kGroupCount; ++g) {
        const sig::GroupSignal& s = sig::kGroupSignals[g];
        if (s.kind == sig::GroupKind::BusVoltage) {
            write_member(
                json_data, s.name,
                bus_voltage(group_reg(scratch, s.reg), group_reg(scratch, s.reg + 1), s.divisor));
        } else {
            write_member(json_data, s.name, scaled(group_reg(scratch, s.reg), s.divisor));
        }
    }

    const Name alert_array = sig::kAlertArrayName;
    sig::CellNames names;
    int cell = 1;
    for (int c = 0; c < kCellChunkCount; ++c) {
        const RegisterBlock& chunk = kRegisterPlan[kFirstCellBlock + c];
        const std::size_t bytes = 2 * static_cast<std::size_t>(chunk.count);
        std::memcpy(scratch, image + chunk.offset, bytes);
        for (std::size_t at = 0; at < bytes; at += kCellBytes, ++cell) {
            const unsigned char* rec = scratch + at;
            names.set_cell(cell);
            const uint16_t status = load_u16(rec + kStatusWordInCell);

            write_member(json_data, names.data_name(sig::kResistance), scaled(load_u16(rec), 1000));
            write_member(json_data, names.data_name(sig::kTemperature),
                         scaled(load_u16(rec + 2), 100));
            write_member(json_data, names.data_name(sig::kVoltage),
                         scaled(load_u16(rec + 4), 1000));
            write_member(json_data, names.data_name(sig::kSoh), unscaled(load_u16(rec + 6)));
            write_member(json_data, names.data_name(sig::kStatusWord), unscaled(status));
            write_member(json_data, names.data_name(sig::kChargeState),
                         static_cast<int>(status & 1u));
            for (int k = 0; k < sig::kCellAlarmKindCount; ++k) {
                const bool on = ((static_cast<unsigned>(status) >> (k + 1)) & 1u) != 0;
                const Name name = names.alarm_name(k);
                write_member(json_data, name, on ? kAlarmOn : kAlarmOff);
                Json::Value& alerts =
                    *json_data.demand(alert_array.data(), alert_array.data() + alert_array.size());
                write_member(alerts, name, on);
            }
        }
    }

    // Plain decimal fields with no padding, whatever locale the host set:
    // at most 25 characters ("65535-255-255 255:255:255").
    TTime stamp;
    std::memcpy(&stamp, image + kStampOffset, sizeof stamp);
    const struct {
        char before;
        unsigned value;
    } fields[] = {
        {'\0', stamp.year  },
        {'-',  stamp.month },
        {'-',  stamp.day   },
        {' ',  stamp.hour  },
        {':',  stamp.minute},
        {':',  stamp.second},
    };
    char text[32];
    char* at = text;
    char* const end = text + sizeof text;
    for (const auto& f : fields) {
        if (f.before != '\0' && at < end) *at++ = f.before;
        at = std::to_chars(at, end, f.value).ptr;
    }
    write_text_member(json_data, sig::kUpdateTimeName, text, at);
}
