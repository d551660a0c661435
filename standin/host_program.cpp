// kestrune-host: loads the driver plug-in the way the monitoring host does
// and polls a unit on a serial line (or a simulated one) cycle after cycle.
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "device/signal_names.h"
#include "host/provider.h"
#include "host/sp_modbus.h"
#include "standin/host_state.h"
#include "standin/modbus_master.h"
#include "standin/simulator.h"

namespace {

constexpr char kProgram[] = "kestrune-host";
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kCodeWriteOne = 206;
constexpr int kCodeWriteMany = 210;
constexpr int kCodeJsonText = 801;
// Any code the driver does not handle reports the write status.
constexpr int kCodeStatus = 0;

constexpr char kHelp[] =
    R"(Usage: kestrune-host --plugin PATH (--device PATH | --simulate) [options]

Loads the driver plug-in, creates its device, hands it the settings and polls
the unit over Modbus RTU, one cycle after another.

Plug-in and device:
  --plugin PATH        driver plug-in to load (libkestrune_5.so); required
  --data-id N          data id of the device, 0..4294967295 (default 1)
  --settings FILE      settings JSON object handed to InitSetting (default {})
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

Polling:
  --cycles N           stop after N poll cycles; 0 polls until interrupted
                       (default 0)
  --interval MS        pause between cycles in milliseconds (default 1000)
  --output FILE        after each completed cycle write the published object
                       (control code 801) to FILE; without it a few headline
                       signals are printed
  --journal FILE       write every host call the device makes to FILE, one per
                       line, buffers as hex

Register writes (carried out after the cycle given by --write-after):
  --write REG=VALUE    write one register (control code 206)
  --write-regs REG=V1,V2,...
                       write consecutive registers from REG (control code 210)
  --write-after N      cycle after which the writes are made (default 1)

Simulated unit (with --simulate only):
  --sim-fault RULE     make the unit misbehave; RULE is
                       KIND[,read=N|all][,cycles=A[-B]] with KIND one of
                       silent, bad-crc, wrong-slave, exception, fewer, more,
                       late (reads), echo-value, echo-count (writes); read
                       1..13 picks one read of the cycle (default all) and
                       cycles the unit's cycles it applies to (default all).
                       May be given more than once.

  --help               show this text

SIGINT and SIGTERM stop polling after the current cycle. Exit status: 0 when
done, 1 when the plug-in, the settings, the line or InitSetting fail, 2 for a
wrong command line.
)";

// One register write from the command line. It is kept until the cycle given by --write-after is
// over, then make_writes turns start and values into the input of control code `code`.
struct Write {
    int code;
    uint16_t start;
    std::vector<uint16_t> values;
};

// The parsed command line. Defaults that stand for "not given" are the empty strings: no settings
// file means an empty object, no workdir means the current directory, no output means headlines on
// the console, no journal means none is written.
struct Options {
    std::string plugin;
    uint32_t data_id = 1;
    std::string settings;
    std::string workdir;
    // Holds the serial options as typed. run works on a copy, in which the speed is replaced by
    // the one the driver reports and, with --simulate, the device by the simulated unit's path.
    standin::SerialSettings line;
    bool simulate = false;
    bool timeout_given = false;
    // 0 means no limit; the loop in run tests for it before it compares cycle numbers.
    long cycles = 0;
    int interval_ms = 1000;
    std::string output;
    std::string journal;
    std::vector<Write> writes;
    // Counted from 1 and compared with the number of the cycle, whether or not that cycle
    // completed. If it is larger than a nonzero cycles, the loop ends first and no write is made.
    long write_after = 1;
    std::vector<standin::FaultRule> faults;
};

// Thrown for a wrong command line and caught in main, which answers with exit status 2. It does
// not derive from std::exception, so a handler for that type does not catch it.
struct UsageError {
    std::string text;
};

// Thrown when setup cannot go on; main prints the text and exits with 1. Like UsageError it is
// outside std::exception, so code that catches only std::exception lets it pass up to main.
struct Failure {
    std::string text;
};

// The handler and the polling loop share these two. The flag is of the type a signal handler may
// set, and the pipe makes the stop visible to poll(), which cannot watch a variable.
volatile sig_atomic_t stop_requested = 0;
int stop_pipe[2] = {-1, -1};

