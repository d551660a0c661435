// The files kestrune-host reads and writes: the settings and alarm levels it
// hands the device, the journal of host calls, the published object.
#pragma once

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

// Readers of path see either the old or the new text, never a part.
void write_file_atomically(const std::string& path, const std::string& text);

}  // namespace kestrune_host
