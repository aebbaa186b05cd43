// A configuration profile as the device-management server sends it: any bytes through the
// property-list reader and the profile reader. The kind must follow the identifier, and only
// the screen-time kinds may yield a configuration.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "service/KavloService/EDM/EDMProfile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto profile = kavlo::EDMProfile::profileWithPayloadData(kavlo::Data(data, data + size));
    if (!profile) return 0;
    if (profile->profileType() != kavlo::EDMProfile::typeForIdentifier(profile->payloadIdentifier())) std::abort();
    const bool screenTime = profile->profileType() == kavlo::EDMProfile::kScreenTime;
    const bool override = profile->profileType() == kavlo::EDMProfile::kScreenTimeOverride;
    if (profile->screenTimeConfiguration().has_value() != screenTime) std::abort();
    if (profile->screenTimeOverridesConfiguration().has_value() != override) std::abort();
    if (profile->removalTime() && !override) std::abort();
    return 0;
}
