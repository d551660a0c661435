// The files kestrune-host reads and writes: the settings and alarm levels it
// hands the device, the journal of host calls, the published object.
#pragma once

#include <cstddef>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <json/value.h>

#include "standin/library/standin_host.h"

namespace kestrune_host {

// A failure that ends the program before polling, with the text to show.
struct Failure {
    std::string text;
};

// The most read of a settings or alarm levels file: far more than any real
// one holds, little enough that a device file or an endless pipe given by
// mistake is refused instead of filling the memory.
constexpr std::size_t kMaxInputFileBytes = 4 * 1024 * 1024;

// The JSON object held by the file at path; what names the file in messages
// ("settings file"). Throws Failure saying what is wrong with the file.
Json::Value read_json_object(const std::string& what, const std::string& path);

// The host's alarm levels and thresholds from an --alarm-levels file: alarm
// id to {"level": integer, "value": number}. Throws Failure.
void read_alarm_levels(const std::string& path, std::map<std::string, int>& levels,
                       std::map<std::string, float>& values);

class Journal {
public:
    // Empty path: nothing is written, calls are only forgotten.
    explicit Journal(const std::string& path);
    // Writes out what the device called since the last time and forgets it,
    // so that a long run does not grow.
    void take(standin::DeviceRecord& host);

private:
    std::ofstream file_;
};

// Readers of path see either the old or the new text, never a part. Throws
// std::runtime_error naming the file and the reason of the call that failed.
void write_file_atomically(const std::string& path, const std::string& text);

// Before polling: the output can be written where it is to go (its folder
// takes a new file, and it is not a directory). Throws Failure.
void check_output(const std::string& path);

}  // namespace kestrune_host
