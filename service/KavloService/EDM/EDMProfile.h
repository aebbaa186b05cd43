#pragma once

// One configuration profile installed by the device-management server. The kind follows the
// PayloadIdentifier's prefix (case-sensitive, first match wins); the whole dictionary is kept as
// parsed, and that is what the record stores.

#include <memory>
#include <optional>
#include <string>

#include "platform/base/Value.h"

namespace kavlo {

class EDMProfile {
public:
    enum Type : int {
        kOther = 0,
        kVPN = 1,
        kGlobalProxy = 2,
        kScreenTime = 3,
        kScreenTimeOverride = 4,
    };

    // None when the bytes are no property list or not a dictionary.
    static std::shared_ptr<EDMProfile> profileWithPayloadData(const Data& data);
    // None unless the value is a dictionary.
    static std::shared_ptr<EDMProfile> profileWithPayloadDictionary(const Value& value);
    static Type typeForIdentifier(const std::optional<std::string>& identifier);

    explicit EDMProfile(Dictionary dictionary);
    virtual ~EDMProfile() = default;

    const Dictionary& profileDictionary() const { return profileDictionary_; }
    const std::optional<std::string>& payloadIdentifier() const { return payloadIdentifier_; }
    const std::optional<std::string>& payloadUUID() const { return payloadUUID_; }
    Type profileType() const { return profileType_; }

    // Type 3: the top-level "PayloadContent" as it came; else none.
    std::optional<Value> screenTimeConfiguration() const;
    // Type 4: a new dictionary of the override keys; else none.
    std::optional<Dictionary> screenTimeOverridesConfiguration() const;
    // Type 4 with a "RemovalDate" date: that time as Unix seconds.
    std::optional<double> removalTime() const;

private:
    Dictionary profileDictionary_;
    std::optional<std::string> payloadIdentifier_;
    std::optional<std::string> payloadUUID_;
    Type profileType_ = kOther;
};

using EDMProfilePtr = std::shared_ptr<EDMProfile>;

}  // namespace kavlo
