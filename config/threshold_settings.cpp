// Threshold settings: the comparison alarms of mode 3 and the limit tables
// of mode 5, from "thresholdSetting".
#include <iostream>
#include <string>

#include <json/value.h>

#include "config/number_text.h"
#include "device/kestrune_5.h"

namespace {

using kestrune_5_config::atof_text;
using kestrune_5_config::atoi_text;

// One limit group of a mode-5 member; an incomplete group leaves the map as
// it was.
void ReadThresholdLimit(const Json::Value& member, const std::string& data_name,
                        const std::string& id, const char* value_key, const char* recover_key,
                        const char* level_key, const char* suffix, LimitMap& limits) {
    // A const lookup of an absent key yields null, so a member may carry some limit groups and
    // lack others. asString also converts JSON numbers, so both numbers and strings are accepted.
    if (member[value_key].isNull() || member[recover_key].isNull() || member[level_key].isNull()) {
        return;
    }
    const std::string value = member[value_key].asString();
    if (value.empty()) return;
    const std::string recover = member[recover_key].asString();
    if (recover.empty()) return;
    const std::string level = member[level_key].asString();
    if (level.empty()) return;

    // Assignment replaces an earlier entry, so within one map the last member with a given
    // SignalName wins. The active flag starts false. With id "12" and suffix "001" the alarm code
    // becomes "12001".
    limits[data_name] =
        LimitEntry(id + suffix, atof_text(value), atof_text(recover), false, atoi_text(level));
}

// Fills alarm_name_map and alarm_code_map under the alarm id. Neither map is cleared here, so an
// id that these settings do not mention keeps the entry it had on entry to the function.
template <class Device>
void read_comparison_settings(Device& device, const Json::Value& settings) {
    std::cout << "here 1" << std::endl;
    const Json::Value& alarms = settings["thresholdSetting"];
    if (alarms.isNull()) return;
    std::cout << "here 2" << std::endl;

    for (auto it = alarms.begin(); it != alarms.end(); ++it) {
        const std::string alarm_id = it.key().asString();
        std::cout << "here " << alarm_id << std::endl;
        // Looked up by name: the settings are keyed by alarm id, and the JSON
        // library refuses an array here.
        const Json::Value& alarm = alarms[alarm_id];
        // The library refuses a lookup by field name on a string or a number, so such entries are
        // passed over before the first lookup.
        if (!alarm.isObject()) continue;

        const Json::Value& signal_name = alarm["SignalName"];
        if (!signal_name.isNull()) device.alarm_name_map[alarm_id] = signal_name.asString();

        static const char* const kCodeFields[][2] = {
            {"NMAlarmID",    " NMAlarmID is missing"   },
            {"ID",           " ID is missing"          },
            {"SignalNumber", " SignalNumber is missing"},
        };
        // Each part is closed by a semicolon even when it is absent, which keeps the positions
        // fixed: NMAlarmID "7", no ID and SignalNumber "3" give "7;;3;".
        std::string code;
        for (const auto& field : kCodeFields) {
            const Json::Value& part = alarm[field[0]];
            if (part.isNull()) {
                std::cout << device.data_id << field[1] << std::endl;
            } else {
                code += part.asString();
            }
            code += ';';
        }

        std::cout << "caddrin:" << alarm_id << ":" << code
                  << " level:" << device.alarm_level_map[alarm_id]
                  << " value:" << device.alarm_value_map[alarm_id] << std::endl;
        device.alarm_code_map[alarm_id] = code;
    }
}

// The four maps are emptied before the settings are examined, so a missing or non-object
// thresholdSetting leaves no limits at all. A reload also discards the active flags held in the
// old entries.
template <class Device>
void read_limit_settings(Device& device, const Json::Value& settings) {
    device.up_limit_map.clear();
    device.up2_limit_map.clear();
    device.low_limit_map.clear();
    device.low2_limit_map.clear();

    const Json::Value& limits = settings["thresholdSetting"];
    if (!limits.isObject()) return;

    for (const Json::Value& member : limits) {
        if (!member.isObject()) continue;
        // Both ID and SignalName are required. The member's own key plays no part: SignalName
        // becomes the map key and ID the stem of the alarm code.
        if (member["ID"].isNull()) continue;
        const std::string id = member["ID"].asString();
        if (id.empty()) continue;
        if (member["SignalName"].isNull()) continue;
        const std::string data_name = member["SignalName"].asString();
        if (data_name.empty()) continue;

        // The groups are read independently, and the suffixes keep their codes apart: ID "12"
        // yields "12001" to "12004".
        ReadThresholdLimit(member, data_name, id, "UpValue", "UpReconverValue", "UpAlarmLevel",
                           "001", device.up_limit_map);
        ReadThresholdLimit(member, data_name, id, "Up2Value", "Up2ReconverValue", "Up2AlarmLevel",
                           "002", device.up2_limit_map);
        ReadThresholdLimit(member, data_name, id, "LowValue", "LowReconverValue", "LowAlarmLevel",
                           "003", device.low_limit_map);
        ReadThresholdLimit(member, data_name, id, "Low2Value", "Low2ReconverValue",
                           "Low2AlarmLevel", "004", device.low2_limit_map);
    }
}

}  // namespace

template <class Record, class Protocol, int DataType>
void UniDataDevice<Record, Protocol, DataType>::LoadThresholdSettings(const Json::Value& settings) {
    // In other modes nothing is read and the maps stay as they were, including limits loaded
    // earlier under mode 5.
    if (b_mode_ == 3) {
        read_comparison_settings(*this, settings);
    } else if (b_mode_ == 5) {
        read_limit_settings(*this, settings);
    }
}

template void kestrune_5_base::LoadThresholdSettings(const Json::Value&);
