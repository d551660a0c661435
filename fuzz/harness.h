// Shared pieces of the fuzz targets: reading the fuzzer's bytes, a device on
// the stand-in host configured as a site would have it, the exceptions a host
// must expect from the driver, and the checks that make a wrong answer as
// loud as a crash.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>
#include <yaml-cpp/exceptions.h>
#include <boost/property_tree/exceptions.hpp>

#include "config/nesting.h"
#include "device/kestrune_5.h"
#include "device/signal_names.h"
#include "plugin/kestrune_5_provider.h"
#include "standin/library/standin_host.h"
#include "tests/json_reader_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fuzz {

// The fuzzer's bytes as a stream of fields; past the end every field reads 0.
class Input {
public:
    Input(const uint8_t* data, size_t size) : at_(data), end_(data + size) {}

    bool empty() const { return at_ == end_; }
    size_t left() const { return static_cast<size_t>(end_ - at_); }

    uint8_t u8() { return empty() ? 0 : *at_++; }
    uint16_t u16() {
        const unsigned lo = u8();
        return static_cast<uint16_t>(lo | static_cast<unsigned>(u8()) << 8);
    }
    uint32_t u32() {
        const uint32_t lo = u16();
        return lo | static_cast<uint32_t>(u16()) << 16;
    }
    int32_t i32() {
        const uint32_t raw = u32();
        int32_t v;
        std::memcpy(&v, &raw, sizeof v);
        return v;
    }
    // One of n choices (n > 0), from one byte.
    size_t below(size_t n) { return u8() % n; }
    template <class T, size_t N>
    const T& pick(const T (&table)[N]) {
        return table[below(N)];
    }
    // n bytes, zero-filled where the input runs out.
    std::vector<unsigned char> bytes(size_t n) {
        std::vector<unsigned char> out(n, 0);
        const size_t take = n < left() ? n : left();
        if (take > 0) std::memcpy(out.data(), at_, take);
        at_ += take;
        return out;
    }
    // A text of up to max bytes: a length byte, then that many bytes as
    // they come.
    std::string text(size_t max) {
        size_t n = u8() % (max + 1);
        if (n > left()) n = left();
        std::string out(reinterpret_cast<const char*>(at_), n);
        at_ += n;
        return out;
    }
    std::string rest() {
        std::string out(reinterpret_cast<const char*>(at_), left());
        at_ = end_;
        return out;
    }

private:
    const uint8_t* at_;
    const uint8_t* end_;
};

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}
inline void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

// Takes every character and keeps none. The driver flushes a line after
// each diagnostic; into /dev/null that is a system call per line, into this
// buffer it is nothing, and the driver's formatting still runs.
class DiscardBuffer : public std::streambuf {
protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// The site rule file of the poll, ioctl and settings targets, for modes 1
// and 3 alike (mode 3 reads the alarm values whole, mode 1 their ids).
// Analog signals: a real, an integer (bus voltage) and a cell value, a text
// member, an object member, an absent name and an id too short to patch.
// Alarms: configured and empty-id cell alarms, then comparison rules of
// every word, one of no known word and one without a comma.
constexpr char kSiteRules[] = R"(AI:
  环境温度: AI0000001,Ambient
  5组设备-SOC: AI0000002,SOC
  5组设备-母线电压: AI0000003,Bus voltage
  Y-DUX-5 1#电池电压: AI0000101,Cell 1 voltage
  Y-DUX-5 1#电池-掉线故障: AI0000102,Cell 1 offline text
  AlertArray: AI0000103,Alerts
  无此信号: AI0000104,Absent
  短: AI01,Short id
ALARM:
  Y-DUX-5 1#电池-掉线故障: A1,offline
  Y-DUX-5 2#电池-温度高故障: A2,hot
  Y-DUX-5 254#电池-内阻低告警: A3
  Y-DUX-5 3#电池-电压低告警: ",no id"
  5组设备-SOC_low: A9,lower
  环境温度_high: A8,upper
  Y-DUX-5 2#电池电压_eq: A7,equal
  5组设备-告警数_ne: A6,notequal
  5组设备-电池节数_between: A5,between
  更新时间_t: A4,upper
  无此信号_x: A0
)";

