// Stack the driver needs: every entry point with its worst input runs on a
// thread whose stack was allocated here, painted, and guarded by a page that
// faults on overflow; the untouched paint left afterwards gives the peak.
// The peaks are printed ("stack peak") and checked against the budget the
// README states for integrators.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>
#include <yaml-cpp/exceptions.h>
#include <boost/property_tree/exceptions.hpp>

#include "config/nesting.h"
#include "device/signal_names.h"
#include "tests/command_text_forms.h"
#include "tests/json_reader_oracle.h"
#include "tests/painted_stack.h"
#include "tests/published_members.h"
#include "tests/rule_fixtures.h"
#include "tests/support.h"
#include "tests/yaml_depth.h"

namespace {

namespace sig = kestrune_5_signals;

// The thread size a host must at least give the driver, and the figures the
// README states as the most any entry point needs on each target (32 KB on
// armhf, 48 KB on x86-64). The sanitizer build fits them too: the readers'
// libraries are not instrumented, and the driver's own frames are small.
constexpr std::size_t kThreadStack = kestrune_5_test::kThreadStack;
constexpr std::size_t kBudget = kestrune_5_test::kStackBudget;
static_assert(kThreadStack == 64 * 1024);
#if defined(__arm__)
static_assert(kBudget == 32 * 1024);
#else
static_assert(kBudget == 48 * 1024);
#endif

// Runs body on a fresh thread with a painted, guard-paged stack of the given
// size; returns the bytes of it that were used, the thread's own descriptor
// and TLS included.
std::size_t stack_peak(std::size_t size, const std::function<void()>& body) {
    const kestrune_5_test::StackRun run = kestrune_5_test::run_on_painted_stack(size, body);
    EXPECT_TRUE(run.ran) << "no thread of " << size << " bytes";
    if (run.error) std::rethrow_exception(run.error);
    return run.peak;
}

// Peak of body on a budget-sized thread, printed and checked; standard
// output of the driver is captured on the test's thread, outside the count.
std::size_t measure(const std::string& what, const std::function<void()>& body) {
    testing::internal::CaptureStdout();
    std::size_t peak = 0;
    try {
        peak = stack_peak(kThreadStack, body);
    } catch (...) {
        testing::internal::GetCapturedStdout();
        throw;
    }
    testing::internal::GetCapturedStdout();
    std::printf("stack peak %-58s %7zu bytes\n", what.c_str(), peak);
    std::fflush(stdout);
    EXPECT_LE(peak, kBudget) << what;
    return peak;
}

std::string signal_id(int n) { return "SIG" + std::to_string(100000 + n); }

using test::for_each_numeric_member;

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Sections nested to the rule-file limit in each form yaml-cpp recurses on,
// under the top-level map (one level): flow sequences holding single-pair
// maps (two levels per bracket), flow maps, block maps, sequences, maps of
// values without keys, and a mix. n is odd: DEEP1 closes with one plain
// sequence.
std::string deepest_sections() {
    const int n = kestrune_5_config::kMaxRuleFileNesting - 1;
    std::string s;
    s += "DEEP1: " + repeat("[a: ", n / 2) + "[x]" + repeat("]", n / 2) + "\n";
    s += "DEEP2: " + repeat("{a: ", n) + "x" + repeat("}", n) + "\n";
    s += "DEEP3:\n";
    for (int i = 1; i <= n; ++i) {
        s += std::string(static_cast<std::size_t>(2 * i), ' ') + "k:" + (i < n ? "\n" : " x\n");
    }
    s += "DEEP4:\n  " + repeat("- ", n) + "x\n";
    // Values with no key before them: a single-pair map each.
    s += "DEEP5:\n  " + repeat(": ", n) + "x\n";
    s += "DEEP6: " + repeat("[", n / 2) + repeat("{a: ", n - n / 2) + "x" +
         repeat("}", n - n / 2) + repeat("]", n / 2) + "\n";
    return s;
}

// The largest rule file a site has, in mode 1: an AI entry for every numeric
// member and an alarm id for every cell alarm, plus the deepest sections.
std::string site_yaml_mode1() {
    std::string y = "AI:\n";
    int n = 0;
    for_each_numeric_member([&](const std::string& name) {
        y += "  \"" + name + "\": " + signal_id(++n) + "," + name + "\n";
    });
    y += "ALARM:\n";
    for (int cell = 1; cell <= sig::kCellCount; ++cell) {
        for (int kind = 0; kind < sig::kCellAlarmKindCount; ++kind) {
            y += "  \"" + sig::cell_alarm_name(cell, kind) + "\": A" +
                 std::to_string(cell * 100 + kind) + ",x\n";
        }
    }
    return y + deepest_sections();
}

// Mode 3: a comparison rule on every group member and cell voltage.
std::string site_yaml_mode3() {
    std::string y = "ALARM:\n";
    int n = 0;
    for (const sig::GroupSignal& g : sig::kGroupSignals) {
        y += "  \"" + std::string(g.name) + "_upper\": A" + std::to_string(3000 + ++n) + ",upper\n";
    }
    for (int c = 1; c <= sig::kCellCount; ++c) {
        y += "  \"" + sig::cell_data_name(c, sig::kVoltage) + "_lower\": A" +
             std::to_string(3000 + ++n) + ",lower\n";
    }
    return y + deepest_sections();
}

// Settings of mode 3 with an entry per comparison rule, and of mode 5 with
// all four limit groups on every cell voltage and temperature.
Json::Value site_settings(int mode) {
    Json::Value s = test::settings_with_mode(mode);
    Json::Value& ts = s["thresholdSetting"];
    int n = 0;
    if (mode == 3) {
        for (int i = 1; i <= 254 + 40; ++i) {
            Json::Value& e = ts["A" + std::to_string(3000 + i)];
            e["SignalName"] = "rule " + std::to_string(i);
            e["NMAlarmID"] = "NM" + std::to_string(i);
            e["ID"] = "A" + std::to_string(3000 + i);
            e["SignalNumber"] = i;
        }
    } else if (mode == 5) {
        for (int c = 1; c <= sig::kCellCount; ++c) {
            for (int d : {sig::kVoltage, sig::kTemperature}) {
                Json::Value& e = ts["m" + std::to_string(++n)];
                e["ID"] = "L" + std::to_string(n);
                e["SignalName"] = sig::cell_data_name(c, d);
                for (const char* group : {"Up", "Up2", "Low", "Low2"}) {
                    e[std::string(group) + "Value"] = "3.4028235e38";
                    e[std::string(group) + "ReconverValue"] = "-1e-45";
                    e[std::string(group) + "AlarmLevel"] = "2";
                }
            }
        }
    }
    return s;
}

// Registers of a cycle in which every cell alarm bit is set and the values
// differ per register.
uint16_t all_alarms(int reg) {
    const bool status = reg >= 5332 && (reg - 5332) % 5 == 4;
    return status ? 0x0FFE : static_cast<uint16_t>(reg * 7 + 3);
}

// A device of a site in the given mode: rule file and settings of the
// largest size, host state that lets every hook go all the way to its host
// call, and one whole cycle behind it.
struct SiteDevice {
    test::Device d;

