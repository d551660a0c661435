// InitSetting with any settings text (parsed to JSON as the host would),
// starting from each alarm-standard mode, then poll cycles that run the
// threshold hooks and a fetch of the published object.
#include <fstream>
#include <memory>
#include <string>

#include <json/reader.h>

#include "fuzz/harness.h"

namespace {

// One rule file for every mode: the analog signals of mode 1, the cell
// alarm of mode 1 and comparison rules of mode 3 (which mode 1 reads as
// plain alarm ids).
constexpr char kRuleFile[] = R"(AI:
  环境温度: AI0000001,Ambient
  5组设备-SOC: AI0000002,SOC
  Y-DUX-5 1#电池电压: AI0000101,Cell 1 voltage
ALARM:
  Y-DUX-5 1#电池-掉线故障: A1,offline
  5组设备-SOC_low: A9,lower
  环境温度_high: A8,upper
  Y-DUX-5 2#电池电压_eq: A7,equal
  5组设备-告警数_ne: A6,notequal
)";

void write_rule_file() {
    static const bool done = [] {
        std::filesystem::create_directories("ini");
        std::ofstream("ini/kestrune_5.yaml", std::ios::binary) << kRuleFile;
        return true;
    }();
    (void)done;
}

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::setup_process();
    write_rule_file();
    fuzz::Input in(data, size);
    static const int kModes[] = {1, 2, 3, 5, 0};
    const int start_mode = kModes[in.u8() % (sizeof kModes / sizeof kModes[0])];
    const uint8_t flags = in.u8();
    const fuzz::RegisterSource values = fuzz::register_source(in);

    Json::Value settings;
    if (!parse_settings(in.rest(), settings)) return 0;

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

    std::vector<unsigned char> out(1 << 20);
    int written = 0;
    fuzz::guarded([&] {
        d->DeviceIoControl(801, nullptr, 0, out.data(), static_cast<int>(out.size()), written);
    });
    return 0;
}
