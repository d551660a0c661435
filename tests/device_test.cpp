// The plug-in entry, the provider and the device class: defaults,
// ownership, destruction through a host base, and the virtual table.
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "device/signal_names.h"
#include "plugin/kestrune_5_provider.h"
#include "tests/support.h"

namespace {

std::unique_ptr<kestrune_5> create_device() {
    const ProviderList providers = get_providers();
    const auto* provider = dynamic_cast<const TevSPDeviceProvider*>(providers.at(0).get());
    if (provider == nullptr) return nullptr;
    return std::unique_ptr<kestrune_5>(static_cast<kestrune_5*>(provider->create()));
}

TEST(Device, NewDeviceHasItsDefaults) {
    auto dev = create_device();
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->DeviceType(), "kestrune_5");
    EXPECT_EQ(dev->b_mode_, 1);
    EXPECT_EQ(dev->write_result, -1);
    EXPECT_EQ(dev->write_expect, -1);
    EXPECT_EQ(dev->write_spare, 0);
    EXPECT_EQ(dev->serial_speed, 9600);
    EXPECT_TRUE(dev->modbus_flag);
    EXPECT_TRUE(dev->alarm_code_map.empty());
    EXPECT_TRUE(dev->alarm_name_map.empty());
    EXPECT_TRUE(dev->alarm_map.empty());
    EXPECT_TRUE(dev->up_limit_map.empty());
    EXPECT_TRUE(dev->up2_limit_map.empty());
    EXPECT_TRUE(dev->low_limit_map.empty());
    EXPECT_TRUE(dev->low2_limit_map.empty());
    EXPECT_TRUE(dev->ai_map.empty());
    EXPECT_TRUE(dev->json_data.isNull());
    EXPECT_EQ(dev->json_data.type(), Json::nullValue);
    EXPECT_TRUE(dev->json_time.is_not_a_date_time());
    EXPECT_TRUE(dev->json_mutex.try_lock());
    dev->json_mutex.unlock();

    unsigned char zeros[2801] = {};
    EXPECT_EQ(std::memcmp(kestrune_5_layout::bytes_of(dev->raw_image), zeros, sizeof zeros), 0);

    // The constructor leaves every other host base member to the host.
    EXPECT_EQ(dev->DataId(), 0u);
    EXPECT_FALSE(dev->data_ready);
    EXPECT_EQ(dev->check_seq, 0);
    EXPECT_TRUE(dev->cycle_time.is_not_a_date_time());
    EXPECT_EQ(dev->poll_state, 0);
}

TEST(Device, EveryCallMakesNewObjects) {
    const ProviderList a = get_providers();
    const ProviderList b = get_providers();
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_NE(a[0].get(), b[0].get());

    const auto& provider = dynamic_cast<const TevSPDeviceProvider&>(*a[0]);
    std::unique_ptr<TevSPDevice> d1(provider.create());
    std::unique_ptr<TevSPDevice> d2(provider.create());
    ASSERT_NE(d1, nullptr);
    ASSERT_NE(d2, nullptr);
    EXPECT_NE(d1.get(), d2.get());

    // Independent: changing one leaves the other as it was.
    auto& k1 = static_cast<kestrune_5&>(*d1);
    auto& k2 = static_cast<kestrune_5&>(*d2);
    k1.b_mode_ = 3;
    k1.alarm_map["x"] = "y";
    EXPECT_EQ(k2.b_mode_, 1);
    EXPECT_TRUE(k2.alarm_map.empty());
}

TEST(Device, DestroyedThroughAHostBasePointer) {
    VDeviceInterface* base = create_device().release();
    const auto* host_view = static_cast<const TevVDevice*>(static_cast<kestrune_5*>(base));
    ASSERT_TRUE(standin::has_host_record(host_view));
    delete base;
    // The host base destructor ran, so the whole chain did.
    EXPECT_FALSE(standin::has_host_record(host_view));
}

TEST(Device, ChildDevicesAreEmpty) {
    auto dev = create_device();
    EXPECT_EQ(dev->GetChildVDevice(0), nullptr);
    EXPECT_EQ(dev->GetChildVDevice(12345), nullptr);
    EXPECT_TRUE(dev->GetAllChildVDevices().empty());
}

