#include "standin/program/cycles.h"

#include <cstdint>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <json/reader.h>
#include <json/value.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "device/signal_names.h"
#include "standin/library/standin_host.h"
#include "standin/program/stop_signals.h"

namespace kestrune_host {
namespace {

constexpr int kCodeJsonText = 801;
// Any code the driver does not handle reports the write status.
constexpr int kCodeStatus = 0;

// What the host received during one cycle, taken from the journal.
struct CycleReport {
    int reads = 0;
    long long image_bytes = -1;
    std::vector<const standin::Call*> bool_calls;
    std::string batch_rules = "0";
};

CycleReport report_of(const standin::DeviceRecord& host) {
    CycleReport r;
    for (const standin::Call& c : host.journal) {
        if (c.op == "modbus_read_registers") ++r.reads;
        if (c.op == "CheckThresholdBool") r.bool_calls.push_back(&c);
        if (c.op == "SaveDeviceHistory") r.image_bytes = static_cast<long long>(c.bytes.size());
        if (c.op == "DoBatchCheckThreshold") r.batch_rules = c.args;
    }
    return r;
}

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
        if (written <= static_cast<int>(buf.size())) break;
        buf.resize(static_cast<std::size_t>(written));
    }
    throw std::runtime_error("control code 801 gave no object");
}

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
    line.precision(6);
    auto show = [&](const std::string& name) {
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

void make_writes(SPModbus& dev, SupervisedLine& line, const std::vector<Write>& writes) {
    for (const Write& w : writes) {
        // Native word order, as the master takes the values.
        std::vector<uint16_t> in;
        in.push_back(w.start);
        in.insert(in.end(), w.values.begin(), w.values.end());
        int written = 0;
        const int rc = dev.DeviceIoControl(w.code, in.data(), static_cast<int>(2 * in.size()),
                                           nullptr, 0, written);
        std::string detail;
        if (rc == 0 && line.lost()) {
            standin::host_of(&dev).requests.clear();
            detail = " (line lost)";
        } else if (rc == 0) {
            const standin::ModbusMaster::Outcome out = line.master().serve(dev);
            if (out.failed > 0) detail = " (" + out.error + ")";
            line.check();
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

}  // namespace

CycleCount run_cycles(const Options& o, SPModbus& dev, SupervisedLine& line, Journal& journal,
                      const std::string& output) {
    standin::DeviceRecord& host = standin::host_of(&dev);
    CycleCount count;
    for (long cycle = 1; o.cycles == 0 || cycle <= o.cycles; ++cycle) {
        if (stop_requested()) break;
        // No cycle starts on a line that is gone.
        if (line.lost() && !line.wait_until_back()) break;
        const int history_before = host.count("SaveDeviceHistory");
        std::string fault;
        try {
            // A new cycle starts over; nothing left from a failed one may
            // go out ahead of its first read.
            host.requests.clear();
            dev.RefreshStatus();
            const standin::ModbusMaster::Outcome out = line.master().serve(dev);
            if (out.failed > 0) fault = out.error;
        } catch (const std::exception& e) {
            fault = std::string("exception: ") + e.what();
        } catch (...) {
            fault = "unknown exception";
        }
        ++count.done;
        const CycleReport r = report_of(host);
        if (host.count("SaveDeviceHistory") > history_before) {
            ++count.completed;
            std::cout << "cycle " << cycle << " at " << time_text(dev.cycle_time) << ": " << r.reads
                      << " reads, image " << r.image_bytes << " bytes, " << r.bool_calls.size()
                      << " boolean threshold calls, " << r.batch_rules << " batch rules\n";
            for (const standin::Call* c : r.bool_calls) std::cout << "  " << c->str() << "\n";
            std::cout.flush();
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
        journal.take(host);
        line.check();

        if (cycle == o.write_after && !o.writes.empty()) {
            try {
                make_writes(dev, line, o.writes);
            } catch (const std::exception& e) {
                std::cout << "write failed: " << e.what() << std::endl;
            }
            journal.take(host);
        }
        if (o.cycles != 0 && cycle == o.cycles) break;
        // While the line is gone, the pace of its reopening replaces the interval.
        if (!line.lost() && !wait_or_stop(o.interval_ms)) break;
    }
    return count;
}

}  // namespace kestrune_host
