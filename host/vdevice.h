// Host device framework: the classes the host builds every device on.
// Declarations only, plus the few defaults the framework gives inline; the
// host supplies every other body when it loads the plug-in.
#pragma once

#include "host/host_api.h"

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/value.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>

class TevController;

enum EnumParity { PARITY_NONE, PARITY_ODD, PARITY_EVEN };

// One batch threshold rule; the driver only passes the vector on.
struct rule_value {
    std::string id;
    float value = 0.0f;
    int level = 0;
};

// Cycle stamp as the host splits a time: 7 bytes, no padding.
struct __attribute__((packed)) TTime {
    uint16_t year;
    uint8_t month;
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
};
// Unpacked, the 2-byte alignment of year would round the seven bytes up to eight, and GenJsonData,
// which copies sizeof(TTime) bytes out of the register image, would read one byte past the stamp.
static_assert(sizeof(TTime) == 7, "the stamp is stored in 7 bytes");

HOST_API TTime get_ttime(boost::posix_time::ptime t);

// Host and plug-in both compile against this layout, so adding, removing or reordering virtual
// methods or fields means rebuilding the two together.
class HOST_API VDeviceInterface {
public:
    VDeviceInterface();

    virtual std::string Get_Value(unsigned int, const std::string&) const {
        throw std::out_of_range("数据未就绪");
    }
    virtual int LoadFromCache(const std::string& record) {
        // A text too long for the int length can never be a record.
        const int len = record.size() > 0x7fffffffu ? -1 : static_cast<int>(record.size());
        // Goes to the byte form, so a device puts its parsing there and must take a negative len
        // as no record. A text of 0x7fffffff bytes still passes its true length, 2147483647; one
        // byte more arrives as -1.
        return LoadFromCache(reinterpret_cast<const unsigned char*>(record.data()), len);
    }
    virtual int LoadFromCache(const unsigned char* record, int len) = 0;
    virtual uint32_t DataId() const { return data_id; }
    virtual const std::string& DeviceType() const { return device_type; }
    virtual int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len,
                                int& out_written) = 0;
    // Neither this nor the byte form of LoadFromCache gets a body in the classes below, so a
    // concrete device must define both before it can be created.
    virtual void RoundDone() = 0;
    virtual bool UseControllerDb() { return use_controller_db; }
    virtual ~VDeviceInterface();

    uint32_t data_id;
    std::string device_type;
    bool use_controller_db;
};

class HOST_API TevVDevice : public VDeviceInterface {
public:
    // One signal's analog change-report settings.
    struct BAOSetting {
        // Only the three switches get a value here; whoever turns one on must also fill in the
        // numbers that go with it.
        BAOSetting() : abs_on(false), pct_on(false), time_on(false) {}
        bool abs_on;
        float abs_delta;
        bool pct_on;
        float pct;  // percent of last_value
        bool time_on;
        // Minutes here against seconds in last_time: a period of 1.5 spans 90 seconds, so the two
        // need a factor of 60 before they are compared.
        float period;        // minutes
        uint32_t last_time;  // seconds since the epoch
        float last_value;
    };

    TevVDevice();
    ~TevVDevice() override;

    virtual int Reset();
    virtual int InitV(TevVDevice* parent, unsigned int id, const Json::Value& config);
    // The controller comes as a weak_ptr, so it must be locked before use, and the lock is empty
    // once the controller is gone.
    virtual int Init(std::weak_ptr<TevController> controller, unsigned int id,
                     const Json::Value& config);
    virtual int InitSetting(const Json::Value& settings);
    virtual bool IsSupportDevice(const std::string& type) const;
    // No children by default; a device that has some overrides this together with the list below,
    // so that the two agree.
    virtual std::shared_ptr<TevVDevice> GetChildVDevice(unsigned int) { return {}; }
    virtual std::vector<std::shared_ptr<TevVDevice>> GetAllChildVDevices() { return {}; }
    virtual int SendSP(int data_type, const unsigned char* data, unsigned int len, bool flag);
    virtual int SendDelayData(int delay);
    virtual int SendDoData(int index, char value);
    virtual int ReadDi(int index);
    virtual float ReadAi(int index);
    virtual std::string Get_SP_Value(unsigned int id, const std::string& name);

    int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len,
                        int& out_written) override;

    // This and the checks below are not virtual: a method of the same name in a device hides them
    // but does not replace them for calls made through the base.
    int SaveDeviceHistory(const unsigned char* data, unsigned int len);
    int CheckThreshold(const std::string& id, const std::string& name, const float& value,
                       int kind);
    int CheckThresholdBool(int level, const std::string& id, const std::string& code,
                           const std::string& name, const std::string& message, bool state,
                           unsigned short seq);
    int CheckAOReport(const std::string& id, float value);
    bool DoBatchCheckThreshold(const std::vector<rule_value>& batch);

    std::map<std::string, BAOSetting> ao_settings;
    uint16_t check_seq;
    // GenJsonData rebuilds the published object only when this differs from the time of its last
    // build, so new register values under an unchanged time stay unpublished.
    boost::posix_time::ptime cycle_time;
    bool data_ready;
    bool report_flag;
    std::vector<rule_value> rules;
    std::map<std::string, int> alarm_level_map;
    std::map<std::string, float> alarm_value_map;
};

class HOST_API TevSPDevice : public TevVDevice {
public:
    TevSPDevice();
    ~TevSPDevice() override;

    int Reset() override;
    int Init(std::weak_ptr<TevController> controller, unsigned int id,
             const Json::Value& config) override;
    virtual int RefreshStatus();
    virtual int process(unsigned char* data, unsigned int len);
    virtual bool IsProcessing();
    virtual bool IsStalled();
    virtual int SendData(const unsigned char* data, unsigned int len);
    virtual int SendParityData(const unsigned char* data, unsigned int len, EnumParity parity);
    virtual int OpenPort();
    virtual int ClosePort();
};
