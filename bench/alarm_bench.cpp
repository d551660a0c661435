// Cell alarm evaluation in mode 1 with all 2,794 cell alarms configured,
// beside the least the walk has to do: build each name anew, look it up in
// the same map, copy the id, read the bit from a chunk copy.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench/fixtures.h"
#include "bench/heap_count.h"

namespace {

using namespace kestrune_5_layout;
using namespace kestrune_5_signals;
// With every alarm configured, one walk makes 254 cells times 11 kinds, or 2,794 calls. The count
// and sequence checks in RunCheckThreshold compare against this number.
constexpr int kChecks = kestrune_5_signals::kCellCount * kCellAlarmKindCount;

// "#电池-" + kind, taken from the one place that makes the names.
std::array<std::string, kCellAlarmKindCount> kind_tails() {
    std::array<std::string, kCellAlarmKindCount> tails;
    // The tail starts one place after the head only because cell 1 has a single digit. Taken from
    // cell 10, each tail would begin with a leftover digit.
    const std::size_t head = std::strlen(kCellHead) + 1;  // "Y-DUX-5 1"
    for (int k = 0; k < kCellAlarmKindCount; ++k) tails[k] = cell_alarm_name(1, k).substr(head);
    return tails;
}

// One name, built in one allocation.
std::string floor_name(int cell, const std::string& tail) {
    // Head, up to three digits and tail must fit in these 64 bytes together, so longer kind names
    // need a larger buffer.
    char buf[64];
    std::size_t len = std::strlen(kCellHead);
    std::memcpy(buf, kCellHead, len);
    char digits[3];
    int n = 0;
    do {
        // Digits come out last first: 254 is stored as 4, 5, 2, and the loop below copies them
        // backwards so the name reads 254.
        digits[n++] = static_cast<char>('0' + cell % 10);
        cell /= 10;
    } while (cell > 0);
    while (n > 0) buf[len++] = digits[--n];
    std::memcpy(buf + len, tail.data(), tail.size());
    return std::string(buf, len + tail.size());
}

// Takes the same path as the driver's walk, but hands each result to DoNotOptimize instead of the
// host. Returns how many alarms it would have reported.
unsigned floor_walk(const std::map<std::string, std::string>& alarm_map,
                    const kestrune_5_Data_t& image,
                    const std::array<std::string, kCellAlarmKindCount>& tails) {
    unsigned char chunk[kChunkBytes];
    uint16_t seq = 1;
    int cell = 1;
    for (int block = kFirstCellBlock; block < kReadCount; ++block) {
        const std::size_t len = 2 * static_cast<std::size_t>(kRegisterPlan[block].count);
        std::memcpy(chunk, bytes_of(image) + kRegisterPlan[block].offset, len);
        // The cell number runs on from one block to the next, since the alarm names count cells
        // over the whole walk.
        for (std::size_t at = 0; at < len; at += kCellBytes, ++cell) {
            for (int kind = 0; kind < kCellAlarmKindCount; ++kind) {
                const std::string name = floor_name(cell, tails[static_cast<std::size_t>(kind)]);
                const auto entry = alarm_map.find(name);
                // A missing or empty id skips the alarm before seq advances, so the returned total
                // covers configured alarms alone.
                if (entry == alarm_map.end() || entry->second.empty()) continue;
                const std::string id = entry->second;
                // Kind 0 reads bit 1, because bit 0 of the status word is not an alarm. A word of
                // 4 sets only kind 1.
                bool state = ((load_u16(chunk + at + kStatusWordInCell) >> (kind + 1)) & 1u) != 0;
                benchmark::DoNotOptimize(id.data());
                benchmark::DoNotOptimize(name.data());
                benchmark::DoNotOptimize(state);
                ++seq;
            }
        }
    }
    return seq - 1u;
}

// The host's share of the walk: the same 2,794 boolean threshold calls with
// prepared arguments, nothing else.
struct HostCalls {
    // Names and ids are paired here, outside the timed part. The lookup uses operator[], which
    // would insert an empty id for an unknown name, so the alarms must be configured first.
    explicit HostCalls(kestrune_5& d) : dev(d) {
        for (int cell = 1; cell <= kestrune_5_signals::kCellCount; ++cell) {
            for (int kind = 0; kind < kCellAlarmKindCount; ++kind) {
                const std::string name = cell_alarm_name(cell, kind);
                calls.emplace_back(name, dev.alarm_map[name]);
            }
        }
    }
    void operator()() {
        uint16_t seq = 1;
        for (const auto& c : calls) {
            dev.CheckThresholdBool(2, c.second, c.second, c.first, c.first, (seq & 1u) != 0, seq);
            ++seq;
        }
    }
    kestrune_5& dev;
    std::vector<std::pair<std::string, std::string>> calls;
};

// The device's walk, its floor and the host calls alone, in turns.
void RunCheckThreshold(benchmark::State& state) {
    bench::Device d;
    bench::configure_all_cell_alarms(*d.dev);
    // In any other mode the walk returns at once and there would be nothing to time.
    d->b_mode_ = 1;
    const auto tails = kind_tails();
    for (int k = 0; k < kCellAlarmKindCount; ++k) {
        // Cell 254 has the longest number, so this covers the three-digit path of floor_name for
        // each kind.
        if (floor_name(254, tails[static_cast<std::size_t>(k)]) != cell_alarm_name(254, k)) {
            state.SkipWithError("the floor builds other names than the device");
            return;
        }
    }
    const auto walk = [&] {
        // Starting at 1 each time makes a full walk end at 2,795, which the check below expects.
        d->check_seq = 1;
        d->RunCheckThreshold();
    };
    unsigned floor_reported = 0;
    const auto floor = [&] { floor_reported = floor_walk(d->alarm_map, d->raw_image, tails); };

    walk();  // the host's first call of a kind sets up its count
    const heap::Counts one = heap::during(walk);
    const heap::Counts floor_one = heap::during(floor);
    // Two walks have run by now, the warm-up and the counted one, hence twice kChecks. The floor
    // makes no host calls.
    if (d.host.count("CheckThresholdBool") != 2 * kChecks || d->check_seq != kChecks + 1 ||
        floor_reported != static_cast<unsigned>(kChecks)) {
        state.SkipWithError("a walk did not report every configured cell alarm");
        return;
    }
    HostCalls host_calls(*d.dev);
    bench::run_in_turns(state, walk, std::pair<const char*, decltype(floor)>("floor_ns", floor),
                        std::pair<const char*, HostCalls&>("host_calls_ns", host_calls));
    // Two walks came before the timed loop, and each iteration adds one walk and one HostCalls
    // pass. Ten iterations give 12 + 10 = 22 times 2,794 calls.
    const int walks = static_cast<int>(state.iterations()) + 2;
    if (d.host.count("CheckThresholdBool") !=
        kChecks * (walks + static_cast<int>(state.iterations()))) {
        state.SkipWithError("a walk reported a different number of alarms");
    }
    state.counters["news"] = static_cast<double>(one.news);
    state.counters["mallocs"] = static_cast<double>(one.mallocs);
    state.counters["floor_news"] = static_cast<double>(floor_one.news);
    state.counters["floor_mallocs"] = static_cast<double>(floor_one.mallocs);
}
// Manual time is needed because run_in_turns times the walk by itself and sets that as the
// iteration's time; the other operations go into counters.
BENCHMARK(RunCheckThreshold)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
