// The device class of the kestrune_5 battery-monitoring unit.
#pragma once

#include <string>

#include "device/kestrune_5_data.h"
#include "device/uni_data_device.h"

using kestrune_5_base = UniDataDevice<kestrune_5_Data_t, SPModbus, 5156>;

// Adds the unit's register plan and write handling to the generic data device. poll_state links
// the halves: requests set it, and process_payload uses it to interpret the reply.
class kestrune_5 : public kestrune_5_base {
public:
    // Transaction states of poll_state that belong to the driver.
    static constexpr int kStateFirstRead = 11;
    // With 13 reads this is 11 + 13 - 1 = 23. A longer plan must still end below 206, where the
    // write states begin.
    static constexpr int kStateLastRead = kStateFirstRead + kestrune_5_layout::kReadCount - 1;
    static constexpr int kStateWriteOne = 206;
    static constexpr int kStateWriteMany = 210;
    static constexpr int kStateCommand = 310;
    static constexpr int kStateCommandMode = 320;

    kestrune_5();
    ~kestrune_5() override;

    std::string Get_Value(unsigned int id, const std::string& name) const override;
    int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len,
                        int& out_written) override;
    int InitSetting(const Json::Value& settings) override;
    int RefreshStatus() override;
    int process_payload(tab_type tab, unsigned int count) override;
    void RunCheckThreshold() override;
    void GenJsonData() override;

    // Holds -1 while no reply has been judged, then 1 or 3.
    int write_result;
    // The value sent for a single write, the register count for a multiple one.
    int write_expect;
    int write_spare;

private:
    void RequestRead(int block);
};
