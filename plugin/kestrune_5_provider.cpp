/*
 * Hands the loader a list with one provider, whose create() returns a new kestrune_5 by raw
 * pointer.
 */
#include "plugin/kestrune_5_provider.h"

#include "device/kestrune_5.h"

TevSPDevice* kestrune_5Provider::create() const { return new kestrune_5(); }

__attribute__((visibility("default"))) ProviderList get_providers() {
    ProviderList providers;
    providers.push_back(std::make_shared<kestrune_5Provider>());
    return providers;
}
