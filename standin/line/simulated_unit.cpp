/*
 * Simulates a Modbus RTU slave on a pseudo-terminal, with repeatable register values and faults
 * injected on request. A thread started by open_terminal runs serve, which receives requests and
 * passes them to answer; that validates them, looks for a matching fault rule and replies through
 * libmodbus or with a hand-built frame. A read starting at register 60 advances cycle_, on which
 * both the drifting values and the fault ranges depend. Written registers override the drift.
 * Other threads can stop the unit at a chosen cycle through hold_cycle, wait_held and release, or
 * take its terminal away with vanish and restore it with come_back.
 */
#include "standin/line/simulated_unit.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <modbus/modbus.h>

namespace standin {
namespace {

// The register table spans 60 to 6601 and is indexed by register minus kFirstReg, so 125 sits at
// 65. From kCellBase on there are 1270 registers, five for each of 254 cells.
constexpr int kFirstReg = 60;
constexpr int kLastReg = 6601;
constexpr int kCellBase = 5332;
constexpr int kExceptionDeviceFailure = 4;

modbus_t* as_ctx(void* p) { return static_cast<modbus_t*>(p); }
modbus_mapping_t* as_mapping(void* p) { return static_cast<modbus_mapping_t*>(p); }

// The Modbus RTU checksum, needed because frames built by hand do not pass through libmodbus. Each
// byte is folded into the low end and shifted out bit by bit, with 0xA001 as the reflected
// polynomial.
uint16_t crc16(const uint8_t* data, std::size_t n) {
    uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < n; ++i) {
        crc = static_cast<uint16_t>(crc ^ data[i]);
        for (int b = 0; b < 8; ++b) {
            crc = (crc & 1u) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0xA001u)
                                  : static_cast<uint16_t>(crc >> 1);
        }
    }
    return crc;
}

// Which read of the poll cycle starts at this register: 1..13, 0 for none.
int read_number(int start) {
    if (start == 60) return 1;
    if (start == 125) return 2;
    // Cell reads start 125 registers apart: 5332 is read 3, 5457 is read 4 and 6457 is read 12.
    // The last one, at 6582, has its own line below.
    if (start >= kCellBase && start <= 6457 && (start - kCellBase) % 125 == 0) {
        return 3 + (start - kCellBase) / 125;
    }
    if (start == 6582) return 13;
    return 0;
}

// High byte first, as Modbus sends registers; the checksum goes the other way round in send_frame.
void put16(std::vector<uint8_t>& f, unsigned v) {
    f.push_back(static_cast<uint8_t>(v >> 8));
    f.push_back(static_cast<uint8_t>(v & 0xFF));
}

// A few cells that show something: alarm bits and the charge state.
uint16_t status_word(int cell) {
    // Cells 3, 43, 83 and so on get the lowest bit. None of the cells named below is among them,
    // so a word has at most one bit set.
    uint16_t w = cell % 40 == 3 ? 0x0001 : 0x0000;
    switch (cell) {
    case 17:
        w |= 0x0002;
        break;  // offline fault
    case 101:
        w |= 0x0200;
        break;  // voltage low alarm
    case 202:
        w |= 0x0040;
        break;  // temperature high alarm
    case 254:
        w |= 0x0400;
        break;  // resistance high alarm
    default:
        break;
    }
    return w;
}

}  // namespace

