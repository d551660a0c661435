/*
 * Reads the JSON input files with checks on size and content, keeps the journal of host calls, and
 * replaces the output file in one step. Problems found before polling are thrown as Failure, which
 * ends the program, while write_file_atomically throws std::runtime_error, which the poll loop
 * catches and survives. check_output and write_file_atomically build their temporary file through
 * the same helpers, so the early check tries the very name and folder the later writes use.
 */
#include "standin/program/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <json/reader.h>

namespace kestrune_host {
namespace {

// The shift by 20 turns bytes into MiB: 4194304 gives 4.
std::string too_long(const std::string& what, const std::string& path) {
    return what + " " + path + " is longer than " + std::to_string(kMaxInputFileBytes) +
           " bytes (" + std::to_string(kMaxInputFileBytes >> 20) +
           " MiB), the most kestrune-host reads";
}

// The whole file, through the system calls themselves, so that every
// failure comes with the errno of the call that failed.
std::string read_whole_file(const std::string& what, const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Failure{"cannot read " + what + " " + path + ": " + std::strerror(errno)};
    struct stat st {};
    // A directory can be opened for reading and would fail later with a less clear message. If
    // fstat fails, st stays zeroed, both type tests are false, and the read loop decides.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        throw Failure{what + " " + path + " is a directory, not a file"};
    }
    // Refuses a large regular file before any of it is read.
    if (S_ISREG(st.st_mode) && static_cast<unsigned long long>(st.st_size) > kMaxInputFileBytes) {
        close(fd);
        throw Failure{too_long(what, path)};
    }
    // Whatever the size said: a pipe or a device has none, and a file may grow.
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        // A signal interrupted the call before it read anything; the read is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Kept before close, which may overwrite errno.
            const int e = errno;
            close(fd);
            throw Failure{"cannot read " + what + " " + path + ": " + std::strerror(e)};
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // A file of exactly the limit is accepted. Memory use stays bounded, as the text passes
        // the limit by at most one buffer of 65536 bytes.
        if (text.size() > kMaxInputFileBytes) {
            close(fd);
            throw Failure{too_long(what, path)};
        }
    }
    close(fd);
    return text;
}

// Takes the line ends off the parser's error text, so that the message does not end in blank
// lines.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace

Json::Value read_json_object(const std::string& what, const std::string& path) {
    const std::string text = read_whole_file(what, path);
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
        throw Failure{what + " " + path + " is empty; it must hold a JSON object"};
    }
    Json::CharReaderBuilder builder;
    Json::Value root;
    std::string errors;
    std::istringstream is(text);
    if (!Json::parseFromStream(builder, is, &root, &errors)) {
        throw Failure{what + " " + path + " is not JSON: " + trimmed(errors)};
    }
    // An array or a bare number is valid JSON too, but has no named members.
    if (!root.isObject()) throw Failure{what + " " + path + " does not hold a JSON object"};
    return root;
}

void read_alarm_levels(const std::string& path, std::map<std::string, int>& levels,
                       std::map<std::string, float>& values) {
    const std::string what = "alarm levels file";
    const Json::Value root = read_json_object(what, path);
    // Entries are gathered here first, so a bad one throws before the caller's maps have changed
    // at all.
    std::map<std::string, int> new_levels;
    std::map<std::string, float> new_values;
    for (const std::string& id : root.getMemberNames()) {
        const Json::Value& entry = root[id];
        const std::string where = what + " " + path + ", alarm \"" + id + "\": ";
        if (!entry.isObject()) throw Failure{where + "wants {\"level\": integer, \"value\": number}"};
        // A missing member reads as null, which fails the type checks below and gets the same
        // message as a wrong type.
        const Json::Value& level = entry["level"];
        const Json::Value& value = entry["value"];
        if (!level.isInt()) {
            throw Failure{where + "\"level\" must be an integer in -2147483648..2147483647"};
        }
        if (!value.isNumeric()) throw Failure{where + "\"value\" must be a number"};
        const double v = value.asDouble();
        // Checked before the cast, as converting a double beyond the float range is undefined.
        // 1e39 is refused, the largest float being about 3.4e38.
        if (std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max())) {
            throw Failure{where + "\"value\" is beyond the range of a 32-bit float"};
        }
        new_levels[id] = level.asInt();
        new_values[id] = static_cast<float>(v);
    }
    // Ids already in the caller's maps are overwritten, and those the file does not name stay.
    for (const auto& [id, level] : new_levels) levels[id] = level;
    for (const auto& [id, value] : new_values) values[id] = value;
}

