// Settings and the alarm-standard mode.
#include "device/kestrune_5.h"

template <class Record, class Protocol, int DataType>
int UniDataDevice<Record, Protocol, DataType>::InitSetting(const Json::Value& settings) {
    StoreDataId();
    return Protocol::InitSetting(settings);
}

int kestrune_5::InitSetting(const Json::Value& settings) {
    StoreDataId();
    return kestrune_5_base::InitSetting(settings);
}

template int kestrune_5_base::InitSetting(const Json::Value&);
