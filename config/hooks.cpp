// End-of-cycle threshold hooks of modes 1, 3 and 5. RoundDone runs them with
// json_mutex held, right after the published object was brought up to date.
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <sstream>

#include <json/writer.h>

#include "device/kestrune_5.h"

namespace {

// The threshold check takes the signal id with its fourth and ninth
// characters replaced. A shorter id is patched as far as it reaches, never
// written past its end.
std::string patched_signal_id(const std::string& id) {
    std::string patched = id;
    if (patched.size() > 3) patched[3] = '6';
    if (patched.size() > 8) patched[8] = '1';
    return patched;
}

// Members that asFloat converts without throwing. Nulls, alarm texts,
// "AlertArray" and the update time are no analog values and are passed over:
// letting the conversion throw would cost every later cycle its history.
bool holds_number(const Json::Value& v) {
    switch (v.type()) {
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
    case Json::booleanValue:
        return true;
    default:
        return false;
    }
}

// The text lexical_cast gives a float ("%.9g" of the widened value, "nan",
// "-nan", "inf", "-inf"), without the stream it sets up for every value.
std::string value_text(float v) {
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%.9g", static_cast<double>(v));
    return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace

template <class Record, class Protocol, int DataType>
void UniDataDevice<Record, Protocol, DataType>::CheckAnalogThresholds() {
    for (const auto& [data_name, signal] : ai_map) {
        const std::string& signal_id = signal.first;
        const std::string& signal_name = signal.second;
        const std::string patched_id = patched_signal_id(signal_id);

        // Inserting access: an absent name stays behind as a null member.
        Json::Value& member = json_data[data_name];
        if (!holds_number(member)) continue;

        this->TevVDevice::CheckThreshold(patched_id, signal_name, member.asFloat(), 1);
        CheckAOReport(patched_id, signal_id, member.asFloat());
    }
}

template <class Record, class Protocol, int DataType>
bool UniDataDevice<Record, Protocol, DataType>::CheckAOReport(const std::string& fallback_id,
                                                              const std::string& id, float value) {
    auto it = this->ao_settings.find(id);
    if (it == this->ao_settings.end()) {
        const auto fallback = this->ao_settings.find(fallback_id);
        if (fallback == this->ao_settings.end()) return false;
        // A copy, so later changes under the fallback id do not reach it.
        it = this->ao_settings.emplace(id, fallback->second).first;
    }
    TevVDevice::BAOSetting& s = it->second;

    // All in single precision, as the settings are stored.
    bool due = false;
    if (s.abs_on) {
        const float above = s.last_value + s.abs_delta;
        const float below = s.last_value - s.abs_delta;
        due = due || value > above || value < below;
    }
    if (s.pct_on) {
        const float above = s.last_value * (s.pct + 100.0f) / 100.0f;
        const float below = s.last_value * (100.0f - s.pct) / 100.0f;
        due = due || value > above || value < below;
    }
    if (s.time_on) {
        // Present-day times are held only to 128 s in a float.
        const float now = static_cast<float>(static_cast<long long>(std::time(nullptr)));
        const float next = static_cast<float>(s.last_time) + s.period * 60.0f;
        due = due || now > next;
    }
    if (!due) return false;

    s.last_value = value;
    s.last_time = static_cast<uint32_t>(std::time(nullptr));
    this->TevVDevice::CheckAOReport(id, value);
    return true;
}

template <class Record, class Protocol, int DataType>
void UniDataDevice<Record, Protocol, DataType>::CheckComparisonRules() {
    // One writer for all rules: the stream operator makes a writer and its
    // settings object for every value it writes, with dozens of allocations,
    // to write the same text.
    const Json::StreamWriterBuilder builder;
    const std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
    std::ostringstream value_out;
    for (const auto& [rule, text] : alarm_map) {
        const std::string data_name = rule.substr(0, rule.find('_'));
        const std::size_t comma = text.find(',');
        const std::string alarm_id = text.substr(0, comma);
        const std::string word = comma == std::string::npos ? text : text.substr(comma + 1);

        // Inserting lookups throughout: absent ids and names are added.
        const int level = this->alarm_level_map[alarm_id];
        Json::Value& member = json_data[data_name];
        const float threshold = this->alarm_value_map[alarm_id];
        value_out.str(std::string());
        writer->write(member, &value_out);
        const std::string value = value_out.str();
        std::cout << "dataName:" << data_name << " alarmId:" << alarm_id << " alarmComp:" << word
                  << " level:" << level << " realvalue:" << value << " vs " << threshold
                  << std::endl;
        if (level == 0) continue;

        const std::string message = alarm_code_map[alarm_id] + value;

        // Json::Value's own ordering: a member of another type than real is
        // ordered by its type alone.
        const Json::Value limit(static_cast<double>(threshold));
        bool result;
        if (word == "upper") {
            result = member > limit;
        } else if (word == "lower") {
            result = member < limit;
        } else if (word == "equal") {
            result = member == limit;
        } else if (word == "notequal") {
            result = member != limit;
        } else {
            continue;
        }
        this->TevVDevice::CheckThresholdBool(level, alarm_id, alarm_id, alarm_name_map[alarm_id],
                                             message, result, 1);
    }
}

template <class Record, class Protocol, int DataType>
void UniDataDevice<Record, Protocol, DataType>::CheckSignalThresholdMap(LimitMap& limits,
                                                                        bool upper) {
    const Json::Value& data = json_data;
    for (auto& [data_name, entry] : limits) {
        // One lookup for the member test and the access.
        const Json::Value* const member =
            data.find(data_name.data(), data_name.data() + data_name.size());
        if (member == nullptr || !member->isNumeric()) continue;
        const float v = member->asFloat();

        const float limit = std::get<kLimit>(entry);
        const float recover = std::get<kRecoverLimit>(entry);
        bool& active = std::get<kActive>(entry);
        // One transition at most per cycle; a NaN on either side never
        // compares true, so it neither raises nor clears.
        if (!active) {
            active = upper ? v >= limit : v <= limit;
        } else if (upper ? v <= recover : v >= recover) {
            active = false;
        }

        const std::string text = value_text(v);
        std::string message;
        if (active) {
            message = "当前值" + text + (upper ? "高于阈值:" : "低于阈值:") + value_text(limit);
        }
        this->TevVDevice::CheckThresholdBool(std::get<kLevel>(entry), data_name,
                                             std::get<kAlarmCode>(entry), text, message, active, 1);
    }
}

template void kestrune_5_base::CheckAnalogThresholds();
template void kestrune_5_base::CheckComparisonRules();
template bool kestrune_5_base::CheckAOReport(const std::string&, const std::string&, float);
template void kestrune_5_base::CheckSignalThresholdMap(LimitMap&, bool);
