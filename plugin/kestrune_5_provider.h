// The plug-in's entry and its provider.
#pragma once

#include "host/provider.h"

class kestrune_5Provider : public TevSPDeviceProvider {
public:
    kestrune_5Provider() {}
    ~kestrune_5Provider() override {}
    TevSPDevice* create() const override;
};

// Exported undecorated: the loader looks the entry up by this exact name.
ProviderList get_providers() __asm__("get_providers");