// Restricted to what is allowed in a signal handler: setting the flag and calling write(). The
// flag is set before the byte is sent, so whoever wakes up on the pipe already finds it set.
void on_stop_signal(int) {
    stop_requested = 1;
    const char c = 's';
    const ssize_t ignored = write(stop_pipe[1], &c, 1);
    (void)ignored;
}

// Accepts an optional minus sign and decimal digits only, so "+5", " 5", "0x10" and a lone "-" are
// all refused. The limit of 12 characters keeps the value far inside long long, so std::stoll
// cannot throw for overflow. out is written only on success.
bool parse_number(const std::string& s, long long low, long long high, long long& out) {
    if (s.empty() || s.size() > 12) return false;
    std::size_t at = s[0] == '-' ? 1 : 0;
    if (at == s.size() || s.find_first_not_of("0123456789", at) != std::string::npos) return false;
    const long long v = std::stoll(s);
    if (v < low || v > high) return false;
    out = v;
    return true;
}

// The range given here is what makes the callers' narrowing casts lossless: a register is asked
// for in 0..65535 before it becomes a uint16_t, for example.
long long number_arg(const std::string& opt, const std::string& s, long long low, long long high) {
    long long v = 0;
    if (!parse_number(s, low, high, v)) {
        throw UsageError{opt + " wants a number in " + std::to_string(low) + ".." +
                         std::to_string(high) + ", not \"" + s + "\""};
    }
    return v;
}

// Splits REG=V1,V2,... at the first equals sign and then at each comma. "100=1,2" gives start 100
// and values 1 and 2. An empty piece, as in "100=" or "100=1,", reaches number_arg as an empty
// string and is refused there, so values holds at least one entry on return.
Write write_arg(const std::string& opt, const std::string& s, bool many) {
    const std::size_t eq = s.find('=');
    if (eq == std::string::npos) throw UsageError{opt + " wants REG=VALUE, not \"" + s + "\""};
    Write w{many ? kCodeWriteMany : kCodeWriteOne,
            static_cast<uint16_t>(number_arg(opt, s.substr(0, eq), 0, 65535)),
            {}};
    std::string rest = s.substr(eq + 1);
    for (;;) {
        const std::size_t comma = rest.find(',');
        // Without a comma the position is npos, and substr then takes the whole remainder, so the
        // last value needs no case of its own.
        w.values.push_back(static_cast<uint16_t>(number_arg(opt, rest.substr(0, comma), 0, 65535)));
        if (comma == std::string::npos) break;
        rest = rest.substr(comma + 1);
    }
    if (!many && w.values.size() != 1)
        throw UsageError{opt + " writes one value; use --write-regs"};
    // 123 registers is the most that one Modbus "write multiple registers" request can carry.
    if (w.values.size() > 123) throw UsageError{opt + " writes at most 123 registers"};
    return w;
}

// Walks the arguments once from left to right. A repeated option overwrites the earlier value,
// except for --write, --write-regs and --sim-fault, which collect. Rules that span several options
// are checked after the loop, so the order of the options does not matter to them.
Options parse_options(int argc, char** argv) {
    Options o;
    bool have_device = false;
    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        std::optional<std::string> inline_value;
        const std::size_t eq = opt.find('=');
        // Cuts at the first equals sign only, so "--write=5=7" becomes the option --write with the
        // value "5=7", which write_arg splits again.
        if (opt.rfind("--", 0) == 0 && eq != std::string::npos) {
            inline_value = opt.substr(eq + 1);
            opt = opt.substr(0, eq);
        }
        // Takes the inline value if there is one, else the next argument, and moves i past it. It
        // must therefore be called just once per option, since a second call would swallow another
        // argument. The next argument is taken as it stands, even if it begins with "--".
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
            std::cout << kHelp;
            std::exit(0);
        } else if (opt == "--plugin") {
            o.plugin = value();
        } else if (opt == "--data-id") {
            o.data_id = static_cast<uint32_t>(number_arg(opt, value(), 0, UINT32_MAX));
        } else if (opt == "--settings") {
            o.settings = value();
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
            o.timeout_given = true;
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
    // Equal flags mean that both were given or neither was, and one test covers the two cases.
    if (have_device == o.simulate) throw UsageError{"give either --device PATH or --simulate"};
    if (!o.faults.empty() && !o.simulate) throw UsageError{"--sim-fault needs --simulate"};
    return o;
}

