// The poll loop of kestrune-host: one cycle after another on the supervised
// line, each reported as the host received it, writes after the chosen one.
#pragma once

#include <string>

#include "host/sp_modbus.h"
#include "standin/program/files.h"
#include "standin/program/line_watch.h"
#include "standin/program/options.h"

namespace kestrune_host {

struct CycleCount {
    long done = 0;       // cycles started
    long completed = 0;  // cycles that handed the host a history record
};

// Polls until the cycles asked for are done or a stop signal arrives. The
// published object goes to output (an absolute path) when it is set.
CycleCount run_cycles(const Options& o, SPModbus& dev, SupervisedLine& line, Journal& journal,
                      const std::string& output);

}  // namespace kestrune_host
