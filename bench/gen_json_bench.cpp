// One rebuild of the published object, beside the least jsoncpp needs for
// the same 7,128 member writes: an object already built, names prepared in
// advance, values taken from a prepared array.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <json/value.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "bench/fixtures.h"
#include "bench/heap_count.h"

namespace {

using namespace kestrune_5_layout;
namespace sig = kestrune_5_signals;

// One prepared member write. Kind says which of the four value fields counts; the others hold
// fillers. The text pointer is borrowed and must outlive the write.
struct Write {
    enum Kind { Real, Integer, Text, Boolean };
    std::string name;
    bool in_alert_array;
    Kind kind;
    double real;
    int integer;
    const char* text;
    bool boolean;
};

// The value stays a float until this widening. The objects are compared exactly, and a division
// done in double would give slightly different digits.
Write real(const std::string& name, float v) {
    return {name, false, Write::Real, static_cast<double>(v), 0, nullptr, false};
}

uint16_t reg_at(const kestrune_5_Data_t& image, std::size_t offset) {
    return load_u16(bytes_of(image) + offset);
}

// The writes of one rebuild in their order, decoded from the image here and
// not by the driver, so the floor also checks what the device publishes.
std::vector<Write> writes_of(const kestrune_5_Data_t& image, std::string& update_text) {
    std::vector<Write> w;
    w.push_back(real(sig::kAmbientName, static_cast<float>(reg_at(image, 4))));
    for (const sig::GroupSignal& g : sig::kGroupSignals) {
        const uint16_t v = reg_at(image, register_offset(g.reg));
        if (g.kind == sig::GroupKind::BusVoltage) {
            // The value spans two registers, high word first: 1 and 2 give 65,538. The copy into a
            // signed integer keeps the bits, so all ones read as -1, and the division then drops
            // any fraction.
            const uint32_t raw = (uint32_t{v} << 16) | reg_at(image, register_offset(g.reg + 1));
            int32_t value;
            std::memcpy(&value, &raw, sizeof value);
            w.push_back({g.name, false, Write::Integer, 0, value / g.divisor, nullptr, false});
        } else {
            w.push_back(real(g.name, static_cast<float>(v) / static_cast<float>(g.divisor)));
        }
    }
    for (int n = 1; n <= sig::kCellCount; ++n) {
        // Within a cell's record, the four measured values sit at bytes 0, 2, 4 and 6, and the
        // status word at byte 8.
        const std::size_t r = cell_record_offset(n);
        const uint16_t word = reg_at(image, r + 8);
        w.push_back(
            real(sig::cell_data_name(n, 0), static_cast<float>(reg_at(image, r)) / 1000.0f));
        w.push_back(
            real(sig::cell_data_name(n, 1), static_cast<float>(reg_at(image, r + 2)) / 100.0f));
        w.push_back(
            real(sig::cell_data_name(n, 2), static_cast<float>(reg_at(image, r + 4)) / 1000.0f));
        w.push_back(real(sig::cell_data_name(n, 3), static_cast<float>(reg_at(image, r + 6))));
        w.push_back(real(sig::cell_data_name(n, 4), static_cast<float>(word)));
        // Bit 0 is published as the integer 0 or 1; the alarm bits start at bit 1.
        w.push_back(
            {sig::cell_data_name(n, 5), false, Write::Integer, 0, word & 1, nullptr, false});
        // Each alarm is written twice, as a text in the main object and as a boolean in the alert
        // array. A cell therefore takes 6 + 22 = 28 writes.
        for (int k = 0; k < sig::kCellAlarmKindCount; ++k) {
            const bool on = ((word >> (k + 1)) & 1u) != 0;
            const std::string name = sig::cell_alarm_name(n, k);
            w.push_back({name, false, Write::Text, 0, 0, on ? "告警" : "正常", false});
            w.push_back({name, true, Write::Boolean, 0, 0, nullptr, on});
        }
    }
    TTime t;
    std::memcpy(&t, bytes_of(image) + kStampOffset, sizeof t);
    // The fields are joined without zero padding, for example 2026-3-5 7:8:9.
    update_text = std::to_string(t.year) + "-" + std::to_string(t.month) + "-" +
                  std::to_string(t.day) + " " + std::to_string(t.hour) + ":" +
                  std::to_string(t.minute) + ":" + std::to_string(t.second);
    w.push_back({sig::kUpdateTimeName, false, Write::Text, 0, 0, update_text.c_str(), false});
    return w;
}

// The first pass on an empty object creates the members, and later passes replace their values.
// That is why heap use is taken from the first pass and allocation counts from a later one.
void floor_pass(Json::Value& obj, const std::vector<Write>& writes) {
    for (const Write& w : writes) {
        // Alert writes look up the array member anew each time, so that extra lookup is part of
        // the floor's time.
        Json::Value& slot = w.in_alert_array ? obj[sig::kAlertArrayName][w.name] : obj[w.name];
        switch (w.kind) {
        case Write::Real:
            slot = Json::Value(w.real);
            break;
        case Write::Integer:
            slot = Json::Value(w.integer);
            break;
        case Write::Text:
            slot = Json::Value(w.text);
            break;
        case Write::Boolean:
            slot = Json::Value(w.boolean);
            break;
        }
    }
}

// Month, day and time fields are all single digits, so a zero-padded time text from the device
// would not match the floor's.
const boost::posix_time::ptime kFirstCycle(boost::gregorian::date(2026, 3, 5),
                                           boost::posix_time::time_duration(7, 8, 9));

// Puts the time where writes_of reads it back, at the stamp's place in the raw image.
void stamp(kestrune_5_Data_t& image, const boost::posix_time::ptime& t) {
    const TTime s = get_ttime(t);
    std::memcpy(bytes_of(image) + kStampOffset, &s, sizeof s);
}

// Both the image stamp and the cycle time are set before the rebuild: writes_of decodes the first,
// and the second opens the time gate.
std::unique_ptr<bench::Device> published_device() {
    auto d = std::make_unique<bench::Device>();
    stamp(d->dev->raw_image, kFirstCycle);
    d->dev->cycle_time = kFirstCycle;
    d->dev->GenJsonData();
    return d;
}

// Filled by measure_first_device before the benchmarks run, then only read for the
// first_device_heap counter.
heap::Counts g_first_device;

// The device's rebuild and the floor's writes, in turns.
void GenJsonData(benchmark::State& state) {
    // Declared outside the counting window so the device is still held when the window closes, and
    // the live count shows what it keeps.
    std::unique_ptr<bench::Device> d;
    const heap::Counts held = heap::during([&] { d = published_device(); });
    kestrune_5& dev = *d->dev;

    std::string update_text;
    const std::vector<Write> writes = writes_of(dev.raw_image, update_text);
    Json::Value floor_object;
    const heap::Counts floor_held = heap::during([&] { floor_pass(floor_object, writes); });
    // The 254 cells give 254 times 28 = 7,112 writes, and 16 more come from the other signals and
    // the time. They make 4,335 top-level members: 17 per cell, those 16, and the alert array.
    if (writes.size() != 7128 || dev.json_data != floor_object || dev.json_data.size() != 4335 ||
        dev.json_data[sig::kAlertArrayName].size() != 2794) {
        state.SkipWithError("the device publishes another object than the floor builds");
        return;
    }

    // Every later rebuild finds its members in place; a new cycle time
    // opens the time gate each time.
    boost::posix_time::ptime t = kFirstCycle;
    // Only the cycle time moves on; the image keeps its first stamp. The prepared time text
    // therefore stays the expected one through all rebuilds.
    const auto rebuild = [&] {
        t += boost::posix_time::seconds(1);
        dev.cycle_time = t;
        dev.GenJsonData();
    };
    const auto floor = [&] {
        floor_pass(floor_object, writes);
        benchmark::ClobberMemory();
    };
    const heap::Counts again = heap::during(rebuild);
    const heap::Counts floor_again = heap::during(floor);
    bench::run_in_turns(state, rebuild, std::pair<const char*, decltype(floor)>("floor_ns", floor));
    // A json_time behind t would mean the last rebuild was skipped, and the timing would cover an
    // empty call.
    if (dev.json_time != t || dev.json_data != floor_object) {
        state.SkipWithError("a rebuild left another object than the floor's");
    }
    state.counters["device_heap"] = static_cast<double>(held.live);
    state.counters["first_device_heap"] = static_cast<double>(g_first_device.live);
    state.counters["object_heap"] = static_cast<double>(floor_held.live);
    state.counters["news"] = static_cast<double>(again.news);
    state.counters["mallocs"] = static_cast<double>(again.mallocs);
    state.counters["floor_news"] = static_cast<double>(floor_again.news);
    state.counters["floor_mallocs"] = static_cast<double>(floor_again.mallocs);
}
BENCHMARK(GenJsonData)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

namespace bench {

// Before any benchmark: the first device of a process may also set up what
// every later device shares.
void measure_first_device() {
    // The device is released when this function returns, after the window has closed, so its
    // release does not lower the count.
    std::unique_ptr<Device> d;
    g_first_device = heap::during([&] { d = published_device(); });
}

}  // namespace bench
