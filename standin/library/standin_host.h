// Stand-in host: test equipment that implements the host operations the
// driver calls. Per device it journals every host call in order, answers
// with configurable results, can be told to throw, and queues every Modbus
// request so that a test (or the host program) can answer it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

class TevVDevice;

namespace standin {

struct Call {
    std::string op;
    std::string args;                  // comma-separated, as the journal prints them
    std::vector<unsigned char> bytes;  // copy of the buffer SendSP, SaveDeviceHistory,
                                       // DeviceIoControl and modbus writes were given
    std::string str() const { return op + "(" + args + ")"; }
};

enum class RequestKind { Read, WriteOne, WriteMany };

struct ModbusRequest {
    RequestKind kind;
    int start;                     // register
    int count;                     // Read, WriteMany: registers; WriteOne: 1
    std::vector<uint16_t> values;  // WriteOne: the value; WriteMany: the values
};

class HostError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct DeviceRecord {
    // Journal of host calls, in order. With count_only set only call_count
    // is kept, so that benchmarks measure the driver and not the journal.
    std::vector<Call> journal;
    bool count_only = false;
    // Transparent order: a call is counted without building a key text.
    std::map<std::string, int, std::less<>> call_count;

    // Modbus requests not yet answered, oldest first.
    std::deque<ModbusRequest> requests;

    // Results the host operations return.
    int init_setting_result = 0;
    bool batch_result = false;
    int ioctl_result = 0;

    // op name -> k: the k-th call of that op (1-based) and every later one
    // throw HostError after being journaled.
    std::map<std::string, int, std::less<>> throw_from;

    // Runs inside every host call, after it is journaled and before it may
    // throw: lets a test look at the device's state at the moment of a call.
    std::function<void(const std::string& op)> on_call;

    // Journal lines of the named op only (all ops when empty), as str().
    std::vector<std::string> lines(const std::string& op = "") const;
    int count(const std::string& op) const;
    void clear();
};

// The record of a live device; created by the host base constructor.
DeviceRecord& host_of(const TevVDevice* device);
bool has_host_record(const TevVDevice* device);

// Text of a float as the journal prints it (%.9g).
std::string float_text(float v);

}  // namespace standin
