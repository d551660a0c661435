// The whole end of cycle in modes 1, 3 and 5, each with a site-sized
// configuration, as a share of the time the cycle took on the line.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/fixtures.h"
#include "bench/heap_count.h"
#include "tests/published_members.h"

namespace {

namespace sig = kestrune_5_signals;

std::string signal_id(int n) { return "SIG" + std::to_string(100000 + n); }  // 9 characters

using test::for_each_numeric_member;

struct Expect {
    int check_threshold_bool;
    int check_threshold;
};

// Mode 1: all cell alarms, an analog entry for every numeric member and
// change-report settings for each (an absolute band, so a steady value is
// not reported every cycle).
Expect configure_mode_1(kestrune_5& dev) {
    bench::configure_all_cell_alarms(dev);
    int n = 0;
    for_each_numeric_member([&](const std::string& name) {
        const std::string id = signal_id(++n);
        dev.ai_map[name] = {id, name};
        TevVDevice::BAOSetting s;
        s.abs_on = true;
        s.abs_delta = 0.5f;
        s.last_time = 0;
        s.last_value = 0;
        dev.ao_settings[id] = s;
    });
    return {sig::kCellCount * sig::kCellAlarmKindCount, n};
}

// Mode 3: a comparison rule on every group member and every cell voltage,
// each with a level, a threshold, a code and a name.
Expect configure_mode_3(kestrune_5& dev) {
    int n = 0;
    const auto rule = [&](const std::string& name, const char* word) {
        const std::string id = "A" + std::to_string(3000 + ++n);
        dev.alarm_map[name + "_" + word] = id + "," + word;
        dev.alarm_level_map[id] = 2;
        dev.alarm_value_map[id] = 40.0f;
        dev.alarm_code_map[id] = "C" + id;
        dev.alarm_name_map[id] = name + word;
    };
    for (const sig::GroupSignal& g : sig::kGroupSignals) rule(g.name, "upper");
    for (int c = 1; c <= sig::kCellCount; ++c) rule(sig::cell_data_name(c, sig::kVoltage), "lower");
    return {n, 0};
}

// Mode 5: an Up and a Low limit on every cell voltage and temperature.
Expect configure_mode_5(kestrune_5& dev) {
    int n = 0;
    for (int c = 1; c <= sig::kCellCount; ++c) {
        for (int d : {sig::kVoltage, sig::kTemperature}) {
            const std::string name = sig::cell_data_name(c, d);
            ++n;
            dev.up_limit_map[name] = LimitEntry{"U" + std::to_string(n), 40.0f, 38.0f, false, 2};
            dev.low_limit_map[name] = LimitEntry{"L" + std::to_string(n), 20.0f, 22.0f, false, 2};
        }
    }
    return {2 * n, 0};
}

void RoundDone(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    bench::Device d;
    kestrune_5& dev = *d.dev;
    dev.b_mode_ = mode;
    const Expect expect = mode == 1   ? configure_mode_1(dev)
                          : mode == 3 ? configure_mode_3(dev)
                                      : configure_mode_5(dev);

    // Cycles a second apart on the line end in distinct seconds; here they
    // would share one, so the time gate is opened for every cycle.
    const auto cycle = [&] {
        dev.json_time = boost::posix_time::ptime(boost::posix_time::not_a_date_time);
        dev.RoundDone();
    };
    cycle();
    const heap::Counts one = heap::during(cycle);
    const int before = d.host.count("SaveDeviceHistory");
    for (auto _ : state) cycle();

    const int cycles = d.host.count("SaveDeviceHistory");
    if (cycles != before + static_cast<int>(state.iterations()) ||
        d.host.count("CheckThresholdBool") != cycles * expect.check_threshold_bool ||
        d.host.count("CheckThreshold") != cycles * expect.check_threshold ||
        d.host.count("DoBatchCheckThreshold") != cycles || dev.json_data.size() != 4335) {
        state.SkipWithError("a cycle did other work than its configuration calls for");
    }
    state.counters["news"] = static_cast<double>(one.news);
    state.counters["mallocs"] = static_cast<double>(one.mallocs);
    state.counters["host_calls"] = expect.check_threshold_bool + expect.check_threshold + 0.0;
}
BENCHMARK(RoundDone)->ArgName("mode")->Arg(1)->Arg(3)->Arg(5)->Unit(benchmark::kMicrosecond);

}  // namespace