// Once per process: the driver's diagnostic lines go nowhere, and rule files
// live in a directory of this process alone, so parallel jobs never meet.
inline void setup_process() {
    static const bool done = [] {
        if (std::freopen("/dev/null", "w", stdout) == nullptr) fail("stdout to /dev/null");
        // Never destroyed: the library flushes std::cout after static
        // objects are gone.
        static DiscardBuffer& discard = *new DiscardBuffer;
        std::cout.rdbuf(&discard);
        char dir[] = "/tmp/kestrune-fuzz-XXXXXX";
        if (::mkdtemp(dir) == nullptr || ::chdir(dir) != 0) fail("private working directory");
        static const std::string made = dir;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(made, ec);
        });
        return true;
    }();
    (void)done;
}

// The site rule file as ini/1001.yaml, the first candidate of every mode.
inline void write_site_rules() {
    static const bool done = [] {
        std::filesystem::create_directories("ini");
        std::ofstream("ini/1001.yaml", std::ios::binary) << kSiteRules;
        return true;
    }();
    (void)done;
}

// Runs f; the exceptions that the driver lets reach the host count as a
// handled outcome (false). Any other exception leaves the target: a finding.
template <class F>
bool guarded(F&& f) {
    try {
        f();
        return true;
    } catch (const YAML::Exception&) {
    } catch (const boost::property_tree::ptree_error&) {
    } catch (const Json::Exception&) {
    } catch (const standin::HostError&) {
    }
    return false;
}

// A device as the host makes it, through the plug-in's provider.
inline std::unique_ptr<kestrune_5> make_device() {
    const ProviderList providers = get_providers();
    check(providers.size() == 1, "one provider");
    auto* provider = dynamic_cast<TevSPDeviceProvider*>(providers.front().get());
    check(provider != nullptr, "a serial-port device provider");
    std::unique_ptr<TevSPDevice> made(provider->create());
    auto* device = dynamic_cast<kestrune_5*>(made.get());
    check(device != nullptr, "the provider makes kestrune_5 devices");
    made.release();
    return std::unique_ptr<kestrune_5>(device);
}

// A device as the host holds it: made by the host, data id set before the
// settings arrive.
struct Device {
    Device() : dev(make_device()), host(standin::host_of(dev.get())) { dev->data_id = 1001; }
    std::unique_ptr<kestrune_5> dev;
    standin::DeviceRecord& host;

    kestrune_5* operator->() { return dev.get(); }

    // The last write the input started, which the unit's reply is judged
    // against; code 0 when not known.
    struct Write {
        int code = 0;
        uint16_t value = 0;
        int count = 0;
    } write;

    // The host's settings hand-over in a given alarm-standard mode.
    bool set_mode(int mode) {
        Json::Value settings(Json::objectValue);
        settings["appSetting"]["b_mode"] = mode;
        return set(settings);
    }
    bool set(const Json::Value& settings) {
        return guarded([&] { dev->InitSetting(settings); });
    }

    // Answers the oldest pending read as the host would, each register from
    // value(reg); false when nothing is pending.
    template <class Value>
    bool answer_read(Value value, int& result) {
        if (host.requests.empty()) return false;
        const standin::ModbusRequest req = host.requests.front();
        host.requests.pop_front();
        for (int i = 0; i < req.count && i < SPModbus::kMaxRegs; ++i) {
            dev->rx_regs[i] = value(req.start + i);
        }
        result = dev->process_payload(SPModbus::TAB_HOLDING, static_cast<unsigned>(req.count));
        return true;
    }

    // RefreshStatus and every read it leads to; host errors end it early.
    template <class Value>
    void run_cycle(Value value) {
        guarded([&] {
            dev->RefreshStatus();
            int result = 1;
            while (result == 1 && answer_read(value, result)) {
            }
        });
        host.requests.clear();
    }
};