// Reads a fault kind followed by comma-separated fields: "silent,read=3,cycles=2-4" leaves the
// third read unanswered in cycles 2 to 4. A field given twice takes its last value. out is written
// only on success; otherwise error says why.
bool parse_fault(const std::string& text, FaultRule& out, std::string& error) {
    static const std::pair<const char*, LineFault> kinds[] = {
        {"silent",       LineFault::Silent     },
        {"bad-crc",      LineFault::BadCrc     },
        {"wrong-slave",  LineFault::WrongSlave },
        {"exception",    LineFault::Exception  },
        {"fewer",        LineFault::Fewer      },
        {"more",         LineFault::More       },
        {"late",         LineFault::Late       },
        {"echo-value",   LineFault::EchoValue  },
        {"echo-count",   LineFault::EchoCount  },
        {"echo-address", LineFault::EchoAddress},
    };
    std::vector<std::string> parts;
    std::size_t at = 0;
    // Empty parts are kept, so parts[0] exists even for an empty text, and a trailing comma is
    // refused below as a bad field.
    for (;;) {
        const std::size_t comma = text.find(',', at);
        parts.push_back(
            text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    FaultRule rule;
    bool known = false;
    for (const auto& k : kinds) {
        if (parts[0] == k.first) {
            rule.kind = k.second;
            known = true;
        }
    }
    if (!known) {
        error = "unknown fault kind \"" + parts[0] + "\"";
        return false;
    }
    auto number = [](const std::string& s, unsigned long& v) {
        // Nine digits at most, so that neither stoul nor the later casts to int and unsigned can
        // overflow.
        if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        v = std::stoul(s);
        return true;
    };
    bool read_given = false;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::string& p = parts[i];
        unsigned long a = 0;
        unsigned long b = 0;
        // Noted apart from rule.read so that an explicit read=all also clashes with writes. A bad
        // number still ends in the error below.
        if (p.rfind("read=", 0) == 0) read_given = true;
        if (p == "writes") {
            rule.writes = true;
        } else if (p == "read=all") {
            rule.read = 0;
        } else if (p.rfind("read=", 0) == 0 && number(p.substr(5), a) && a >= 1 && a <= 13) {
            rule.read = static_cast<int>(a);
        } else if (p.rfind("cycles=", 0) == 0) {
            const std::string range = p.substr(7);
            const std::size_t dash = range.find('-');
            if (dash == std::string::npos) {
                if (!number(range, a) || a < 1) {
                    error = "bad cycle range \"" + range + "\"";
                    return false;
                }
                // A single number is a range of one cycle: cycles=3 means 3 to 3.
                b = a;
            } else if (!number(range.substr(0, dash), a) || !number(range.substr(dash + 1), b) ||
                       a < 1 || b < a) {
                error = "bad cycle range \"" + range + "\"";
                return false;
            }
            rule.first_cycle = static_cast<unsigned>(a);
            rule.last_cycle = static_cast<unsigned>(b);
        } else {
            error = "bad fault field \"" + p + "\" (read=1..13|all, writes, cycles=A[-B])";
            return false;
        }
    }
    // Tested after the loop, so the order of the fields does not matter. The echo kinds strike
    // writes without this field.
    if (rule.writes && rule.kind != LineFault::Silent && rule.kind != LineFault::Exception) {
        error = "\"writes\" goes with silent or exception only";
        return false;
    }
    if (rule.writes && read_given) {
        error = "a fault strikes reads (read=) or writes, not both";
        return false;
    }
    out = rule;
    return true;
}

// Registers 61 to 124 and 249 to 5331 are gaps: they have room in the table, but answer refuses a
// request that touches one.
bool SimulatedUnit::holds(int reg) {
    return reg == 60 || (reg >= 125 && reg <= 248) || (reg >= kCellBase && reg <= kLastReg);
}

// Depends on nothing but the register and the cycle, so a test can work out what a read must
// return. Register 190 gives 8381 in cycle 1 (191 % 5 is 1, so d is -1) and 8382 in cycle 2.
uint16_t SimulatedUnit::drifting_value(int reg, unsigned cycle) {
    // -2..2, different per register, moving by one step per cycle.
    const int d = static_cast<int>((cycle + static_cast<unsigned>(reg)) % 5u) - 2;
    auto v = [](int x) { return static_cast<uint16_t>(x); };
    if (reg == 60) return v(25 + static_cast<int>(cycle % 2u));  // whole degrees
    if (reg >= 125 && reg <= 248) {
        switch (reg) {
        case 189:
            return 0;  // bus voltage, high half
        case 190:
            return v(8382 + d);  // low half: 838.2 V in tenths
        case 191:
            return v(1250 + 3 * d);  // hundredths of an ampere
        case 192:
            return 95;  // SOC
        case 193:
            return v(1200 + d);  // remaining time, tenths
        case 194:
            return 1;  // fault count: cell 17
        case 195:
            return 3;  // alarm count
        case 204:
            return 200;  // nominal capacity
        case 205:
            return 196;  // tested capacity
        case 206:
            return v(186 + d);  // remaining capacity
        case 207:
            return 1;
        case 208:
            return 1;
        case 209:
            return 254;
        case 210:
            return 1;
        case 211:
            return 253;
        default:
            // Registers nobody interprets carry their own address, so an
            // offset mistake shows in the history record.
            return v(reg);
        }
    }
    if (reg >= kCellBase && reg <= kLastReg) {
        // Register 5416 is 84 past the base: 84 / 5 + 1 makes it cell 17, and remainder 4 selects
        // its status word.
        const int cell = (reg - kCellBase) / 5 + 1;
        switch ((reg - kCellBase) % 5) {
        case 0:
            return v(450 + cell % 37 + d);  // resistance, thousandths
        case 1:
            return v(2500 + 10 * (cell % 7) + 3 * d);  // temperature, hundredths
        case 2:
            return v(3300 + cell % 11 - 5 + d);  // voltage, thousandths
        case 3:
            return v(99 + cell % 2);  // SOH
        default:
            return status_word(cell);
        }
    }
    // Reached for a register the unit does not hold, as when a reply with one register too many
    // runs past register 60 or 6601.
    return 0;
}

SimulatedUnit::SimulatedUnit(Options options) : options_(std::move(options)) {
    // The context only frames; it works on the terminal's master side, which
    // is already open, so it is never connected by name.
    modbus_t* ctx = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
    // Holding registers only, 6542 of them from 60 on; coils, discrete inputs and input registers
    // get no room.
    modbus_mapping_t* mapping =
        modbus_mapping_new_start_address(0, 0, 0, 0, kFirstReg, kLastReg - kFirstReg + 1, 0, 0);
    // Either allocation may have failed alone, so each is freed only if it exists.
    if (ctx == nullptr || mapping == nullptr || modbus_set_slave(ctx, options_.slave) != 0) {
        if (ctx != nullptr) modbus_free(ctx);
        if (mapping != nullptr) modbus_mapping_free(mapping);
        throw std::runtime_error("cannot set up the simulated unit's Modbus slave");
    }
    ctx_ = ctx;
    mapping_ = mapping;
    try {
        open_terminal();
    } catch (...) {
        // The destructor does not run when the constructor throws, so both are released here.
        modbus_mapping_free(mapping);
        modbus_free(ctx);
        throw;
    }
}

SimulatedUnit::~SimulatedUnit() {
    // Has to come first: it joins the thread, which uses the context and the mapping.
    close_terminal();
    // modbus_free does not close the socket it was given; the fds are ours.
    modbus_mapping_free(as_mapping(mapping_));
    modbus_free(as_ctx(ctx_));
}

void SimulatedUnit::vanish() { close_terminal(); }

void SimulatedUnit::come_back() {
    // Does nothing while the terminal is open. Reopening may yield another terminal name, which
    // the link then follows; cycle count and written registers carry on.
    if (master_fd_ < 0) open_terminal();
}

void SimulatedUnit::open_terminal() {
    // Raw mode keeps the terminal from echoing bytes, translating line ends or acting on control
    // characters, which would corrupt binary frames.
    struct termios raw {};
    cfmakeraw(&raw);
    cfsetspeed(&raw, B9600);
    char name[128] = {};
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, name, &raw, nullptr) != 0) {
        throw std::runtime_error(std::string("cannot open a pseudo-terminal: ") +
                                 std::strerror(errno));
    }
    // A reply nobody reads must not block the unit: it is dropped instead.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    // A child of this process must not hold the terminal open behind the
    // unit's back, or it could never vanish.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    // Lets close_terminal wake the thread out of a poll. It is made anew for each terminal, as
    // closing uses it up.
    int stop[2];
    if (pipe2(stop, O_CLOEXEC) != 0) {
        const int e = errno;
        close(master);
        close(slave);
        throw std::runtime_error(std::string("cannot create a pipe: ") + std::strerror(e));
    }
    if (!options_.link.empty()) {
        // symlink fails if the name exists, so a link left from before is removed first.
        unlink(options_.link.c_str());
        if (symlink(name, options_.link.c_str()) != 0) {
            const int e = errno;
            for (int fd : {master, slave, stop[0], stop[1]}) close(fd);
            throw std::runtime_error("cannot link " + options_.link + " to " + name + ": " +
                                     std::strerror(e));
        }
    }
    path_ = name;
    master_fd_ = master;
    slave_fd_ = slave;
    stop_pipe_[0] = stop[0];
    stop_pipe_[1] = stop[1];
    // The context must point at the new descriptor before the thread starts. The thread is started
    // last because it reads the descriptors set above.
    modbus_set_socket(as_ctx(ctx_), master_fd_);
    thread_ = std::thread([this] { serve(); });
}

