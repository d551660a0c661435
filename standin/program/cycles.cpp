/*
 * Polls the device cycle by cycle, prints what the host received in each, and sends the requested
 * writes after the chosen cycle. run_cycles has the device start a cycle, lets the line's master
 * serve its requests, and then reads the outcome from the journal of host calls. That journal
 * links the steps: a report points into it, so it is printed before Journal::take empties the
 * journal. Write outcomes live in the RunReport, where the loop marks them due, make_due_writes
 * updates them, and not_done finally puts what is missing into words.
 */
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

// The control code under which fetch_object asks for the published object's text.
constexpr int kCodeJsonText = 801;
// Any code the driver does not handle reports the write status.
constexpr int kCodeStatus = 0;

// What the host received during one cycle, taken from the journal.
struct CycleReport {
    int reads = 0;
    // -1 means that no history record was handed over, which differs from a record of 0 bytes.
    long long image_bytes = -1;
    // These point into the host's journal and dangle as soon as Journal::take clears it.
    std::vector<const standin::Call*> bool_calls;
    std::string batch_rules = "0";
};

// Reads are counted and boolean calls collected, while for the image size and the batch rules the
// last call in the journal wins. The journal must hold one cycle's calls, or the counts run
// together.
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

// Special values such as not-a-date-time have no date to show. Others change from
// "2024-01-02T03:04:05" to "2024-01-02 03:04:05".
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
        // The byte count is checked against the buffer as well as the return code, so the string
        // is never built from bytes beyond the buffer.
        if (rc == 0 && written >= 0 && static_cast<std::size_t>(written) <= buf.size()) {
            return std::string(buf.data(), static_cast<std::size_t>(written));
        }
        // A count above the buffer size is taken as the size needed: 1500000 against the first
        // 1048576 bytes resizes to 1500000 and asks again. Any other failure would not be cured by
        // more room, so it ends the loop. The object may grow between calls, hence up to four
        // attempts.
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
    // The type is checked as well as the parse, because looking up a member by name in an array or
    // a number is an error in JsonCpp.
    if (!Json::parseFromStream(builder, is, &object, &errors) || !object.isObject()) {
        std::cout << "  published object: " << text.size() << " bytes, not an object\n";
        return;
    }
    std::ostringstream line;
    // Six significant digits, so 3.3214567 is shown as 3.32146.
    line.precision(6);
    auto show = [&](const std::string& name) {
        // A name the object lacks yields a null value here, which is printed as "-".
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
    // A sample is enough for the console: the first three group signals, then the voltage of cells
    // 1 to 3.
    for (int g = 0; g < 3; ++g) show(sig::kGroupSignals[g].name);
    for (int n = 1; n <= 3; ++n) show(sig::cell_data_name(n, sig::kVoltage));
    std::cout << line.str() << std::endl;
}

std::string write_head(const Write& w) {
    return "write " + std::to_string(w.code) + " register " + std::to_string(w.start);
}

// Values follow the head separated by commas: code 206, register 5334 and values 1 and 2 give
// "write 206 register 5334 = 1,2".
std::string write_line_head(const Write& w) {
    std::string s = write_head(w) + " =";
    for (std::size_t i = 0; i < w.values.size(); ++i) {
        s += (i == 0 ? " " : ",") + std::to_string(w.values[i]);
    }
    return s;
}

// Carries out one write on the open line and says what came of it.
void make_write(SPModbus& dev, SupervisedLine& line, const Write& w, WriteOutcome& result) {
    // Native word order, as the master takes the values.
    std::vector<uint16_t> in;
    // The driver gets one block of 16-bit words, the start register first and the values after it.
    // Two values make three words, passed as 6 bytes.
    in.push_back(w.start);
    in.insert(in.end(), w.values.begin(), w.values.end());
    // Made, whatever comes of it: a write is never sent twice.
    result.made = true;
    int written = 0;
    const int rc = dev.DeviceIoControl(w.code, in.data(), static_cast<int>(2 * in.size()), nullptr,
                                       0, written);
    // Nothing is served after a refusal. The write still counts as made and is reported as not
    // confirmed.
    if (rc != 0) {
        result.reason = "control code refused it";
        std::cout << write_line_head(w) << ": control code refused it (" << rc << ")" << std::endl;
        return;
    }
    standin::ModbusMaster::Outcome out;
    // The control call alone does not settle the write. The master has to serve the device before
    // the status is asked for, or the status could not reflect the unit's reply.
    line.master().serve(dev, out);
    // Stays 0 if the driver fills in nothing, which ends in the "unknown" case below.
    int32_t status = 0;
    written = 0;
    dev.DeviceIoControl(kCodeStatus, nullptr, 0, &status, static_cast<int>(sizeof status), written);
    switch (status) {
    case 1:
        result.confirmed = true;
        result.reason.clear();
        break;
    case 3:
        result.reason = "refused";
        break;
    case -1:
        // The master's own reason is more exact when it counted a failed exchange; "no reply" is
        // the fallback.
        result.reason = out.failed > 0 ? out.reason : "no reply";
        break;
    default:
        result.reason = "unknown";
        break;
    }
    std::cout << write_line_head(w) << ": write_result " << status << " ("
              << (result.confirmed ? "confirmed" : result.reason) << ")" << std::endl;
}

