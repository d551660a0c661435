// Host Modbus master on the serial line, the base of every Modbus device.
#pragma once

#include <cstdint>
#include <iostream>

#include "host/vdevice.h"

class HOST_API SPModbus : public TevSPDevice {
public:
    enum tab_type { TAB_COILS, TAB_DISCRETE, TAB_HOLDING, TAB_INPUT };

    static constexpr int kMaxRegs = 125;

    SPModbus();
    ~SPModbus() override;

    int InitSetting(const Json::Value& settings) override;
    int process(unsigned char* data, unsigned int len) override;
    virtual int process_payload(tab_type tab, unsigned int count) = 0;
    virtual int on_error() {
        std::cout << "SPModbus get error\n";
        return 0;
    }

    int modbus_read_registers(int start, int count);
    int modbus_write_register(int reg, int value);
    int modbus_write_registers(int start, int count, const unsigned short* values);

    int poll_state;
    uint16_t rx_regs[kMaxRegs];  // entry i holds register start + i of the last reply
    int serial_speed;
    bool modbus_flag;
};
