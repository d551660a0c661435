// Construction, cache loading and the end-of-cycle sequence of the data
// device template.
#include "device/uni_data_device.h"

#include <cstring>
#include <iostream>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "device/kestrune_5.h"

template <class Record, class Protocol, int DataType>
UniDataDevice<Record, Protocol, DataType>::UniDataDevice()
    : b_mode_(1), json_time(boost::posix_time::not_a_date_time), json_data(Json::nullValue) {
    // The record starts as zeros, so registers not yet read count as 0.
    std::memset(static_cast<void*>(&raw_image), 0, sizeof raw_image);
}

template <class Record, class Protocol, int DataType>
UniDataDevice<Record, Protocol, DataType>::~UniDataDevice() = default;

template <class Record, class Protocol, int DataType>
void UniDataDevice<Record, Protocol, DataType>::StoreDataId() {
    static_assert(sizeof(this->data_id) == sizeof(raw_image.data_id), "data id is 32-bit");
    // Copied bytewise at the field's offset because the record is packed.
    std::memcpy(reinterpret_cast<unsigned char*>(&raw_image) + offsetof(Record, data_id),
                &this->data_id, sizeof this->data_id);
}

template <class Record, class Protocol, int DataType>
int UniDataDevice<Record, Protocol, DataType>::LoadFromCache(const unsigned char* record, int len) {
    // A NULL record has no bytes to take, whatever length comes with it.
    if (record == nullptr || len != static_cast<int>(sizeof(Record))) return 0;
    std::memcpy(static_cast<void*>(&raw_image), record, sizeof(Record));
    this->data_ready = true;
    this->RoundDone();
    return 1;
}

template <class Record, class Protocol, int DataType>
void UniDataDevice<Record, Protocol, DataType>::RoundDone() {
    unsigned char* const image = reinterpret_cast<unsigned char*>(&raw_image);

    this->data_ready = true;
    this->cycle_time = boost::posix_time::second_clock::local_time();
    const TTime stamp = get_ttime(this->cycle_time);
    // The stamp has to be in the image before SendSP and SaveDeviceHistory, since both are handed
    // these bytes.
    std::memcpy(image + offsetof(Record, cycle_stamp), &stamp, sizeof stamp);

    this->TevVDevice::SendSP(DataType, image, sizeof(Record), false);
    this->Reset();
    this->check_seq = 1;
    // Cleared before the checks so that the flag starts each round as false.
    this->report_flag = false;

    this->RunCheckThreshold();

    // GenJsonData takes json_mutex itself, so the lock is taken after it.
    switch (b_mode_) {
    case 1: {
        this->GenJsonData();
        std::lock_guard<std::mutex> lock(json_mutex);
        CheckAnalogThresholds();
        break;
    }
    case 3: {
        this->GenJsonData();
        std::lock_guard<std::mutex> lock(json_mutex);
        CheckComparisonRules();
        break;
    }
    case 5: {
        this->GenJsonData();
        std::lock_guard<std::mutex> lock(json_mutex);
        // The flag tells the check which side the limits are on: true for the two upper maps,
        // false for the two lower ones.
        CheckSignalThresholdMap(up_limit_map, true);
        CheckSignalThresholdMap(up2_limit_map, true);
        CheckSignalThresholdMap(low_limit_map, false);
        CheckSignalThresholdMap(low2_limit_map, false);
        break;
    }
    // Other modes, such as 2, do not rebuild the JSON here, but the batch check and the history
    // record below still run.
    default:
        break;
    }

    std::cout << "rvSize is " << this->rules.size() << std::endl;
    const bool batch = this->TevVDevice::DoBatchCheckThreshold(this->rules);
    // Combined with the earlier value, so a flag already raised in this round survives a batch
    // check that returns false.
    this->report_flag = this->report_flag || batch;
    this->TevVDevice::SaveDeviceHistory(image, sizeof(Record));
    // Emptied only after the batch check has used the rules, so that they do not carry over into
    // the next round.
    this->rules.clear();
}

// The member bodies are defined in this source file, so other translation units can link to them
// only through these explicit instantiations. A new member defined here needs its own line.
template kestrune_5_base::UniDataDevice();
template kestrune_5_base::~UniDataDevice();
template void kestrune_5_base::StoreDataId();
template int kestrune_5_base::LoadFromCache(const unsigned char*, int);
template void kestrune_5_base::RoundDone();
