// Poll cycles as a host might drive them on a configured site: the site rule
// file and threshold settings of modes 1, 3 and 5, RefreshStatus, replies
// with any register contents in any state, cached records of any length,
// control codes, changed report settings and host calls that fail,
// interleaved.
#include <string>

#include "fuzz/harness.h"

namespace {

// Host calls that can be told to fail, and from which call on.
const char* const kHostOps[] = {
    "SendSP",
    "SaveDeviceHistory",
    "DoBatchCheckThreshold",
    "CheckThresholdBool",
    "CheckThreshold",
    "CheckAOReport",
    "Reset",
    "TevVDevice::Reset",
    "OpenPort",
    "modbus_read_registers",
    "modbus_write_register",
    "modbus_write_registers",
    "DeviceIoControl",
    "TevSPDevice::RefreshStatus",
    "SPModbus::InitSetting",
};

// What process_payload must answer in a state, before the reply changes it.
int expected_payload_result(int state) {
    if (state == kestrune_5::kStateLastRead || state == kestrune_5::kStateWriteOne ||
        state == kestrune_5::kStateWriteMany) {
        return 0;
    }
    return 1;
}

void any_reply(fuzz::Device& d, fuzz::Input& in) {
    const int count = in.u8() % (SPModbus::kMaxRegs + 1);
    for (int i = 0; i < count; ++i) d->rx_regs[i] = in.u16();
    const auto tab = static_cast<SPModbus::tab_type>(in.u8() % 4);
    const unsigned number = in.u32();
    const int state = d->poll_state;
    const uint16_t first = d->rx_regs[0];
    const uint16_t second = d->rx_regs[1];
    int r = 0;
    if (fuzz::guarded([&] { r = d->process_payload(tab, number); })) {
        fuzz::check(r == expected_payload_result(state), "reply result follows the state");
        fuzz::check_write_reply(d, state, r, first, second);
    }
}

void load_from_cache(fuzz::Device& d, fuzz::Input& in) {
    constexpr int kRecord = static_cast<int>(kestrune_5_layout::kRecordSize);
    int len;
    switch (in.u8() % 4) {
    case 0:
        len = kRecord;
        break;
    case 1:
        len = kRecord - 1;
        break;
    case 2:
        len = kRecord + 1;
        break;
    default:
        len = in.i32();
        break;
    }
    // Exactly len readable bytes where the length is plausible, none where it
    // is not: a refused length must not be read at all.
    const size_t size = len >= 0 && len <= 8192 ? static_cast<size_t>(len) : 0;
    const std::vector<unsigned char> bytes = in.bytes(size);
    std::unique_ptr<unsigned char[]> record(new unsigned char[size]);
    if (size > 0) std::memcpy(record.get(), bytes.data(), size);

    const uint8_t form = in.u8();
    const bool as_text = (form & 1) != 0 && len >= 0 && static_cast<size_t>(len) == size;
    // A NULL record with any length, the whole record's among them.
    const bool null_record = (form & 0x0F) == 0x0E;
    const unsigned char* at = null_record ? nullptr : record.get();
    std::vector<unsigned char> image_before(kestrune_5_layout::kRecordSize);
    std::memcpy(image_before.data(), kestrune_5_layout::bytes_of(d->raw_image), image_before.size());
    const bool ready_before = d->data_ready;
    int r = -1;
    const bool returned = fuzz::guarded([&] {
        if (as_text) {
            const std::string text(reinterpret_cast<const char*>(record.get()), size);
            r = d->LoadFromCache(text);
        } else {
            r = d->LoadFromCache(at, len);
        }
    });
    if (!returned) return;
    fuzz::check(r == (len == kRecord && at != nullptr ? 1 : 0),
                "only a whole record is taken, and a NULL one never");
    if (r == 1) {
        fuzz::check(std::memcmp(kestrune_5_layout::bytes_of(d->raw_image), record.get(),
                                kestrune_5_layout::kStampOffset) == 0,
                    "a cached record replaces the image");
        fuzz::check(d->data_ready, "a cached record makes the data ready");
    } else {
        fuzz::check(std::memcmp(kestrune_5_layout::bytes_of(d->raw_image), image_before.data(),
                                image_before.size()) == 0 &&
                        d->data_ready == ready_before,
                    "a refused record changes nothing");
    }
}

void fail_host_call(fuzz::Device& d, fuzz::Input& in) {
    const uint8_t b = in.u8();
    constexpr size_t kOps = sizeof kHostOps / sizeof kHostOps[0];
    if (b % (kOps + 1) == kOps) {
        d.host.throw_from.clear();
        return;
    }
    const char* op = kHostOps[b % (kOps + 1)];
    d.host.throw_from[op] = d.host.count(op) + 1 + in.u8() % 4;
}

void value_query(fuzz::Device& d) {
    try {
        (void)d->Get_Value(0, "");
    } catch (const std::out_of_range&) {
        return;
    }
    fuzz::fail("Get_Value returned");
}

// Every record the host received has the record's size.
void check_history(const fuzz::Device& d) {
    for (const standin::Call& c : d.host.journal) {
        if (c.op == "SendSP" || c.op == "SaveDeviceHistory") {
            fuzz::check(c.bytes.size() == kestrune_5_layout::kRecordSize, "history record size");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::setup_process();
    fuzz::write_site_rules();
    fuzz::Input in(data, size);
    fuzz::Device d;
    fuzz::preset_host_maps(d);
    fuzz::set_site_mode(d, in);

    while (!in.empty()) {
        switch (in.u8() % 10) {
        case 0:
            fuzz::guarded([&] { fuzz::check(d->RefreshStatus() == 1, "RefreshStatus answers 1"); });
            break;
        case 1:
            any_reply(d, in);
            break;
        case 2: {
            const fuzz::RegisterSource values = fuzz::register_source(in);
            int r = 0;
            fuzz::guarded([&] { d.answer_read(values, r); });
            break;
        }
        case 3:
            load_from_cache(d, in);
            break;
        case 4:
            fuzz::ioctl_call(d, in);
            break;
        case 5:
            fail_host_call(d, in);
            break;
        case 6:
            fuzz::set_site_mode(d, in);
            break;
        case 7:
            value_query(d);
            break;
        case 8:
            fuzz::change_report_setting(d, in);
            break;
        default:
            d.run_cycle(fuzz::register_source(in));
            break;
        }
    }
    check_history(d);
    return 0;
}
