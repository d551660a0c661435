// Generic Modbus data device: everything that does not depend on the unit
// model. The member bodies live beside their concern (device/, config/) and
// are instantiated there for the one record type this plug-in carries.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include <json/value.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "host/sp_modbus.h"

// Value of the four limit maps: alarm code, limit, recovery limit, active,
// level (fields in this order).
using LimitEntry = std::tuple<std::string, float, float, bool, int>;
using LimitMap = std::map<std::string, LimitEntry>;
enum LimitField { kAlarmCode, kLimit, kRecoverLimit, kActive, kLevel };

template <class Record, class Protocol, int DataType>
class UniDataDevice : public Protocol {
public:
    UniDataDevice();
    ~UniDataDevice() override;

    using Protocol::LoadFromCache;
    int LoadFromCache(const unsigned char* record, int len) override;
    void RoundDone() override;
    int InitSetting(const Json::Value& settings) override;
    virtual void RunCheckThreshold() {}
    virtual void GenJsonData() {}

    bool CheckAOReport(const std::string& fallback_id, const std::string& id, float value);
    void CheckSignalThresholdMap(LimitMap& limits, bool upper);

    Record raw_image;
    int b_mode_;
    std::map<std::string, std::string> alarm_code_map;
    std::map<std::string, std::string> alarm_name_map;
    std::map<std::string, std::string> alarm_map;
    LimitMap up_limit_map;
    LimitMap up2_limit_map;
    LimitMap low_limit_map;
    LimitMap low2_limit_map;
    boost::posix_time::ptime json_time;
    std::mutex json_mutex;
    Json::Value json_data;
    std::map<std::string, std::pair<std::string, std::string>> ai_map;

protected:
    // End-of-cycle hooks of modes 1 and 3; run with json_mutex held.
    void CheckAnalogThresholds();
    void CheckComparisonRules();

    // Steps of InitSetting.
    void LoadRuleFile(const char* mode_word);
    void LoadThresholdSettings(const Json::Value& settings);

    void StoreDataId();
};
