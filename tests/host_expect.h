// Expectations on what the host program hands out: history images against
// the simulated unit, and the published object decoded from an image.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include "device/kestrune_5_data.h"
#include "device/signal_names.h"
#include "standin/line/simulated_unit.h"

namespace test {

// The offset comes from the layout, because registers do not lie in the image at their own number.
// The pointer is read without a bounds check, so callers compare the image size with 2801 first.
inline uint16_t image_reg(const std::vector<unsigned char>& image, int reg) {
    return kestrune_5_layout::load_u16(image.data() + kestrune_5_layout::register_offset(reg));
}

// Every register of the image is what the unit held in that cycle, apart
// from the registers written to it.
inline void expect_image_of_cycle(const std::vector<unsigned char>& image, unsigned cycle,
                                  const std::map<int, uint16_t>& written = {}) {
    // Must stand before the loop, which reads through a raw pointer. A failed ASSERT leaves this
    // helper only; the calling test carries on.
    ASSERT_EQ(image.size(), 2801u);
    for (const auto& b : kestrune_5_layout::kRegisterPlan) {
        for (int reg = b.start; reg < b.start + b.count; ++reg) {
            // An entry in written replaces the simulated value for that register. Entries for
            // registers outside the plan are never looked at.
            const auto w = written.find(reg);
            const uint16_t want =
                w != written.end() ? w->second : standin::SimulatedUnit::drifting_value(reg, cycle);
            ASSERT_EQ(image_reg(image, reg), want) << "register " << reg << ", cycle " << cycle;
        }
    }
}

// The same without failing: does the image hold the unit's cycle?
inline bool image_is_of_cycle(const std::vector<unsigned char>& image, unsigned cycle) {
    // A wrong size answers false before a register is read, so an empty image is simply not of
    // this cycle.
    if (image.size() != 2801u) return false;
    for (const auto& b : kestrune_5_layout::kRegisterPlan) {
        for (int reg = b.start; reg < b.start + b.count; ++reg) {
            if (image_reg(image, reg) != standin::SimulatedUnit::drifting_value(reg, cycle)) {
                return false;
            }
        }
    }
    return true;
}

// A parse error is recorded without stopping the caller, which still gets a value back.
// expect_object_of_image therefore checks isObject() before it looks up names.
inline Json::Value parse_json(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errors;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(b, in, &v, &errors)) << errors;
    return v;
}

// Scaled registers are divided in single precision and widened.
inline double scaled(uint16_t v, int divisor) {
    // The detour through float matters because expect_member compares exactly: 3311 / 1000 in
    // single precision, widened, is not the same double as the literal 3.311.
    return static_cast<double>(static_cast<float>(v) / static_cast<float>(divisor));
}

inline void expect_member(const Json::Value& object, const std::string& name,
                          const Json::Value& want) {
    // Looking up a missing name in a const Json::Value yields null, so presence is checked first
    // and reported under its own name.
    ASSERT_TRUE(object.isMember(name)) << name;
    const Json::Value& got = object[name];
    // Type counts as well as value: an integer 1 does not match a real 1.0. Callers must build
    // want with the exact JSON type the decoder publishes.
    EXPECT_EQ(got.type(), want.type()) << name;
    EXPECT_EQ(got, want) << name;
}

// The published object as the decoding rules give it for this image.
inline void expect_object_of_image(const Json::Value& object,
                                   const std::vector<unsigned char>& image) {
    namespace sig = kestrune_5_signals;
    ASSERT_TRUE(object.isObject());
    ASSERT_EQ(image.size(), 2801u);
    auto reg = [&](int r) { return image_reg(image, r); };

    expect_member(object, "环境温度", Json::Value(static_cast<double>(reg(60))));
    // Divisors by register; 189/190 is the signed bus voltage in tenths.
    const std::map<int, int> divisor{
        {191, 100},
        {193, 10 }
    };
    for (const sig::GroupSignal& g : sig::kGroupSignals) {
        if (g.reg == 189) {
            // The high word comes first. With 0xFFFF in 189 and 0xFFF1 in 190 the value is -15,
            // and the integer division cuts towards zero, giving -1 and not -2.
            const uint32_t raw = (static_cast<uint32_t>(reg(189)) << 16) | reg(190);
            int32_t value;
            std::memcpy(&value, &raw, sizeof value);
            expect_member(object, g.name, Json::Value(static_cast<int>(value / 10)));
            continue;
        }
        // Registers without an entry are divided by 1, which still makes them JSON reals.
        const auto d = divisor.find(g.reg);
        expect_member(object, g.name,
                      Json::Value(scaled(reg(g.reg), d == divisor.end() ? 1 : d->second)));
    }

    const Json::Value& alerts = object["AlertArray"];
    ASSERT_TRUE(alerts.isObject());
    for (int n = 1; n <= sig::kCellCount; ++n) {
        // Five registers per cell: cell 1 holds 5332 to 5336, cell 2 starts at 5337.
        const int base = 5332 + 5 * (n - 1);
        const uint16_t status = reg(base + 4);
        expect_member(object, sig::cell_data_name(n, sig::kResistance),
                      Json::Value(scaled(reg(base), 1000)));
        expect_member(object, sig::cell_data_name(n, sig::kTemperature),
                      Json::Value(scaled(reg(base + 1), 100)));
        expect_member(object, sig::cell_data_name(n, sig::kVoltage),
                      Json::Value(scaled(reg(base + 2), 1000)));
        expect_member(object, sig::cell_data_name(n, sig::kSoh),
                      Json::Value(static_cast<double>(reg(base + 3))));
        expect_member(object, sig::cell_data_name(n, sig::kStatusWord),
                      Json::Value(static_cast<double>(status)));
        expect_member(object, sig::cell_data_name(n, sig::kChargeState),
                      Json::Value(static_cast<int>(status & 1u)));
        for (int k = 0; k < sig::kCellAlarmKindCount; ++k) {
            // Bit 0 is the charge state, so alarm kind k sits in bit k + 1. A status of 5 means
            // charge state 1 and only kind 1 raised.
            const bool on = ((status >> (k + 1)) & 1u) != 0;
            const std::string name = sig::cell_alarm_name(n, k);
            expect_member(object, name, Json::Value(on ? "告警" : "正常"));
            expect_member(alerts, name, Json::Value(on));
        }
        // expect_member can only leave itself, so this check ends the loop after the first bad
        // cell instead of reporting the same fault for each one.
        if (testing::Test::HasFailure()) return;
    }

    TTime stamp;
    std::memcpy(&stamp, image.data() + 2794, sizeof stamp);
    // The parts are joined without leading zeros, as in 2024-3-5 7:4:9.
    const std::string when = std::to_string(stamp.year) + "-" + std::to_string(stamp.month) + "-" +
                             std::to_string(stamp.day) + " " + std::to_string(stamp.hour) + ":" +
                             std::to_string(stamp.minute) + ":" + std::to_string(stamp.second);
    expect_member(object, "更新时间", Json::Value(when));
    // The lookups above find missing names; only this total finds surplus ones. It has to change
    // whenever a published member is added or removed.
    EXPECT_EQ(object.size(), 4335u);
}

}  // namespace test
