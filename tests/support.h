// Shared test helpers: a device with its stand-in host record, answering
// the Modbus requests it makes, and reading the record's bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/kestrune_5.h"
#include "standin/library/standin_host.h"

namespace test {

// The host calls that start a poll cycle: the base's refresh, then the 13
// reads of the register plan in order.
inline const std::vector<std::string> kPollStartCalls = {
    "TevSPDevice::RefreshStatus()",     "modbus_read_registers(60, 1)",
    "modbus_read_registers(125, 124)",  "modbus_read_registers(5332, 125)",
    "modbus_read_registers(5457, 125)", "modbus_read_registers(5582, 125)",
    "modbus_read_registers(5707, 125)", "modbus_read_registers(5832, 125)",
    "modbus_read_registers(5957, 125)", "modbus_read_registers(6082, 125)",
    "modbus_read_registers(6207, 125)", "modbus_read_registers(6332, 125)",
    "modbus_read_registers(6457, 125)", "modbus_read_registers(6582, 20)",
};

// Value the simulated unit answers for a register: its own address, so an
// offset mistake shows in the data.
inline uint16_t pattern(int reg) { return static_cast<uint16_t>(reg); }

struct Device {
    Device() : Device(std::make_unique<kestrune_5>()) {}
    explicit Device(std::unique_ptr<kestrune_5> d)
        : dev(std::move(d)), host(standin::host_of(dev.get())) {}

    std::unique_ptr<kestrune_5> dev;
    standin::DeviceRecord& host;

    kestrune_5* operator->() { return dev.get(); }
    kestrune_5& operator*() { return *dev; }

    // Answer the oldest pending read with value(reg) per register and
    // deliver it; returns process_payload's result.
    int answer_read(const std::function<uint16_t(int)>& value = pattern) {
        EXPECT_FALSE(host.requests.empty()) << "no request to answer";
        if (host.requests.empty()) return -100;
        const standin::ModbusRequest req = host.requests.front();
        host.requests.pop_front();
        EXPECT_EQ(req.kind, standin::RequestKind::Read);
        for (int i = 0; i < req.count && i < SPModbus::kMaxRegs; ++i) {
            dev->rx_regs[i] = value(req.start + i);
        }
        return dev->process_payload(SPModbus::TAB_HOLDING, static_cast<unsigned>(req.count));
    }

    // Deliver a reply with the given registers, whatever was asked.
    int reply(const std::vector<uint16_t>& regs) {
        for (std::size_t i = 0; i < regs.size() && i < SPModbus::kMaxRegs; ++i) {
            dev->rx_regs[i] = regs[i];
        }
        return dev->process_payload(SPModbus::TAB_HOLDING, static_cast<unsigned>(regs.size()));
    }

    // One whole poll cycle: RefreshStatus and the 13 replies.
    void run_cycle(const std::function<uint16_t(int)>& value = pattern) {
        ASSERT_EQ(dev->RefreshStatus(), 1);
        for (int i = 0; i < kestrune_5_layout::kReadCount; ++i) {
            const int expect = i + 1 < kestrune_5_layout::kReadCount ? 1 : 0;
            ASSERT_EQ(answer_read(value), expect) << "read " << i + 1;
        }
        ASSERT_TRUE(host.requests.empty());
    }

    const unsigned char* image() const { return kestrune_5_layout::bytes_of(dev->raw_image); }
    unsigned char* image() { return kestrune_5_layout::bytes_of(dev->raw_image); }
    uint16_t u16_at(std::size_t offset) const {
        return kestrune_5_layout::load_u16(image() + offset);
    }
    void set_u16(std::size_t offset, uint16_t v) { std::memcpy(image() + offset, &v, 2); }
};

// Everything the code under test writes to standard output while f runs.
inline std::string stdout_of(const std::function<void()>& f) {
    testing::internal::CaptureStdout();
    try {
        f();
    } catch (...) {
        testing::internal::GetCapturedStdout();
        throw;
    }
    return testing::internal::GetCapturedStdout();
}

}  // namespace test
