// Settings and the alarm-standard mode.
#include <cstring>
#include <iostream>

#include <json/value.h>

#include "config/number_text.h"
#include "device/kestrune_5.h"

template <class Record, class Protocol, int DataType>
int UniDataDevice<Record, Protocol, DataType>::InitSetting(const Json::Value& settings) {
    // The id goes into raw_image first because the log line below reads it back from there, not
    // from the data_id member.
    StoreDataId();

    // Const lookups only: the settings object is handed on unchanged.
    const Json::Value& app = settings["appSetting"];
    if (app.isObject()) {
        const Json::Value& mode = app["b_mode"];
        // A missing or null b_mode keeps the mode already held, which the constructor sets to 1.
        if (!mode.isNull()) {
            b_mode_ = kestrune_5_config::atoi_text(mode.asString());
            uint32_t image_id = 0;
            std::memcpy(
                &image_id,
                reinterpret_cast<const unsigned char*>(&raw_image) + offsetof(Record, data_id),
                sizeof image_id);
            std::cout << "InitSetting " << image_id << " b_mode_:" << b_mode_ << std::endl;
        }
    }

    // Modes other than 2 and 3, such as 1 and 5, keep this first word. The mode has to be settled
    // by now, since LoadThresholdSettings branches on b_mode_ too.
    const char* mode_word = "ostrel";
    if (b_mode_ == 2) mode_word = "pellvar";
    if (b_mode_ == 3) mode_word = "caddrin";

    LoadRuleFile(mode_word);
    LoadThresholdSettings(settings);
    return Protocol::InitSetting(settings);
}

int kestrune_5::InitSetting(const Json::Value& settings) {
    StoreDataId();
    return kestrune_5_base::InitSetting(settings);
}

template int kestrune_5_base::InitSetting(const Json::Value&);
