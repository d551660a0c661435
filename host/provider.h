// Host provider classes: the loader asks a plug-in for these and creates
// devices through them.
#pragma once

#include "host/host_api.h"

#include <memory>
#include <vector>

class TevSPDevice;

class HOST_API Provider {
public:
    Provider() {}
    virtual ~Provider() {}
};

class HOST_API TevSPDeviceProvider : public Provider {
public:
    TevSPDeviceProvider() {}
    ~TevSPDeviceProvider() override {}
    virtual TevSPDevice* create() const = 0;
};

using ProviderList = std::vector<std::shared_ptr<Provider>>;

// The loader resolves the plug-in's entry by the undecorated name
// "get_providers" and calls it through this type.
using get_providers_fn = ProviderList (*)();