// Makes every write that is due and not yet made. While the line is lost
// they wait for it, to go out once it is back.
void make_due_writes(SPModbus& dev, SupervisedLine& line, const std::vector<Write>& writes,
                     std::vector<WriteOutcome>& results) {
    // Outcome i belongs to write i, so both vectors must have the same length; run_cycles sizes
    // them that way.
    for (std::size_t i = 0; i < writes.size(); ++i) {
        WriteOutcome& result = results[i];
        if (!result.due || result.made) continue;
        // Asked again for each write, since the check after the previous one may have closed the
        // line, and master() must not be used on a lost line.
        if (line.lost()) {
            // The stored reason doubles as a marker that the loss was already told, so a waiting
            // write prints this line once and not on each pass.
            if (result.reason != "line lost") {
                result.reason = "line lost";
                std::cout << write_line_head(writes[i]) << ": line lost; sent once it is back"
                          << std::endl;
            }
            continue;
        }
        try {
            make_write(dev, line, writes[i], result);
        } catch (const std::exception& e) {
            // The write was marked as made before it was attempted, so an exception is recorded
            // here and the write is not tried again.
            result.reason = std::string("exception: ") + e.what();
            std::cout << write_line_head(writes[i]) << ": " << result.reason << std::endl;
        }
        // Closes a line that this write found lost, so that the next write waits instead of using
        // it.
        line.check();
    }
}

// A refused or unanswered write counts as made and so is not waiting; what remains are due writes
// held back by a lost line.
bool writes_waiting(const std::vector<WriteOutcome>& results) {
    for (const WriteOutcome& r : results) {
        if (r.due && !r.made) return true;
    }
    return false;
}

// The object of a completed cycle to the output file; a failure is told
// when a spell of them starts, not on every cycle of it.
class OutputWriter {
public:
    explicit OutputWriter(const std::string& path) : path_(path) {}

    // False when the object did not reach the file.
    bool write(long cycle, SPModbus& dev) {
        try {
            // Fetching comes first, so a device that gives no object leaves the previous output
            // file untouched.
            write_file_atomically(path_, fetch_object(dev));
            failing_ = false;
            return true;
        } catch (const std::exception& e) {
            // With failures in cycles 4, 5 and 7 and a success in 6, messages appear for 4 and 7,
            // because the success clears the flag.
            if (!failing_) {
                std::cout << "cycle " << cycle << ": output " << path_
                          << " not written: " << e.what() << std::endl;
            }
            failing_ = true;
            return false;
        }
    }

private:
    std::string path_;
    bool failing_ = false;
};

}  // namespace

