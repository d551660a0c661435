#include "standin/program/options.h"

#include <climits>
#include <optional>

namespace kestrune_host {

const char kHelp[] =
    R"help(Usage: kestrune-host --plugin PATH (--device PATH | --simulate) [options]

Loads the driver plug-in, creates its device, hands it the settings and polls
the unit over Modbus RTU, one cycle after another.

Plug-in and device:
  --plugin PATH        driver plug-in to load (libkestrune_5.so); required
  --data-id N          data id of the device, 0..4294967295 (default 1)
  --settings FILE      settings JSON object handed to InitSetting (default {})
  --alarm-levels FILE  JSON object of alarm id to {"level": integer, "value":
                       number}: the host's alarm levels and thresholds, set
                       before InitSetting and the first cycle
  --workdir DIR        working directory of the driver; it reads its rule file
                       from DIR/ini/ (default: the current directory)

Serial line (the speed is the one the driver asks for, 9600 baud):
  --device PATH        serial device of the unit, e.g. /dev/ttyUSB0
  --simulate           start a simulated unit on a pseudo-terminal instead
  --parity N|E|O       parity (default N)
  --data-bits N        5..8 (default 8)
  --stop-bits N        1 or 2 (default 1)
  --slave ID           slave id of the unit, 1..247 (default 1)
  --timeout MS         response timeout in milliseconds (default 1000); it
                       must cover the longest reply at the line's speed

  A line that fails for good (EIO, ENXIO, ENODEV, or its device file gone) is
  reported once and closed; it is reopened at most once a second, and polling
  goes on with a whole cycle once it is back. No cycle starts while it is gone.

Polling:
  --cycles N           stop after N poll cycles; 0 polls until interrupted
                       (default 0)
  --interval MS        pause between cycles in milliseconds (default 1000)
  --output FILE        after each completed cycle write the published object
                       (control code 801) to FILE, replaced whole; its folder
                       must take new files. Without it a few headline signals
                       are printed
  --journal FILE       write every host call the device makes to FILE, one per
                       line, buffers as hex

Register writes (made after the cycle given by --write-after):
  --write REG=VALUE    write one register (control code 206)
  --write-regs REG=V1,V2,...
                       write consecutive registers from REG (control code 210)
  --write-after N      cycle after which the writes are made (default 1)

  A write is confirmed when the unit's reply names its register (and for
  --write-regs its count) and the driver finds the value (the count) it
  echoes right. A write due while the line is lost is made once it is back.

Simulated unit (with --simulate only):
  --sim-fault RULE     make the unit misbehave; RULE is
                       KIND[,read=N|all][,writes][,cycles=A[-B]] with KIND
                       one of silent, bad-crc, wrong-slave, exception
                       (exception 4), fewer, more, late (reads; silent and
                       exception strike writes instead with "writes"),
                       echo-value, echo-count, echo-address (writes, echoed
                       with another value, count or register); read 1..13
                       picks one read of the cycle (default all) and cycles
                       the unit's cycles it applies to (default all). May be
                       given more than once.

  --help               show this text

The settings and alarm levels files are read up to 4 MiB (4194304 bytes).

Each completed cycle prints one line of what the host received, then each
boolean threshold call. SIGINT and SIGTERM stop polling after the current
cycle.

Exit status:
  0  everything asked for was done: with --cycles N all N cycles completed
     (without it: stopped by SIGINT or SIGTERM after at least one completed
     cycle), every write was confirmed, and with --output the object was
     written after every completed cycle
  1  the plug-in, a file (settings, alarm levels, journal, the output's
     folder), the working directory, the line or InitSetting failed before
     polling began
  2  wrong command line
  3  polling ran, but not all that was asked for was done: fewer cycles
     completed than asked for (a stop signal included; without --cycles:
     none), a write not confirmed or never made, or the output not written
     after a completed cycle. The last line, on standard error, says what:
     "kestrune-host: 2 of 3 cycles completed; write 206 register 5334 not
     confirmed (refused)"
)help";