// Returns an object in every case that does not throw: the empty one without a path, else the
// parsed file. Valid JSON of another type, such as an array, is refused here, before the driver
// sees it.
Json::Value read_settings(const std::string& path) {
    if (path.empty()) return Json::Value(Json::objectValue);
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (!in || !(text << in.rdbuf())) {
        throw Failure{"cannot read settings file " + path + ": " + std::strerror(errno)};
    }
    Json::CharReaderBuilder builder;
    Json::Value root;
    std::string errors;
    std::istringstream is(text.str());
    if (!Json::parseFromStream(builder, is, &root, &errors)) {
        throw Failure{"settings file " + path + " is not JSON: " + errors};
    }
    if (!root.isObject()) throw Failure{"settings file " + path + " does not hold a JSON object"};
    return root;
}

// Pins a path to the directory the program was started in. run calls this before it changes to the
// working directory; afterwards a relative name would point somewhere else. An empty path stays
// empty because it means that the option was not given.
std::string absolute(const std::string& path) {
    return path.empty() ? path : std::filesystem::absolute(path).string();
}

// Two lowercase digits per byte, high half first: 0x3f becomes "3f".
std::string hex(const std::vector<unsigned char>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes.size());
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

// The plug-in with what came out of it; torn down in reverse, device first,
// so that no code of the library runs after it is closed.
class Plugin {
public:
    // Loads the library, asks its entry for the providers and creates a device from the first one
    // that is a TevSPDeviceProvider; later ones are not asked. A constructor that throws gets no
    // destructor call, so each failure after dlopen has to undo the steps itself.
    explicit Plugin(const std::string& path) {
        // RTLD_NOW resolves the plug-in's undefined functions at load time, so a missing one is
        // reported here and not in the middle of a poll cycle. RTLD_LOCAL keeps its symbols from
        // serving libraries loaded later.
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            const char* why = dlerror();
            throw Failure{"cannot load plug-in " + path + ": " + (why ? why : "unknown error")};
        }
        dlerror();
        void* entry = dlsym(handle_, "get_providers");
        if (entry == nullptr) {
            dlclose(handle_);
            throw Failure{"plug-in " + path + " has no get_providers entry"};
        }
        try {
            providers_ = reinterpret_cast<get_providers_fn>(entry)();
            for (const auto& p : providers_) {
                const auto* sp = dynamic_cast<const TevSPDeviceProvider*>(p.get());
                if (sp == nullptr) continue;
                TevSPDevice* made = sp->create();
                // Ownership is taken before the cast, so a device that turns out not to be an
                // SPModbus is still deleted on the failure path below.
                device_.reset(made);
                modbus_ = dynamic_cast<SPModbus*>(made);
                break;
            }
        } catch (...) {
            // The members' own destructors would run only after this handler, when the library is
            // already closed. Emptying them first lets the device and the providers be destroyed
            // while their code is still mapped.
            device_.reset();
            providers_.clear();
            dlclose(handle_);
            throw;
        }
        if (modbus_ == nullptr) {
            device_.reset();
            providers_.clear();
            dlclose(handle_);
            throw Failure{"plug-in " + path + " provides no Modbus serial device"};
        }
    }
    ~Plugin() {
        device_.reset();
        providers_.clear();
        dlclose(handle_);
    }
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    SPModbus& device() { return *modbus_; }

private:
    void* handle_ = nullptr;
    ProviderList providers_;
    std::unique_ptr<TevSPDevice> device_;
    // The same object as device_, seen as its Modbus base. It owns nothing and is never null once
    // the constructor has returned.
    SPModbus* modbus_ = nullptr;
};

// What the host received during one cycle, taken from the journal.
struct CycleReport {
    int reads = 0;
    // -1 stands for no SaveDeviceHistory call in the journal, which sets it apart from a call with
    // an empty buffer.
    long long image_bytes = -1;
    int bool_calls = 0;
    std::string batch_rules = "0";
};

// Reads whatever the journal holds at that moment, so it must run before Journal::take empties it.
// Reads and boolean checks are counted, while for the history image and the batch rules the last
// call wins.
CycleReport report_of(const standin::DeviceRecord& host) {
    CycleReport r;
    for (const standin::Call& c : host.journal) {
        if (c.op == "modbus_read_registers") ++r.reads;
        if (c.op == "CheckThresholdBool") ++r.bool_calls;
        if (c.op == "SaveDeviceHistory") r.image_bytes = static_cast<long long>(c.bytes.size());
        if (c.op == "DoBatchCheckThreshold") r.batch_rules = c.args;
    }
    return r;
}