    explicit SiteDevice(int mode) {
        d->data_id = 1001;
        std::filesystem::remove_all("ini");
        std::filesystem::create_directories("ini/caddrin");
        if (mode == 1) std::ofstream("ini/1001.yaml") << site_yaml_mode1();
        if (mode == 3) std::ofstream("ini/caddrin/1001.yaml") << site_yaml_mode3();
        int n = 0;
        for_each_numeric_member([&](const std::string&) {
            TevVDevice::BAOSetting s;
            s.abs_on = s.pct_on = s.time_on = true;
            s.abs_delta = 0.0f;
            s.pct = 0.0f;
            s.period = 0.0f;
            s.last_time = 0;
            s.last_value = -1e9f;
            d->ao_settings[signal_id(++n)] = s;
        });
        for (int i = 1; i <= 400; ++i) {
            const std::string id = "A" + std::to_string(3000 + i);
            d->alarm_level_map[id] = 2;
            d->alarm_value_map[id] = 1.0f;
        }
        testing::internal::CaptureStdout();
        d->InitSetting(site_settings(mode));
        d.run_cycle(all_alarms);
        testing::internal::GetCapturedStdout();
        if (mode == 1) {
            std::set<std::string> names;
            for_each_numeric_member([&](const std::string& name) { names.insert(name); });
            EXPECT_EQ(d->alarm_map.size(), 2794u);
            EXPECT_EQ(d->ai_map.size(), names.size());
        }
    }
};

struct Stack : test::InScratchDir {};

TEST_F(Stack, InitSettingWithTheLargestAndDeepestRuleFilesAndSettings) {
    // Each deep section reaches the limit, and none goes past it.
    EXPECT_EQ(kestrune_5_test::yaml_parser_depth(deepest_sections()).deepest,
              kestrune_5_config::kMaxRuleFileNesting);
    for (int mode : {1, 3, 5}) {
        std::filesystem::remove_all("ini");
        if (mode == 1) write_file("ini/1001.yaml", site_yaml_mode1());
        if (mode == 3) write_file("ini/caddrin/1001.yaml", site_yaml_mode3());
        const Json::Value settings = site_settings(mode);
        test::Device fresh;
        fresh->data_id = 1001;
        measure("InitSetting, mode " + std::to_string(mode) + ", site rules and settings",
                [&] { fresh->InitSetting(settings); });
        EXPECT_EQ(fresh.host.count("SPModbus::InitSetting"), 1);
        if (mode == 1) {
            EXPECT_EQ(fresh->alarm_map.size(), 2794u);
        }
    }
}

TEST_F(Stack, InitSettingRefusesRuleFilesPastTheLimitOnTheSameStack) {
    const int past = kestrune_5_config::kMaxRuleFileNesting + 1;
    const std::string files[] = {
        "k: " + repeat("[", 100000) + "\n",
        "k: " + repeat("[a: ", past) + "x" + repeat("]", past) + "\n",
        repeat("- ", 50000) + "x\n",
        [] {
            std::string s;
            for (int i = 0; i < 3000; ++i) s += std::string(static_cast<std::size_t>(i), ' ') + "k:\n";
            return s;
        }(),
    };
    int refused = 0;
    for (const std::string& file : files) {
        std::filesystem::remove_all("ini");
        write_file("ini/1001.yaml", file);
        test::Device fresh;
        fresh->data_id = 1001;
        measure("InitSetting, rule file past the limit (" + std::to_string(file.size()) + " bytes)",
                [&] {
                    try {
                        fresh->InitSetting(test::settings_with_mode(1));
                    } catch (const YAML::ParserException&) {
                        ++refused;
                    }
                });
    }
    EXPECT_EQ(refused, 4);
}

// The INI reader reads line by line: depth-like content costs no stack.
TEST_F(Stack, IniRuleFileOfAnyShapeReadsWithoutRecursion) {
    std::string ini = "[" + repeat("[", 20000) + "]\nk = " + repeat("{[", 20000) + "\n[ALARM]\n";
    for (int i = 0; i < 20000; ++i) ini += "a" + std::to_string(i) + repeat(".", 50) + " = X,y\n";
    write_file("ini/caddrin/1001.ini", ini);
    test::Device fresh;
    fresh->data_id = 1001;
    measure("InitSetting, mode 3, INI 20,000 brackets and entries",
            [&] { fresh->InitSetting(test::settings_with_mode(3)); });
    EXPECT_EQ(fresh->alarm_map.size(), 20000u);
}

TEST_F(Stack, RoundDoneFullyConfigured) {
    for (int mode : {1, 3, 5}) {
        SCOPED_TRACE(mode);
        SiteDevice site(mode);
        test::Device& d = site.d;
        const auto host_calls = [&] {
            return d.host.count("CheckThresholdBool") + d.host.count("CheckThreshold");
        };
        d->json_time = boost::posix_time::ptime(boost::posix_time::not_a_date_time);
        const int before = host_calls();
        measure("RoundDone, mode " + std::to_string(mode) + ", fully configured",
                [&] { d->RoundDone(); });
        const int calls = host_calls() - before;
        EXPECT_GE(calls, mode == 1 ? 2794 : 254) << calls;
        measure("poll cycle ending in RoundDone, mode " + std::to_string(mode),
                [&] { d.run_cycle(all_alarms); });
    }
}

TEST_F(Stack, CommandTextsAtAndPastTheLimit) {
    test::Device d;
    const int n = kestrune_5_config::kMaxCommandNesting;
    std::string objects, arrays_objects;
    for (int i = 0; i < n; ++i) objects += "{\"key\": ";
    objects += "\"" + repeat("\\u4e2d", 100) + "\"" + repeat("}", n);
    for (int i = 0; i < n; ++i) arrays_objects += i % 2 == 0 ? "[1.5e300, " : "{\"k\": /* c */ ";
    arrays_objects += "null";
    for (int i = n - 1; i >= 0; --i) arrays_objects += i % 2 == 0 ? "]" : "}";
    std::string comments = "[1";
    while (comments.size() < 400 * 1024) comments += "/**/";
    comments += "]";
    const struct {
        const char* name;
        std::string text;
        bool passes;
    } texts[] = {
        {"arrays at the limit",         repeat("[", n) + repeat("]", n),           true },
        {"objects at the limit",        objects,                                   true },
        {"mixed at the limit",          arrays_objects,                            true },
        {"400 KB of comments",          comments,                                  true },
        {"arrays one past",             repeat("[", n + 1) + repeat("]", n + 1),   false},
        {"100,000 arrays",              repeat("[", 100000) + repeat("]", 100000), false},
    };
    for (int code : {310, 320}) {
        for (const auto& t : texts) {
            d->b_mode_ = 3;
            d.host.ioctl_result = 5;
            int written = 0;
            int result = 0;
            measure("DeviceIoControl " + std::to_string(code) + ", " + t.name, [&] {
                result = d->DeviceIoControl(code, t.text.data(), static_cast<int>(t.text.size()),
                                            nullptr, 0, written);
            });
            EXPECT_EQ(result, t.passes ? 5 : -1) << t.name;
        }
    }
}

// Texts the reader reads as deep as they are, though their closers hide
// behind comments from a count that takes every closer for the end of a
// level: refused on the host's thread, within the budget, by both codes, at
// the sizes that overflowed it.
TEST_F(Stack, CommandTextsThatHideTheirNestingBehindComments) {
    test::Device d;
    for (const auto& form : kestrune_5_test::hidden_nesting_forms()) {
        for (int levels : {kestrune_5_config::kMaxCommandNesting, 100, 116, 200}) {
            const std::string text = form.make(levels);
            const kestrune_5_test::JsonReading r = kestrune_5_test::read_as_json_reader(text);
            ASSERT_TRUE(r.accepted) << form.name;
            ASSERT_EQ(r.depth, levels) << form.name;
            for (int code : {310, 320}) {
                d->b_mode_ = 3;
                d.host.ioctl_result = 5;
                int written = 0;
                int result = 0;
                measure("DeviceIoControl " + std::to_string(code) + ", " + std::to_string(levels) +
                            " levels, " + form.name,
                        [&] {
                            result = d->DeviceIoControl(code, text.data(),
                                                        static_cast<int>(text.size()), nullptr,
                                                        0, written);
                        });
                EXPECT_EQ(result,
                          levels <= kestrune_5_config::kMaxCommandNesting ? 5 : -1)
                    << form.name << ", " << levels;
            }
        }
    }
}

TEST_F(Stack, ObjectTextAddressWritesAndCacheAfterAFullCycle) {
    SiteDevice site(1);
    test::Device& d = site.d;
    std::vector<unsigned char> out(1 << 20);
    int written = 0;
    int result = 1;
    measure("DeviceIoControl 801, whole object", [&] {
        result = d->DeviceIoControl(801, nullptr, 0, out.data(), static_cast<int>(out.size()),
                                    written);
    });
    EXPECT_EQ(result, 0);
    EXPECT_GT(written, 100000);
    measure("DeviceIoControl 803", [&] {
        result = d->DeviceIoControl(803, nullptr, 0, out.data(), 8, written);
    });
    EXPECT_EQ(result, 0);

    std::vector<uint16_t> regs(124, 0x1234);
    regs[0] = 100;
    measure("DeviceIoControl 210, 123 registers", [&] {
        result = d->DeviceIoControl(210, reinterpret_cast<const unsigned char*>(regs.data()) + 0,
                                    static_cast<int>(2 * regs.size()), nullptr, 0, written);
    });
    EXPECT_EQ(result, 0);
    measure("DeviceIoControl 206", [&] {
        result = d->DeviceIoControl(206, regs.data(), 4, nullptr, 0, written);
    });
    EXPECT_EQ(result, 0);
    measure("DeviceIoControl, another code", [&] {
        result = d->DeviceIoControl(7, nullptr, 0, out.data(), 4, written);
    });

    measure("Get_Value", [&] {
        try {
            d->Get_Value(1, "x");
        } catch (const std::out_of_range&) {
        }
    });

    std::vector<unsigned char> record(2801);
    std::memcpy(record.data(), d.image(), record.size());
    d->json_time = boost::posix_time::ptime(boost::posix_time::not_a_date_time);
    measure("LoadFromCache, mode 1, fully configured",
            [&] { result = d->LoadFromCache(record.data(), 2801); });
    EXPECT_EQ(result, 1);
}

TEST(StackBaseline, AThreadThatDoesNothing) {
    const std::size_t peak = stack_peak(kThreadStack, [] {});
    std::printf("stack peak %-58s %7zu bytes\n", "empty thread (descriptor, TLS)", peak);
    EXPECT_LT(peak, kBudget);
}

}  // namespace
