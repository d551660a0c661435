// Rule-file and settings fixtures, the broken ones beside the good ones, a
// scratch working directory for the rule-file search (which is relative to
// the working directory), and a named pipe to read a rule file through.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

namespace test {

// Same content in both syntaxes: the readers must leave the same maps.
constexpr char kYamlRules[] = R"(AI:
  环境温度: SIG000001,Ambient
  5组设备-SOC: abc
  5组设备-母线电压: a , b
  5组设备-母线电流: a,b,c
ALARM:
  "Y-DUX-5 1#电池-掉线故障": A7,x
  5组设备-SOC_low: A9,lower
)";

constexpr char kIniRules[] = R"(; site rules
# kept apart by section
[AI]
  环境温度 =   SIG000001,Ambient
5组设备-SOC=abc
5组设备-母线电压 = a , b
5组设备-母线电流 = a,b,c

[ALARM]
Y-DUX-5 1#电池-掉线故障 = A7,x
5组设备-SOC_low = A9,lower
)";

// YAML forms: empty values, written numbers, a repeated key, a scalar
// section.
constexpr char kYamlQuirks[] = R"(AI:
  empty_ai:
  zero_id: 007,name
  twice: first,1
  twice: second,2
ALARM:
  empty_alarm:
  "Y-DUX-5 2#电池-温度高故障": 0012
)";

constexpr char kYamlAlarmOnly[] = R"(ALARM:
  "Y-DUX-5 1#电池-掉线故障": B1
)";

constexpr char kYamlScalarSection[] = R"(AI: just text
ALARM: more text
)";

// Sections the modes 2 and 5 never read may hold anything.
constexpr char kYamlNestedAlarm[] = R"(AI:
  k1: id1,name1
ALARM:
  good: G1,x
  nested: [1, 2]
  after: G2
)";

constexpr char kYamlNestedAi[] = R"(AI:
  k1: id1,name1
  nested: {a: 1}
  after: id3,name3
)";

constexpr char kYamlSequenceSection[] = R"(ALARM:
  - one
  - two
)";

constexpr char kYamlBadSyntax[] = "AI: [unclosed\n";
constexpr char kYamlScalarDocument[] = "just a scalar\n";

constexpr char kIniDuplicateKey[] = R"([AI]
k1 = id1,name1
[ALARM]
a1 = X1
a1 = X2
)";

constexpr char kIniDuplicateSection[] = R"([ALARM]
a1 = X1
[ALARM]
a2 = X2
)";

constexpr char kIniNoEquals[] = R"([ALARM]
a1 X1
)";

constexpr char kIniNoKey[] = R"([ALARM]
= X1
)";

constexpr char kIniUnmatchedBracket[] = R"([ALARM
a1 = X1
)";

constexpr char kIniNoAlarm[] = R"([AI]
k1 = id1,name1
k2 = id2
)";

constexpr char kIniEmptyAlarm[] = R"([AI]
k1 = id1,name1
[ALARM]
; nothing configured
)";

constexpr char kIniAlarmOnly[] = R"(stray = before any section
[ALARM]
5组设备-SOC_high = A3,upper
)";

constexpr char kIniNoSection[] = R"(stray = before any section
)";

inline Json::Value parse_json(const std::string& text) {
    Json::CharReaderBuilder builder;
    Json::Value value;
    std::string errors;
    std::istringstream in(text);
    if (!Json::parseFromStream(builder, in, &value, &errors)) {
        ADD_FAILURE() << "bad JSON fixture: " << errors << "\n" << text;
    }
    return value;
}

inline Json::Value settings_with_mode(int mode) {
    Json::Value settings(Json::objectValue);
    settings["appSetting"]["b_mode"] = mode;
    return settings;
}

// The eight rule-file candidates in search order.
inline std::vector<std::string> candidates(const std::string& id, const std::string& word) {
    const std::string model = "kestrune_5";
    return {"./ini/" + id + ".yaml",
            "./ini/" + id + ".ini",
            "./ini/" + model + ".yaml",
            "./ini/" + model + ".ini",
            "./ini/" + word + "/" + id + ".yaml",
            "./ini/" + word + "/" + id + ".ini",
            "./ini/" + word + "/" + model + ".yaml",
            "./ini/" + word + "/" + model + ".ini"};
}

// Lines of a search that finds nothing.
inline std::string search_finding_nothing(const std::string& id, const std::string& word) {
    std::string out;
    for (const std::string& c : candidates(id, word)) out += "test ini/yaml:" + c + "\n";
    out += "data_id:" + id + " model:kestrune_5 b ini not found\n";
    out += "parse ini/yaml filename:\n";
    return out;
}

// What follows the rule-file search in an InitSetting output.
inline std::string after_rule_search(const std::string& out) {
    const std::string mark = "parse ini/yaml filename:";
    const std::string::size_type at = out.find(mark);
    if (at == std::string::npos) return "<no rule-file search>";
    const std::string::size_type eol = out.find('\n', at);
    return eol == std::string::npos ? std::string() : out.substr(eol + 1);
}

// Each test runs in a fresh empty working directory of its own.
class InScratchDir : public ::testing::Test {
protected:
    void SetUp() override {
        old_dir_ = std::filesystem::current_path();
        std::string pattern = (std::filesystem::temp_directory_path() / "kestrune_XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        std::filesystem::current_path(old_dir_);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // Writes a file below the working directory, making its directories.
    static void write_file(const std::string& path, const std::string& content) {
        const std::filesystem::path p(path);
        if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << content;
        ASSERT_TRUE(out.good()) << path;
    }

private:
    std::filesystem::path old_dir_;
    std::filesystem::path dir_;
};

// A named pipe made at path, with a thread that writes text into it once a
// reader opens it. With one_byte_a_read the next byte goes in only when the
// reader has taken the one before, so that every read of the reader returns
// one byte. Once finished, the writer stops; a reader that never came is
// stood in for, so the test never waits on the thread for ever.
class PipeWriter {
public:
    PipeWriter(std::string path, std::string text, bool one_byte_a_read) : path_(std::move(path)) {
        if (::mkfifo(path_.c_str(), 0600) != 0) {
            ADD_FAILURE() << "mkfifo " << path_ << ": " << std::strerror(errno);
            return;
        }
        thread_ = std::thread([this, text = std::move(text), one_byte_a_read] {
            // A reader that closes early makes a write fail, not end the test.
            sigset_t pipe_signal;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
            const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) return;
            const std::size_t step = one_byte_a_read ? 1 : text.size();
            for (std::size_t at = 0; at < text.size() && !finished_; at += step) {
                if (::write(fd, text.data() + at, std::min(step, text.size() - at)) < 0) break;
                if (one_byte_a_read) wait_until_taken(fd);
            }
            ::close(fd);
        });
    }
    ~PipeWriter() { finish(); }
    PipeWriter(const PipeWriter&) = delete;
    PipeWriter& operator=(const PipeWriter&) = delete;

    void finish() {
        if (!thread_.joinable()) return;
        finished_ = true;
        // The test's own read end lets a writer still waiting for one go on.
        const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        thread_.join();
        if (fd >= 0) ::close(fd);
    }

private:
    // Until the pipe is empty, or the reader that stopped reading is done.
    void wait_until_taken(int fd) const {
        int left = 0;
        while (!finished_ && ::ioctl(fd, FIONREAD, &left) == 0 && left > 0) {
            std::this_thread::yield();
        }
    }

    std::string path_;
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

}  // namespace test