// Wakes the thread wherever it waits: the flag and notify reach a held cycle, the pipe reaches a
// poll. Only after the join are the descriptors closed, since the thread would otherwise use
// closed or reused numbers.
void SimulatedUnit::close_terminal() {
    if (master_fd_ < 0) return;
    {
        std::lock_guard<std::mutex> lock(hold_mutex_);
        stopping_ = true;
    }
    hold_changed_.notify_all();
    // Nobody reads this byte, so the pipe stays readable: after it cuts a late reply short, the
    // poll in serve sees it too and ends the thread.
    const char stop = 's';
    if (write(stop_pipe_[1], &stop, 1) != 1) {
        // The thread also ends when the pipe's write end closes below.
    }
    close(stop_pipe_[1]);
    if (thread_.joinable()) thread_.join();
    {
        std::lock_guard<std::mutex> lock(hold_mutex_);
        // Reset for the next thread, whose keep_back would otherwise refuse to hold after
        // come_back.
        stopping_ = false;
    }
    if (!options_.link.empty()) unlink(options_.link.c_str());
    for (int fd : {stop_pipe_[0], master_fd_, slave_fd_}) close(fd);
    stop_pipe_[0] = stop_pipe_[1] = master_fd_ = slave_fd_ = -1;
}

uint16_t SimulatedUnit::value(int reg) const {
    {
        // A written value stands in every later cycle and stops that register's drift. The lock is
        // needed because answer stores writes on the unit's thread.
        std::lock_guard<std::mutex> lock(written_mutex_);
        const auto it = written_.find(reg);
        if (it != written_.end()) return it->second;
    }
    return drifting_value(reg, cycle_.load());
}

