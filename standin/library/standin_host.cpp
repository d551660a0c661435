// Bodies of the host operations, as the stand-in host provides them.
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "host/sp_modbus.h"
#include "standin/library/standin_host.h"

namespace standin {
namespace {

std::mutex registry_mutex;
std::atomic<unsigned long> registry_generation{0};
std::map<const TevVDevice*, std::unique_ptr<DeviceRecord>>& registry() {
    static std::map<const TevVDevice*, std::unique_ptr<DeviceRecord>> devices;
    return devices;
}

std::string text(bool v) { return v ? "true" : "false"; }
std::string text(int v) { return std::to_string(v); }
std::string text(unsigned v) { return std::to_string(v); }
std::string text(const std::string& v) { return v; }
std::string text(float v) { return float_text(v); }

template <class... T>
std::string join(const T&... v) {
    // Separators by position, so that an empty first text still shows.
    std::string out;
    bool first = true;
    ((out += (first ? "" : ", ") + text(v), first = false), ...);
    return out;
}

// Journal one call, then throw if the test asked this call to fail.
template <class MakeArgs>
void note(const TevVDevice* device, const char* op, MakeArgs make_args, const void* bytes = nullptr,
          std::size_t len = 0) {
    DeviceRecord& rec = host_of(device);
    const std::string_view name(op);
    auto counted = rec.call_count.find(name);
    if (counted == rec.call_count.end()) counted = rec.call_count.emplace(op, 0).first;
    const int n = ++counted->second;
    if (!rec.count_only) {
        Call call{op, make_args(), {}};
        if (bytes != nullptr && len > 0) {
            const auto* p = static_cast<const unsigned char*>(bytes);
            call.bytes.assign(p, p + len);
        }
        rec.journal.push_back(std::move(call));
    }
    if (rec.on_call) rec.on_call(op);
    const auto k = rec.throw_from.find(name);
    if (k != rec.throw_from.end() && n >= k->second) {
        throw HostError(std::string(op) + " failed on call " + std::to_string(n));
    }
}

}  // namespace

DeviceRecord& host_of(const TevVDevice* device) {
    // Every host call looks its record up; remember the last one per thread
    // so that counting a call costs little more than the call. Any erase
    // bumps the generation, so a freed record is never handed out.
    thread_local const TevVDevice* cached_device = nullptr;
    thread_local DeviceRecord* cached_record = nullptr;
    thread_local unsigned long cached_generation = 0;
    const unsigned long generation = registry_generation.load(std::memory_order_acquire);
    if (cached_record != nullptr && device == cached_device && generation == cached_generation) {
        return *cached_record;
    }
    std::lock_guard<std::mutex> lock(registry_mutex);
    auto& slot = registry()[device];
    if (!slot) slot = std::make_unique<DeviceRecord>();
    cached_device = device;
    cached_record = slot.get();
    cached_generation = registry_generation.load(std::memory_order_relaxed);
    return *slot;
}

bool has_host_record(const TevVDevice* device) {
    std::lock_guard<std::mutex> lock(registry_mutex);
    return registry().count(device) != 0;
}

std::string float_text(float v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
    return buf;
}

std::vector<std::string> DeviceRecord::lines(const std::string& op) const {
    std::vector<std::string> out;
    for (const Call& c : journal) {
        if (op.empty() || c.op == op) out.push_back(c.str());
    }
    return out;
}

int DeviceRecord::count(const std::string& op) const {
    const auto it = call_count.find(op);
    return it == call_count.end() ? 0 : it->second;
}

void DeviceRecord::clear() {
    journal.clear();
    call_count.clear();
    requests.clear();
}

}  // namespace standin

using standin::join;
using standin::note;

TTime get_ttime(boost::posix_time::ptime t) {
    TTime out{};
    if (t.is_special()) return out;
    const auto d = t.date();
    const auto tod = t.time_of_day();
    out.year = static_cast<uint16_t>(d.year());
    out.month = static_cast<uint8_t>(d.month().as_number());
    out.day = static_cast<uint8_t>(d.day());
    out.hour = static_cast<uint8_t>(tod.hours());
    out.minute = static_cast<uint8_t>(tod.minutes());
    out.second = static_cast<uint8_t>(tod.seconds());
    return out;
}

VDeviceInterface::VDeviceInterface() : data_id(0), use_controller_db(false) {}
VDeviceInterface::~VDeviceInterface() = default;

TevVDevice::TevVDevice() : check_seq(0), data_ready(false), report_flag(false) {
    standin::host_of(this);
}

TevVDevice::~TevVDevice() {
    std::lock_guard<std::mutex> lock(standin::registry_mutex);
    standin::registry().erase(this);
    standin::registry_generation.fetch_add(1, std::memory_order_release);
}

