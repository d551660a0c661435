// The host program as a child process: its output read through pipes, its
// exit waited for, everything bounded by a deadline instead of a sleep.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace test {

// Starts a program with stdout and stderr on two pipes and collects both as text, so that a test
// can wait for words, send signals and take the exit code. Reading goes through pump, which waits
// on both pipes up to a deadline, so the text grows only while wait_for, read_for or finish runs.
// Call finish once, at the end; without it the destructor kills and reaps the child. The helpers
// below provide a scratch directory and cut the journal a program wrote into poll cycles.
class HostProcess {
public:
    using Clock = std::chrono::steady_clock;

    // The host program by default; another program when given.
    explicit HostProcess(const std::vector<std::string>& args,
                         const std::string& program = KESTRUNE_HOST_PATH) {
        int out[2];
        int err[2];
        // Close-on-exec removes the child's original pipe ends at execv, while its copies on 1 and
        // 2 stay open. A write end left open in some other child would hold back the end of
        // output.
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        std::vector<std::string> argv_text{program};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers lead into argv_text, so it must not change or go away before execv.
        for (std::string& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            execv(argv[0], argv.data());
            // Reached only if execv failed; finish then returns 127. _exit skips the exit handlers
            // and buffered output inherited from the test process.
            _exit(127);
        }
        // The parent has to give up its write ends, or the pipes would not report end of output
        // when the child exits.
        close(out[1]);
        close(err[1]);
        out_fd_ = out[0];
        err_fd_ = err[0];
        if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
    }

    ~HostProcess() {
        // Covers a test that left early on a failed assertion. The check on pid_ matters because
        // kill with -1 addresses every process it may signal.
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_fd_ >= 0) close(out_fd_);
        if (err_fd_ >= 0) close(err_fd_);
    }

    // Reads output until stdout holds text (at or after from); false on
    // timeout or end of output.
    bool wait_for(const std::string& text, std::chrono::seconds limit, std::size_t from = 0) {
        const auto deadline = Clock::now() + limit;
        // Searches the collected text, not the latest piece, so words split over two reads are
        // found and words already read count at once. Pass from to skip earlier matches.
        while (out_.find(text, from) == std::string::npos) {
            if (!pump(deadline)) return out_.find(text, from) != std::string::npos;
        }
        return true;
    }

    // Reads whatever output comes for this long; false when it ended.
    bool read_for(std::chrono::milliseconds span) {
        const auto deadline = Clock::now() + span;
        while (pump(deadline)) {
        }
        // Only stdout decides: the result stays true if stderr alone has closed.
        return out_fd_ >= 0;
    }

    pid_t pid() const { return pid_; }

    // Needs a started child that finish has not reaped; afterwards its number may belong to
    // another process.
    void send(int sig) { kill(pid_, sig); }

    // Reads everything up to the end of output, then the exit status; a
    // child that outlives the limit is killed and the test fails.
    int finish(std::chrono::seconds limit) {
        const auto deadline = Clock::now() + limit;
        while (pump(deadline)) {
        }
        // A pipe still open here means the end of output was not reached in time.
        if (out_fd_ >= 0 || err_fd_ >= 0) {
            ADD_FAILURE() << "host program still running after " << limit.count() << " s";
            kill(pid_, SIGKILL);
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        // A child killed above ends up here as well, so it gives two failures and -1.
        if (!WIFEXITED(status)) {
            ADD_FAILURE() << "host program did not exit normally (status " << status << ")";
            return -1;
        }
        return WEXITSTATUS(status);
    }

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    // One read from whichever pipe is ready; false when both are closed or
    // the deadline passed.
    bool pump(Clock::time_point deadline) {
        if (out_fd_ < 0 && err_fd_ < 0) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Less than a whole millisecond rounds down to 0 and counts as expired. A negative timeout
        // must not reach poll, which would then wait without limit.
        if (left.count() <= 0) return false;
        struct pollfd p[2] = {
            {out_fd_, POLLIN, 0},
            {err_fd_, POLLIN, 0},
        };
        const int r = poll(p, 2, static_cast<int>(left.count()));
        // An interrupted wait is no end: the caller comes back and the remaining time is computed
        // anew.
        if (r < 0 && errno == EINTR) return true;
        if (r <= 0) return false;
        read_from(p[0], out_fd_, out_);
        read_from(p[1], err_fd_, err_);
        return true;
    }

    static void read_from(const pollfd& p, int& fd, std::string& into) {
        // poll skips a negative descriptor and leaves its revents at 0, so a closed pipe can keep
        // its place in the array. A hang-up without data also gets past this check, and the read
        // then returns 0.
        if (fd < 0 || p.revents == 0) return;
        char buf[65536];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<std::size_t>(n));
        } else {
            close(fd);
            // Sets the member itself through the reference, which is how pump and finish learn
            // that this pipe has ended.
            fd = -1;
        }
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
};

// A fresh directory per test, removed afterwards.
class TempDir {
public:
    TempDir() {
        std::string templ =
            (std::filesystem::temp_directory_path() / "kestrune-host-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in templ, so the path is taken from it
        // afterwards.
        if (mkdtemp(templ.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        path_ = templ;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code form reports failure without throwing, as a destructor needs.
        std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    std::string write(const std::string& name, const std::string& text) const {
        const std::filesystem::path p = path_ / name;
        // Lets name contain subdirectories.
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }
    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// A file that cannot be opened gives an empty string, and so a journal without cycles.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The journal the host program writes, cut into poll cycles: each part
// starts with the line of a RefreshStatus.
struct JournalCycle {
    std::vector<std::string> lines;
    // Stays empty for a cycle that saved no history.
    std::vector<std::vector<unsigned char>> history;  // SaveDeviceHistory images
    std::vector<std::string> reads;                   // "60, 1", ...
};

inline std::vector<unsigned char> from_hex(const std::string& hex) {
    std::vector<unsigned char> out;
    // Two digits make a byte: "0aff" gives 10 and 255. A single digit left at the end is dropped.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline std::vector<JournalCycle> journal_cycles(const std::string& path) {
    std::vector<JournalCycle> cycles;
    for (const std::string& line : lines_of(read_file(path))) {
        if (line == "TevSPDevice::RefreshStatus()") cycles.emplace_back();
        // Lines before the first RefreshStatus belong to no cycle and are skipped.
        if (cycles.empty()) continue;
        JournalCycle& c = cycles.back();
        c.lines.push_back(line);
        const std::string read_head = "modbus_read_registers(";
        if (line.rfind(read_head, 0) == 0) {
            // Cuts off the head and the closing parenthesis, so "modbus_read_registers(60, 1)"
            // leaves "60, 1".
            c.reads.push_back(line.substr(read_head.size(), line.size() - read_head.size() - 1));
        }
        const std::string history_head = "SaveDeviceHistory(2801) ";
        if (line.rfind("SaveDeviceHistory(", 0) == 0) {
            // A record of another length than 2801 is kept as an empty image, so the call is still
            // counted.
            c.history.push_back(line.rfind(history_head, 0) == 0
                                    ? from_hex(line.substr(history_head.size()))
                                    : std::vector<unsigned char>());
        }
    }
    return cycles;
}

}  // namespace test
