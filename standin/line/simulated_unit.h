// A simulated battery unit: a Modbus RTU slave on a pseudo-terminal that
// holds the registers of one 254-cell group, lets them drift from cycle to
// cycle, keeps what it is asked to write, and can be told to misbehave.
#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace standin {

enum class LineFault {
    Silent,       // no reply at all (reads, or writes with FaultRule::writes)
    BadCrc,       // the right reply with a broken checksum
    WrongSlave,   // the right reply under another slave id
    Exception,    // exception 4, slave device failure (reads, or writes)
    Fewer,        // one register fewer than asked
    More,         // one register more than asked
    Late,         // the right reply, after the master has given up
    EchoValue,    // a single write echoed with another value, not stored
    EchoCount,    // a multiple write echoed with another count, not stored
    EchoAddress,  // a write echoed for the next register, value or count right, not stored
};

// Where a fault strikes. Cycles are counted by the unit: cycle n begins with
// the n-th request for register 60.
struct FaultRule {
    LineFault kind = LineFault::Silent;
    int read = 0;  // 1..13, the read of the poll cycle; 0 for every read (and for writes)
    unsigned first_cycle = 1;
    unsigned last_cycle = UINT_MAX;
    bool writes = false;  // Silent and Exception strike writes instead of reads
};

// "KIND[,read=N|all][,writes][,cycles=A[-B]]", KIND one of silent,
// bad-crc, wrong-slave, exception, fewer, more, late (reads; silent and
// exception strike writes instead with "writes"), echo-value, echo-count,
// echo-address (writes). Returns false with a reason in error.
bool parse_fault(const std::string& text, FaultRule& out, std::string& error);

class SimulatedUnit {
public:
    struct Options {
        int slave = 1;
        std::chrono::milliseconds late_by{1500};
        std::vector<FaultRule> faults;
        // When set, a symbolic link to the terminal, made and removed with it:
        // a stable name for a master to open, as a udev name is for an adapter.
        std::string link;
    };

    // Opens the pseudo-terminal and starts answering; throws
    // std::runtime_error when the terminal or the slave cannot be set up.
    explicit SimulatedUnit(Options options);
    ~SimulatedUnit();
    SimulatedUnit(const SimulatedUnit&) = delete;
    SimulatedUnit& operator=(const SimulatedUnit&) = delete;

    // The terminal a master opens, as it would open a serial device: the
    // link when there is one.
    const std::string& device_path() const { return options_.link.empty() ? path_ : options_.link; }

    // The unit goes away as an unplugged adapter does: the terminal closes,
    // so a master's reads and writes fail, and the link is removed.
    void vanish();
    // It returns on a new terminal, the link pointing to it; registers,
    // writes and the cycle count carry over. Throws like the constructor.
    void come_back();

    // Registers the unit holds: 60, 125..248 and 5332..6601.
    static bool holds(int reg);
    // What an unwritten register reads in cycle n.
    static uint16_t drifting_value(int reg, unsigned cycle);

    // Current content of a register: the written value, else the drift.
    uint16_t value(int reg) const;
    unsigned cycle() const { return cycle_.load(); }
    // Replies the unit deliberately broke, so far.
    unsigned faults_injected() const { return faults_injected_.load(); }

    // For tests: the unit keeps back its reply to the first read of cycle n
    // until release(), so that a test can change things at a known point of
    // a master's cycle. A unit that vanishes meanwhile never sends it.
    void hold_cycle(unsigned n);
    // Waits until a reply is kept back; false when limit passes first.
    bool wait_held(std::chrono::milliseconds limit);
    void release();

private:
    void open_terminal();
    void close_terminal();
    void serve();
    void answer(const uint8_t* query, int length);
    const FaultRule* fault_for(int fn, int start) const;
    // False when the reply to this cycle's first read is not to be sent.
    bool keep_back(unsigned cycle);
    void send_frame(std::vector<uint8_t> frame, bool break_crc);
    bool wait_or_stop(std::chrono::milliseconds delay);

    Options options_;
    std::string path_;
    int master_fd_ = -1;
    int slave_fd_ = -1;  // kept open so the terminal outlives each master
    int stop_pipe_[2] = {-1, -1};
    void* ctx_ = nullptr;      // modbus_t
    void* mapping_ = nullptr;  // modbus_mapping_t
    std::atomic<unsigned> cycle_{0};
    std::atomic<unsigned> faults_injected_{0};
    mutable std::mutex written_mutex_;
    std::map<int, uint16_t> written_;
    std::mutex hold_mutex_;
    std::condition_variable hold_changed_;
    unsigned hold_cycle_ = 0;
    bool held_ = false;
    bool released_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace standin
