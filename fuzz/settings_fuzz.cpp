// InitSetting with any settings object, starting from each alarm-standard
// mode, then poll cycles that run the threshold hooks on the site rule file,
// and now and then a fetch of the published object. Most inputs build the
// object from the fuzzer's bytes with the keys and shapes the driver reads;
// the rest are parsed as a settings text, as the host would.
#include <memory>
#include <string>

#include <json/reader.h>

#include "fuzz/harness.h"

namespace {

bool parse_settings(const std::string& text, Json::Value& root) {
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    try {
        return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    } catch (const Json::Exception&) {
        return false;  // nesting past the reader's limit: no settings at all
    }
}

// Keys the driver looks for, a data name, a few it does not know.
const char* const kKeys[] = {
    "ID",           "SignalName",       "NMAlarmID",      "SignalNumber",      "UpValue",
    "UpReconverValue", "UpAlarmLevel",  "Up2Value",       "Up2ReconverValue",  "Up2AlarmLevel",
    "LowValue",     "LowReconverValue", "LowAlarmLevel",  "Low2Value",         "Low2ReconverValue",
    "Low2AlarmLevel", "b_mode",         "appSetting",     "thresholdSetting",  "other",
};
// Signal names: members of the published object of each kind, and none.
const char* const kSignalNames[] = {
    "5组设备-SOC", "环境温度", "5组设备-母线电压", "Y-DUX-5 1#电池电压",
    "Y-DUX-5 1#电池-掉线故障", "AlertArray", "更新时间", "无此信号", "",
};
// Number texts as a site writes them, and the ones atoi and atof read oddly.
const char* const kNumberTexts[] = {
    "0", "1", "3", "5", "45", "50", "-5", "12.5", "1e39", "-1e39", "nan", "inf",
    "3.4028235e38", "99999999999", "-99999999999", "0x10", " 7", "7x", "", "abc",
};

// A value of any JSON type, its content from the input; depth bounds the
// arrays and objects inside.
Json::Value any_value(fuzz::Input& in, int depth) {
    switch (in.u8() % (depth > 0 ? 11 : 9)) {
    case 0:
        return Json::Value();
    case 1:
        return Json::Value(in.u8() % 2 != 0);
    case 2:
        return Json::Value(static_cast<int>(in.i32()));
    case 3:
        return Json::Value(static_cast<Json::UInt>(in.u32()));
    case 4: {
        const uint64_t raw = static_cast<uint64_t>(in.u32()) << 32 | in.u32();
        double v;
        std::memcpy(&v, &raw, sizeof v);
        return Json::Value(v);
    }
    case 5:
        return Json::Value(in.pick(kNumberTexts));
    case 6:
        return Json::Value(in.pick(kSignalNames));
    case 7:
        return Json::Value(in.text(12));
    case 8:
        return Json::Value(std::to_string(static_cast<int16_t>(in.u16())));
    case 9: {
        Json::Value a(Json::arrayValue);
        for (int n = in.u8() % 4; n > 0; --n) a.append(any_value(in, depth - 1));
        return a;
    }
    default: {
        Json::Value o(Json::objectValue);
        for (int n = in.u8() % 4; n > 0; --n) o[in.pick(kKeys)] = any_value(in, depth - 1);
        return o;
    }
    }
}

// One member of "thresholdSetting": mostly the keys of one alarm or one
// limit table entry, each present or not, with values of any type.
Json::Value threshold_member(fuzz::Input& in) {
    const uint8_t shape = in.u8();
    if (shape % 8 == 0) return any_value(in, 1);
    Json::Value m(Json::objectValue);
    const uint32_t present = in.u32();
    for (size_t k = 0; k < 16; ++k) {
        if ((present >> (2 * k) & 3) == 0) continue;
        const char* key = kKeys[k];
        if (k == 1) {
            m[key] = (present >> (2 * k) & 3) == 3 ? any_value(in, 0) : Json::Value(in.pick(kSignalNames));
        } else if ((present >> (2 * k) & 3) == 3) {
            m[key] = any_value(in, 0);
        } else {
            m[key] = in.pick(kNumberTexts);
        }
    }
    return m;
}

Json::Value built_settings(fuzz::Input& in) {
    Json::Value settings(Json::objectValue);
    const uint8_t shape = in.u8();
    switch (shape % 4) {
    case 0:
        break;
    case 1: {
        static const int kModes[] = {1, 2, 3, 5, 0, -1, 4};
        settings["appSetting"]["b_mode"] = in.pick(kModes);
        break;
    }
    case 2:
        settings["appSetting"]["b_mode"] = any_value(in, 0);
        break;
    default:
        settings["appSetting"] = any_value(in, 1);
        break;
    }
    switch ((shape >> 2) % 4) {
    case 0:
        break;
    case 1:
        settings["thresholdSetting"] = any_value(in, 2);
        break;
    default: {
        Json::Value& members = settings["thresholdSetting"];
        members = Json::Value(Json::objectValue);
        static const char* const kIds[] = {"A1", "A4", "A6", "A7", "A8", "A9", "m0", "m1", "",
                                           "A0"};
        for (int n = 1 + in.u8() % 6; n > 0; --n) members[in.pick(kIds)] = threshold_member(in);
        break;
    }
    }
    if ((shape & 0x10) != 0) settings[in.pick(kKeys)] = any_value(in, 1);
    return settings;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::setup_process();
    fuzz::write_site_rules();
    fuzz::Input in(data, size);
    static const int kModes[] = {1, 2, 3, 5, 0};
    const int start_mode = in.pick(kModes);
    const uint8_t flags = in.u8();
    const fuzz::RegisterSource values = fuzz::register_source(in);

    Json::Value settings;
    if ((flags & 0xE0) == 0xE0) {
        if (!parse_settings(in.rest(), settings)) return 0;
    } else {
        settings = built_settings(in);
    }

    fuzz::Device d;
    fuzz::preset_host_maps(d);
    d.host.init_setting_result = flags;
    if (!d.set_mode(start_mode)) fuzz::fail("mode settings refused");

    const int calls = 1 + (flags & 1);
    for (int i = 0; i < calls; ++i) {
        int r = 0;
        if (fuzz::guarded([&] { r = d->InitSetting(settings); })) {
            fuzz::check(r == d.host.init_setting_result, "InitSetting answers the host's result");
        }
    }
    const int cycles = 1 + (flags >> 1) % 3;
    for (int i = 0; i < cycles; ++i) d.run_cycle(values);

    // Serialising the whole object costs as much as the rest of the input,
    // and its paths are the ioctl target's; here it checks only that the
    // object these settings left can be written.
    if ((flags & 0x18) == 0x18) {
        static std::vector<unsigned char> out(1 << 20);
        int written = 0;
        fuzz::guarded([&] {
            d->DeviceIoControl(801, nullptr, 0, out.data(), static_cast<int>(out.size()), written);
        });
    }
    return 0;
}