// Signal ids of the rule files and what the host holds for them. Ids
// AI0000001 and AI0000002 both patch to AI0600001: the first has change-
// report settings only under that patched id (the hook copies them), the
// second under its own id too, which wins. AI0000101 (patched AI0600101)
// has none.
constexpr char kReportFallbackId[] = "AI0600001";
constexpr char kReportOwnId[] = "AI0000002";

// Alarm ids of the comparison rules; A0 and every other id have level 0.
constexpr const char* kAlarmIds[] = {"A1", "A2", "A3", "A4", "A5", "A6", "A7", "A8", "A9"};

// Host state a site would have: alarm levels and values for the alarm ids,
// and change-report settings for the signal ids of the rule files, so that
// the threshold hooks get past their early outs.
inline void preset_host_maps(Device& d) {
    int level = 1;
    for (const char* id : kAlarmIds) {
        d->alarm_level_map[id] = level;
        d->alarm_value_map[id] = 10.0f * static_cast<float>(level);
        ++level;
    }
    TevVDevice::BAOSetting every_test;
    every_test.abs_on = true;
    every_test.abs_delta = 0.5f;
    every_test.pct_on = true;
    every_test.pct = 5.0f;
    every_test.time_on = true;
    every_test.period = 1.0f;
    every_test.last_time = 0;
    every_test.last_value = 0.0f;
    d->ao_settings[kReportFallbackId] = every_test;
    // Only a change of more than 100 is reported.
    TevVDevice::BAOSetting wide;
    wide.abs_on = true;
    wide.abs_delta = 100.0f;
    wide.last_time = 0;
    wide.last_value = 0.0f;
    d->ao_settings[kReportOwnId] = wide;
}

// The host changes a change-report record between cycles: any flags, any
// bounds, any last report.
inline void change_report_setting(Device& d, Input& in) {
    static const char* const kIds[] = {kReportFallbackId, kReportOwnId, "AI0000001",
                                       "AI0600101"};
    TevVDevice::BAOSetting& s = d->ao_settings[in.pick(kIds)];
    const uint8_t flags = in.u8();
    s.abs_on = (flags & 1) != 0;
    s.pct_on = (flags & 2) != 0;
    s.time_on = (flags & 4) != 0;
    const auto f = [&in] {
        const uint32_t raw = in.u32();
        float v;
        std::memcpy(&v, &raw, sizeof v);
        return v;
    };
    s.abs_delta = f();
    s.pct = f();
    s.period = f();
    s.last_value = f();
    s.last_time = in.u32();
}

// Mode-5 settings: limit groups on a real, an integer, a text and an absent
// member; the input gives the limits, so that a run of cycles can raise an
// alarm and recover from it.
inline Json::Value limit_settings(Input& in) {
    Json::Value settings(Json::objectValue);
    settings["appSetting"]["b_mode"] = 5;
    Json::Value& limits = settings["thresholdSetting"];
    static const char* const kNames[] = {"5组设备-SOC", "环境温度", "5组设备-母线电压",
                                         "更新时间", "无此信号"};
    static const char* const kGroups[][3] = {
        {"UpValue",   "UpReconverValue",   "UpAlarmLevel"  },
        {"Up2Value",  "Up2ReconverValue",  "Up2AlarmLevel" },
        {"LowValue",  "LowReconverValue",  "LowAlarmLevel" },
        {"Low2Value", "Low2ReconverValue", "Low2AlarmLevel"},
    };
    int n = 0;
    for (const char* name : kNames) {
        Json::Value& member = limits["m" + std::to_string(n)];
        member["ID"] = "L" + std::to_string(n++);
        member["SignalName"] = name;
        for (const auto& group : kGroups) {
            const uint8_t use = in.u8();
            if ((use & 1) == 0) continue;
            member[group[0]] = std::to_string(static_cast<int16_t>(in.u16()));
            member[group[1]] = std::to_string(static_cast<int16_t>(in.u16()));
            member[group[2]] = std::to_string(1 + (use >> 1) % 4);
        }
    }
    return settings;
}

