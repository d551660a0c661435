// Runs the benchmarks, then prints each one beside its floor.
//
// The driver writes its diagnostic lines to standard output ("rvSize is ...",
// the control-code line), flushed, and a terminal would dominate the time.
// So before anything runs, fd 1 is moved to /dev/null with dup2: the driver
// still formats and writes every line, as it does into a host's log, but
// the write is cheap. The reports go to a copy of the original fd 1.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/fixtures.h"
#include "bench/heap_count.h"

namespace {

// A stream buffer that writes to a file descriptor, used to send the reports to the copy of the
// original stdout. It borrows the descriptor and does not close it; whatever is still buffered is
// written on destruction.
class FdBuf : public std::streambuf {
public:
    explicit FdBuf(int fd) : fd_(fd) { setp(buf_, buf_ + sizeof buf_); }
    ~FdBuf() override { sync(); }

protected:
    // Called when the buffer is full. It is emptied first, and then the character that did not fit
    // is stored. An eof argument is just a request to flush, and not_eof turns it into a success
    // value.
    int overflow(int c) override {
        if (sync() != 0) return traits_type::eof();
        if (c != traits_type::eof()) {
            *pptr() = static_cast<char>(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override {
        const char* p = pbase();
        while (p < pptr()) {
            // A write may take fewer bytes than offered: if 1,000 of 4,096 go out, the loop
            // continues with the remaining 3,096. The buffer is reset only once everything is
            // written.
            const ssize_t n = ::write(fd_, p, static_cast<std::size_t>(pptr() - p));
            if (n <= 0) return -1;
            p += n;
        }
        setp(buf_, buf_ + sizeof buf_);
        return 0;
    }

private:
    int fd_;
    char buf_[4096];
};

// What the summary keeps of one benchmark. Its time is in nanoseconds whatever unit the benchmark
// reports in.
struct Result {
    double ns = 0;  // real time per iteration
    std::map<std::string, double> counters;
};

// Passes runs on to the console table and also keeps one result per benchmark name for the
// summary. In quiet mode the tables are left out, but results and failures are still collected.
class Collector : public benchmark::ConsoleReporter {
public:
    explicit Collector(bool quiet) : benchmark::ConsoleReporter(OO_Tabular), quiet_(quiet) {}

    // Must be true even when quiet, because the library runs no benchmarks if the reporter returns
    // false here.
    bool ReportContext(const Context& context) override {
        return quiet_ ? true : ConsoleReporter::ReportContext(context);
    }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            // A failed run leaves no result, so its rows drop out of the summary; the flag turns
            // into exit code 1.
            if (r.error_occurred) {
                failed = true;
                GetErrorStream() << "FAILED " << r.benchmark_name() << ": " << r.error_message
                                 << "\n";
                continue;
            }
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            // With repetitions, the library also reports aggregates such as mean and deviation.
            // Only the median is of use here.
            if (r.run_type == Run::RT_Aggregate && !median) continue;
            // Keyed without the "manual_time" part of the name.
            benchmark::BenchmarkName key = r.run_name;
            // Leaves a name such as GenJsonData, which the summary looks up. Single runs and their
            // median share this key.
            key.time_type.clear();
            const std::string name = key.str();
            // Once a median is stored, single runs no longer replace it. Without one, the last
            // single run stands.
            if (!median && medians_.count(name) != 0) continue;
            if (median) medians_[name] = true;
            Result& out = results[name];
            // The library gives the time in the benchmark's own unit, so 250 microseconds become
            // 250,000 ns.
            out.ns = r.GetAdjustedRealTime() * to_ns(r.time_unit);
            out.counters.clear();
            for (const auto& c : r.counters) out.counters[c.first] = c.second.value;
        }
        if (!quiet_) ConsoleReporter::ReportRuns(runs);
    }

    std::map<std::string, Result> results;
    bool failed = false;

private:
    static double to_ns(benchmark::TimeUnit u) {
        switch (u) {
        case benchmark::kSecond:
            return 1e9;
        case benchmark::kMillisecond:
            return 1e6;
        case benchmark::kMicrosecond:
            return 1e3;
        default:
            return 1;
        }
    }
    bool quiet_;
    // Names whose stored result is a median; the presence of the key is what counts.
    std::map<std::string, bool> medians_;
};

// Takes nanoseconds: 12,345 becomes 12.3 us.
std::string micros(double ns) {
    std::ostringstream s;
    s << std::fixed << std::setprecision(1) << ns / 1000.0 << " us";
    return s.str();
}

std::string number(double v, int precision = 0) {
    std::ostringstream s;
    s << std::fixed << std::setprecision(precision) << v;
    return s.str();
}

// One line of the printed table, with all figures already turned into text.
struct Row {
    std::string what, value, floor, ratio, target, verdict;
};

// Null when the filter left the benchmark out or it failed. The summary skips such rows instead of
// printing empty ones.
const Result* find(const Collector& c, const std::string& name) {
    const auto it = c.results.find(name);
    return it == c.results.end() ? nullptr : &it->second;
}

// Returns -1 for a missing benchmark or counter. The test for host calls in summary relies on
// this, since only one of the pairs has that counter.
double counter(const Result* r, const char* name) {
    if (r == nullptr) return -1;
    const auto it = r->counters.find(name);
    return it == r->counters.end() ? -1 : it->second;
}

std::vector<Row> summary(const Collector& c) {
    std::vector<Row> rows;
    const auto verdict = [](bool met) { return std::string(met ? "met" : "MISSED"); };

    struct TimePair {
        const char* what;
        const char* bench;
        const char* floor;  // what the floor counter measured
        double target;
    };
    // The second column must match the collector's keys exactly, or the row silently disappears.
    // The last column is the largest allowed ratio of measured time to floor.
    const TimePair pairs[] = {
        {"GenJsonData rebuild",       "GenJsonData",       "the same writes, jsoncpp alone", 1.3},
        {"RunCheckThreshold, mode 1", "RunCheckThreshold", "names, lookups, bits alone",     1.2},
        {"code 801",                  "Code801",           "FastWriter::write alone",        1.1},
    };
    for (const TimePair& p : pairs) {
        const Result* b = find(c, p.bench);
        if (b == nullptr) continue;
        const double floor_ns = counter(b, "floor_ns");
        const double ratio = b->ns / floor_ns;
        rows.push_back({p.what, micros(b->ns), micros(floor_ns) + " (" + p.floor + ")",
                        number(ratio, 2), "<= " + number(p.target, 1), verdict(ratio <= p.target)});
        // The stand-in's counting is not the driver's: the walk once more,
        // net of the same host calls made alone.
        const double host_ns = counter(b, "host_calls_ns");
        if (host_ns > 0) {
            // With a walk of 500 us, host calls of 300 and a floor of 180, the net time is 200 us
            // and the ratio 1.11, within a target of 1.2.
            const double net = b->ns - host_ns;
            rows.push_back({"RunCheckThreshold, net of " + micros(host_ns) + " host calls",
                            micros(net), micros(floor_ns) + " (" + p.floor + ")",
                            number(net / floor_ns, 2), "<= " + number(p.target, 1),
                            verdict(net / floor_ns <= p.target)});
        }
    }

    const double line_ns = bench::line_seconds_per_cycle() * 1e9;
    for (const char* mode : {"1", "3", "5"}) {
        const std::string name = std::string("RoundDone/mode:") + mode;
        const Result* b = find(c, name);
        if (b == nullptr) continue;
        // The driver's work as a percentage of the time the line needs for one cycle. If the line
        // takes 10 s, the limit of 0.1 % is 10 ms.
        const double share = 100.0 * b->ns / line_ns;
        rows.push_back({std::string("RoundDone, mode ") + mode, micros(b->ns),
                        number(line_ns / 1e6, 0) + " ms (line time)", number(share, 4) + " %",
                        "< 0.1 %", verdict(share < 0.1)});
    }

    // Linear in the text size: the time per byte must not grow with it.
    const Result* small = nullptr;
    const Result* large = nullptr;
    std::string small_name, large_name;
    for (const auto& r : c.results) {
        // True only for names that begin with the prefix, which picks out the code 310 runs at all
        // their sizes.
        if (r.first.rfind("Code310/", 0) != 0) continue;
        const double bytes = counter(&r.second, "text_bytes");
        // The ends are chosen by text size, not by the order of names in the map. If the filter
        // left just one size, both point to the same result and no row is made.
        if (small == nullptr || bytes < counter(small, "text_bytes"))
            small = &r.second, small_name = r.first;
        if (large == nullptr || bytes > counter(large, "text_bytes"))
            large = &r.second, large_name = r.first;
    }
    if (small != nullptr && large != nullptr && small != large) {
        const double per_small = small->ns / counter(small, "text_bytes");
        const double per_large = large->ns / counter(large, "text_bytes");
        // Stays near 1 if the time is linear in the size. Quadratic work would give about 4
        // between 100 KB and 400 KB.
        const double growth = per_large / per_small;
        rows.push_back(
            {"code 310, " + number(counter(large, "text_bytes") / 1024.0) + " KB of comments",
             micros(large->ns), micros(small->ns) + " (" + small_name + ")",
             number(growth, 2) + " per byte", "<= 1.3 (linear)", verdict(growth <= 1.3)});
    }

    const Result* gen = find(c, "GenJsonData");
    if (gen != nullptr) {
        const double dev_heap = counter(gen, "device_heap");
        const double obj_heap = counter(gen, "object_heap");
        // Compares everything the device holds with the published object alone, so 1.1 leaves a
        // tenth of the object's size for the rest.
        const double ratio = dev_heap / obj_heap;
        rows.push_back({"heap held by one device after its first rebuild",
                        number(dev_heap / 1024.0, 1) + " KB",
                        number(obj_heap / 1024.0, 1) + " KB (floor object)", number(ratio, 3),
                        "<= 1.1", verdict(ratio <= 1.1)});
        const double first = counter(gen, "first_device_heap");
        rows.push_back({"heap of the first device in a process, the same",
                        number(first / 1024.0, 1) + " KB",
                        number(obj_heap / 1024.0, 1) + " KB (floor object)",
                        number(first / obj_heap, 3), "<= 1.1", verdict(first / obj_heap <= 1.1)});
        const double news = counter(gen, "news"), mallocs = counter(gen, "mallocs");
        const double fnews = counter(gen, "floor_news"), fmallocs = counter(gen, "floor_mallocs");
        // The verdict looks at each kind by itself, while the extra column shows their sum. Two
        // more news and two fewer mallocs print 0 extra and still miss the target.
        rows.push_back({"allocations in one rebuild (new + malloc)",
                        number(news) + " + " + number(mallocs),
                        number(fnews) + " + " + number(fmallocs) + " (floor writes)",
                        number(news + mallocs - fnews - fmallocs) + " extra", "0 extra",
                        verdict(news <= fnews && mallocs <= fmallocs)});
    }
    // These rows are for information only and carry no target.
    for (const char* mode : {"1", "3", "5"}) {
        const Result* b = find(c, std::string("RoundDone/mode:") + mode);
        if (b == nullptr) continue;
        rows.push_back({std::string("allocations in one RoundDone, mode ") + mode,
                        number(counter(b, "news")) + " + " + number(counter(b, "mallocs")), "-",
                        "-", "-", "-"});
    }
    return rows;
}

void print(std::ostream& out, const std::vector<Row>& rows) {
    const std::vector<std::string> head = {"benchmark", "measured", "floor",
                                           "ratio",     "target",   "verdict"};
    // Column widths in characters, not bytes: the texts are ASCII here.
    std::vector<std::size_t> width(head.size());
    // Widths start at the headings and grow to the longest cell, so all rows must be known before
    // the first line is printed.
    for (std::size_t i = 0; i < head.size(); ++i) width[i] = head[i].size();
    const auto cells = [](const Row& r) {
        return std::vector<std::string>{r.what, r.value, r.floor, r.ratio, r.target, r.verdict};
    };
    for (const Row& r : rows) {
        const auto v = cells(r);
        for (std::size_t i = 0; i < v.size(); ++i) width[i] = std::max(width[i], v[i].size());
    }
    // Pads each cell on the right to its column's width. The bars and dashes make the output a
    // Markdown table.
    const auto line = [&](const std::vector<std::string>& v) {
        out << "|";
        for (std::size_t i = 0; i < v.size(); ++i) {
            out << " " << v[i] << std::string(width[i] - v[i].size(), ' ') << " |";
        }
        out << "\n";
    };
    line(head);
    std::vector<std::string> rule;
    for (std::size_t w : width) rule.push_back(std::string(w, '-'));
    line(rule);
    for (const Row& r : rows) line(cells(r));
}

}  // namespace

// Exit code 0 means the benchmarks ran without an error, 1 that one failed or none matched, and 2
// that the setup or the arguments were wrong.
int main(int argc, char** argv) {
    // Our own flag, taken out before the library sees the rest.
    bool summary_only = false;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--summary_only") == 0) {
            summary_only = true;
        } else {
            args.push_back(argv[i]);
        }
    }
    // Initialize takes out the flags it knows and lowers n, so what is left afterwards is
    // unrecognized.
    int n = static_cast<int>(args.size());

    // Text still buffered for stdout has to leave now, or it would end up in /dev/null after the
    // switch.
    std::fflush(stdout);
    // The copy must be made before dup2 replaces fd 1, as it is then the only way back to the
    // original output.
    const int report_fd = ::dup(STDOUT_FILENO);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    if (report_fd < 0 || null_fd < 0 || ::dup2(null_fd, STDOUT_FILENO) < 0) {
        std::perror("bench: moving stdout to /dev/null");
        return 2;
    }
    ::close(null_fd);
    // Declared before the stream that uses it, so it is destroyed after it and can write out what
    // remains.
    FdBuf report_buf(report_fd);
    std::ostream report(&report_buf);

    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 2;

    // Every heap figure rests on the counters seeing this process's calls.
    const heap::Counts probe = heap::during([] {
        auto block = std::make_unique<char[]>(1000);
        void* raw = std::malloc(100);
        // Keeps the compiler from removing the two unused allocations, which would make the probe
        // fail for no reason.
        benchmark::DoNotOptimize(block.get());
        benchmark::DoNotOptimize(raw);
        std::free(raw);
    });
    // One new and one malloc are expected, and no live bytes, because both blocks are released
    // inside the window.
    if (probe.news != 1 || probe.mallocs != 1 || probe.live != 0) {
        report << "bench: the heap counters do not see this process's allocations\n";
        report.flush();
        return 2;
    }
    bench::measure_first_device();
    Collector collector(summary_only);
    // Both streams have to be set, since the library's default is standard output, which now leads
    // to /dev/null.
    collector.SetOutputStream(&report);
    collector.SetErrorStream(&report);
    const std::size_t ran = benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    // A filter that matches nothing counts as a failure, so a mistyped name does not pass as a
    // good run.
    if (ran == 0) {
        report << "bench: no benchmark matched the filter\n";
        report.flush();
        return 1;
    }

    report << "\n";
    print(report, summary(collector));
    report << "line time of one poll cycle: " << number(bench::line_seconds_per_cycle(), 3)
           << " s (" << number(bench::line_chars_per_cycle())
           << " characters at 9600 baud, 10 bits each)\n";
    report.flush();
    // Only failed benchmarks change the exit code; a missed target shows in the table alone.
    return collector.failed ? 1 : 0;
}