// Special values such as not_a_date_time have no calendar fields to print, so they are caught
// first. For the others the T between date and time is turned into a space.
std::string time_text(const boost::posix_time::ptime& t) {
    if (t.is_special()) return "(no time)";
    std::string s = boost::posix_time::to_iso_extended_string(t);
    const std::size_t tee = s.find('T');
    if (tee != std::string::npos) s[tee] = ' ';
    return s;
}

// The published object as the host fetches it: code 801, grown to fit.
std::string fetch_object(SPModbus& dev) {
    std::vector<char> buf(1024 * 1024);
    for (int attempt = 0; attempt < 4; ++attempt) {
        int written = 0;
        const int rc = dev.DeviceIoControl(kCodeJsonText, nullptr, 0, buf.data(),
                                           static_cast<int>(buf.size()), written);
        if (rc == 0 && written >= 0 && static_cast<std::size_t>(written) <= buf.size()) {
            return std::string(buf.data(), static_cast<std::size_t>(written));
        }
        // Only a size larger than the buffer is a reason to try again. With a buffer of 1048576
        // bytes and 1500000 reported, the next attempt has exactly 1500000; if the size reported
        // fits and the call still failed, another attempt of the same size would gain nothing. The
        // object may grow between calls, hence more than one retry, but at most four attempts.
        if (written <= static_cast<int>(buf.size())) break;
        buf.resize(static_cast<std::size_t>(written));
    }
    throw std::runtime_error("control code 801 gave no object");
}

// Writes beside the target and renames over it, so a reader of path finds either the previous
// object or the new one in full. The temporary name lies in the same directory because rename()
// cannot cross file systems.
void write_file_atomically(const std::string& path, const std::string& text) {
    const std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        // Streams buffer their output, so a full disk may show only at the flush. Checking here
        // keeps a cut-off file from replacing a good one.
        if (!out.flush()) throw std::runtime_error("cannot write " + temp);
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        throw std::runtime_error("cannot replace " + path + ": " + std::strerror(errno));
    }
}

// Parses the text again instead of looking into the device, so what is shown is what a host would
// receive. Text that does not parse to an object gives one line with its size and no exception.
void print_headlines(const std::string& text) {
    namespace sig = kestrune_5_signals;
    Json::Value object;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream is(text);
    if (!Json::parseFromStream(builder, is, &object, &errors) || !object.isObject()) {
        std::cout << "  published object: " << text.size() << " bytes, not an object\n";
        return;
    }
    std::ostringstream line;
    // Six significant digits hide the float rounding of the published doubles: 3.4560000896453857
    // prints as 3.456.
    line.precision(6);
    auto show = [&](const std::string& name) {
        // On a non-const Json::Value this lookup adds a null member if the name is missing. Null
        // is neither numeric nor a string, so an absent signal shows as "-".
        const Json::Value& v = object[name];
        line << "  " << name << " ";
        if (v.isNumeric()) {
            line << v.asDouble();
        } else if (v.isString()) {
            line << v.asString();
        } else {
            line << "-";
        }
    };
    for (int g = 0; g < 3; ++g) show(sig::kGroupSignals[g].name);
    for (int n = 1; n <= 3; ++n) show(sig::cell_data_name(n, sig::kVoltage));
    std::cout << line.str() << std::endl;
}

// Drains the device's call record, to a file if a path was given. The record is emptied in either
// case, which also makes report_of see only the calls since the last take.
class Journal {
public:
    explicit Journal(const std::string& path) {
        if (path.empty()) return;
        file_.open(path, std::ios::binary | std::ios::trunc);
        if (!file_) throw Failure{"cannot write journal " + path + ": " + std::strerror(errno)};
    }
    // Writes out what the device called since the last time and forgets it,
    // so that a long run does not grow.
    void take(standin::DeviceRecord& host) {
        if (file_.is_open()) {
            for (const standin::Call& c : host.journal) {
                file_ << c.str();
                if (!c.bytes.empty()) file_ << ' ' << hex(c.bytes);
                file_ << '\n';
            }
            // Flushed on every take, so the file can be followed while the program polls and keeps
            // the finished cycles if the process is killed.
            file_.flush();
        }
        host.journal.clear();
    }

private:
    std::ofstream file_;
};