// Mode-3 settings: alarm codes and names for some alarm ids, with missing
// fields and a member that is no object.
inline Json::Value comparison_settings() {
    Json::Value settings(Json::objectValue);
    settings["appSetting"]["b_mode"] = 3;
    Json::Value& alarms = settings["thresholdSetting"];
    for (const char* id : {"A4", "A6", "A7", "A8", "A9"}) {
        Json::Value& a = alarms[id];
        a["SignalName"] = std::string("Signal ") + id;
        a["NMAlarmID"] = std::string("N") + id;
        a["ID"] = id;
        a["SignalNumber"] = 1;
    }
    alarms["A5"]["NMAlarmID"] = "N5";
    alarms["A2"] = Json::Value(Json::arrayValue);
    return settings;
}

// The settings hand-over in one of the modes, configured as a site would
// configure it; modes 1, 3 and 5 with their threshold settings.
inline void set_site_mode(Device& d, Input& in) {
    switch (in.u8() % 7) {
    case 0:
        d.set_mode(1);
        break;
    case 1:
        d.set(comparison_settings());
        break;
    case 2:
        d.set(limit_settings(in));
        break;
    case 3:
        d.set_mode(2);
        break;
    case 4:
        d.set_mode(0);
        break;
    case 5:
        d.set_mode(3);
        break;
    default:
        // No mode: the device keeps the one it has and reads again.
        d.set(Json::Value(Json::objectValue));
        break;
    }
}

// The codes the device handles itself, and a few that go to the default path.
inline int pick_code(Input& in) {
    static const int kCodes[] = {206, 210, 310, 320, 801, 803, 0, -5, 207, 802, 804};
    const uint8_t b = in.u8();
    if (b < 0xF0) return kCodes[b % (sizeof kCodes / sizeof kCodes[0])];
    return in.i32();
}

// Up to max_pieces of the given pieces in the order the input picks them; a
// pick from repeat_from up repeats its piece, for depth at little input.
template <size_t N>
std::string soup(Input& in, const char* const (&pieces)[N], size_t max_pieces,
                 uint8_t repeat_from, int repeats) {
    std::string text;
    for (size_t n = in.u8() % max_pieces + 1; n > 0 && !in.empty(); --n) {
        const uint8_t b = in.u8();
        for (int r = b >= repeat_from ? repeats : 1; r > 0; --r) text += pieces[b % N];
    }
    return text;
}

// Pieces of JSON text in any order: brackets, strings, escapes, comments
// and breaks where a nesting count might lose its place.
inline std::string json_soup(Input& in) {
    static const char* const kPieces[] = {
        "[", "[", "{", "{", "]", "}", "\"", "\\", "\"k\":", "/*", "*/", "//", "\n",
        "\r", " ", "1", ",", ":", "null", "\"[{\"", "/* ] */", "tru", "\u005b",
    };
    return soup(in, kPieces, 64, 0xE0, 40);
}

// A command text nested depth levels deep: arrays or objects, closed or
// not, with strings, escapes and comments in between, up to several KB.
inline std::string nested_text(Input& in) {
    const uint8_t shape = in.u8();
    if ((shape & 0xC0) == 0xC0) return json_soup(in);
    // Half of them near the depths a reader may refuse, half up to several KB.
    const size_t depth = (shape & 0x40) != 0 ? in.u8() % 72 : in.u16() % 3000;
    static const char* const kFill[] = {"", " ", "\"[{\\\"\"", "/* [ */", "// {\n", "1,"};
    const char* fill = kFill[(shape >> 3) % (sizeof kFill / sizeof kFill[0])];
    const bool objects = (shape & 1) != 0;
    std::string text;
    if ((shape & 4) != 0) text += "/* lead */ ";
    for (size_t i = 0; i < depth; ++i) {
        text += objects && i % 2 == 0 ? "{\"k\":" : "[";
        text += fill;
    }
    text += "0";
    if ((shape & 2) == 0) {
        for (size_t i = depth; i > 0; --i) text += objects && (i - 1) % 2 == 0 ? "}" : "]";
    }
    text += in.text(16);
    return text;
}