// To be called before that cycle begins, since keep_back looks for an exact match; 0 means no
// hold. Clearing released_ keeps an earlier release from letting this hold through at once.
void SimulatedUnit::hold_cycle(unsigned n) {
    std::lock_guard<std::mutex> lock(hold_mutex_);
    hold_cycle_ = n;
    released_ = false;
}

bool SimulatedUnit::wait_held(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(hold_mutex_);
    // False if the limit passes before the unit is held.
    return hold_changed_.wait_for(lock, limit, [this] { return held_; });
}

void SimulatedUnit::release() {
    {
        std::lock_guard<std::mutex> lock(hold_mutex_);
        released_ = true;
    }
    hold_changed_.notify_all();
}

// True lets the request go on, false means the terminal is closing and no reply is due. A hold
// blocks the whole serving thread, so no other request is answered meanwhile.
bool SimulatedUnit::keep_back(unsigned cycle) {
    std::unique_lock<std::mutex> lock(hold_mutex_);
    if (hold_cycle_ == 0 || cycle != hold_cycle_) return true;
    held_ = true;
    hold_changed_.notify_all();
    // Waiting gives up the mutex, which release and close_terminal need to set their flags.
    hold_changed_.wait(lock, [this] { return released_ || stopping_; });
    held_ = false;
    // A hold works once; the next needs another hold_cycle.
    hold_cycle_ = 0;
    return !stopping_;
}

bool SimulatedUnit::wait_or_stop(std::chrono::milliseconds delay) {
    struct pollfd p {
        stop_pipe_[0], POLLIN, 0
    };
    // A sleep that closing can cut short: 0 from poll means the delay has passed, anything else
    // ends the wait with false.
    return poll(&p, 1, static_cast<int>(delay.count())) == 0;
}