int TevVDevice::Reset() {
    note(this, "TevVDevice::Reset", [] { return std::string(); });
    return 0;
}
int TevVDevice::InitV(TevVDevice*, unsigned int id, const Json::Value&) {
    note(this, "InitV", [&] { return join(id); });
    return 0;
}
int TevVDevice::Init(std::weak_ptr<TevController>, unsigned int id, const Json::Value&) {
    note(this, "TevVDevice::Init", [&] { return join(id); });
    return 0;
}
int TevVDevice::InitSetting(const Json::Value&) {
    note(this, "TevVDevice::InitSetting", [] { return std::string(); });
    return 0;
}
bool TevVDevice::IsSupportDevice(const std::string& type) const { return type == device_type; }
int TevVDevice::SendSP(int data_type, const unsigned char* data, unsigned int len, bool flag) {
    note(
        this, "SendSP", [&] { return join(data_type, len, flag); }, data, len);
    return 0;
}
int TevVDevice::SendDelayData(int delay) {
    note(this, "SendDelayData", [&] { return join(delay); });
    return 0;
}
int TevVDevice::SendDoData(int index, char value) {
    note(this, "SendDoData", [&] { return join(index, static_cast<int>(value)); });
    return 0;
}
int TevVDevice::ReadDi(int index) {
    note(this, "ReadDi", [&] { return join(index); });
    return 0;
}
float TevVDevice::ReadAi(int index) {
    note(this, "ReadAi", [&] { return join(index); });
    return 0.0f;
}
std::string TevVDevice::Get_SP_Value(unsigned int id, const std::string& name) {
    note(this, "Get_SP_Value", [&] { return join(id, name); });
    return std::string();
}

int TevVDevice::DeviceIoControl(int code, const void* in, int in_len, void*, int out_len,
                                int& out_written) {
    const std::size_t len = in != nullptr && in_len > 0 ? static_cast<std::size_t>(in_len) : 0;
    note(
        this, "DeviceIoControl", [&] { return join(code, in_len, out_len, out_written); }, in, len);
    return standin::host_of(this).ioctl_result;
}

int TevVDevice::SaveDeviceHistory(const unsigned char* data, unsigned int len) {
    note(
        this, "SaveDeviceHistory", [&] { return join(len); }, data, len);
    return 0;
}
int TevVDevice::CheckThreshold(const std::string& id, const std::string& name, const float& value,
                               int kind) {
    note(this, "CheckThreshold", [&] { return join(id, name, value, kind); });
    return 0;
}
int TevVDevice::CheckThresholdBool(int level, const std::string& id, const std::string& code,
                                   const std::string& name, const std::string& message, bool state,
                                   unsigned short seq) {
    note(this, "CheckThresholdBool",
         [&] { return join(level, id, code, name, message, state, static_cast<unsigned>(seq)); });
    return 0;
}
int TevVDevice::CheckAOReport(const std::string& id, float value) {
    note(this, "CheckAOReport", [&] { return join(id, value); });
    return 0;
}
bool TevVDevice::DoBatchCheckThreshold(const std::vector<rule_value>& batch) {
    note(this, "DoBatchCheckThreshold", [&] { return join(static_cast<unsigned>(batch.size())); });
    return standin::host_of(this).batch_result;
}

TevSPDevice::TevSPDevice() = default;
TevSPDevice::~TevSPDevice() = default;

int TevSPDevice::Reset() {
    note(this, "Reset", [] { return std::string(); });
    return 0;
}
int TevSPDevice::Init(std::weak_ptr<TevController>, unsigned int id, const Json::Value&) {
    note(this, "Init", [&] { return join(id); });
    return 0;
}
int TevSPDevice::RefreshStatus() {
    note(this, "TevSPDevice::RefreshStatus", [] { return std::string(); });
    return 0;
}
int TevSPDevice::process(unsigned char*, unsigned int len) {
    note(this, "process", [&] { return join(len); });
    return 0;
}
bool TevSPDevice::IsProcessing() { return !standin::host_of(this).requests.empty(); }
bool TevSPDevice::IsStalled() { return false; }
int TevSPDevice::SendData(const unsigned char* data, unsigned int len) {
    note(
        this, "SendData", [&] { return join(len); }, data, len);
    return 0;
}
int TevSPDevice::SendParityData(const unsigned char* data, unsigned int len, EnumParity parity) {
    note(
        this, "SendParityData", [&] { return join(len, static_cast<int>(parity)); }, data, len);
    return 0;
}
int TevSPDevice::OpenPort() {
    note(this, "OpenPort", [] { return std::string(); });
    return 0;
}
int TevSPDevice::ClosePort() {
    note(this, "ClosePort", [] { return std::string(); });
    return 0;
}

SPModbus::SPModbus() : poll_state(0), rx_regs{}, serial_speed(0), modbus_flag(false) {}
SPModbus::~SPModbus() = default;

int SPModbus::InitSetting(const Json::Value&) {
    note(this, "SPModbus::InitSetting", [] { return std::string(); });
    return standin::host_of(this).init_setting_result;
}
int SPModbus::process(unsigned char*, unsigned int len) {
    note(this, "SPModbus::process", [&] { return join(len); });
    return 0;
}

int SPModbus::modbus_read_registers(int start, int count) {
    note(this, "modbus_read_registers", [&] { return join(start, count); });
    standin::host_of(this).requests.push_back({standin::RequestKind::Read, start, count, {}});
    return 0;
}
int SPModbus::modbus_write_register(int reg, int value) {
    note(this, "modbus_write_register", [&] { return join(reg, value); });
    standin::host_of(this).requests.push_back(
        {standin::RequestKind::WriteOne, reg, 1, {static_cast<uint16_t>(value)}});
    return 0;
}
int SPModbus::modbus_write_registers(int start, int count, const unsigned short* values) {
    const std::size_t n = values != nullptr && count > 0 ? static_cast<std::size_t>(count) : 0;
    note(
        this, "modbus_write_registers", [&] { return join(start, count); }, values,
        n * sizeof(unsigned short));
    standin::host_of(this).requests.push_back(
        {standin::RequestKind::WriteMany, start, count, std::vector<uint16_t>(values, values + n)});
    return 0;
}