// Input buffer of a control code: its bytes end where the allocation ends,
// so AddressSanitizer sees any read past them, and start at an odd address
// when asked.
struct InBuffer {
    std::unique_ptr<unsigned char[]> block;
    unsigned char* at = nullptr;
    InBuffer(const std::vector<unsigned char>& bytes, bool odd) {
        const size_t shift = odd ? 1 : 0;
        block.reset(new unsigned char[bytes.size() + shift]);
        at = block.get() + shift;
        if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
    }
};

// The members of one cell agree with its status word, as the host reads
// them: the charge state is bit 0, each alarm text and each "AlertArray"
// boolean the bit of its kind.
inline const Json::Value* member(const Json::Value& object, const std::string& name) {
    return object.find(name.data(), name.data() + name.size());
}
inline void check_published_cell(Device& d, Input& in) {
    namespace sig = kestrune_5_signals;
    const Json::Value& object = d->json_data;
    if (!object.isObject()) return;
    const int cell = 1 + static_cast<int>(in.below(sig::kCellCount));
    const Json::Value* status = member(object, sig::cell_data_name(cell, sig::kStatusWord));
    const Json::Value* charge = member(object, sig::cell_data_name(cell, sig::kChargeState));
    const Json::Value* alerts = member(object, sig::kAlertArrayName);
    check(status != nullptr && charge != nullptr && alerts != nullptr, "a built object has every cell");
    const auto word = static_cast<unsigned>(status->asDouble());
    check(charge->asInt() == static_cast<int>(word & 1u), "charge state is bit 0");
    for (int kind = 0; kind < sig::kCellAlarmKindCount; ++kind) {
        const std::string name = sig::cell_alarm_name(cell, kind);
        const bool on = (word >> (kind + 1) & 1u) != 0;
        const Json::Value* text = member(object, name);
        const Json::Value* flag = member(*alerts, name);
        check(text != nullptr && flag != nullptr, "a built object has every alarm");
        check(text->asString() == (on ? "告警" : "正常") && flag->asBool() == on,
              "alarm members follow the status word");
    }
}

// How a command text of 310 or 320 must be decided, judged by jsoncpp's own
// reader (run here, on the fuzzer's large stack), not by a count of the
// text's brackets: refused where the reader refuses, where what it read nests
// past the driver's limit, or where it recursed past the limit into a member
// that a repeated name dropped; passed on to the host where the reader
// accepts a text within the limit that holds no comment. After a comment the
// reader is lenient in ways a check may refuse, so there either answer stands.
enum class Verdict { Refused, PassedOn, Either };

inline Verdict command_verdict(const std::string& text) {
    constexpr int kLimit = kestrune_5_config::kMaxCommandNesting;
    const kestrune_5_test::JsonReading read = kestrune_5_test::read_as_json_reader(text);
    if (!read.accepted || read.depth > kLimit ||
        kestrune_5_test::reader_reaches(text, kLimit + 1)) {
        return Verdict::Refused;
    }
    if (text.find('/') != std::string::npos) return Verdict::Either;
    return Verdict::PassedOn;
}

