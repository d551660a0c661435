// kestrune-host: loads the driver plug-in the way the monitoring host does
// and polls a unit on a serial line (or a simulated one) cycle after cycle.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include <json/value.h>

#include "host/provider.h"
#include "host/sp_modbus.h"
#include "standin/library/standin_host.h"
#include "standin/line/simulated_unit.h"
#include "standin/program/cycles.h"
#include "standin/program/files.h"
#include "standin/program/line_watch.h"
#include "standin/program/options.h"
#include "standin/program/stop_signals.h"

namespace kestrune_host {
namespace {

constexpr char kProgram[] = "kestrune-host";

// Fixes a path against the folder the program was started in, because run changes the working
// directory later. An empty path means "not set" and stays empty.
std::string absolute(const std::string& path) {
    return path.empty() ? path : std::filesystem::absolute(path).string();
}

// The plug-in with what came out of it; torn down in reverse, device first,
// so that no code of the library runs after it is closed.
class Plugin {
public:
    // The destructor does not run for an object whose constructor throws, so each failure below
    // has to release what was obtained up to that point.
    explicit Plugin(const std::string& path) {
        // RTLD_NOW makes unresolved symbols fail here and not in the middle of polling.
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            const char* why = dlerror();
            throw Failure{"cannot load plug-in " + path + ": " + (why ? why : "unknown error")};
        }
        // Discards any older error text before the lookup.
        dlerror();
        void* entry = dlsym(handle_, "get_providers");
        if (entry == nullptr) {
            dlclose(handle_);
            throw Failure{"plug-in " + path + " has no get_providers entry"};
        }
        try {
            providers_ = reinterpret_cast<get_providers_fn>(entry)();
            for (const auto& p : providers_) {
                // The first provider of this kind decides: the loop ends after it even if its
                // device turns out not to be a Modbus one.
                const auto* sp = dynamic_cast<const TevSPDeviceProvider*>(p.get());
                if (sp == nullptr) continue;
                TevSPDevice* made = sp->create();
                // Ownership passes to device_ at once; modbus_ is just another view of the same
                // object.
                device_.reset(made);
                modbus_ = dynamic_cast<SPModbus*>(made);
                break;
            }
        } catch (...) {
            device_.reset();
            providers_.clear();
            dlclose(handle_);
            throw;
        }
        // Reached with no matching provider as well as with a device of another type.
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
    // Not null in any constructed Plugin, since the constructor throws otherwise.
    void* handle_ = nullptr;
    ProviderList providers_;
    std::unique_ptr<TevSPDevice> device_;
    SPModbus* modbus_ = nullptr;
};

// Input files and output are checked before the plug-in is loaded, so mistakes in them show early.
// The locals are destroyed in reverse order: the line closes first, then the simulated unit goes,
// then the plug-in.
int run(const Options& o) {
    // Without a settings file the device gets an empty object, not null.
    const Json::Value settings = o.settings.empty() ? Json::Value(Json::objectValue)
                                                    : read_json_object("settings file", o.settings);
    std::map<std::string, int> levels;
    std::map<std::string, float> thresholds;
    if (!o.alarm_levels.empty()) read_alarm_levels(o.alarm_levels, levels, thresholds);
    const std::string output = absolute(o.output);
    if (!output.empty()) check_output(output);
    Journal journal(absolute(o.journal));
    // Tested here for an early message; the change itself waits until the plug-in has been loaded,
    // so a relative plug-in path still refers to the starting folder.
    if (!o.workdir.empty() && !std::filesystem::is_directory(o.workdir)) {
        throw Failure{"working directory " + o.workdir + " does not exist"};
    }

    Plugin plugin(o.plugin);
    SPModbus& dev = plugin.device();
    standin::DeviceRecord& host = standin::host_of(&dev);
    dev.data_id = o.data_id;
    // The host's own maps, as a host fills them before it starts the device.
    for (const auto& [id, level] : levels) dev.alarm_level_map[id] = level;
    // Entries the device already has under other ids are kept.
    for (const auto& [id, value] : thresholds) dev.alarm_value_map[id] = value;

    std::unique_ptr<standin::SimulatedUnit> unit;
    standin::SerialSettings line_settings = o.line;
    // The device sets the speed, whatever the line options hold.
    line_settings.baud = dev.serial_speed;
    if (o.simulate) {
        standin::SimulatedUnit::Options sim;
        sim.slave = line_settings.slave;
        sim.faults = o.faults;
        // Late enough that the master has given up, early enough that it
        // still arrives while the master waits for the line to go quiet.
        sim.late_by =
            std::chrono::milliseconds(line_settings.timeout_ms + line_settings.timeout_ms / 2);
        unit = std::make_unique<standin::SimulatedUnit>(sim);
        // The simulated terminal takes the place of any device given in the options.
        line_settings.device = unit->device_path();
        std::cout << "simulated unit on " << line_settings.device << "\n";
    }

    // Done before InitSetting, so relative paths the device uses from then on resolve in this
    // folder.
    if (!o.workdir.empty() && chdir(o.workdir.c_str()) != 0) {
        throw Failure{"cannot enter " + o.workdir + ": " + std::strerror(errno)};
    }
    try {
        dev.InitSetting(settings);
    } catch (const std::exception& e) {
        throw Failure{std::string("InitSetting failed: ") + e.what()};
    }
    // Writes out the calls made during setup, which would otherwise be counted in the first
    // cycle's report.
    journal.take(host);

    std::unique_ptr<SupervisedLine> line;
    try {
        line = std::make_unique<SupervisedLine>(line_settings);
    } catch (const standin::LineError& e) {
        // A line that cannot be opened at the start ends the program; one lost later is reopened
        // by SupervisedLine.
        throw Failure{e.what()};
    }
    std::cout << "polling " << line_settings.device << " at " << line_settings.baud << " baud, "
              << line_settings.data_bits << line_settings.parity << line_settings.stop_bits
              << ", slave " << line_settings.slave << std::endl;

    const RunReport report = run_cycles(o, dev, *line, journal, output);
    std::cout << "stopped after " << report.done << " cycles, " << report.completed
              << " completed" << std::endl;
    const std::string missing = not_done(o, output, report);
    // The summary goes to standard output and the shortfall to standard error, with an exit code
    // of its own, so a script can tell an incomplete run from a failed one.
    if (!missing.empty()) {
        std::cerr << kProgram << ": " << missing << "\n";
        return kExitIncomplete;
    }
    return kExitDone;
}

}  // namespace
}  // namespace kestrune_host

// Options come first, so help and usage errors need neither signals nor a plug-in. Signals are
// caught before run opens anything.
int main(int argc, char** argv) {
    using namespace kestrune_host;
    Options o;
    try {
        o = parse_options(argc, argv);
    } catch (const UsageError& e) {
        std::cerr << kProgram << ": " << e.text << "\n(see " << kProgram << " --help)\n";
        return kExitUsage;
    }
    if (o.help) {
        std::cout << kHelp;
        return kExitDone;
    }
    if (!catch_stop_signals()) {
        std::cerr << kProgram << ": cannot catch stop signals: " << std::strerror(errno) << "\n";
        return kExitFailure;
    }
    try {
        // Failure is not derived from std::exception, so it needs its own handler below.
        return run(o);
    } catch (const Failure& e) {
        // Pushes out pending output first, so the error appears after it when both streams go to
        // the same place.
        std::cout.flush();
        std::cerr << kProgram << ": " << e.text << "\n";
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << kProgram << ": " << e.what() << "\n";
    }
    // Both handlers end up here.
    return kExitFailure;
}
