// Published JSON object: every signal as one flat member, rebuilt from the
// register image once per cycle time.
#include <charconv>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "device/kestrune_5.h"
#include "device/signal_names.h"

using namespace kestrune_5_layout;
namespace sig = kestrune_5_signals;

namespace {

constexpr char kAlarmOn[] = "告警";
constexpr char kAlarmOff[] = "正常";

// A member name as a byte range: jsoncpp looks such a key up without
// building a key string.
struct Name {
    const char* begin;
    const char* end;
};

struct CellNames {
    Name data[sig::kCellDataCount];
    Name alarm[sig::kCellAlarmKindCount];
};

// The 4,333 signal names and the two extra member names. They never change,
// so one copy per process serves every device: a copy per device would
// double its heap, and building them at every rebuild would cost thousands
// of allocations.
class MemberNames {
public:
    static const MemberNames& instance() {
        static const MemberNames names;
        return names;
    }

    Name ambient;
    Name group[sig::kGroupCount];
    CellNames cells[sig::kCellCount];  // cell n at n - 1
    Name alert_array;
    Name update_time;

private:
    MemberNames() {
        // Offsets first: the text may move while it grows.
        std::vector<std::pair<std::size_t, std::size_t>> at;
        auto add = [&](const std::string& s) {
            at.emplace_back(text_.size(), s.size());
            text_ += s;
        };
        add(sig::kAmbientName);
        for (const sig::GroupSignal& g : sig::kGroupSignals) add(g.name);
        for (int n = 1; n <= sig::kCellCount; ++n) {
            for (int d = 0; d < sig::kCellDataCount; ++d) add(sig::cell_data_name(n, d));
            for (int k = 0; k < sig::kCellAlarmKindCount; ++k) add(sig::cell_alarm_name(n, k));
        }
        add(sig::kAlertArrayName);
        add(sig::kUpdateTimeName);

        std::size_t i = 0;
        auto next = [&]() {
            const char* b = text_.data() + at[i].first;
            const Name name{b, b + at[i].second};
            ++i;
            return name;
        };
        ambient = next();
        for (Name& g : group) g = next();
        for (CellNames& c : cells) {
            for (Name& d : c.data) d = next();
            for (Name& a : c.alarm) a = next();
        }
        alert_array = next();
        update_time = next();
    }

    std::string text_;
};

// Looks the member up (creating it) before the new value is built, then
// moves the value in, whatever the member held before.
template <class T>
void write_member(Json::Value& object, const Name& name, T value) {
    Json::Value& member = *object.demand(name.begin, name.end);
    member = Json::Value(value);
}

void write_text_member(Json::Value& object, const Name& name, const char* begin, const char* end) {
    Json::Value& member = *object.demand(name.begin, name.end);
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

    const MemberNames& names = MemberNames::instance();
    json_time = cycle_time;

    const unsigned char* const image = bytes_of(raw_image);
    unsigned char scratch[kChunkBytes];

    write_member(json_data, names.ambient, unscaled(load_u16(image + kRegisterPlan[0].offset)));

    const RegisterBlock& group = kRegisterPlan[1];
    std::memcpy(scratch, image + group.offset, 2 * static_cast<std::size_t>(group.count));
    for (int g = 0; g < sig::kGroupCount; ++g) {
        const sig::GroupSignal& s = sig::kGroupSignals[g];
        if (s.kind == sig::GroupKind::BusVoltage) {
            write_member(
                json_data, names.group[g],
                bus_voltage(group_reg(scratch, s.reg), group_reg(scratch, s.reg + 1), s.divisor));
        } else {
            write_member(json_data, names.group[g], scaled(group_reg(scratch, s.reg), s.divisor));
        }
    }

    int cell = 1;
    for (int c = 0; c < kCellChunkCount; ++c) {
        const RegisterBlock& chunk = kRegisterPlan[kFirstCellBlock + c];
        const std::size_t bytes = 2 * static_cast<std::size_t>(chunk.count);
        std::memcpy(scratch, image + chunk.offset, bytes);
        for (std::size_t at = 0; at < bytes; at += kCellBytes, ++cell) {
            const unsigned char* rec = scratch + at;
            const CellNames& n = names.cells[cell - 1];
            const uint16_t status = load_u16(rec + kStatusWordInCell);

            write_member(json_data, n.data[sig::kResistance], scaled(load_u16(rec), 1000));
            write_member(json_data, n.data[sig::kTemperature], scaled(load_u16(rec + 2), 100));
            write_member(json_data, n.data[sig::kVoltage], scaled(load_u16(rec + 4), 1000));
            write_member(json_data, n.data[sig::kSoh], unscaled(load_u16(rec + 6)));
            write_member(json_data, n.data[sig::kStatusWord], unscaled(status));
            write_member(json_data, n.data[sig::kChargeState], static_cast<int>(status & 1u));
            for (int k = 0; k < sig::kCellAlarmKindCount; ++k) {
                const bool on = ((static_cast<unsigned>(status) >> (k + 1)) & 1u) != 0;
                write_member(json_data, n.alarm[k], on ? kAlarmOn : kAlarmOff);
                Json::Value& alerts =
                    *json_data.demand(names.alert_array.begin, names.alert_array.end);
                write_member(alerts, n.alarm[k], on);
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
    write_text_member(json_data, names.update_time, text, at);
}