// make_writes starts its status at 0, so a status call that leaves the buffer untouched is shown
// as "unknown".
const char* write_status_text(int status) {
    switch (status) {
    case 1:
        return "confirmed";
    case 3:
        return "refused";
    case -1:
        return "no reply";
    default:
        return "unknown";
    }
}

// Takes each write through to its result before the next begins: hand it to the driver, let the
// master carry out what the driver requested, then fetch the status. Batching them would leave a
// single status for several writes.
void make_writes(SPModbus& dev, standin::ModbusMaster& master, const std::vector<Write>& writes) {
    for (const Write& w : writes) {
        // Native word order, as the master takes the values.
        std::vector<uint16_t> in;
        // The input is a row of 16-bit words, the start register first: "100=1,2" becomes 100, 1,
        // 2 and is passed as 6 bytes.
        in.push_back(w.start);
        in.insert(in.end(), w.values.begin(), w.values.end());
        int written = 0;
        const int rc = dev.DeviceIoControl(w.code, in.data(), static_cast<int>(2 * in.size()),
                                           nullptr, 0, written);
        std::string detail;
        // A refused control code does not start any traffic on the line; the status is still
        // fetched below but not printed in that case.
        if (rc == 0) {
            const standin::ModbusMaster::Outcome out = master.serve(dev);
            if (out.failed > 0) detail = " (" + out.error + ")";
        }
        int32_t status = 0;
        written = 0;
        dev.DeviceIoControl(kCodeStatus, nullptr, 0, &status, static_cast<int>(sizeof status),
                            written);
        std::cout << "write " << w.code << " register " << w.start << " =";
        for (std::size_t i = 0; i < w.values.size(); ++i) {
            std::cout << (i == 0 ? " " : ",") << w.values[i];
        }
        if (rc != 0) {
            std::cout << ": control code refused it (" << rc << ")\n";
        } else {
            std::cout << ": write_result " << status << " (" << write_status_text(status) << ")"
                      << detail << "\n";
        }
        std::cout.flush();
    }
}

// Waits for the interval or a stop signal; false when asked to stop.
bool pause(int ms) {
    if (stop_requested) return false;
    struct pollfd p {
        stop_pipe[0], POLLIN, 0
    };
    // A signal that arrives between the check above and this call is not lost: its byte is already
    // in the pipe and poll returns at once. The byte is never read out, so later waits would not
    // block either. Any other interruption starts the wait again with the full interval.
    while (poll(&p, 1, ms) < 0 && errno == EINTR) {
        if (stop_requested) return false;
    }
    return !stop_requested;
}