// Cycles are numbered from 1, and o.cycles of 0 means no limit. An exception from the device or
// the master ends its cycle but not the run; it becomes the reason printed for an incomplete
// cycle.
RunReport run_cycles(const Options& o, SPModbus& dev, SupervisedLine& line, Journal& journal,
                     const std::string& output) {
    standin::DeviceRecord& host = standin::host_of(&dev);
    RunReport report;
    report.writes.resize(o.writes.size());
    OutputWriter writer(output);
    // No cycle starts on a line that is gone; writes that waited for it go
    // out first once it is back. False when asked to stop meanwhile.
    auto line_ready = [&] {
        // A loop and not a single test, because sending the waiting writes can lose the line
        // again.
        while (line.lost()) {
            if (!line.wait_until_back()) return false;
            if (writes_waiting(report.writes)) {
                make_due_writes(dev, line, o.writes, report.writes);
                // Empties the journal of the writes' calls, which would otherwise be counted in
                // the next cycle's report.
                journal.take(host);
            }
        }
        return true;
    };
    for (long cycle = 1; o.cycles == 0 || cycle <= o.cycles; ++cycle) {
        if (stop_requested() || !line_ready()) break;
        // Completion is judged by this count rising during the cycle, not by the absence of
        // errors.
        const int history_before = host.count("SaveDeviceHistory");
        std::string fault;
        standin::ModbusMaster::Outcome out;
        try {
            // A new cycle starts over; nothing left from a failed one may
            // go out ahead of its first read.
            host.requests.clear();
            dev.RefreshStatus();
            line.master().serve(dev, out);
            if (out.failed > 0) fault = out.error;
        } catch (const std::exception& e) {
            fault = std::string("exception: ") + e.what();
        } catch (...) {
            fault = "unknown exception";
        }
        // Counted for failed cycles too; completed rises only when a history record arrived.
        ++report.done;
        const CycleReport r = report_of(host);
        if (host.count("SaveDeviceHistory") > history_before) {
            ++report.completed;
            std::cout << "cycle " << cycle << " at " << time_text(dev.cycle_time) << ": " << r.reads
                      << " reads, image " << r.image_bytes << " bytes, " << r.bool_calls.size()
                      << " boolean threshold calls, " << r.batch_rules << " batch rules\n";
            for (const standin::Call* c : r.bool_calls) std::cout << "  " << c->str() << "\n";
            std::cout.flush();
            if (!output.empty()) {
                if (!writer.write(cycle, dev)) ++report.output_failures;
            } else {
                try {
                    print_headlines(fetch_object(dev));
                } catch (const std::exception& e) {
                    std::cout << "cycle " << cycle << ": published object: " << e.what()
                              << std::endl;
                }
            }
        } else {
            std::cout << "cycle " << cycle << " incomplete after " << out.delivered
                      << " completed reads: " << (fault.empty() ? "no reply" : fault) << std::endl;
        }
        // Must come after the report is printed, since the boolean calls shown there are pointers
        // into this journal.
        journal.take(host);
        // Closing a lost line before the writes below makes them wait instead of failing on it.
        line.check();

        // The writes fall due when this cycle ends, whether or not it completed. If the run stops
        // earlier, they stay not due and not_done reports them as not sent.
        if (cycle == o.write_after) {
            for (WriteOutcome& w : report.writes) w.due = true;
            make_due_writes(dev, line, o.writes, report.writes);
            journal.take(host);
        }
        // No interval is waited out after the last cycle. A write still waiting for a lost line at
        // this point stays unmade and is reported with the reason "line lost".
        if (o.cycles != 0 && cycle == o.cycles) break;
        // While the line is gone, the pace of its reopening replaces the interval.
        if (!line.lost() && !wait_or_stop(o.interval_ms)) break;
    }
    return report;
}

// Each shortfall becomes one part, and the parts are joined with "; ". Relies on r.writes having
// an entry for each requested write.
std::string not_done(const Options& o, const std::string& output, const RunReport& r) {
    std::vector<std::string> parts;
    if (o.cycles != 0 && r.completed < o.cycles) {
        parts.push_back(std::to_string(r.completed) + " of " + std::to_string(o.cycles) +
                        " cycles completed");
    }
    // A run without a limit has no target to miss, so one completed cycle is enough.
    if (o.cycles == 0 && r.completed == 0) parts.push_back("stopped before any cycle completed");
    for (std::size_t i = 0; i < o.writes.size(); ++i) {
        const WriteOutcome& w = r.writes[i];
        const std::string head = write_head(o.writes[i]);
        if (!w.due) {
            parts.push_back(head + " not sent (due after cycle " + std::to_string(o.write_after) +
                            ")");
        } else if (!w.confirmed) {
            parts.push_back(head + " not confirmed (" + w.reason + ")");
        }
    }
    if (r.output_failures > 0) {
        // Measured against completed cycles, as an object is written only for those: 2 failures in
        // 5 give "not written after 2 of 5 completed cycles".
        parts.push_back("output " + output + " not written after " +
                        std::to_string(r.output_failures) + " of " + std::to_string(r.completed) +
                        " completed cycles");
    }
    std::string text;
    for (const std::string& p : parts) text += (text.empty() ? "" : "; ") + p;
    return text;
}

}  // namespace kestrune_host