void SimulatedUnit::serve() {
    uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    for (;;) {
        struct pollfd p[2] = {
            {stop_pipe_[0], POLLIN, 0},
            {master_fd_,    POLLIN, 0},
        };
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at before the terminal, so a stop wins over a request that is already waiting.
        if (p[0].revents != 0) return;
        if ((p[1].revents & POLLIN) == 0) {
            // No master has the terminal open: wait instead of spinning.
            if (!wait_or_stop(std::chrono::milliseconds(20))) return;
            continue;
        }
        const int rc = modbus_receive(as_ctx(ctx_), query);
        // A return of 0 is a request for another slave, which gets no answer and needs no flush.
        if (rc > 0) {
            answer(query, rc);
        } else if (rc < 0) {
            // Noise or a broken request: drop what is left of it.
            modbus_flush(as_ctx(ctx_));
        }
    }
}

// The first matching rule wins, so the order of options_.faults matters. Both ends of the cycle
// range are included.
const FaultRule* SimulatedUnit::fault_for(int fn, int start) const {
    const unsigned now = cycle_.load();
    for (const FaultRule& r : options_.faults) {
        if (now < r.first_cycle || now > r.last_cycle) continue;
        const bool echo = r.kind == LineFault::EchoValue || r.kind == LineFault::EchoCount ||
                          r.kind == LineFault::EchoAddress;
        if (fn == MODBUS_FC_READ_HOLDING_REGISTERS) {
            if (!echo && !r.writes && (r.read == 0 || r.read == read_number(start))) return &r;
            continue;
        }
        // From here on the request is a write. A rule with writes set, or EchoAddress, strikes
        // either write function; the other two echo kinds each fit one.
        if (r.writes || r.kind == LineFault::EchoAddress) return &r;
        if (fn == MODBUS_FC_WRITE_SINGLE_REGISTER && r.kind == LineFault::EchoValue) return &r;
        if (fn == MODBUS_FC_WRITE_MULTIPLE_REGISTERS && r.kind == LineFault::EchoCount) return &r;
    }
    return nullptr;
}

