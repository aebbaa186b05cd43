#include "service/KavloService/EDM/EDMProfile.h"

#include <string_view>
#include <utility>

#include "platform/value/PropertyList.h"

namespace kavlo {

namespace {

// Seconds from the Unix epoch to the property-list epoch (1 January 2001).
constexpr double kPlistEpoch = 978307200.0;

struct Prefix {
    std::string_view text;
    EDMProfile::Type type;
};

constexpr Prefix kPrefixes[] = {
    {"com.apple.vpn.managed.", EDMProfile::kVPN},
    {"com.kavlo.edm.kavlosorvel.globalproxy.", EDMProfile::kGlobalProxy},
    {"com.kavlo.edm.kavlosorvel.screentime.", EDMProfile::kScreenTime},
    {"com.kavlo.edm.kavlosorvel.screentimeoverride.", EDMProfile::kScreenTimeOverride},
};

std::optional<std::string> textFor(const Dictionary& d, std::string_view key) {
    auto it = d.find(key);
    if (it == d.end() || !it->second.isString()) return std::nullopt;
    return *it->second.asString();
}

}  // namespace

EDMProfile::Type EDMProfile::typeForIdentifier(const std::optional<std::string>& identifier) {
    if (!identifier) return kOther;
    for (const auto& p : kPrefixes) {
        if (std::string_view(*identifier).substr(0, p.text.size()) == p.text) return p.type;
    }
    return kOther;
}

EDMProfile::EDMProfile(Dictionary dictionary) : profileDictionary_(std::move(dictionary)) {
    payloadIdentifier_ = textFor(profileDictionary_, "PayloadIdentifier");
    payloadUUID_ = textFor(profileDictionary_, "PayloadUUID");
    profileType_ = typeForIdentifier(payloadIdentifier_);
}

std::shared_ptr<EDMProfile> EDMProfile::profileWithPayloadData(const Data& data) {
    auto parsed = PropertyList::parse(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    if (!parsed) return nullptr;
    return profileWithPayloadDictionary(parsed.value);
}

std::shared_ptr<EDMProfile> EDMProfile::profileWithPayloadDictionary(const Value& value) {
    const Dictionary* d = value.asDictionary();
    if (!d) return nullptr;
    return std::make_shared<EDMProfile>(*d);
}

std::optional<Value> EDMProfile::screenTimeConfiguration() const {
    if (profileType_ != kScreenTime) return std::nullopt;
    auto it = profileDictionary_.find("PayloadContent");
    if (it == profileDictionary_.end()) return Value();
    return it->second;
}

std::optional<Dictionary> EDMProfile::screenTimeOverridesConfiguration() const {
    if (profileType_ != kScreenTimeOverride) return std::nullopt;
    Dictionary out;
    const std::pair<const char*, const char*> keys[] = {
        {"DurationUntilRemoval", "DurationUntilRemoval"},
        {"ManagedUserUUID", "UserUUID"},
        {"OverrideType", "OverrideType"},
        {"RemovalDate", "RemovalDate"},
    };
    for (const auto& [to, from] : keys) {
        auto it = profileDictionary_.find(from);
        if (it != profileDictionary_.end()) out[to] = it->second;
    }
    return out;
}

std::optional<double> EDMProfile::removalTime() const {
    if (profileType_ != kScreenTimeOverride) return std::nullopt;
    auto it = profileDictionary_.find("RemovalDate");
    if (it == profileDictionary_.end()) return std::nullopt;
    auto date = it->second.asDate();
    if (!date) return std::nullopt;
    return date->absolute + kPlistEpoch;
}

}  // namespace kavlo
