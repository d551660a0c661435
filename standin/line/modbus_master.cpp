/*
 * Carries out the register requests a device has queued, over an RTU line driven by libmodbus. The
 * constructor checks the settings, opens the line and remembers which device file it got. serve
 * then takes requests off the host's queue one by one; transact performs each and fills the
 * device's rx_regs, after which the device is told of the reply or of the error. Failed library
 * calls go through after_failure, which either marks the line lost or waits for it to go quiet.
 * Nothing here clears lost_reason_ once it is set, so a lost line needs a new ModbusMaster.
 */
#include "standin/line/modbus_master.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <modbus/modbus.h>

namespace standin {
namespace {

modbus_t* as_ctx(void* p) { return static_cast<modbus_t*>(p); }

// RTU wants 3.5 character times of silence between frames; a terminal that
// buffers whole chunks needs a little more to be sure the line is quiet.
constexpr int kQuietMs = 50;

// Start bit, data bits, optional parity bit and stop bits: 8N1 takes 10 bits on the wire per byte,
// 8E1 takes 11.
int bits_per_char(const SerialSettings& s) {
    return 1 + s.data_bits + (s.parity == 'N' ? 0 : 1) + s.stop_bits;
}

// Reads errno at the time of the call, so it has to run before any cleanup such as modbus_free,
// which may overwrite errno.
std::string errno_text(const char* what) {
    return std::string(what) + ": " + modbus_strerror(errno);
}

// libmodbus reports an exception reply as MODBUS_ENOBASE plus its code.
std::string failure_text(int error_number) {
    // Ordinary errno values lie far below MODBUS_ENOBASE and give a negative code; libmodbus's own
    // errors, such as a bad checksum, start at MODBUS_EXCEPTION_MAX. Both fall through to
    // modbus_strerror.
    const int code = error_number - MODBUS_ENOBASE;
    if (code > 0 && code < MODBUS_EXCEPTION_MAX) return exception_text(code);
    return modbus_strerror(error_number);
}

}  // namespace

std::string exception_text(int code) {
    // Indexed by the exception code itself, so the null entries at 0 and 9 must stay to keep the
    // later names in place.
    static const char* const names[] = {
        nullptr,
        "illegal function",
        "illegal data address",
        "illegal data value",
        "slave device failure",
        "acknowledge",
        "slave device busy",
        "negative acknowledge",
        "memory parity error",
        nullptr,
        "gateway path unavailable",
        "gateway target device failed to respond",
    };
    // The range is tested before the table is indexed. Code 9 is in range but has no name, so it
    // reads as unknown, like 12.
    const bool known =
        code > 0 && code < static_cast<int>(sizeof names / sizeof names[0]) && names[code];
    return "exception " + std::to_string(code) + ", " +
           (known ? names[code] : "not a code Modbus defines");
}

int shortest_timeout_ms(const SerialSettings& s) {
    // Baud must be positive here, as it is the divisor below. At 9600 baud 8N1, 256 bytes are 2560
    // bits, or 266.7 ms, which rounds up to 267.
    const long long bits = static_cast<long long>(MODBUS_RTU_MAX_ADU_LENGTH) * bits_per_char(s);
    return static_cast<int>((bits * 1000 + s.baud - 1) / s.baud);
}

std::string describe(const ModbusRequest& req) {
    switch (req.kind) {
    case RequestKind::Read:
        return "read " + std::to_string(req.start) + " x" + std::to_string(req.count);
    case RequestKind::WriteOne:
        // A write without a value is still described, as 0, because transact refuses such a
        // request and serve then reports it.
        return "write " + std::to_string(req.values.empty() ? 0 : req.values[0]) + " to " +
               std::to_string(req.start);
    case RequestKind::WriteMany:
        return "write " + std::to_string(req.count) + " from " + std::to_string(req.start);
    }
    return "request";
}

// A throw from a constructor skips the destructor, so each failure after modbus_new_rtu frees the
// context itself.
ModbusMaster::ModbusMaster(const SerialSettings& s) : settings_(s) {
    if (s.parity != 'N' && s.parity != 'E' && s.parity != 'O') {
        throw LineError("parity must be N, E or O");
    }
    if (s.data_bits < 5 || s.data_bits > 8) throw LineError("data bits must be 5..8");
    if (s.stop_bits != 1 && s.stop_bits != 2) throw LineError("stop bits must be 1 or 2");
    if (s.slave < 1 || s.slave > 247) throw LineError("slave id must be 1..247");
    if (s.baud <= 0) throw LineError("baud rate must be positive");
    // Comes after the baud check, which protects the division. At 1200 baud 8E1 the longest frame
    // needs 2347 ms, so the default timeout of 1000 ms is refused there.
    const int shortest = shortest_timeout_ms(s);
    if (s.timeout_ms < shortest) {
        throw LineError("response timeout " + std::to_string(s.timeout_ms) +
                        " ms is too short for the longest reply at " + std::to_string(s.baud) +
                        " baud (at least " + std::to_string(shortest) + " ms)");
    }
    if (access(s.device.c_str(), F_OK) != 0) {
        throw LineError("serial device " + s.device + ": " + std::strerror(errno));
    }
    modbus_t* ctx = modbus_new_rtu(s.device.c_str(), s.baud, s.parity, s.data_bits, s.stop_bits);
    if (ctx == nullptr) throw LineError(errno_text(("serial device " + s.device).c_str()));
    // libmodbus takes seconds and a remainder below one million microseconds: 1500 ms becomes 1
    // and 500000.
    const auto timeout_s = static_cast<uint32_t>(s.timeout_ms / 1000);
    const auto timeout_us = static_cast<uint32_t>(s.timeout_ms % 1000) * 1000u;
    if (modbus_set_slave(ctx, s.slave) != 0 ||
        modbus_set_response_timeout(ctx, timeout_s, timeout_us) != 0) {
        const std::string why = errno_text("line settings");
        modbus_free(ctx);
        throw LineError(why);
    }
    if (modbus_connect(ctx) != 0) {
        const std::string why = errno_text(("cannot open serial device " + s.device).c_str());
        modbus_free(ctx);
        throw LineError(why);
    }
    struct stat st {};
    // Identity is taken from the open descriptor, not from the path, so check_lost can later tell
    // whether the path still leads to the device that was opened.
    if (fstat(modbus_get_socket(ctx), &st) == 0) {
        rdev_ = st.st_rdev;
        ino_ = st.st_ino;
    }
    ctx_ = ctx;
}

ModbusMaster::~ModbusMaster() {
    // Closing comes first, because modbus_free releases the context without closing its
    // descriptor.
    modbus_close(as_ctx(ctx_));
    modbus_free(as_ctx(ctx_));
}

ModbusMaster::Outcome ModbusMaster::serve(SPModbus& device) {
    Outcome out;
    serve(device, out);
    return out;
}

void ModbusMaster::serve(SPModbus& device, Outcome& out) {
    DeviceRecord& host = host_of(&device);
    while (!host.requests.empty()) {
        // Copied and popped before it is carried out, since process_payload may queue more
        // requests on the same queue while this one is still in use.
        const ModbusRequest req = host.requests.front();
        host.requests.pop_front();
        // Preset so that a lost line, for which transact is skipped, still reports its reason.
        std::string error = lost_reason_;
        if (!lost() && transact(device, req, error)) {
            // Counted before the device sees the reply, so a reply whose processing throws is
            // included.
            ++out.delivered;
            device.process_payload(SPModbus::TAB_HOLDING, static_cast<unsigned>(req.count));
        } else {
            ++out.failed;
            out.reason = error;
            out.error = describe(req) + ": " + error;
            device.on_error();
        }
    }
}

void ModbusMaster::after_failure(int error_number) {
    check_lost(error_number);
    // Only a timeout leaves a whole reply possibly still to come, hence the longer wait for it.
    if (!lost()) drain(error_number == ETIMEDOUT);
}

void ModbusMaster::check_lost(int error_number) {
    if (error_number == EIO || error_number == ENXIO || error_number == ENODEV) {
        lost_reason_ = std::strerror(error_number);
        return;
    }
    // A line that only times out may still be gone: its device file removed,
    // or the name now given to another device.
    struct stat st {};
    if (stat(settings_.device.c_str(), &st) != 0) {
        // The device number decides; the inode counts only when that number is 0, as for a path
        // that is not a device node. A node recreated with the same number is therefore taken as
        // the same device.
        lost_reason_ = std::string("device file: ") + std::strerror(errno);
    } else if (st.st_rdev != rdev_ || (st.st_rdev == 0 && st.st_ino != ino_)) {
        lost_reason_ = "device file now names another device";
    }
}

// rx_regs is written only after all checks have passed, so a false return leaves the device's
// previous registers untouched and the reason in error.
bool ModbusMaster::transact(SPModbus& device, const ModbusRequest& req, std::string& error) {
    modbus_t* ctx = as_ctx(ctx_);
    const int slave = settings_.slave;
    // A reply that came too late for its request must not pass for the
    // answer to this one.
    modbus_flush(ctx);

    if (req.kind == RequestKind::Read) {
        // Also keeps the reply within regs, which holds kMaxRegs registers.
        if (req.count < 1 || req.count > SPModbus::kMaxRegs) {
            error = "register count out of range";
            return false;
        }
        uint16_t regs[SPModbus::kMaxRegs];
        const int rc = modbus_read_registers(ctx, req.start, req.count, regs);
        if (rc != req.count) {
            // errno is saved before the calls that follow can change it. A short reply sets none,
            // so it goes on as 0.
            const int e = rc < 0 ? errno : 0;
            error = rc < 0 ? failure_text(e) : "short reply";
            after_failure(e);
            return false;
        }
        std::memcpy(device.rx_regs, regs, sizeof(uint16_t) * static_cast<std::size_t>(req.count));
        return true;
    }

    // Writes go out raw, so that the echoed value reaches the driver, which
    // decides whether it confirms the write. modbus_receive_confirmation
    // checks the frame and the slave only; libmodbus's own write calls add
    // the count of a multiple write, never the register. A reply for another
    // register, or another count, answers some other request: refused here.
    const bool many = req.kind == RequestKind::WriteMany;
    // Checked before the casts to bytes below, which would cut off larger numbers. The limit of
    // 123 registers also keeps the byte count, at most 246, within one byte.
    if (req.start < 0 || req.start > 0xFFFF ||
        (many && (req.count < 1 || req.count > MODBUS_MAX_WRITE_REGISTERS ||
                  req.values.size() != static_cast<std::size_t>(req.count))) ||
        (!many && req.values.size() != 1)) {
        error = "register address or count out of range";
        return false;
    }
    const uint8_t fn = many ? MODBUS_FC_WRITE_MULTIPLE_REGISTERS : MODBUS_FC_WRITE_SINGLE_REGISTER;
    // Everything but the checksum, which libmodbus appends. Writing 6 to register 100 of slave 1
    // gives 01 06 00 64 00 06; three registers from 100 start with 01 10 00 64 00 03 06.
    std::vector<uint8_t> raw{static_cast<uint8_t>(slave), fn, static_cast<uint8_t>(req.start >> 8),
                             static_cast<uint8_t>(req.start & 0xFF)};
    auto put16 = [&raw](unsigned v) {
        raw.push_back(static_cast<uint8_t>(v >> 8));
        raw.push_back(static_cast<uint8_t>(v & 0xFF));
    };
    if (many) {
        put16(static_cast<unsigned>(req.count));
        raw.push_back(static_cast<uint8_t>(2 * req.count));
        for (uint16_t v : req.values) put16(v);
    } else {
        put16(req.values[0]);
    }
    if (modbus_send_raw_request(ctx, raw.data(), static_cast<int>(raw.size())) < 0) {
        const int e = errno;
        error = modbus_strerror(e);
        after_failure(e);
        return false;
    }
    uint8_t rsp[MODBUS_RTU_MAX_ADU_LENGTH];
    const int rc = modbus_receive_confirmation(ctx, rsp);
    if (rc < 0) {
        const int e = errno;
        error = modbus_strerror(e);
        after_failure(e);
        return false;
    }
    // The frame is address, function, four data bytes and the checksum.
    if (rc == 0 || rsp[0] != slave) {
        error = "reply from another slave";
        drain(false);
        return false;
    }
    // An exception reply carries the function with its top bit set, then the code: 86 04 answers
    // function 06 with code 4. The frame is complete, so nothing needs draining.
    if (rsp[1] == (fn | 0x80) && rc > 2) {
        error = exception_text(rsp[2]);
        return false;
    }
    if (rsp[1] != fn || rc < 8) {
        error =
            "reply of function " + std::to_string(rsp[1]) + " to function " + std::to_string(fn);
        drain(false);
        return false;
    }
    const int address = (rsp[2] << 8) | rsp[3];
    const auto echoed = static_cast<uint16_t>((rsp[4] << 8) | rsp[5]);
    if (address != req.start) {
        error = "reply names register " + std::to_string(address) + ", not " +
                std::to_string(req.start);
        return false;
    }
    if (many && echoed != req.count) {
        error = "reply names " + std::to_string(echoed) + " registers, not " +
                std::to_string(req.count);
        return false;
    }
    // What the driver finds after a write: 16 and 3 for three registers written, or just the
    // echoed value for a single one. That value has not been compared with the one sent.
    if (many) {
        device.rx_regs[0] = rsp[1];
        device.rx_regs[1] = echoed;
    } else {
        device.rx_regs[0] = echoed;
    }
    return true;
}

void ModbusMaster::drain(bool after_timeout) {
    // After a fault the line may still carry the rest of a broken frame, or
    // a late reply; wait until it has been quiet before the next request.
    const int fd = modbus_get_socket(as_ctx(ctx_));
    if (fd < 0) return;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(settings_.timeout_ms + kQuietMs);
    // After a timeout the late reply may take up to another full timeout to begin; after other
    // faults the bytes are already arriving.
    int wait_ms = after_timeout ? settings_.timeout_ms : kQuietMs;
    for (;;) {
        struct pollfd p {
            fd, POLLIN, 0
        };
        const int r = poll(&p, 1, wait_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || (p.revents & POLLIN) == 0) return;
        uint8_t junk[256];
        if (read(fd, junk, sizeof junk) <= 0) return;
        // Bounds the wait on a line that never falls silent: with a timeout of 1000 ms, reading
        // stops at the first chunk taken after 1050 ms.
        if (std::chrono::steady_clock::now() >= deadline) return;
        wait_ms = kQuietMs;
    }
}

}  // namespace standin
