// Construction and the poll state machine.
#include "device/kestrune_5.h"

#include <cstring>

using namespace kestrune_5_layout;

kestrune_5::kestrune_5() : write_result(-1), write_expect(-1), write_spare(0) {
    device_type = "kestrune_5";
    serial_speed = 9600;
    modbus_flag = true;
}

kestrune_5::~kestrune_5() = default;

// Starts a cycle by asking for block 0 only. The remaining twelve reads are chained from
// process_payload, each requested when the previous reply has been stored.
int kestrune_5::RefreshStatus() {
    TevSPDevice::RefreshStatus();
    poll_state = kStateFirstRead;
    RequestRead(0);
    return 1;
}

void kestrune_5::RequestRead(int block) {
    modbus_read_registers(kRegisterPlan[block].start, kRegisterPlan[block].count);
}

int kestrune_5::process_payload(tab_type, unsigned int) {
    // A reply is taken as the answer to whatever poll_state names; the host
    // delivers exactly the registers that were asked for.
    switch (poll_state) {
    case kStateWriteOne:
        // The reply must echo the written value: 1 records a match, 3 a mismatch.
        write_result = static_cast<int>(rx_regs[0]) == write_expect ? 1 : 3;
        Reset();
        return 0;
    case kStateWriteMany:
        // Here write_expect is a register count, so after writing three values the second reply
        // word must be 3.
        write_result = rx_regs[0] == 16 && static_cast<int>(rx_regs[1]) == write_expect ? 1 : 3;
        Reset();
        return 0;
    default: {
        if (poll_state < kStateFirstRead || poll_state > kStateLastRead) return 1;
        const int block = poll_state - kStateFirstRead;
        const RegisterBlock& b = kRegisterPlan[block];
        // The state selects the block: state 14 is block 3, whose 125 registers fill bytes 504 to
        // 753 of the record.
        std::memcpy(bytes_of(raw_image) + b.offset, rx_regs, 2 * static_cast<std::size_t>(b.count));
        if (poll_state == kStateLastRead) {
            RoundDone();
            return 0;
        }
        ++poll_state;
        RequestRead(block + 1);
        return 1;
    }
    }
}
