// DeviceIoControl with any code, input and output lengths (up to several KB
// in, at odd addresses too), in any mode of a configured site, before and
// after poll cycles.
#include "fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::setup_process();
    fuzz::write_site_rules();
    fuzz::Input in(data, size);
    fuzz::Device d;
    fuzz::preset_host_maps(d);
    d.host.ioctl_result = in.i32();
    fuzz::set_site_mode(d, in);

    while (!in.empty()) {
        switch (in.u8() % 4) {
        case 0:
        case 1:
            fuzz::ioctl_call(d, in);
            break;
        case 2:
            d.run_cycle(fuzz::register_source(in));
            break;
        default: {
            // A write reply, confirming or not.
            d->rx_regs[0] = in.u16();
            d->rx_regs[1] = in.u16();
            fuzz::guarded([&] { d->process_payload(SPModbus::TAB_HOLDING, 2); });
            break;
        }
        }
    }
    return 0;
}
