// kestrune-host's command line: what a run is asked to do, and the exit
// statuses it ends with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "standin/line/modbus_master.h"
#include "standin/line/simulated_unit.h"

namespace kestrune_host {

constexpr int kExitDone = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitIncomplete = 3;

constexpr int kCodeWriteOne = 206;
constexpr int kCodeWriteMany = 210;

extern const char kHelp[];

struct Write {
    int code;
    uint16_t start;
    std::vector<uint16_t> values;
};

struct Options {
    bool help = false;
    std::string plugin;
    uint32_t data_id = 1;
    std::string settings;
    std::string alarm_levels;
    std::string workdir;
    standin::SerialSettings line;
    bool simulate = false;
    long cycles = 0;  // 0: until a stop signal
    int interval_ms = 1000;
    std::string output;
    std::string journal;
    std::vector<Write> writes;
    long write_after = 1;
    std::vector<standin::FaultRule> faults;
};

struct UsageError {
    std::string text;
};

// Throws UsageError with the reason for a command line that cannot run.
Options parse_options(int argc, char** argv);

}  // namespace kestrune_host