void SimulatedUnit::send_frame(std::vector<uint8_t> frame, bool break_crc) {
    uint16_t crc = crc16(frame.data(), frame.size());
    // Flipping a fixed set of bits never gives back the right checksum.
    if (break_crc) crc = static_cast<uint16_t>(crc ^ 0x5A5A);
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    std::size_t done = 0;
    while (done < frame.size()) {
        // The terminal may take only part of a frame, so the rest is retried. A full buffer gives
        // an error instead of blocking, and the remainder is dropped.
        const ssize_t n = write(master_fd_, frame.data() + done, frame.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void SimulatedUnit::answer(const uint8_t* query, int length) {
    modbus_t* ctx = as_ctx(ctx_);
    modbus_mapping_t* map = as_mapping(mapping_);
    // Address, function, two 16-bit fields and the checksum make 8 bytes; the fields are decoded
    // only once they are known to be there.
    if (length < 8) {
        modbus_reply_exception(ctx, query, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
        return;
    }
    const int fn = query[1];
    const int start = (query[2] << 8) | query[3];
    const int count = (query[4] << 8) | query[5];
    // The cycle advances before values and faults are looked up, so this read already belongs to
    // the new one, and the reads after it share its number.
    if (fn == MODBUS_FC_READ_HOLDING_REGISTERS && start == 60 && !keep_back(++cycle_)) return;

    const int first = start;
    int n = 1;
    if (fn == MODBUS_FC_READ_HOLDING_REGISTERS || fn == MODBUS_FC_WRITE_MULTIPLE_REGISTERS) {
        n = count;
        const int limit = fn == MODBUS_FC_READ_HOLDING_REGISTERS ? MODBUS_MAX_READ_REGISTERS
                                                                 : MODBUS_MAX_WRITE_REGISTERS;
        // A multiple write has 9 bytes besides its data: three registers need 15. This check keeps
        // the copying loop at the end inside the frame.
        const bool bad_payload =
            fn == MODBUS_FC_WRITE_MULTIPLE_REGISTERS && (length < 9 + 2 * n || query[6] != 2 * n);
        if (n < 1 || n > limit || bad_payload) {
            modbus_reply_exception(ctx, query, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
            return;
        }
    } else if (fn != MODBUS_FC_WRITE_SINGLE_REGISTER) {
        modbus_reply_exception(ctx, query, MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
        return;
    }
    for (int r = first; r < first + n; ++r) {
        if (!holds(r)) {
            modbus_reply_exception(ctx, query, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
            return;
        }
    }

    // Looked up after validation, so a refused request is never counted as an injected fault.
    const FaultRule* fault = fault_for(fn, start);
    if (fn == MODBUS_FC_READ_HOLDING_REGISTERS) {
        // Refreshed for each read, because modbus_reply takes its data from the table and the
        // values move with the cycle.
        for (int r = first; r < first + n; ++r) map->tab_registers[r - kFirstReg] = value(r);
        if (fault == nullptr) {
            modbus_reply(ctx, query, length, map);
            return;
        }
        ++faults_injected_;
        std::vector<uint8_t> frame{query[0], static_cast<uint8_t>(fn)};
        int regs = n;
        switch (fault->kind) {
        case LineFault::Silent:
            return;
        case LineFault::Exception:
            modbus_reply_exception(ctx, query, kExceptionDeviceFailure);
            return;
        case LineFault::Late:
            // The table was filled before the delay, so the late reply carries the values of its
            // own request.
            if (!wait_or_stop(options_.late_by)) return;
            modbus_reply(ctx, query, length, map);
            return;
        case LineFault::WrongSlave:
            // Stays within 1 to 247 and always differs from the real address: 1 becomes 2, 247
            // becomes 1.
            frame[0] = static_cast<uint8_t>(query[0] % 247 + 1);
            break;
        case LineFault::Fewer:
            regs = n - 1;
            break;
        case LineFault::More:
            regs = n + 1;
            break;
        default:
            break;
        }
        // The byte count matches what is sent, so a reply with fewer or more registers is a sound
        // frame that merely differs from the request.
        frame.push_back(static_cast<uint8_t>(2 * regs));
        // Taken from value, not the table: with one register more, a read of 20 from 6582 reaches
        // 6602, beyond the table's end.
        for (int i = 0; i < regs; ++i) put16(frame, value(first + i));
        send_frame(std::move(frame), fault->kind == LineFault::BadCrc);
        return;
    }

    if (fault != nullptr) {
        // Answer otherwise and keep nothing, as a unit that refused would.
        ++faults_injected_;
        if (fault->kind == LineFault::Silent) return;
        if (fault->kind == LineFault::Exception) {
            modbus_reply_exception(ctx, query, kExceptionDeviceFailure);
            return;
        }
        const bool other_address = fault->kind == LineFault::EchoAddress;
        std::vector<uint8_t> frame{query[0], static_cast<uint8_t>(fn)};
        put16(frame, static_cast<unsigned>(start + (other_address ? 1 : 0)) & 0xFFFFu);
        // For a single write, count holds the value, so this line serves both echo kinds. Writing
        // 6 to 130 is echoed as 7 at 130, or with EchoAddress as 6 at 131.
        put16(frame, static_cast<unsigned>(count + (other_address ? 0 : 1)) & 0xFFFFu);
        send_frame(std::move(frame), false);
        return;
    }
    // Kept before the echo goes out, as a unit does: a master that has the
    // echo may read the register back at once.
    {
        std::lock_guard<std::mutex> lock(written_mutex_);
        for (int i = 0; i < n; ++i) {
            // A single write has its value at byte 4; a multiple write has its data from byte 7,
            // after the byte count.
            const int at = fn == MODBUS_FC_WRITE_SINGLE_REGISTER ? 4 : 7 + 2 * i;
            written_[first + i] = static_cast<uint16_t>((query[at] << 8) | query[at + 1]);
        }
    }
    modbus_reply(ctx, query, length, map);
}

}  // namespace standin