// One DeviceIoControl call with lengths from the input and buffers of exactly
// those lengths on the heap, so AddressSanitizer sees any access past them;
// a buffer may also be NULL, with any length. The results are checked against
// what the control codes promise: a NULL buffer holds nothing.
inline void ioctl_call(Device& d, Input& in) {
    const int code = pick_code(in);
    const uint8_t shape = in.u8();

    std::vector<unsigned char> in_bytes;
    int in_len;
    if ((shape & 0x18) == 0x18) {
        // A deep command text, as 310 and 320 carry it.
        const std::string text = nested_text(in);
        in_bytes.assign(text.begin(), text.end());
        in_len = static_cast<int>(in_bytes.size());
    } else {
        in_len = in.i32();
        if (in_len >= 0) in_len %= (shape & 0x10) != 0 ? 8192 : 600;
        in_bytes = in.bytes(in_len > 0 ? static_cast<size_t>(in_len) : 0);
    }
    const InBuffer in_buf(in_bytes, (shape & 0x20) != 0);
    const bool null_in = (shape & 1) != 0 && (in_len <= 0 || (shape & 0x80) != 0);
    const void* in_ptr = null_in ? nullptr : in_buf.at;

    int out_len = in.i32();
    if (out_len >= 0) out_len %= (shape & 2) != 0 ? 16 : 1 << 18;
    const size_t out_size = out_len > 0 ? static_cast<size_t>(out_len) : 0;
    constexpr unsigned char kFill = 0xCD;
    const size_t out_shift = (shape & 0x40) != 0 ? 1 : 0;
    std::unique_ptr<unsigned char[]> out_block(new unsigned char[out_size + out_shift]);
    unsigned char* const out_buf = out_block.get() + out_shift;
    std::memset(out_buf, kFill, out_size);
    const bool null_out = (shape & 4) != 0 && (out_len <= 0 || (shape & 0x80) != 0);
    void* out_ptr = null_out ? nullptr : out_buf;
    // What the caller's buffer holds: nothing when it is NULL.
    const int room = null_out ? 0 : out_len;
    auto untouched = [&](size_t from) {
        for (size_t i = from; i < out_size; ++i) {
            if (out_buf[i] != kFill) return false;
        }
        return true;
    };

    constexpr int kUnset = 0x5a5a5a5a;
    int out_written = kUnset;
    const int status_before = d->write_result;
    const int state_before = d->poll_state;
    const int mode = d->b_mode_;
    const size_t requests_before = d.host.requests.size();
    const int host_calls_before = d.host.count("DeviceIoControl");
    int r = 0;
    const auto call = [&] {
        r = d->DeviceIoControl(code, in_ptr, in_len, out_ptr, out_len, out_written);
    };
    if (code == 310 || code == 320) {
        // No exception of the driver's may leave a command code; the host's
        // handler may throw what it likes.
        try {
            call();
        } catch (const standin::HostError&) {
            return;
        }
    } else if (!guarded(call)) {
        // A write cut short by the host leaves no write to judge a reply by.
        if (code == 206 || code == 210) d.write.code = 0;
        return;
    }
    const int host_result = d.host.ioctl_result;
    const int host_calls = d.host.count("DeviceIoControl") - host_calls_before;
    check(host_calls == 0 || host_calls == 1, "at most one call of the host's handler");
    const bool passed_on = host_calls == 1 && r == host_result;
    const bool refused = host_calls == 0 && r == -1;

    switch (code) {
    case 206:
    case 210: {
        const bool given = in_ptr != nullptr && in_len >= 4;
        check(host_calls == 0, "write codes keep to themselves");
        check(r == (given ? 0 : -1),
              "a write starts exactly when an address and a value are given");
        if (r == 0) {
            check(d->poll_state == code && d->write_result == -1, "write started");
            check(d.host.requests.size() == requests_before + 1, "one write asked for");
            const standin::ModbusRequest& w = d.host.requests.back();
            uint16_t first;
            std::memcpy(&first, in_buf.at, sizeof first);
            check(w.start == first, "write goes to the given register");
            if (code == 206) {
                uint16_t value;
                std::memcpy(&value, in_buf.at + 2, sizeof value);
                check(w.kind == standin::RequestKind::WriteOne && w.values.size() == 1 &&
                          w.values[0] == value,
                      "206 writes the given value");
                d.write = {code, value, 1};
            } else {
                check(w.kind == standin::RequestKind::WriteMany && w.count == in_len / 2 - 1 &&
                          w.values.size() == static_cast<size_t>(w.count) &&
                          std::memcmp(w.values.data(), in_buf.at + 2, w.values.size() * 2) == 0,
                      "210 writes the given values");
                d.write = {code, 0, w.count};
            }
        } else {
            check(d.host.requests.size() == requests_before && d->poll_state == state_before &&
                      d->write_result == status_before,
                  "a refused write changes nothing");
        }
        check(out_written == kUnset && untouched(0), "write codes leave the output alone");
        break;
    }
    case 310:
    case 320: {
        const bool readable = in_len == 0 || (in_len > 0 && in_ptr != nullptr);
        Verdict expected = Verdict::Refused;
        if (readable) {
            check(d->poll_state == code && d->write_result == -1, "a command resets the state");
            if (code == 320 && mode == 1) {
                expected = Verdict::PassedOn;
            } else {
                expected = command_verdict(
                    std::string(reinterpret_cast<const char*>(in_buf.at), in_bytes.size()));
            }
        }
        check(passed_on || refused, "command codes answer -1 or pass the call on");
        if (expected == Verdict::Refused)
            check(refused, "a text the reader refuses, or nested past the limit, gives -1");
        if (expected == Verdict::PassedOn)
            check(passed_on, "a text the reader accepts within the limit goes to the host");
        check(out_written == kUnset && untouched(0), "command codes leave the output alone");
        break;
    }
    case 801: {
        check(host_calls == 0, "801 keeps to itself");
        check(out_written >= 0, "801 reports the text's length");
        const bool fits = room >= 0 && out_written <= room;
        check(r == (fits ? 0 : -1), "801 copies exactly when the text fits");
        check(untouched(fits ? static_cast<size_t>(out_written) : 0), "801 writes the text only");
        const std::string text = Json::FastWriter().write(d->json_data);
        check(text.size() == static_cast<size_t>(out_written),
              "801 reports the object's text length");
        if (fits) {
            check(std::memcmp(out_buf, text.data(), text.size()) == 0,
                  "801 copies the object's text");
        }
        break;
    }
    case 803: {
        check(host_calls == 0, "803 keeps to itself");
        check_published_cell(d, in);
        const Json::Value* address = nullptr;
        check(out_written == static_cast<int>(sizeof address), "803 reports a pointer's size");
        const bool fits = room >= static_cast<int>(sizeof address);
        check(r == (fits ? 0 : -1), "803 stores exactly when a pointer fits");
        if (fits) {
            std::memcpy(&address, out_buf, sizeof address);
            check(address == &d->json_data, "803 hands out the object's address");
        }
        check(untouched(fits ? sizeof address : 0), "803 writes the pointer only");
        break;
    }
    default: {
        check(passed_on, "other codes answer the host's result");
        const bool fits = room >= 4;
        check(out_written == (fits ? 4 : 0), "other codes report 4 or 0 bytes");
        if (fits) {
            int32_t status;
            std::memcpy(&status, out_buf, sizeof status);
            check(status == status_before, "other codes report the write status");
        }
        check(untouched(fits ? 4 : 0), "other codes write the status only");
        break;
    }
    }
}

