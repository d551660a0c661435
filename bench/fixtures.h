// What the benchmarks share: a device on the stand-in host that only counts
// host calls, a register image whose values follow from each register's
// address, the line time one poll cycle takes, and timing in turns.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>

#include "device/kestrune_5.h"
#include "device/signal_names.h"
#include "standin/library/standin_host.h"

namespace bench {

// Value the simulated unit holds in a register, derived from its address so
// that cells and alarm bits differ from one another.
inline uint16_t pattern(int reg) { return static_cast<uint16_t>(reg * 7 + 3); }

inline void fill_image(kestrune_5_Data_t& image) {
    using namespace kestrune_5_layout;
    for (const RegisterBlock& b : kRegisterPlan) {
        for (int i = 0; i < b.count; ++i) {
            const uint16_t v = pattern(b.start + i);
            std::memcpy(bytes_of(image) + b.offset + 2 * static_cast<std::size_t>(i), &v, 2);
        }
    }
}

struct Device {
    Device() : dev(std::make_unique<kestrune_5>()), host(standin::host_of(dev.get())) {
        host.count_only = true;
        fill_image(dev->raw_image);
    }
    std::unique_ptr<kestrune_5> dev;
    standin::DeviceRecord& host;
    kestrune_5* operator->() { return dev.get(); }
};

// The 2,794 cell alarms, every one with an alarm id.
inline void configure_all_cell_alarms(kestrune_5& dev) {
    using namespace kestrune_5_signals;
    for (int cell = 1; cell <= kestrune_5_signals::kCellCount; ++cell) {
        for (int kind = 0; kind < kCellAlarmKindCount; ++kind) {
            dev.alarm_map[cell_alarm_name(cell, kind)] = std::to_string(100000 + cell * 100 + kind);
        }
    }
}

// One poll cycle on the line at 9600 baud, 10 bits per character: per read
// an 8-byte request and a reply of 5 + 2n bytes, and a 3.5-character
// silence after each frame.
inline double line_chars_per_cycle() {
    double chars = 0;
    for (const auto& b : kestrune_5_layout::kRegisterPlan) chars += 8 + 5 + 2.0 * b.count + 2 * 3.5;
    return chars;
}
inline double line_seconds_per_cycle() { return line_chars_per_cycle() * 10.0 / 9600.0; }

// A benchmark and its floor, timed in turns within the same iterations, so
// that other load on the machine falls on both alike. The first operation is
// the benchmark's time; each further one is reported as a counter per
// iteration under its name. Every other iteration starts with the last
// operation, so neither always runs in the cache state the other leaves.
template <class Measured, class... Others>
void run_in_turns(benchmark::State& state, Measured&& device,
                  std::pair<const char*, Others>... others) {
    using clock = std::chrono::steady_clock;
    constexpr std::size_t n = sizeof...(Others);
    double other_ns[n] = {};
    bool device_first = true;
    for (auto _ : state) {
        double device_s = 0;
        const auto time_device = [&] {
            const auto t0 = clock::now();
            device();
            device_s = std::chrono::duration<double>(clock::now() - t0).count();
        };
        if (device_first) time_device();
        std::size_t i = 0;
        (
            [&] {
                const auto t0 = clock::now();
                others.second();
                other_ns[i++] +=
                    std::chrono::duration<double, std::nano>(clock::now() - t0).count();
            }(),
            ...);
        if (!device_first) time_device();
        device_first = !device_first;
        state.SetIterationTime(device_s);
    }
    std::size_t i = 0;
    ((state.counters[others.first] =
          benchmark::Counter(other_ns[i++], benchmark::Counter::kAvgIterations)),
     ...);
}

// Heap of the first device of the process, taken before anything else runs.
void measure_first_device();

}  // namespace bench
