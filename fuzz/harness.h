// Shared pieces of the fuzz targets: reading the fuzzer's bytes, a device on
// the stand-in host, the exceptions a host must expect from the driver, and
// the checks that make a wrong answer as loud as a crash.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>
#include <json/writer.h>
#include <yaml-cpp/exceptions.h>
#include <boost/property_tree/exceptions.hpp>

#include "device/kestrune_5.h"
#include "standin/host_state.h"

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
    // n bytes, zero-filled where the input runs out.
    std::vector<unsigned char> bytes(size_t n) {
        std::vector<unsigned char> out(n, 0);
        const size_t take = n < left() ? n : left();
        if (take > 0) std::memcpy(out.data(), at_, take);
        at_ += take;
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

// Once per process: the driver's diagnostic lines go nowhere, and rule files
// live in a directory of this process alone, so parallel jobs never meet.
inline void setup_process() {
    static const bool done = [] {
        if (std::freopen("/dev/null", "w", stdout) == nullptr) fail("stdout to /dev/null");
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

// A device as the host holds it: made by the host, data id set before the
// settings arrive.
struct Device {
    Device() : dev(std::make_unique<kestrune_5>()), host(standin::host_of(dev.get())) {
        dev->data_id = 1001;
    }
    std::unique_ptr<kestrune_5> dev;
    standin::DeviceRecord& host;

    kestrune_5* operator->() { return dev.get(); }

    // The host's settings hand-over in a given alarm-standard mode.
    bool set_mode(int mode) {
        Json::Value settings(Json::objectValue);
        settings["appSetting"]["b_mode"] = mode;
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

// Host state a site would have: alarm levels and values for the alarm ids,
// and change-report settings for the signal ids of the rule files the
// targets use, so that the threshold hooks get past their early outs.
inline void preset_host_maps(Device& d) {
    static const char* const kAlarmIds[] = {"A1", "A6", "A7", "A8", "A9"};
    int level = 1;
    for (const char* id : kAlarmIds) {
        d->alarm_level_map[id] = level;
        d->alarm_value_map[id] = 10.0f * static_cast<float>(level);
        ++level;
    }
    TevVDevice::BAOSetting report;
    report.abs_on = true;
    report.abs_delta = 0.5f;
    report.pct_on = true;
    report.pct = 5.0f;
    report.time_on = true;
    report.period = 1.0f;
    report.last_time = 0;
    report.last_value = 0.0f;
    d->ao_settings["AI0000001"] = report;
    d->ao_settings["AI6000101"] = report;
}

// The codes the device handles itself, and a few that go to the default path.
inline int pick_code(Input& in) {
    static const int kCodes[] = {206, 210, 310, 320, 801, 803, 0, -5, 207, 802, 804};
    const uint8_t b = in.u8();
    if (b < 0xF0) return kCodes[b % (sizeof kCodes / sizeof kCodes[0])];
    return in.i32();
}

// One DeviceIoControl call with lengths from the input and buffers of exactly
// those lengths on the heap, so AddressSanitizer sees any access past them.
// The results are checked against what the control codes promise.
inline void ioctl_call(Device& d, Input& in) {
    const int code = pick_code(in);
    const uint8_t shape = in.u8();

    int in_len = in.i32();
    if (in_len >= 0) in_len %= 600;
    std::vector<unsigned char> in_bytes = in.bytes(in_len > 0 ? static_cast<size_t>(in_len) : 0);
    std::unique_ptr<unsigned char[]> in_buf(new unsigned char[in_bytes.size()]);
    if (!in_bytes.empty()) std::memcpy(in_buf.get(), in_bytes.data(), in_bytes.size());
    const void* in_ptr = (shape & 1) != 0 && in_len <= 0 ? nullptr : in_buf.get();

    int out_len = in.i32();
    if (out_len >= 0) out_len %= (shape & 2) != 0 ? 16 : 1 << 18;
    const size_t out_size = out_len > 0 ? static_cast<size_t>(out_len) : 0;
    constexpr unsigned char kFill = 0xCD;
    std::unique_ptr<unsigned char[]> out_buf(new unsigned char[out_size]);
    std::memset(out_buf.get(), kFill, out_size);
    void* out_ptr = (shape & 4) != 0 && out_len <= 0 ? nullptr : out_buf.get();
    auto untouched = [&](size_t from) {
        for (size_t i = from; i < out_size; ++i) {
            if (out_buf[i] != kFill) return false;
        }
        return true;
    };

    constexpr int kUnset = 0x5a5a5a5a;
    int out_written = kUnset;
    const int status_before = d->write_result;
    int r = 0;
    if (!guarded(
            [&] { r = d->DeviceIoControl(code, in_ptr, in_len, out_ptr, out_len, out_written); })) {
        return;
    }
    const int host_result = d.host.ioctl_result;

    switch (code) {
    case 206:
    case 210:
        check(r == 0 || r == -1, "write codes answer 0 or -1");
        if (r == 0) check(d->poll_state == code && d->write_result == -1, "write started");
        check(out_written == kUnset && untouched(0), "write codes leave the output alone");
        break;
    case 310:
    case 320:
        check(r == -1 || r == host_result, "command codes answer -1 or the host's result");
        check(out_written == kUnset && untouched(0), "command codes leave the output alone");
        break;
    case 801: {
        check(out_written >= 0, "801 reports the text's length");
        const bool fits = out_len >= 0 && out_written <= out_len;
        check(r == (fits ? 0 : -1), "801 copies exactly when the text fits");
        check(untouched(fits ? static_cast<size_t>(out_written) : 0), "801 writes the text only");
        if (fits) {
            const std::string text = Json::FastWriter().write(d->json_data);
            check(text.size() == static_cast<size_t>(out_written) &&
                      std::memcmp(out_buf.get(), text.data(), text.size()) == 0,
                  "801 copies the object's text");
        }
        break;
    }
    case 803: {
        const Json::Value* address = nullptr;
        check(out_written == static_cast<int>(sizeof address), "803 reports a pointer's size");
        const bool fits = out_len >= static_cast<int>(sizeof address);
        check(r == (fits ? 0 : -1), "803 stores exactly when a pointer fits");
        if (fits) {
            std::memcpy(&address, out_buf.get(), sizeof address);
            check(address == &d->json_data, "803 hands out the object's address");
        }
        check(untouched(fits ? sizeof address : 0), "803 writes the pointer only");
        break;
    }
    default: {
        check(r == host_result, "other codes answer the host's result");
        const bool fits = out_len >= 4;
        check(out_written == (fits ? 4 : 0), "other codes report 4 or 0 bytes");
        if (fits) {
            int32_t status;
            std::memcpy(&status, out_buf.get(), sizeof status);
            check(status == status_before, "other codes report the write status");
        }
        check(untouched(fits ? 4 : 0), "other codes write the status only");
        break;
    }
    }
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
