// The host's Modbus RTU master on a serial line: carries out the requests a
// device queued with the stand-in host, one at a time, and hands each reply
// to the device's process_payload.
#pragma once

#include <sys/types.h>

#include <stdexcept>
#include <string>

#include "host/sp_modbus.h"
#include "standin/library/standin_host.h"

namespace standin {

struct SerialSettings {
    std::string device;
    int baud = 9600;
    char parity = 'N';  // N, E or O
    int data_bits = 8;
    int stop_bits = 1;
    int slave = 1;
    int timeout_ms = 1000;  // response timeout
};

class LineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Shortest response timeout that still lets the longest frame (256 bytes)
// cross the line at these settings, in milliseconds.
int shortest_timeout_ms(const SerialSettings& s);

class ModbusMaster {
public:
    // Opens and configures the line; throws LineError with the reason.
    explicit ModbusMaster(const SerialSettings& settings);
    ~ModbusMaster();
    ModbusMaster(const ModbusMaster&) = delete;
    ModbusMaster& operator=(const ModbusMaster&) = delete;

    struct Outcome {
        int delivered = 0;   // replies handed to process_payload
        int failed = 0;      // requests that ended in on_error
        std::string error;   // what went wrong with the last failed one, request named
        std::string reason;  // the same without the request
    };

    // Carries out the device's queued requests in order, including those its
    // replies queue, until none is left. Once the line is lost every further
    // request fails at once.
    Outcome serve(SPModbus& device);
    // The same, counting into out, so that what was done before the device
    // threw is still known.
    void serve(SPModbus& device, Outcome& out);

    // The line failed in a way that does not pass by itself (the device
    // gave EIO, ENXIO or ENODEV, or its file is gone or now another device):
    // only closing and opening it again can help.
    bool lost() const { return !lost_reason_.empty(); }
    const std::string& lost_reason() const { return lost_reason_; }

private:
    // One transaction; false with the reason when no reply can be delivered.
    bool transact(SPModbus& device, const ModbusRequest& req, std::string& error);
    void drain(bool after_timeout);
    // After a failed transaction with this errno (0 when the reply itself
    // was wrong): is the line lost? If not, let it go quiet.
    void after_failure(int error_number);
    void check_lost(int error_number);

    SerialSettings settings_;
    void* ctx_ = nullptr;  // modbus_t
    dev_t rdev_ = 0;       // the device the line was opened on
    ino_t ino_ = 0;
    std::string lost_reason_;
};

// "read 60 x1", "write 6 to 100", "write 3 from 100": for reports.
std::string describe(const ModbusRequest& req);

// "exception 4, slave device failure": an exception reply's code, named as
// the Modbus application protocol names it.
std::string exception_text(int code);

}  // namespace standin