namespace {

bool parse_number(const std::string& s, long long low, long long high, long long& out) {
    if (s.empty() || s.size() > 12) return false;
    std::size_t at = s[0] == '-' ? 1 : 0;
    if (at == s.size() || s.find_first_not_of("0123456789", at) != std::string::npos) return false;
    const long long v = std::stoll(s);
    if (v < low || v > high) return false;
    out = v;
    return true;
}

long long number_arg(const std::string& opt, const std::string& s, long long low, long long high) {
    long long v = 0;
    if (!parse_number(s, low, high, v)) {
        throw UsageError{opt + " wants a number in " + std::to_string(low) + ".." +
                         std::to_string(high) + ", not \"" + s + "\""};
    }
    return v;
}

Write write_arg(const std::string& opt, const std::string& s, bool many) {
    const std::size_t eq = s.find('=');
    if (eq == std::string::npos) throw UsageError{opt + " wants REG=VALUE, not \"" + s + "\""};
    Write w{many ? kCodeWriteMany : kCodeWriteOne,
            static_cast<uint16_t>(number_arg(opt, s.substr(0, eq), 0, 65535)),
            {}};
    std::string rest = s.substr(eq + 1);
    for (;;) {
        const std::size_t comma = rest.find(',');
        w.values.push_back(static_cast<uint16_t>(number_arg(opt, rest.substr(0, comma), 0, 65535)));
        if (comma == std::string::npos) break;
        rest = rest.substr(comma + 1);
    }
    if (!many && w.values.size() != 1)
        throw UsageError{opt + " writes one value; use --write-regs"};
    if (w.values.size() > 123) throw UsageError{opt + " writes at most 123 registers"};
    return w;
}

}  // namespace

Options parse_options(int argc, char** argv) {
    Options o;
    bool have_device = false;
    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        std::optional<std::string> inline_value;
        const std::size_t eq = opt.find('=');
        if (opt.rfind("--", 0) == 0 && eq != std::string::npos) {
            inline_value = opt.substr(eq + 1);
            opt = opt.substr(0, eq);
        }
        auto value = [&]() -> std::string {
            if (inline_value) return *inline_value;
            if (i + 1 >= argc) throw UsageError{opt + " needs a value"};
            return argv[++i];
        };
        auto flag = [&]() {
            if (inline_value) throw UsageError{opt + " takes no value"};
        };
        if (opt == "--help" || opt == "-h") {
            flag();
            o.help = true;
            return o;
        } else if (opt == "--plugin") {
            o.plugin = value();
        } else if (opt == "--data-id") {
            o.data_id = static_cast<uint32_t>(number_arg(opt, value(), 0, UINT32_MAX));
        } else if (opt == "--settings") {
            o.settings = value();
        } else if (opt == "--alarm-levels") {
            o.alarm_levels = value();
        } else if (opt == "--workdir") {
            o.workdir = value();
        } else if (opt == "--device") {
            o.line.device = value();
            have_device = true;
        } else if (opt == "--simulate") {
            flag();
            o.simulate = true;
        } else if (opt == "--parity") {
            const std::string p = value();
            if (p != "N" && p != "E" && p != "O") throw UsageError{"--parity wants N, E or O"};
            o.line.parity = p[0];
        } else if (opt == "--data-bits") {
            o.line.data_bits = static_cast<int>(number_arg(opt, value(), 5, 8));
        } else if (opt == "--stop-bits") {
            o.line.stop_bits = static_cast<int>(number_arg(opt, value(), 1, 2));
        } else if (opt == "--slave") {
            o.line.slave = static_cast<int>(number_arg(opt, value(), 1, 247));
        } else if (opt == "--timeout") {
            o.line.timeout_ms = static_cast<int>(number_arg(opt, value(), 1, 600000));
        } else if (opt == "--cycles") {
            o.cycles = static_cast<long>(number_arg(opt, value(), 0, 1000000000));
        } else if (opt == "--interval") {
            o.interval_ms = static_cast<int>(number_arg(opt, value(), 0, 86400000));
        } else if (opt == "--output") {
            o.output = value();
        } else if (opt == "--journal") {
            o.journal = value();
        } else if (opt == "--write") {
            o.writes.push_back(write_arg(opt, value(), false));
        } else if (opt == "--write-regs") {
            o.writes.push_back(write_arg(opt, value(), true));
        } else if (opt == "--write-after") {
            o.write_after = static_cast<long>(number_arg(opt, value(), 1, 1000000000));
        } else if (opt == "--sim-fault") {
            standin::FaultRule rule;
            std::string why;
            if (!standin::parse_fault(value(), rule, why)) throw UsageError{"--sim-fault: " + why};
            o.faults.push_back(rule);
        } else {
            throw UsageError{"unknown option " + opt};
        }
    }
    if (o.plugin.empty()) throw UsageError{"no plug-in given (--plugin PATH)"};
    if (have_device == o.simulate) throw UsageError{"give either --device PATH or --simulate"};
    if (!o.faults.empty() && !o.simulate) throw UsageError{"--sim-fault needs --simulate"};
    return o;
}

}  // namespace kestrune_host
