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
            const uint16_t first = in.u16();
            const uint16_t second = in.u16();
            d->rx_regs[0] = first;
            d->rx_regs[1] = second;
            const int state = d->poll_state;
            int r = 1;
            if (fuzz::guarded([&] { r = d->process_payload(SPModbus::TAB_HOLDING, 2); })) {
                fuzz::check_write_reply(d, state, r, first, second);
            }
            break;
        }
        }
    }
    return 0;
}