namespace {

// Two digits for each byte, high half first: 10 becomes "0a".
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

}  // namespace

Journal::Journal(const std::string& path) {
    if (path.empty()) return;
    // Cleared so that an error left by some earlier call is not shown as the reason.
    errno = 0;
    file_.open(path, std::ios::binary | std::ios::trunc);
    if (!file_) {
        // The stream does not promise an errno; show one only when it is set.
        const int e = errno;
        throw Failure{"cannot write journal " + path + (e != 0 ? ": " + std::string(std::strerror(e)) : "")};
    }
}

void Journal::take(standin::DeviceRecord& host) {
    if (file_.is_open()) {
        for (const standin::Call& c : host.journal) {
            file_ << c.str();
            if (!c.bytes.empty()) file_ << ' ' << hex(c.bytes);
            file_ << '\n';
        }
        // Flushed on each call, so the file can be followed during a run and keeps what was taken
        // if the program dies.
        file_.flush();
    }
    // Done even without a journal file. Pointers to the calls are invalid from here on.
    host.journal.clear();
}

namespace {

// The name is next to the target, which keeps both on one file system as rename requires, and the
// process id keeps two running programs apart.
std::string temp_name(const std::string& path) { return path + ".tmp." + std::to_string(getpid()); }

// A new file of this process's own: a name left by an earlier run, or put
// there as a link to some other file, is replaced, never written through.
int create_temp(const std::string& temp) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd =
            open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        // The first attempt may find the name taken, which leads to its removal and a second
        // attempt. Any other error, or a second collision, is returned with errno still set for
        // the caller.
        if (fd >= 0 || errno != EEXIST || attempt > 0) return fd;
        if (unlink(temp.c_str()) != 0) return -1;
    }
    return -1;
}

}  // namespace

void write_file_atomically(const std::string& path, const std::string& text) {
    const std::string temp = temp_name(path);
    // errno is saved first because close and unlink may change it. An fd of -1 means there is
    // nothing left to close.
    auto failed = [&](const std::string& doing, int fd) {
        const int e = errno;
        if (fd >= 0) close(fd);
        unlink(temp.c_str());
        return std::runtime_error(doing + ": " + std::strerror(e));
    };
    const int fd = create_temp(temp);
    if (fd < 0) throw failed("cannot create " + temp, -1);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw failed("cannot write " + temp, fd);
        // write may take fewer bytes than offered, so the loop goes on from where it stopped.
        done += static_cast<std::size_t>(n);
    }
    // An error held back from earlier writes can surface here, so it is checked before the old
    // file is replaced. The descriptor must not be closed twice, hence -1.
    if (close(fd) != 0) throw failed("cannot write " + temp, -1);
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        throw failed("cannot replace " + path, -1);
    }
}

void check_output(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        throw Failure{"output " + path + " is a directory, not a file"};
    }
    const std::string temp = temp_name(path);
    // Creating and removing a temporary file proves that the folder takes one, without touching an
    // existing output.
    const int fd = create_temp(temp);
    if (fd < 0) {
        throw Failure{"cannot write output " + path + ": " + std::strerror(errno)};
    }
    close(fd);
    unlink(temp.c_str());
}

}  // namespace kestrune_host