// A reply in a write's state records whether the unit confirmed the write
// the input started: 206 by echoing the value, 210 by function code 16 and
// the number of registers (what a refused write reply looks like otherwise).
inline void check_write_reply(const Device& d, int state, int result, uint16_t first,
                              uint16_t second) {
    if (state != kestrune_5::kStateWriteOne && state != kestrune_5::kStateWriteMany) return;
    check(result == 0, "a write reply ends the write");
    if (d.write.code != state) return;
    const bool confirmed = state == kestrune_5::kStateWriteOne
                               ? first == d.write.value
                               : first == 16 && second == d.write.count;
    check(d.dev->write_result == (confirmed ? 1 : 3), "a write reply records the unit's answer");
}

// Register values of a cycle: the register's own address, all from the
// input, or one value everywhere.
struct RegisterSource {
    uint8_t kind;
    uint16_t constant;
    Input* in;
    uint16_t operator()(int reg) const {
        switch (kind % 3) {
        case 0:
            return static_cast<uint16_t>(reg ^ constant);
        case 1:
            return in->u16();
        default:
            return constant;
        }
    }
};

inline RegisterSource register_source(Input& in) {
    const uint8_t kind = in.u8();
    return RegisterSource{kind, in.u16(), &in};
}

}  // namespace fuzz
