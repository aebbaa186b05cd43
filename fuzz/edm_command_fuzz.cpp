// Device-management commands as the server's replies carry them: any bytes as a property list,
// one command or an array of them, through the client's dispatch with the side effects stubbed
// (profiles go through the real profile reader into a list kept the client's way). Every
// command gets one result naming its CommandUUID; only a command that was carried out is
// acknowledged; each action runs only for its own request type; the result goes out as a
// property list that reads back the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/PlistRoundTrip.h"
#include "platform/log/Log.h"
#include "platform/value/PropertyList.h"
#include "service/KavloService/Base/KavloErrors.h"
#include "service/KavloService/EDM/EDMCommand.h"
#include "service/KavloService/EDM/EDMProfile.h"

using namespace kavlo;

namespace {

struct Stub {
    std::vector<EDMProfilePtr> profiles;
    std::string ran;  // the action the last command ran

    EDMCommandActions actions() {
        EDMCommandActions a;
        a.deviceInformation = [this] {
            ran = "DeviceInformation";
            return Dictionary{{"DeviceID", Value("device")}, {"OSVersion", Value("6.1")}};
        };
        a.profileList = [this] {
            ran = "ProfileList";
            Array list;
            for (const auto& p : profiles) list.push_back(Value(p->payloadIdentifier().value_or("")));
            return list;
        };
        a.installProfile = [this](const Value* payload) -> OptError {
            ran = "InstallProfile";
            const Data* bytes = payload ? payload->asData() : nullptr;
            auto profile = bytes ? EDMProfile::profileWithPayloadData(*bytes) : nullptr;
            if (!profile) return KavloErrors::errorWithCode(kavloerror::kEDMFormat, "Unexpected Format");
            profiles.erase(
                std::remove_if(profiles.begin(), profiles.end(),
                               [&](const EDMProfilePtr& p) { return p->payloadUUID() == profile->payloadUUID(); }),
                profiles.end());
            profiles.push_back(profile);
            return std::nullopt;
        };
        a.removeProfile = [this](const std::string* identifier) {
            ran = "RemoveProfile";
            if (!identifier) return;
            profiles.erase(
                std::remove_if(profiles.begin(), profiles.end(),
                               [&](const EDMProfilePtr& p) { return p->payloadIdentifier() == *identifier; }),
                profiles.end());
        };
        a.forceSync = [this](const Value&) { ran = "ForceSync"; };
        return a;
    }
};

void check(const Value& item, Stub& stub) {
    const Dictionary* command = item.asDictionary();
    if (!command) return;
    stub.ran.clear();
    const Dictionary result = edmCommandResult(*command, std::string("udid"), stub.actions());

    const Value shown(result);
    const std::string* uuid = item.stringFor("CommandUUID");
    const std::string* resultUUID = shown.stringFor("CommandUUID");
    if ((uuid == nullptr) != (resultUUID == nullptr) || (uuid && *uuid != *resultUUID)) std::abort();
    const std::string* status = shown.stringFor("Status");
    if (!status || (*status != "Acknowledged" && *status != "Error")) std::abort();
    if ((*status == "Error") != (shown.find("ErrorChain") != nullptr)) std::abort();

    const Value* body = item.find("Command");
    const std::string* type = body && body->isDictionary() ? body->stringFor("RequestType") : nullptr;
    // Each action only for its own request type, and a known type always runs its action.
    if (!stub.ran.empty() && (!type || *type != stub.ran)) std::abort();
    static const char* kKnown[] = {
        "DeviceInformation", "InstalledApplicationList", "ProfileList", "InstallProfile", "RemoveProfile", "ForceSync"};
    const bool known = type && std::find(std::begin(kKnown), std::end(kKnown), *type) != std::end(kKnown);
    // The software list is answered, always empty, without an action.
    const bool listAsked = type && *type == "InstalledApplicationList";
    if ((known && !listAsked) != !stub.ran.empty()) std::abort();
    if (listAsked) {
        const Value* list = shown.find("InstalledApplicationList");
        if (!list || !list->asArray() || !list->asArray()->empty()) std::abort();
    }
    if (!known && *status != "Error") std::abort();
    if (type && *type == "DeviceInformation" && !shown.find("QueryResponses")) std::abort();
    if (!fuzz::stableAfterTwoWrites(shown)) std::abort();

    // No two profiles under one UUID.
    for (std::size_t i = 0; i < stub.profiles.size(); ++i) {
        for (std::size_t j = i + 1; j < stub.profiles.size(); ++j) {
            if (stub.profiles[i]->payloadUUID() == stub.profiles[j]->payloadUUID()) std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log::setMask(log::kError);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    PropertyListLimits limits;
    limits.maxBytes = 1 << 20;
    auto parsed = PropertyList::parse(std::string_view(reinterpret_cast<const char*>(data), size), limits);
    if (!parsed) return 0;
    Stub stub;
    if (const Array* commands = parsed.value.asArray()) {
        for (std::size_t i = 0; i < commands->size() && i < 16; ++i) check((*commands)[i], stub);
    } else {
        check(parsed.value, stub);
    }
    return 0;
}