TEST(Device, DefaultValueQueryOfTheInterfaceSaysNotReady) {
    // The interface's own default, reached by a qualified call.
    auto dev = create_device();
    try {
        (void)dev->VDeviceInterface::Get_Value(7, "x");
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "数据未就绪");
    }
}

// A device whose two late-bound slots tell the host stand-in they ran.
struct SlotProbe : kestrune_5 {
    void RunCheckThreshold() override {
        standin::host_of(this).journal.push_back({"<RunCheckThreshold>", "", {}});
    }
    void GenJsonData() override {
        standin::host_of(this).journal.push_back({"<GenJsonData>", "", {}});
    }
};

TEST(Device, TemplateSlotsReachTheDeviceOverrides) {
    test::Device d;
    kestrune_5_base& base = *d.dev;
    base.b_mode_ = 1;
    base.alarm_map[kestrune_5_signals::cell_alarm_name(1, 0)] = "A1";
    base.RunCheckThreshold();  // the device's walk, not the template's empty default
    EXPECT_EQ(d.host.count("CheckThresholdBool"), 1);

    test::Device p(std::make_unique<SlotProbe>());
    p->b_mode_ = 1;
    test::stdout_of([&] { p.run_cycle(); });
    const auto lines = p.host.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "<RunCheckThreshold>()"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "<GenJsonData>()"), lines.end());
}

#if defined(__GXX_ABI_VERSION) && !defined(__aarch64__)
// Slot index of a virtual member function from its pointer to member. The
// generic C++ ABI stores 1 + the byte offset in the table; the ARM variant
// stores the offset itself and flags virtual in the adjustment's low bit.
template <class F>
std::ptrdiff_t slot_of(F f) {
    static_assert(sizeof(F) == 2 * sizeof(std::ptrdiff_t), "pointer to member layout");
    std::ptrdiff_t raw[2];
    std::memcpy(raw, &f, sizeof raw);
    const auto word = static_cast<std::ptrdiff_t>(sizeof(void*));
#if defined(__arm__)
    return (raw[1] & 1) != 0 ? raw[0] / word : -1;
#else
    return (raw[0] & 1) != 0 ? (raw[0] - 1) / word : -1;
#endif
}

TEST(Device, VirtualTableHasTheHostOrder) {
    using K = kestrune_5;
    const std::ptrdiff_t slots[] = {
        slot_of(
            static_cast<std::string (K::*)(unsigned int, const std::string&) const>(&K::Get_Value)),
        slot_of(static_cast<int (K::*)(const std::string&)>(&K::LoadFromCache)),
        slot_of(static_cast<int (K::*)(const unsigned char*, int)>(&K::LoadFromCache)),
        slot_of(&K::DataId),
        slot_of(&K::DeviceType),
        slot_of(&K::DeviceIoControl),
        slot_of(&K::RoundDone),
        slot_of(&K::UseControllerDb),
        // the destructor takes two slots here (complete and deleting)
        slot_of(&K::Reset),
        slot_of(&K::InitV),
        slot_of(&K::Init),
        slot_of(&K::InitSetting),
        slot_of(&K::IsSupportDevice),
        slot_of(&K::GetChildVDevice),
        slot_of(&K::GetAllChildVDevices),
        slot_of(&K::SendSP),
        slot_of(&K::SendDelayData),
        slot_of(&K::SendDoData),
        slot_of(&K::ReadDi),
        slot_of(&K::ReadAi),
        slot_of(&K::Get_SP_Value),
        slot_of(&K::RefreshStatus),
        slot_of(&K::process),
        slot_of(&K::IsProcessing),
        slot_of(&K::IsStalled),
        slot_of(&K::SendData),
        slot_of(&K::SendParityData),
        slot_of(&K::OpenPort),
        slot_of(&K::ClosePort),
        slot_of(&K::process_payload),
        slot_of(&K::on_error),
        slot_of(&K::RunCheckThreshold),
        slot_of(&K::GenJsonData),
    };
    std::ptrdiff_t expect = 0;
    for (std::size_t i = 0; i < sizeof slots / sizeof slots[0]; ++i) {
        EXPECT_EQ(slots[i], expect) << "operation " << i;
        expect += i == 7 ? 3 : 1;  // after UseControllerDb: the two destructor slots
    }
}
#endif

}  // namespace
