// The poll loop of kestrune-host: one cycle after another on the supervised
// line, each reported as the host received it, writes after the chosen one.
#pragma once

#include <string>
#include <vector>

#include "host/sp_modbus.h"
#include "standin/program/files.h"
#include "standin/program/line_watch.h"
#include "standin/program/options.h"

namespace kestrune_host {

// What became of one requested write.
struct WriteOutcome {
    bool due = false;        // its cycle (--write-after) ended
    bool made = false;       // handed to the driver, the line open
    bool confirmed = false;  // the driver took the echo as confirming it
    std::string reason;      // why it is not confirmed: "refused", "line lost", ...
};

struct RunReport {
    long done = 0;                     // cycles started
    long completed = 0;                // cycles that handed the host a history record
    long output_failures = 0;          // completed cycles whose object did not reach the output
    std::vector<WriteOutcome> writes;  // one per requested write, in order
};

// Polls until the cycles asked for are done or a stop signal arrives. The
// published object goes to output (an absolute path) when it is set.
RunReport run_cycles(const Options& o, SPModbus& dev, SupervisedLine& line, Journal& journal,
                     const std::string& output);

// What was asked for and not done, as one line ("2 of 3 cycles completed;
// write 206 register 5334 not confirmed (refused)"); empty when all was.
std::string not_done(const Options& o, const std::string& output, const RunReport& r);

}  // namespace kestrune_host
