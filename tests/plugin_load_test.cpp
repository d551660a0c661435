// The built plug-in loaded the way the host loads it: dlopen, the
// undecorated entry, a device created and destroyed through the host's types.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include "host/provider.h"
#include "host/sp_modbus.h"
#include "standin/library/standin_host.h"

namespace {

// Owns one dlopen handle for the length of a test. RTLD_NOW resolves undefined functions during
// the load, so a missing one shows up as a null handle rather than in a later call. A failed load
// leaves nothing to close, hence the null check.
struct Library {
    void* handle = dlopen(KESTRUNE_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ~Library() {
        if (handle != nullptr) dlclose(handle);
    }
};

TEST(PluginLoad, EntryCreatesDevicesThroughTheHostTypes) {
    Library lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    auto entry = reinterpret_cast<get_providers_fn>(dlsym(lib.handle, "get_providers"));
    ASSERT_NE(entry, nullptr) << "get_providers is not exported undecorated";
    {
        // The list ends with this block, before lib closes the plug-in whose code its elements
        // run.
        ProviderList providers = entry();
        ASSERT_EQ(providers.size(), 1u);
        const auto* provider = dynamic_cast<const TevSPDeviceProvider*>(providers[0].get());
        ASSERT_NE(provider, nullptr);

        TevSPDevice* device = provider->create();
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->DeviceType(), "kestrune_5");
        auto* modbus = dynamic_cast<SPModbus*>(device);
        ASSERT_NE(modbus, nullptr);
        EXPECT_EQ(modbus->serial_speed, 9600);

        EXPECT_EQ(modbus->RefreshStatus(), 1);
        const auto& host = standin::host_of(device);
        ASSERT_EQ(host.requests.size(), 1u);
        EXPECT_EQ(host.requests.front().start, 60);
        EXPECT_EQ(host.requests.front().count, 1);

        // Kept because the check after the delete needs the address as a key. Deleting through
        // VDeviceInterface relies on its destructor being virtual.
        const TevVDevice* view = device;
        delete static_cast<VDeviceInterface*>(device);
        EXPECT_FALSE(standin::has_host_record(view));
    }
}

}  // namespace
