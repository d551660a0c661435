// DeviceIoControl with any code, input and output lengths, in any mode,
// before and after poll cycles.
#include "fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::setup_process();
    fuzz::Input in(data, size);
    fuzz::Device d;
    d.host.ioctl_result = in.i32();
    static const int kModes[] = {1, 2, 3, 5, 0, -1};
    d.set_mode(kModes[in.u8() % (sizeof kModes / sizeof kModes[0])]);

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
