// The serial line under supervision: opened once at the start, reported and
// closed when it is lost, reopened at a steady pace until it is back.
#pragma once

#include <chrono>
#include <memory>

#include "standin/line/modbus_master.h"

namespace kestrune_host {

class SupervisedLine {
public:
    // Opens the line; throws standin::LineError when it cannot, so that a
    // wrong device or setting ends the program before polling.
    explicit SupervisedLine(const standin::SerialSettings& settings);

    const standin::SerialSettings& settings() const { return settings_; }
    bool lost() const { return master_ == nullptr; }
    // The open line's master; only while not lost().
    standin::ModbusMaster& master() { return *master_; }

    // After the master was used: a line it found lost is reported, once, and
    // closed.
    void check();
    // Tries to reopen a lost line, once a second at most, until it opens
    // (true, and says so) or a stop signal arrives (false).
    bool wait_until_back();

private:
    using Clock = std::chrono::steady_clock;

    standin::SerialSettings settings_;
    std::unique_ptr<standin::ModbusMaster> master_;
    Clock::time_point lost_at_;
};

}  // namespace kestrune_host