// Sets up in a fixed order, then polls. Settings, journal and plug-in are opened from the starting
// directory; only then does it enter the working directory, where InitSetting looks for the rule
// file. Errors during setup are thrown and end the program, while errors within a cycle are
// printed and polling goes on.
int run(const Options& o) {
    const Json::Value settings = read_settings(o.settings);
    const std::string output = absolute(o.output);
    Journal journal(absolute(o.journal));
    if (!o.workdir.empty() && !std::filesystem::is_directory(o.workdir)) {
        throw Failure{"working directory " + o.workdir + " does not exist"};
    }

    // Declared before the simulated unit and the master, so it is destroyed after them. dev refers
    // into it and must not be used beyond its life.
    Plugin plugin(o.plugin);
    SPModbus& dev = plugin.device();
    standin::DeviceRecord& host = standin::host_of(&dev);
    dev.data_id = o.data_id;

    std::unique_ptr<standin::SimulatedUnit> unit;
    standin::SerialSettings line = o.line;
    line.baud = dev.serial_speed;
    if (o.simulate) {
        standin::SimulatedUnit::Options sim;
        sim.slave = line.slave;
        sim.faults = o.faults;
        // Late enough that the master has given up, early enough that it
        // still arrives while the master waits for the line to go quiet.
        sim.late_by = std::chrono::milliseconds(line.timeout_ms + line.timeout_ms / 2);
        unit = std::make_unique<standin::SimulatedUnit>(sim);
        line.device = unit->device_path();
        std::cout << "simulated unit on " << line.device << "\n";
    }

    if (!o.workdir.empty() && chdir(o.workdir.c_str()) != 0) {
        throw Failure{"cannot enter " + o.workdir + ": " + std::strerror(errno)};
    }
    try {
        dev.InitSetting(settings);
    } catch (const std::exception& e) {
        throw Failure{std::string("InitSetting failed: ") + e.what()};
    }
    // Writes out the calls made by InitSetting and clears them, so that they do not count in the
    // report of the first cycle.
    journal.take(host);

    std::unique_ptr<standin::ModbusMaster> master;
    try {
        master = std::make_unique<standin::ModbusMaster>(line);
    } catch (const standin::LineError& e) {
        throw Failure{e.what()};
    }
    std::cout << "polling " << line.device << " at " << line.baud << " baud, " << line.data_bits
              << line.parity << line.stop_bits << ", slave " << line.slave << std::endl;

    long done = 0;
    long completed = 0;
    for (long cycle = 1; o.cycles == 0 || cycle <= o.cycles; ++cycle) {
        if (stop_requested) break;
        // A cycle counts as completed only if the device saves its history during it. The count is
        // taken before the cycle starts and compared afterwards, since RefreshStatus and serve can
        // both return normally without the cycle having reached its end.
        const int history_before = host.count("SaveDeviceHistory");
        std::string fault;
        try {
            // A new cycle starts over; nothing left from a failed one may
            // go out ahead of its first read.
            host.requests.clear();
            // Starts the cycle; serve then performs the requests on the line and feeds the replies
            // back to the device.
            dev.RefreshStatus();
            const standin::ModbusMaster::Outcome out = master->serve(dev);
            if (out.failed > 0) fault = out.error;
        } catch (const std::exception& e) {
            fault = std::string("exception: ") + e.what();
        } catch (...) {
            fault = "unknown exception";
        }
        ++done;
        const CycleReport r = report_of(host);
        if (host.count("SaveDeviceHistory") > history_before) {
            ++completed;
            std::cout << "cycle " << cycle << " at " << time_text(dev.cycle_time) << ": " << r.reads
                      << " reads, image " << r.image_bytes << " bytes, " << r.bool_calls
                      << " boolean threshold calls, " << r.batch_rules << " batch rules"
                      << std::endl;
            // A failure to fetch or write the object is reported but leaves the cycle counted as
            // completed and the polling running.
            try {
                const std::string object = fetch_object(dev);
                if (!output.empty()) {
                    write_file_atomically(output, object);
                } else {
                    print_headlines(object);
                }
            } catch (const std::exception& e) {
                std::cout << "cycle " << cycle << ": published object: " << e.what() << std::endl;
            }
        } else {
            std::cout << "cycle " << cycle << " incomplete after " << r.reads
                      << " reads: " << (fault.empty() ? "no reply" : fault) << std::endl;
        }
        // Comes after the report and the fetch, so the journal file also has the host calls made
        // while the object was fetched.
        journal.take(host);

        if (cycle == o.write_after && !o.writes.empty()) {
            try {
                make_writes(dev, *master, o.writes);
            } catch (const std::exception& e) {
                std::cout << "write failed: " << e.what() << std::endl;
            }
            journal.take(host);
        }
        // Leaves before the pause, so the last cycle is not followed by an idle interval.
        if (o.cycles != 0 && cycle == o.cycles) break;
        if (!pause(o.interval_ms)) break;
    }
    std::cout << "stopped after " << done << " cycles, " << completed << " completed" << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    try {
        o = parse_options(argc, argv);
    } catch (const UsageError& e) {
        std::cerr << kProgram << ": " << e.text << "\n(see " << kProgram << " --help)\n";
        return kExitUsage;
    }
    // The pipe has to exist before the handlers are installed, because on_stop_signal writes to
    // it.
    if (pipe(stop_pipe) != 0) {
        std::cerr << kProgram << ": cannot create a pipe: " << std::strerror(errno) << "\n";
        return kExitFailure;
    }
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    try {
        // Returns 0 also after a stop by signal and when single cycles failed; only an exception
        // that leaves run leads to the failure status below.
        return run(o);
    } catch (const Failure& e) {
        // Standard output is buffered separately from standard error. Flushing it first keeps the
        // message after the lines that led up to it when both go to the same place.
        std::cout.flush();
        std::cerr << kProgram << ": " << e.text << "\n";
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << kProgram << ": " << e.what() << "\n";
    }
    return kExitFailure;
}
